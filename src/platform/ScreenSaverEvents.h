#pragma once

#include "activity/SessionEvents.h"

#include <QDBusConnection>

// The screensaver's ActiveChanged(bool) on the session bus, from
// org.freedesktop.ScreenSaver at /ScreenSaver and org.gnome.ScreenSaver at
// /org/gnome/ScreenSaver, whoever sends it. A desktop that announces both
// gives one start and one stop.
class ScreenSaverEvents : public SessionEvents
{
    Q_OBJECT

public:
    explicit ScreenSaverEvents(QDBusConnection sessionBus = QDBusConnection::sessionBus(),
                               QObject *parent = nullptr);

    void start() override;

private slots:
    void onActiveChanged(bool active);

private:
    QDBusConnection m_bus;
    bool m_active = false;
    bool m_started = false;
};
