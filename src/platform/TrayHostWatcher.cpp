#include "platform/TrayHostWatcher.h"

#include "platform/XEmbedTray.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");

// How often the X screen is asked whether an XEmbed tray runs, while no
// StatusNotifierItem host does (one round trip to the X server): often while
// there is no tray at all, so that the icons come soon after one starts;
// rarely while the items are in one (the toolkit docks them again by itself
// when it restarts; this only notices that it is gone for good).
constexpr int noTrayPollMs = 2000;
constexpr int embeddedPollMs = 10000;

// Asks the watcher whether a host has registered with it.
QDBusMessage hostRegisteredQuery()
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcherService, watcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << watcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    return get;
}

} // namespace

TrayHostWatcher::TrayHostWatcher(QDBusConnection sessionBus, QObject *parent)
    : QObject(parent), m_bus(std::move(sessionBus))
{
    if (m_bus.isConnected()) {
        m_serviceWatcher = new QDBusServiceWatcher(watcherService, m_bus,
                                                   QDBusServiceWatcher::WatchForRegistration |
                                                       QDBusServiceWatcher::WatchForUnregistration,
                                                   this);
        connect(m_serviceWatcher, &QDBusServiceWatcher::serviceRegistered, this,
                [this] { checkNotifierHost(); });
        connect(m_serviceWatcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
            m_notifierHost = false;
            m_embedded = embeddedTrayRuns();
            update();
        });
        // A host that registers after its watcher (KDE: plasmashell after kded).
        for (const char *signal :
             {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
            m_bus.connect(watcherService, watcherPath, watcherService, QString::fromLatin1(signal),
                          this, SLOT(check()));
    }
    connect(&m_embeddedPoll, &QTimer::timeout, this, [this] {
        m_embedded = embeddedTrayRuns();
        update();
    });
    // Synchronously at first: the items are created right after.
    if (m_bus.isConnected() && m_bus.interface() &&
        m_bus.interface()->isServiceRegistered(watcherService)) {
        const QDBusMessage reply = m_bus.call(hostRegisteredQuery(), QDBus::Block, 2000);
        m_notifierHost =
            reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
            qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
    }
    m_embedded = embeddedTrayRuns();
    m_kind = wantedKind();
    updatePolling();
}

TrayHostWatcher::~TrayHostWatcher() = default;

TrayHostWatcher &TrayHostWatcher::shared()
{
    static TrayHostWatcher *watcher = new TrayHostWatcher(QDBusConnection::sessionBus(), qApp);
    return *watcher;
}

QString TrayHostWatcher::kindName(Kind kind)
{
    switch (kind) {
    case Kind::Notifier:
        return QStringLiteral("StatusNotifierItem");
    case Kind::Embedded:
        return QStringLiteral("XEmbed");
    case Kind::None:
        break;
    }
    return QStringLiteral("none");
}

void TrayHostWatcher::check()
{
    checkNotifierHost();
    m_embedded = embeddedTrayRuns();
    update();
}

void TrayHostWatcher::checkNotifierHost()
{
    if (!m_bus.isConnected())
        return;
    auto *pending = new QDBusPendingCallWatcher(m_bus.asyncCall(hostRegisteredQuery(), 2000), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *call) {
                call->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *call;
                const bool host = !reply.isError() && reply.value().variant().toBool();
                const bool wasNotifier = m_kind == Kind::Notifier;
                m_notifierHost = host;
                update();
                // Items made for a host that has just appeared register as
                // they are made; a watcher that came back while the kind
                // stayed has forgotten every item.
                if (host && wasNotifier)
                    emit notifierWatcherAppeared();
            });
}

bool TrayHostWatcher::embeddedTrayRuns() const
{
    return xembedTrayRuns();
}

TrayHostWatcher::Kind TrayHostWatcher::wantedKind() const
{
    return m_notifierHost ? Kind::Notifier : m_embedded ? Kind::Embedded : Kind::None;
}

void TrayHostWatcher::updatePolling()
{
    if (m_kind == Kind::Notifier) {
        m_embeddedPoll.stop();
        return;
    }
    const int interval = m_kind == Kind::Embedded ? embeddedPollMs : noTrayPollMs;
    if (!m_embeddedPoll.isActive() || m_embeddedPoll.interval() != interval)
        m_embeddedPoll.start(interval);
}

void TrayHostWatcher::update()
{
    const Kind kind = wantedKind();
    const bool changed = kind != m_kind;
    m_kind = kind;
    updatePolling();
    if (changed)
        emit kindChanged(kind);
}
