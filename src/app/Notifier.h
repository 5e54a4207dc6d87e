#pragma once

#include <QObject>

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

signals:
    void authorizationChanged(Notifier::Authorization authorization);

protected:
    void setAuthorization(Authorization authorization);

private:
    Authorization m_authorization = Authorization::NotDetermined;
};
