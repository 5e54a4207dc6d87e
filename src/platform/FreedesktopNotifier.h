#pragma once

#include "platform/Notifier.h"

#include <QDBusConnection>

// Notifier speaking org.freedesktop.Notifications on the session bus.
class FreedesktopNotifier : public Notifier
{
    Q_OBJECT

public:
    explicit FreedesktopNotifier(QObject *parent = nullptr);
    FreedesktopNotifier(const QDBusConnection &bus, QObject *parent = nullptr);

    void requestAuthorization() override;
    // Notify with app_name "Nookling", no actions and the server's default
    // timeout; the sound and the picture go in the "sound-name" and
    // "image-path" hints.
    void post(const NotificationRequest &request) override;

private:
    QDBusConnection m_bus;
};
