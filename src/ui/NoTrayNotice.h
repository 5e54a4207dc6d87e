#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

class QWidget;

// A friendly window for desktops that show no tray icons (GNOME without its
// AppIndicator extension, a bare window manager): says so, and what to
// install. It waits a moment first (at login a tray may start a little after
// us) and closes by itself once a tray appears.
class NoTrayNotice : public QObject
{
    Q_OBJECT

public:
    static constexpr int graceMs = 3000;

    explicit NoTrayNotice(QObject *parent = nullptr);
    ~NoTrayNotice() override;

    // No tray now: the window shows after the grace period, unless stop()
    // comes first.
    void start();
    // A tray appeared: the window goes (or never comes).
    void stop();

    QWidget *window() const { return m_window; }

    // The window's text, in plain text; `desktop` is XDG_CURRENT_DESKTOP.
    static QString explanation(const QString &desktop);

signals:
    void quitRequested();
    void shown();

private:
    void show();

    QTimer m_grace;
    QPointer<QWidget> m_window;
};
