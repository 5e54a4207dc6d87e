#pragma once

#include "activity/IdleSource.h"

#include <QDBusConnection>

// The org.freedesktop.ScreenSaver service's session idle time (KDE; it only
// answers in X11 sessions).
class FreedesktopScreenSaverIdleSource : public IdleSource
{
public:
    static constexpr char service[] = "org.freedesktop.ScreenSaver";

    explicit FreedesktopScreenSaverIdleSource(QDBusConnection bus = QDBusConnection::sessionBus());

    void idleSeconds(QObject *context, std::function<void(double)> reply) override;

private:
    QDBusConnection m_bus;
};
