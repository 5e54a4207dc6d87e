#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <functional>

// Sends an idle-time method call without blocking and hands its answer,
// milliseconds as any unsigned D-Bus integer, to `reply` in seconds. A failed
// call answers 0: the idle time is unknown, so the user counts as present.
void callIdleMilliseconds(const QDBusConnection &bus, const QDBusMessage &call, QObject *context,
                          std::function<void(double)> reply);
