#pragma once

#include "activity/IdleSource.h"

#include <QDBusConnection>
#include <QObject>

#include <memory>

// The first idle source the session offers, in this order: the X server's
// screen-saver extension, GNOME's idle monitor, the Wayland compositor's idle
// notifications (ext-idle-notify-v1, else org_kde_kwin_idle; Xwayland has no
// screen-saver extension, so this is the one of wlroots compositors and KDE),
// the org.freedesktop.ScreenSaver service (X11 sessions only). The choice is
// made once, without blocking on anything but the compositor; with none the
// user is never idle, which is logged once ("Idle source: none"), as is the
// choice of a compositor's source. Until the choice is made, queries answer 0.
class SessionIdleSource : public QObject, public IdleSource
{
    Q_OBJECT

public:
    explicit SessionIdleSource(QDBusConnection sessionBus = QDBusConnection::sessionBus(),
                               QObject *parent = nullptr);
    ~SessionIdleSource() override;

    void idleSeconds(QObject *context, std::function<void(double)> reply) override;

    // "XScreenSaver", "Mutter", "WaylandIdleNotify" (ext-idle-notify-v1),
    // "KWinIdle" (org_kde_kwin_idle), "FreedesktopScreenSaver", "none", or
    // empty while still choosing.
    QString chosenName() const { return m_name; }

signals:
    void chosen(const QString &name);

private:
    // The sources after GNOME's, once it is known to be absent.
    void chooseWithoutMutter();
    void askForService(const QString &service, std::function<void(bool)> answer);
    // `note`, when given, is logged with the name.
    void choose(std::unique_ptr<IdleSource> source, const QString &name,
                const QString &note = QString());

    QDBusConnection m_bus;
    std::unique_ptr<IdleSource> m_source;
    QString m_name;
};
