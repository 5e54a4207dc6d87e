/*
 * Session signals, idle answers, pointer samples and minute ticks all end in a few setters for the
 * presence state and the two daily counters. Each setter stores the value and signals it, and the
 * counter setters also arm the sync timer. A presence change calls syncIfNeeded at once, which
 * compares with the values last written and merges them into the user's document. Timers are
 * single-shot, so each step arms its own successor or leaves that to motion, a counter change or
 * unblocking. The timers are null until startTimers has run, which is why the steps test them
 * first.
 */
#include "activity/ActivityMonitorService.h"

#include "backend/Backend.h"
#include "model/Preferences.h"

#include <QTimeZone>
#include <QTimer>

#include <algorithm>
#include <cmath>

ActivityMonitorService::ActivityMonitorService(Backend &backend, QString userId,
                                               Preferences &preferences, ActivityPlatform platform,
                                               QObject *parent)
    : QObject(parent), m_backend(backend), m_userId(std::move(userId)), m_preferences(preferences),
      m_platform(std::move(platform))
{
    // The setters used here find no sync timer yet, so loading schedules no write.
    loadCounters();
}

ActivityMonitorService::~ActivityMonitorService() = default;

void ActivityMonitorService::start()
{
    // Observers come before the timers, so a session already blocked when its source starts can be
    // known by the first idle check. The closing sync writes even with unchanged counters, because
    // no state has been synced yet.
    registerObservers();
    startTimers();
    syncIfNeeded();
}

void ActivityMonitorService::registerObservers()
{
    if (m_observersRegistered)
        return;
    m_observersRegistered = true;
    for (const auto &events : m_platform.events) {
        SessionEvents *source = events.get();
        connect(source, &SessionEvents::locked, this, &ActivityMonitorService::screenLocked);
        connect(source, &SessionEvents::unlocked, this, &ActivityMonitorService::screenUnlocked);
        connect(source, &SessionEvents::screensaverStarted, this,
                &ActivityMonitorService::screensaverStarted);
        connect(source, &SessionEvents::screensaverStopped, this,
                &ActivityMonitorService::screensaverStopped);
        connect(source, &SessionEvents::willSleep, this, &ActivityMonitorService::systemWillSleep);
        connect(source, &SessionEvents::didWake, this, &ActivityMonitorService::systemDidWake);
        // Started only after the connections, so that a signal sent while starting is not lost.
        source->start();
    }
}

QTimer *ActivityMonitorService::makeTimer(int intervalMs, void (ActivityMonitorService::*step)())
{
    // A child of the monitor: it goes with it, so it never runs a step of a
    // monitor that is gone.
    auto *timer = new QTimer(this);
    // Single-shot, so the next run can be timed anew by each step according to the current state.
    timer->setSingleShot(true);
    // Armed for a moment, not a rhythm: it fires then, not up to 5 % later.
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(intervalMs);
    connect(timer, &QTimer::timeout, this, step);
    return timer;
}

void ActivityMonitorService::startTimers()
{
    // The idle timer doubles as the mark that the timers exist, so a second call creates no
    // duplicates.
    if (m_idleCheckTimer)
        return;
    // Must run before scheduleMinuteTick, which measures its beat from here.
    m_beat.start();
    m_idleCheckTimer = makeTimer(idleCheckIntervalMs, &ActivityMonitorService::checkIdle);
    m_idleCheckTimer->start();
    m_mouseTrackTimer = makeTimer(mouseTrackIntervalMs, &ActivityMonitorService::trackMouse);
    // Sampled on a beat until the pointer source says when it moves; then
    // only after motion, so that a resting pointer wakes nothing.
    m_mouseTrackTimer->start();
    // A sample already pending is left alone; restarting it on each motion would push it back for
    // as long as the pointer moves.
    m_platform.pointer->onMotion = [this] {
        if (m_mouseTrackTimer && !m_mouseTrackTimer->isActive())
            m_mouseTrackTimer->start();
        // Back from idle: seen now rather than at the next check.
        if (m_presenceState == PresenceState::Idle && m_idleCheckTimer &&
            m_idleCheckTimer->remainingTime() > mouseTrackIntervalMs)
            m_idleCheckTimer->start(mouseTrackIntervalMs);
    };
    m_activeTimeTimer = makeTimer(activeTimeIntervalMs, &ActivityMonitorService::minuteTick);
    scheduleMinuteTick();
    // Created but not started: scheduleSync arms it at the first counter change.
    m_syncTimer = makeTimer(syncIntervalMs, &ActivityMonitorService::syncIfNeeded);
}

int ActivityMonitorService::msUntilIdleCheck() const
{
    return m_idleCheckTimer ? m_idleCheckTimer->remainingTime() : -1;
}

int ActivityMonitorService::msUntilMinuteTick() const
{
    return m_activeTimeTimer ? m_activeTimeTimer->remainingTime() : -1;
}

int ActivityMonitorService::msUntilSync() const
{
    return m_syncTimer ? m_syncTimer->remainingTime() : -1;
}

void ActivityMonitorService::checkIdle()
{
    // The answer comes through a callback, and the next check is armed only there.
    m_platform.idle->idleSeconds(this, [this](double seconds) { applyIdleSeconds(seconds); });
}

// Blocking is tested again here because the session may have been locked between the question and
// the answer. An unchanged state ends the step without a signal or a write.
void ActivityMonitorService::applyIdleSeconds(double seconds)
{
    scheduleIdleCheck(seconds);
    PresenceState target = PresenceState::Active;
    if (isBlocked())
        target = PresenceState::Away;
    else if (seconds >= idleThresholdSeconds)
        target = PresenceState::Idle;
    if (target == m_presenceState)
        return;
    setPresenceState(target);
    scheduleMinuteTick();
    syncIfNeeded();
}

void ActivityMonitorService::scheduleIdleCheck(double idleSeconds)
{
    if (!m_idleCheckTimer)
        return;
    // Blocked: unblocking checks at once.
    if (isBlocked()) {
        m_idleCheckTimer->stop();
        return;
    }
    // Active: nothing can turn idle before the idle time reaches the
    // threshold, however the user goes on. Idle: the return is looked for
    // on the interval (and after motion).
    const double untilThreshold = idleThresholdSeconds - idleSeconds;
    // With 120 s idle, 180 s are missing to the threshold, so the next check comes in 180,000 ms.
    // From 300 s on it comes every 10 s.
    m_idleCheckTimer->start(untilThreshold > 0
                                ? std::max(int(std::ceil(untilThreshold * 1000.0)), 1)
                                : idleCheckIntervalMs);
}

// Example: 150 s after the start, the last beat was 30 s ago, so an active user's next tick is in
// 30 s. If the user is idle and midnight is 100 s away, the 70 s beyond that beat round up to two
// more minutes, and the tick comes in 150 s, the first beat past midnight.
void ActivityMonitorService::scheduleMinuteTick()
{
    if (!m_activeTimeTimer)
        return;
    // On the beat of whole minutes since start, as a repeating timer would
    // tick; a tick while not active counts nothing and only rolls the day
    // over, so then the first beat of the next day is enough.
    const qint64 sinceBeat = m_beat.elapsed() % activeTimeIntervalMs;
    qint64 wait = activeTimeIntervalMs - sinceBeat;
    if (isBlocked() || m_presenceState != PresenceState::Active) {
        const QDateTime now = m_platform.clock->now();
        const QDateTime midnight(now.date().addDays(1), QTime(0, 0), now.timeZone());
        // The limit of one day keeps the wait within an int. On a longer day the tick merely comes
        // early and is scheduled again.
        const qint64 toMidnight = std::clamp<qint64>(now.msecsTo(midnight), 0, 86'400'000);
        if (toMidnight > wait)
            wait += (toMidnight - wait + activeTimeIntervalMs - 1) / activeTimeIntervalMs *
                    activeTimeIntervalMs;
    }
    m_activeTimeTimer->start(int(wait));
}

void ActivityMonitorService::minuteTick()
{
    countActiveMinute();
    // Rescheduled after counting, also when the count was skipped, or the beat would end.
    scheduleMinuteTick();
}

void ActivityMonitorService::scheduleSync()
{
    // A counter changed: it goes out on the next sync unless a presence
    // change takes it sooner.
    if (m_syncTimer && !m_syncTimer->isActive())
        m_syncTimer->start();
}

// The three blocking flags count together: unlocking while the screensaver still runs leaves the
// state Away. Blocking takes effect at once, while unblocking waits for the idle time to choose
// between Active and Idle.
void ActivityMonitorService::updatePresence()
{
    if (isBlocked()) {
        if (m_idleCheckTimer)
            m_idleCheckTimer->stop();
        if (m_presenceState != PresenceState::Away) {
            setPresenceState(PresenceState::Away);
            scheduleMinuteTick();
            syncIfNeeded();
        }
        return;
    }
    // Unblocked: the pointer is sampled again (no sample was asked for while
    // blocked, so no motion is announced either).
    if (m_mouseTrackTimer && !m_mouseTrackTimer->isActive())
        m_mouseTrackTimer->start();
    checkIdle();
}

void ActivityMonitorService::screenLocked()
{
    m_isScreenLocked = true;
    updatePresence();
}

void ActivityMonitorService::screensaverStarted()
{
    m_isScreensaver = true;
    updatePresence();
}

void ActivityMonitorService::systemWillSleep()
{
    m_isSleeping = true;
    updatePresence();
}

void ActivityMonitorService::screenUnlocked()
{
    m_isScreenLocked = false;
    // Forgets the old position, so that travel while blocked is not counted as one long step.
    m_lastMouseLocation.reset();
    updatePresence();
}

void ActivityMonitorService::screensaverStopped()
{
    m_isScreensaver = false;
    m_lastMouseLocation.reset();
    updatePresence();
}

void ActivityMonitorService::systemDidWake()
{
    m_isSleeping = false;
    m_lastMouseLocation.reset();
    updatePresence();
}

bool ActivityMonitorService::pointerSampleDue() const
{
    return m_mouseTrackTimer && m_mouseTrackTimer->isActive();
}

void ActivityMonitorService::trackMouse()
{
    // Done before measuring, so that a new day starts without a previous position and at zero
    // distance.
    rollOverDayIfNeeded();
    // While blocked, no sample until unblocked.
    if (isBlocked()) {
        // Returns without arming the next sample; updatePresence restarts the timer on unblocking.
        m_lastMouseLocation.reset();
        return;
    }
    const std::optional<QPointF> position = m_platform.pointer->position();
    // The next sample: after the pointer's next motion where its source
    // announces it, else after the beat's interval.
    if (m_mouseTrackTimer && !m_platform.pointer->announcesMotion())
        m_mouseTrackTimer->start();
    if (!position) {
        m_lastMouseLocation.reset();
        return;
    }
    // The first sample after a reset only sets the starting point. After that, a move of 3 across
    // and 4 down adds 5 points.
    if (m_lastMouseLocation) {
        const double step = std::hypot(position->x() - m_lastMouseLocation->x(),
                                       position->y() - m_lastMouseLocation->y());
        if (step > minimumPointerStep)
            setMouseDistanceToday(m_mouseDistanceToday + step);
    }
    // Moves on even when the step was too small to count, so tiny drifts never add up to a counted
    // one.
    m_lastMouseLocation = *position;
}

// A tick that finds the user active counts a whole minute, and after midnight it counts for the
// new day. While idle, the save still keeps the pointer distance.
void ActivityMonitorService::countActiveMinute()
{
    rollOverDayIfNeeded();
    if (isBlocked())
        return;
    if (m_presenceState == PresenceState::Active)
        setActiveMinutesToday(m_activeMinutesToday + 1);
    saveCounters();
}

void ActivityMonitorService::rollOverDayIfNeeded()
{
    const QString today = m_platform.clock->today();
    if (today == m_activityDate)
        return;
    // Any different date resets the counters, an earlier one too.
    m_activityDate = today;
    setMouseDistanceToday(0.0);
    setActiveMinutesToday(0);
    m_lastMouseLocation.reset();
    saveCounters();
}

void ActivityMonitorService::loadCounters()
{
    const std::optional<QString> stored = m_preferences.string(PreferenceKey::activityDate);
    const QString today = m_platform.clock->today();
    // A missing or different stored date leaves both counters at zero.
    if (stored == today) {
        setMouseDistanceToday(m_preferences.number(PreferenceKey::mouseDistanceToday));
        setActiveMinutesToday(m_preferences.integer(PreferenceKey::activeMinutesToday));
    }
    m_activityDate = today;
}

void ActivityMonitorService::saveCounters()
{
    const Preferences::Batch batch(m_preferences);
    m_preferences.setNumber(PreferenceKey::mouseDistanceToday, m_mouseDistanceToday);
    m_preferences.setInteger(PreferenceKey::activeMinutesToday, m_activeMinutesToday);
    // The date is stored with the counters because loadCounters accepts them only when it matches.
    m_preferences.setString(PreferenceKey::activityDate, m_activityDate);
}

// With 250 points last synced, 340 writes nothing while the minutes are equal, but 351 does. The
// absolute difference also catches the drop to zero on a new day. Smaller changes stay unsent
// until a later sync finds enough.
void ActivityMonitorService::syncIfNeeded()
{
    const bool stateChanged = m_lastSyncedState != m_presenceState;
    if (!stateChanged &&
        std::abs(m_lastSyncedDistance - m_mouseDistanceToday) <= distanceSyncThreshold &&
        m_lastSyncedMinutes == m_activeMinutesToday)
        return;
    m_lastSyncedState = m_presenceState;
    m_lastSyncedDistance = m_mouseDistanceToday;
    m_lastSyncedMinutes = m_activeMinutesToday;
    writePresence(m_presenceState);
}

void ActivityMonitorService::goOffline()
{
    setPresenceState(PresenceState::Offline);
    saveCounters();
    // Written directly, so the final counters go out even below the sync threshold.
    writePresence(PresenceState::Offline);
}

void ActivityMonitorService::writePresence(PresenceState state)
{
    const FieldMap fields{
        {QStringLiteral("presenceState"), rawValue(state)},
        {QStringLiteral("lastSeenAt"), FieldValue::serverTimestamp()},
        {QStringLiteral("mouseDistanceToday"), m_mouseDistanceToday},
        {QStringLiteral("activeMinutesToday"), m_activeMinutesToday},
        {QStringLiteral("activityDate"), m_activityDate},
    };
    // Merged, so that other fields of the user's document stay.
    m_backend.setDocumentUnawaited({QStringLiteral("users"), m_userId}, fields, true);
}

void ActivityMonitorService::setPresenceState(PresenceState state)
{
    // Assigned before the signal, so that a slot reading the getter sees the new state.
    m_presenceState = state;
    emit presenceStateChanged(state);
}

void ActivityMonitorService::setMouseDistanceToday(double points)
{
    m_mouseDistanceToday = points;
    scheduleSync();
    emit mouseDistanceTodayChanged(points);
}

void ActivityMonitorService::setActiveMinutesToday(qint64 minutes)
{
    m_activeMinutesToday = minutes;
    scheduleSync();
    emit activeMinutesTodayChanged(minutes);
}
