/*
 * Merges two screensaver interfaces into one pair of signals: start() subscribes the same slot to
 * both, and that slot passes on only changes of m_active.
 */
#include "platform/ScreenSaverEvents.h"

#include "diagnostics/DebugLog.h"

ScreenSaverEvents::ScreenSaverEvents(QDBusConnection sessionBus, QObject *parent)
    : SessionEvents(parent), m_bus(std::move(sessionBus))
{
}

void ScreenSaverEvents::start()
{
    if (m_started)
        return;
    m_started = true;
    if (!m_bus.isConnected()) {
        DebugLog::log(QStringLiteral("No session bus: the screensaver is not followed"));
        return;
    }
    // An empty service name matches any sender.
    m_bus.connect(QString(), QStringLiteral("/ScreenSaver"),
                  QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"),
                  this, SLOT(onActiveChanged(bool)));
    m_bus.connect(QString(), QStringLiteral("/org/gnome/ScreenSaver"),
                  QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("ActiveChanged"), this,
                  SLOT(onActiveChanged(bool)));
}

void ScreenSaverEvents::onActiveChanged(bool active)
{
    // When both interfaces announce a start, the second true is dropped here; m_active begins as
    // false, so a leading false emits nothing either.
    if (active == m_active)
        return;
    m_active = active;
    if (active)
        emit screensaverStarted();
    else
        emit screensaverStopped();
}
