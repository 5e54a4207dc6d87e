/*
 * Makes one asynchronous call and turns its first reply argument into seconds; the watcher belongs
 * to `context`, so destroying that first means `reply` never runs.
 */
#include "platform/DBusIdleCall.h"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

void callIdleMilliseconds(const QDBusConnection &bus, const QDBusMessage &call, QObject *context,
                          std::function<void(double)> reply)
{
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), context);
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, context, [watcher, reply = std::move(reply)] {
            watcher->deleteLater();
            const QDBusMessage answer = watcher->reply();
            double seconds = 0.0;
            // An error, an empty reply or a value that is not a number leaves 0; 1500 ms gives
            // 1.5.
            if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()) {
                bool ok = false;
                const qulonglong ms = answer.arguments().constFirst().toULongLong(&ok);
                if (ok)
                    seconds = double(ms) / 1000.0;
            }
            reply(seconds);
        });
}
