#include "platform/FreedesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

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
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, replyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                setAuthorization(finished->isError() ? Authorization::Denied
                                                     : Authorization::Authorized);
            });
}

void FreedesktopNotifier::post(const NotificationRequest &request)
{
    if (!m_bus.isConnected())
        return;
    QVariantMap hints;
    if (request.sound)
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    if (request.imagePath) {
        hints.insert(QStringLiteral("image-path"),
                     QUrl::fromLocalFile(*request.imagePath).toString(QUrl::FullyEncoded));
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    // Notify(app_name s, replaces_id u, app_icon s, summary s, body s, actions as,
    // hints a{sv}, expire_timeout i); -1 leaves the timeout to the server.
    call.setArguments({QStringLiteral("Nookling"), QVariant::fromValue(0u), QString(),
                       request.title, request.body, QStringList(), hints, -1});
    // The reply (the server's id) is not wanted; a missing server answers
    // with an error that nobody reads.
    m_bus.asyncCall(call, replyTimeoutMs);
}
