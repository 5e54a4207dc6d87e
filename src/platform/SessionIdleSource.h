#pragma once

#include "activity/IdleSource.h"

#include <QDBusConnection>
#include <QObject>

#include <memory>

// The first idle source the session offers, in this order: the X server's
// screen-saver extension, GNOME's idle monitor, the org.freedesktop.ScreenSaver
// service (X11 sessions only). The choice is made once, without blocking, and
// logged once ("Idle source: ..."); with none the user is never idle. Until
// the choice is made, queries answer 0.
class SessionIdleSource : public QObject, public IdleSource
{
    Q_OBJECT

public:
    explicit SessionIdleSource(QDBusConnection sessionBus = QDBusConnection::sessionBus(),
                               QObject *parent = nullptr);
    ~SessionIdleSource() override;

    void idleSeconds(QObject *context, std::function<void(double)> reply) override;

    // "XScreenSaver", "Mutter", "FreedesktopScreenSaver", "none", or empty
    // while still choosing.
    QString chosenName() const { return m_name; }

signals:
    void chosen(const QString &name);

private:
    void askForService(const QString &service, std::function<void(bool)> answer);
    void choose(std::unique_ptr<IdleSource> source, const QString &name);

    QDBusConnection m_bus;
    std::unique_ptr<IdleSource> m_source;
    QString m_name;
};
