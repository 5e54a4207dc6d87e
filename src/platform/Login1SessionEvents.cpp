/*
 * Turns logind's D-Bus signals into lock, unlock, sleep and wake signals. start() subscribes to
 * the manager's sleep signal, then findSession() tries up to three ways to learn the session's
 * object path, each an asynchronous call whose reply either starts the next attempt or leads to
 * followSession(). From then on property changes reach onPropertiesChanged(), which compares them
 * with m_locked, the last known lock state, and drops repeats.
 */
#include "platform/Login1SessionEvents.h"

#include "diagnostics/DebugLog.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>

namespace {

const QString login1Service = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");

} // namespace

Login1SessionEvents::Login1SessionEvents(QDBusConnection systemBus, QObject *parent)
    : SessionEvents(parent), m_bus(std::move(systemBus))
{
}

void Login1SessionEvents::start()
{
    if (m_started)
        return;
    // Set before the bus is checked, so a start() that found no bus is not tried again by a later
    // call.
    m_started = true;
    if (!m_bus.isConnected()) {
        DebugLog::log(QStringLiteral("No system bus: screen lock and sleep are not followed"));
        return;
    }
    m_bus.connect(login1Service, managerPath, managerInterface, QStringLiteral("PrepareForSleep"),
                  this, SLOT(onPrepareForSleep(bool)));
    // Without XDG_SESSION_ID attempt 0 has nothing to ask for, so the search begins at attempt 1.
    findSession(qEnvironmentVariableIsEmpty("XDG_SESSION_ID") ? 1 : 0);
}

// Attempt 0: GetSession($XDG_SESSION_ID); 1: GetSessionByPID(own pid);
// 2: GetSession("auto"). Each failure moves on to the next.
void Login1SessionEvents::findSession(int attempt)
{
    if (attempt > 2) {
        DebugLog::log(QStringLiteral("No login session found: screen lock is not followed"));
        return;
    }
    QDBusMessage call;
    if (attempt == 1) {
        call = QDBusMessage::createMethodCall(login1Service, managerPath, managerInterface,
                                              QStringLiteral("GetSessionByPID"));
        // The cast gives the argument the D-Bus type uint32 that GetSessionByPID takes;
        // applicationPid() returns a 64-bit value.
        call << uint(QCoreApplication::applicationPid());
    } else {
        call = QDBusMessage::createMethodCall(login1Service, managerPath, managerInterface,
                                              QStringLiteral("GetSession"));
        call << (attempt == 0 ? qEnvironmentVariable("XDG_SESSION_ID") : QStringLiteral("auto"));
    }
    // The watcher is a child of this object, so a reply that comes after its destruction reaches
    // nobody.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, attempt] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        // An error, a reply without arguments and one of another type all end as an empty path,
        // which counts as a failed attempt.
        const QString path =
            reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                ? reply.arguments().constFirst().value<QDBusObjectPath>().path()
                : QString();
        if (path.isEmpty())
            findSession(attempt + 1);
        else
            followSession(path);
    });
}

void Login1SessionEvents::followSession(const QString &path)
{
    m_sessionPath = path;
    m_bus.connect(login1Service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                  QStringLiteral("PropertiesChanged"), this,
                  SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    emit sessionFound(path);
}

void Login1SessionEvents::onPrepareForSleep(bool start)
{
    if (start)
        emit willSleep();
    else
        emit didWake();
}

void Login1SessionEvents::onPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                              const QStringList &invalidated)
{
    Q_UNUSED(invalidated);
    if (interface != sessionInterface)
        return;
    const auto hint = changed.constFind(QStringLiteral("LockedHint"));
    if (hint == changed.constEnd())
        return;
    // logind repeats unchanged values when other properties change.
    const bool locked = hint->toBool();
    if (m_locked == locked)
        return;
    // The first value seen has nothing to be compared with: unset to false emits nothing, unset to
    // true emits locked, and a later true to false emits unlocked.
    const bool first = !m_locked.has_value();
    m_locked = locked;
    // The local bool hides the signal of the same name, hence this-> in the emit.
    if (locked)
        emit this->locked();
    else if (!first)
        emit unlocked();
}
