#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>

// A dbus-daemon of its own; its address is known once it listens.
class PrivateBus
{
public:
    explicit PrivateBus(const QString &name) : m_name(name)
    {
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"),
                        QStringLiteral("--print-address=1")});
        if (m_daemon.waitForStarted() && m_daemon.waitForReadyRead(10000))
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
    QProcess m_daemon;
    QString m_address;
    QDBusConnection m_connection{QStringLiteral("none")};
};
