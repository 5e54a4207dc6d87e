#pragma once

#include <QObject>

// News from the desktop session about the screen and the machine. A source
// emits the signals it can know about; nothing is followed before start().
class SessionEvents : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Subscribes to the desktop's announcements. Never fails: a missing bus or
    // service is said once in the debug log and nothing arrives from it.
    virtual void start() = 0;

signals:
    void locked();
    void unlocked();
    void screensaverStarted();
    void screensaverStopped();
    void willSleep();
    void didWake();
};
