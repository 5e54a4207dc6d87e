#pragma once

#include "platform/Notifier.h"

#include <QDBusConnection>
#include <QList>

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
    // "image-path" hints. The body is plain text: for a server that reads
    // markup in bodies ("body-markup") it is escaped. Until the server has
    // said which it does, requests wait (the latest few).
    void post(const NotificationRequest &request) override;

    // Requests held at most while the server's capabilities are asked.
    static constexpr int maximumWaitingRequests = 16;

private:
    void askCapabilities();
    void send(const NotificationRequest &request);

    QDBusConnection m_bus;
    bool m_askedCapabilities = false;
    std::optional<bool> m_bodyMarkup; // known once the server has answered
    QList<NotificationRequest> m_waiting;
};
