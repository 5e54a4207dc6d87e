#pragma once

#include <QObject>
#include <QString>

#include <functional>

// Seconds since the last input event of any kind (keys, pointer, buttons,
// scrolling) in the user's session.
class IdleSource
{
public:
    virtual ~IdleSource() = default;

    // Calls `reply` on the main thread with a non-negative number of seconds:
    // at once when the answer is local, later when it comes over D-Bus. No
    // reply arrives once `context` is gone.
    virtual void idleSeconds(QObject *context, std::function<void(double)> reply) = 0;
};
