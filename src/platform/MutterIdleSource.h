#pragma once

#include "activity/IdleSource.h"

#include <QDBusConnection>

// GNOME's idle monitor on the session bus (Wayland and X11 sessions of GNOME).
class MutterIdleSource : public IdleSource
{
public:
    static constexpr char service[] = "org.gnome.Mutter.IdleMonitor";

    explicit MutterIdleSource(QDBusConnection bus = QDBusConnection::sessionBus());

    void idleSeconds(QObject *context, std::function<void(double)> reply) override;

private:
    QDBusConnection m_bus;
};
