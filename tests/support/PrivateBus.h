#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QVariantList>

#include "TestPaths.h"

// A dbus-daemon of its own, listening in a private folder; its address is
// known once it listens. It runs with the configuration in tests/support,
// which names no service directories: nothing installed on the machine (a
// notification daemon, say) is activated on it, only what the test starts.
class PrivateBus
{
public:
    enum class Kind { Session, System };

    explicit PrivateBus(const QString &name, Kind kind = Kind::Session) : m_name(name)
    {
        const QString config = QString::fromUtf8(TestPaths::supportDir) +
                               (kind == Kind::System ? QStringLiteral("/system-bus.conf")
                                                     : QStringLiteral("/session-bus.conf"));
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                        QStringLiteral("--address=unix:dir=") + m_folder.path(),
                        QStringLiteral("--print-address=1")});
        if (m_folder.isValid() && m_daemon.waitForStarted() && m_daemon.waitForReadyRead(10000))
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        if (!m_address.isEmpty())
            m_connection = QDBusConnection::connectToBus(m_address, name);
    }
    ~PrivateBus()
    {
        QDBusConnection::disconnectFromBus(m_name);
        m_daemon.terminate();
        m_daemon.waitForFinished();
    }
    QString address() const { return m_address; }
    QDBusConnection connection() const { return m_connection; }

private:
    QString m_name;
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QString m_address;
    QDBusConnection m_connection{QStringLiteral("none")};
};

// The arguments of every call of `method` that a python-dbusmock object has
// recorded (org.freedesktop.DBus.Mock.GetMethodCalls), oldest first.
inline QList<QVariantList> recordedMethodCalls(const QDBusConnection &bus, const QString &service,
                                               const QString &path, const QString &method)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Mock"),
                                       QStringLiteral("GetMethodCalls"));
    call << method;
    const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
    QList<QVariantList> calls;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return calls;
    // a(tav): the time of each call and its arguments.
    const QDBusArgument recorded = reply.arguments().constFirst().value<QDBusArgument>();
    recorded.beginArray();
    while (!recorded.atEnd()) {
        quint64 time = 0;
        QVariantList arguments;
        recorded.beginStructure();
        recorded >> time >> arguments;
        recorded.endStructure();
        calls.append(arguments);
    }
    recorded.endArray();
    return calls;
}
