/*
 * Authorization here reflects whether a notification server answers on the held bus connection,
 * not a permission the user grants.
 */
#pragma once

#include "app/Notifier.h"

#include <QDBusConnection>

// Notifier speaking org.freedesktop.Notifications on the session bus.
class FreedesktopNotifier : public Notifier
{
    Q_OBJECT

public:
    explicit FreedesktopNotifier(QObject *parent = nullptr);
    FreedesktopNotifier(const QDBusConnection &bus, QObject *parent = nullptr);

    void requestAuthorization() override;

private:
    QDBusConnection m_bus;
};
