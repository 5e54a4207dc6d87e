/*
 * Turns the compositor's idle and resume events into an idle time that can be asked for at any
 * moment. The constructor subscribes through one of two protocols, and the static callbacks of
 * both lead to seatIdled() and seatResumed(). These set and clear one timestamp, m_idleSinceMs,
 * from which idleSeconds() computes its answer without asking the compositor. Losing the
 * connection clears the timestamp too, so the seat then counts as active.
 */
#include "platform/WaylandIdleSource.h"

#include "platform/WaylandConnection.h"

#include "ext-idle-notify-v1-client.h"
#include "idle-client.h"

#include <algorithm>
#include <chrono>

namespace {

const ext_idle_notification_v1_listener notificationListener = {&WaylandIdleSource::onIdled,
                                                                &WaylandIdleSource::onResumed};
const org_kde_kwin_idle_timeout_listener kwinTimeoutListener = {&WaylandIdleSource::onKWinIdle,
                                                                &WaylandIdleSource::onKWinResumed};

// The starting point of this clock is arbitrary, so only differences between readings mean
// anything. Changes to the wall clock do not affect it.
qint64 steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::unique_ptr<WaylandIdleSource> WaylandIdleSource::create(MonotonicClock clock)
{
    WaylandConnection *connection = WaylandConnection::shared();
    // Both protocols report on a seat, so a notifier without one is of no use.
    if (!connection || !connection->seat() ||
        (!connection->idleNotifier() && !connection->kwinIdle()))
        return nullptr;
    return std::make_unique<WaylandIdleSource>(*connection, std::move(clock));
}

WaylandIdleSource::WaylandIdleSource(WaylandConnection &connection, MonotonicClock clock)
    : m_connection(&connection),
      m_clock(clock ? std::move(clock) : MonotonicClock(steadyMilliseconds))
{
    Q_ASSERT(connection.seat() && (connection.idleNotifier() || connection.kwinIdle()));
    // Just one subscription is made, and the other pointer stays null; protocolName() and the
    // destructor tell the protocols apart by that.
    if (connection.idleNotifier()) {
        m_notification = ext_idle_notifier_v1_get_idle_notification(connection.idleNotifier(),
                                                                    timeoutMs, connection.seat());
        ext_idle_notification_v1_add_listener(m_notification, &notificationListener, this);
    } else if (connection.kwinIdle()) {
        m_kwinTimeout =
            org_kde_kwin_idle_get_idle_timeout(connection.kwinIdle(), connection.seat(), timeoutMs);
        org_kde_kwin_idle_timeout_add_listener(m_kwinTimeout, &kwinTimeoutListener, this);
    }
    // Without this the subscription could wait in the client's buffer, and the compositor would
    // not start timing.
    connection.flush();
    connect(&connection, &WaylandConnection::lost, this, &WaylandIdleSource::connectionLost);
}

WaylandIdleSource::~WaylandIdleSource()
{
    // The proxies live as long as the display: once the connection object is
    // gone (at the application's end) they went with it.
    if (!m_connection)
        return;
    // Destroying the proxy also stops callbacks from reaching this object through its data
    // pointer.
    if (m_notification)
        ext_idle_notification_v1_destroy(m_notification);
    if (m_kwinTimeout)
        org_kde_kwin_idle_timeout_release(m_kwinTimeout);
    m_connection->flush();
}

void WaylandIdleSource::idleSeconds(QObject *context, std::function<void(double)> reply)
{
    // The reply runs before this method returns, so there is no wait during which the context
    // could go away.
    Q_UNUSED(context);
    reply(idleSeconds());
}

bool WaylandIdleSource::isIdle() const
{
    // The connection is checked as well, because the timestamp alone could outlast it.
    return m_idleSinceMs.has_value() && m_connection && m_connection->isAlive();
}

double WaylandIdleSource::idleSeconds() const
{
    if (!isIdle())
        return 0.0;
    // With the idle event handled at 50000 ms and the question asked at 54500 ms, 4500 ms have
    // passed and the answer is (1000 + 4500) / 1000 = 5.5 s. The lower bound keeps a supplied
    // clock that steps back from giving less than the timeout.
    const qint64 since = std::max<qint64>(0, m_clock() - *m_idleSinceMs);
    return static_cast<double>(timeoutMs + since) / 1000.0;
}

QString WaylandIdleSource::protocolName() const
{
    return m_notification ? QStringLiteral("ext-idle-notify-v1")
                          : QStringLiteral("org_kde_kwin_idle");
}

void WaylandIdleSource::onIdled(void *data, ext_idle_notification_v1 *)
{
    static_cast<WaylandIdleSource *>(data)->seatIdled();
}

void WaylandIdleSource::onResumed(void *data, ext_idle_notification_v1 *)
{
    static_cast<WaylandIdleSource *>(data)->seatResumed();
}

void WaylandIdleSource::onKWinIdle(void *data, org_kde_kwin_idle_timeout *)
{
    static_cast<WaylandIdleSource *>(data)->seatIdled();
}

void WaylandIdleSource::onKWinResumed(void *data, org_kde_kwin_idle_timeout *)
{
    static_cast<WaylandIdleSource *>(data)->seatResumed();
}

void WaylandIdleSource::seatIdled()
{
    // The clock is read as the event is handled, which is when the main
    // thread reads the connection: a little after the compositor sent it.
    m_idleSinceMs = m_clock();
    // The timestamp is set first, so a slot that asks for the idle time here gets at least 1 s.
    emit idled();
}

void WaylandIdleSource::seatResumed()
{
    m_idleSinceMs.reset();
    emit resumed();
}

void WaylandIdleSource::connectionLost()
{
    // resumed() is not emitted, since no input was reported.
    m_idleSinceMs.reset();
}
