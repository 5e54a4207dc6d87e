#pragma once

#include "activity/IdleSource.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class WaylandConnection;
struct ext_idle_notification_v1;
struct org_kde_kwin_idle_timeout;

// The Wayland compositor's idle notifications on the session's seat, over
// our own connection to it (WaylandConnection): ext-idle-notify-v1 where the
// compositor offers it, else KDE's org_kde_kwin_idle (wlroots compositors
// before ext-idle-notify, KWin). Neither protocol tells how long the seat has
// been idle, only that it has been for a timeout asked for in advance and
// when input comes again. So one notification with a short timeout is kept:
// once it fires, the idle time is that timeout plus the time since, and the
// next input sets it back to 0. The answer is never more than the timeout
// short of the truth, and a burst of input costs two events.
class WaylandIdleSource : public QObject, public IdleSource
{
    Q_OBJECT

public:
    // The notification's timeout.
    static constexpr std::uint32_t timeoutMs = 1000;

    // Milliseconds on a monotonic clock.
    using MonotonicClock = std::function<qint64()>;

    // Nothing outside a Wayland session, without a seat, or when the
    // compositor offers neither protocol. `clock` as for the constructor.
    static std::unique_ptr<WaylandIdleSource> create(MonotonicClock clock = {});

    // Subscribes on `connection`, which must have a seat and one of the two
    // protocols (create() checks). `clock` measures how long the seat has been
    // idle; by default the system's monotonic clock.
    explicit WaylandIdleSource(WaylandConnection &connection, MonotonicClock clock = {});
    ~WaylandIdleSource() override;
    WaylandIdleSource(const WaylandIdleSource &) = delete;
    WaylandIdleSource &operator=(const WaylandIdleSource &) = delete;

    // Answers at once, with idleSeconds().
    void idleSeconds(QObject *context, std::function<void(double)> reply) override;
    // 0 until the seat has been idle for the timeout, and after the
    // connection to the compositor is lost; else the timeout plus the time
    // since the compositor said so.
    double idleSeconds() const;
    // Whether the compositor said the seat is idle and no input came since.
    bool isIdle() const;

    // "ext-idle-notify-v1" or "org_kde_kwin_idle".
    QString protocolName() const;

    // The protocol's callbacks.
    static void onIdled(void *data, ext_idle_notification_v1 *notification);
    static void onResumed(void *data, ext_idle_notification_v1 *notification);
    static void onKWinIdle(void *data, org_kde_kwin_idle_timeout *timeout);
    static void onKWinResumed(void *data, org_kde_kwin_idle_timeout *timeout);

signals:
    // The seat has been idle for the timeout.
    void idled();
    // Input came after idled().
    void resumed();

private:
    void seatIdled();
    void seatResumed();
    void connectionLost();

    QPointer<WaylandConnection> m_connection;
    MonotonicClock m_clock;
    ext_idle_notification_v1 *m_notification = nullptr;
    org_kde_kwin_idle_timeout *m_kwinTimeout = nullptr;
    std::optional<qint64> m_idleSinceMs;
};
