#pragma once

#include <QObject>
#include <QString>

#include <optional>

// One notification to show at once.
struct NotificationRequest
{
    QString identifier; // unique per request
    QString title;
    QString body;
    bool sound = true;                // the desktop's sound for a new message
    std::optional<QString> imagePath; // a local picture file shown with the text
};

// Desktop notifications. Linux desktops grant them by default: permission is
// "authorized" when a notification server answers, "denied" when none does.
class Notifier : public QObject
{
    Q_OBJECT

public:
    enum class Authorization { NotDetermined, Denied, Authorized };
    Q_ENUM(Authorization)

    using QObject::QObject;

    // Asks, without blocking, whether notifications can be posted; the answer
    // arrives through authorizationChanged.
    virtual void requestAuthorization() = 0;

    Authorization authorization() const { return m_authorization; }

    // Shows the notification without waiting for the desktop; a desktop
    // that cannot show it (refused, absent) drops it without a word.
    virtual void post(const NotificationRequest &request) = 0;

signals:
    void authorizationChanged(Notifier::Authorization authorization);

protected:
    void setAuthorization(Authorization authorization);

private:
    Authorization m_authorization = Authorization::NotDetermined;
};
