/*
 * Finds out whether notifications can be shown by asking the notification server to identify
 * itself. A valid reply gives Authorized; an error or a timeout gives Denied. The result normally
 * arrives later through the event loop, but without a bus connection Denied is set before
 * requestAuthorization() returns.
 */
#include "app/FreedesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
// A server that does not answer within this time counts as absent.
constexpr int replyTimeoutMs = 5000;
} // namespace

FreedesktopNotifier::FreedesktopNotifier(QObject *parent)
    : FreedesktopNotifier(QDBusConnection::sessionBus(), parent)
{
}

FreedesktopNotifier::FreedesktopNotifier(const QDBusConnection &bus, QObject *parent)
    : Notifier(parent), m_bus(bus)
{
}

void FreedesktopNotifier::requestAuthorization()
{
    if (!m_bus.isConnected()) {
        setAuthorization(Authorization::Denied);
        return;
    }
    const QDBusMessage call = QDBusMessage::createMethodCall(
        service, path, interface, QStringLiteral("GetServerInformation"));
    // Owned by the notifier, so destroying it drops a pending reply instead of calling into a dead
    // object.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, replyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *finished) {
                // Deferred, because the watcher is still emitting this signal.
                finished->deleteLater();
                setAuthorization(finished->isError() ? Authorization::Denied
                                                     : Authorization::Authorized);
            });
}
