/*
 * Picks one idle source, starting at construction, and forwards queries to it. The constructor
 * walks the candidates in order of preference: some are tried on the spot, while D-Bus services
 * are looked up by an asynchronous call whose callback continues the walk, through
 * chooseWithoutMutter() when Mutter is absent. The walk ends in choose(), which stores the source,
 * or null for none, and emits chosen(). While there is no source, idleSeconds() answers 0 itself.
 */
#include "platform/SessionIdleSource.h"

#include "diagnostics/DebugLog.h"
#include "platform/FreedesktopScreenSaverIdleSource.h"
#include "platform/MutterIdleSource.h"
#include "platform/WaylandIdleSource.h"
#include "platform/XScreenSaverIdleSource.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QGuiApplication>

SessionIdleSource::SessionIdleSource(QDBusConnection sessionBus, QObject *parent)
    : QObject(parent), m_bus(std::move(sessionBus))
{
    // A choice made without a D-Bus lookup emits chosen() inside the constructor, before a caller
    // can connect to it; chosenName() is then already set.
    if (auto x11 = XScreenSaverIdleSource::create()) {
        choose(std::move(x11), QStringLiteral("XScreenSaver"));
        return;
    }
    if (!m_bus.isConnected()) {
        // Mutter can't be asked without a bus, but the Wayland source is created without m_bus, so
        // the walk goes on.
        chooseWithoutMutter();
        return;
    }
    askForService(QString::fromLatin1(MutterIdleSource::service), [this](bool mutter) {
        if (mutter)
            choose(std::make_unique<MutterIdleSource>(m_bus), QStringLiteral("Mutter"));
        else
            chooseWithoutMutter();
    });
}

SessionIdleSource::~SessionIdleSource() = default;

void SessionIdleSource::idleSeconds(QObject *context, std::function<void(double)> reply)
{
    // Without a source the reply runs before this method returns, and context is not used.
    if (m_source)
        m_source->idleSeconds(context, std::move(reply));
    else
        reply(0.0);
}

void SessionIdleSource::chooseWithoutMutter()
{
    if (auto wayland = WaylandIdleSource::create()) {
        // Read before the move below, which leaves the pointer null.
        const QString protocol = wayland->protocolName();
        const QString name = protocol == QLatin1String("ext-idle-notify-v1")
                                 ? QStringLiteral("WaylandIdleNotify")
                                 : QStringLiteral("KWinIdle");
        choose(std::move(wayland), name, protocol);
        return;
    }
    // Under xcb this point is reached only when the X server's own source could not be created. On
    // other platforms the service is not asked, as it answers only in X11 sessions.
    const bool onX11 = QGuiApplication::platformName() == QLatin1String("xcb");
    if (!onX11 || !m_bus.isConnected()) {
        choose(nullptr, QStringLiteral("none"));
        return;
    }
    askForService(QString::fromLatin1(FreedesktopScreenSaverIdleSource::service),
                  [this](bool freedesktop) {
                      if (freedesktop)
                          choose(std::make_unique<FreedesktopScreenSaverIdleSource>(m_bus),
                                 QStringLiteral("FreedesktopScreenSaver"));
                      else
                          choose(nullptr, QStringLiteral("none"));
                  });
}

void SessionIdleSource::askForService(const QString &service, std::function<void(bool)> answer)
{
    // The question goes to the bus daemon itself, so asking does not start the service.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    call << service;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [watcher, answer = std::move(answer)] {
                // Deleted later because this runs inside the watcher's own signal.
                watcher->deleteLater();
                const QDBusMessage reply = watcher->reply();
                // An error or an empty reply counts as "no owner", so a failed lookup still moves
                // the choice on instead of leaving it open.
                answer(reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                       reply.arguments().constFirst().toBool());
            });
}

void SessionIdleSource::choose(std::unique_ptr<IdleSource> source, const QString &name,
                               const QString &note)
{
    m_source = std::move(source);
    m_name = name;
    // The lack of one is worth a line, as the user then never turns idle, and
    // so is the compositor's protocol, whose answers are coarser.
    if (!m_source)
        DebugLog::log(QStringLiteral("Idle source: ") + name);
    else if (!note.isEmpty())
        DebugLog::log(QStringLiteral("Idle source: %1 (%2)").arg(name, note));
    emit chosen(name);
}
