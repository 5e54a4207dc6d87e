#pragma once

#include "activity/ActivityPlatform.h"
#include "model/PresenceState.h"

#include <QElapsedTimer>
#include <QMetaType>
#include <QObject>
#include <QPointF>
#include <QString>

#include <optional>

class Backend;
class Preferences;
class QTimer;

// Turns what the local user does into a presence state and two daily
// counters (pointer travel in screen points, active minutes), keeps the
// counters in the preferences across restarts of the same day, and merges
// all of it into the user's "users" document whenever it changed enough.
// Everything runs on the main thread. The periodic steps are public so that
// tests can run them against a clock of their own.
//
// Each step is timed to the next moment it can change something, so that a
// resting session wakes nothing: the idle check when the idle time can reach
// the threshold (while idle, every idleCheckIntervalMs and after motion), the
// minute tick on its beat only while active (else at the first beat of the
// next day, for the rollover), the sync 30 s after a counter changed, and the
// pointer sample after motion.
class ActivityMonitorService : public QObject
{
    Q_OBJECT

public:
    static constexpr double idleThresholdSeconds = 300.0;
    static constexpr double minimumPointerStep = 0.5;
    static constexpr double distanceSyncThreshold = 100.0;
    static constexpr int idleCheckIntervalMs = 10'000;
    static constexpr int mouseTrackIntervalMs = 500;
    static constexpr int activeTimeIntervalMs = 60'000;
    static constexpr int syncIntervalMs = 30'000;

    // `userId`: the local user's id, which names the "users" document. Loads
    // the counters; nothing is observed, scheduled or written yet.
    ActivityMonitorService(Backend &backend, QString userId, Preferences &preferences,
                           ActivityPlatform platform, QObject *parent = nullptr);
    ~ActivityMonitorService() override;

    // Once, after sign-in: registerObservers, startTimers, syncIfNeeded.
    void start();
    // At quit: "offline" is written and the counters saved.
    void goOffline();

    PresenceState presenceState() const { return m_presenceState; }
    double mouseDistanceToday() const { return m_mouseDistanceToday; }
    qint64 activeMinutesToday() const { return m_activeMinutesToday; }
    QString activityDate() const { return m_activityDate; }
    bool isBlocked() const { return m_isScreenLocked || m_isSleeping || m_isScreensaver; }
    bool isScreenLocked() const { return m_isScreenLocked; }
    bool isSleeping() const { return m_isSleeping; }
    bool isScreensaver() const { return m_isScreensaver; }
    bool timersRunning() const { return m_idleCheckTimer != nullptr; }
    // Milliseconds until each timed step, -1 when none is due.
    int msUntilIdleCheck() const;
    int msUntilMinuteTick() const;
    int msUntilSync() const;
    // Whether a pointer sample is due: always while sampled on a beat, only
    // after motion where the pointer source announces it.
    bool pointerSampleDue() const;

    void registerObservers();
    void startTimers();
    void checkIdle();
    void trackMouse();
    void countActiveMinute();
    void rollOverDayIfNeeded();
    void syncIfNeeded();
    void saveCounters();

    void screenLocked();
    void screenUnlocked();
    void screensaverStarted();
    void screensaverStopped();
    void systemWillSleep();
    void systemDidWake();

signals:
    // Sent on every assignment, also of an equal value.
    void presenceStateChanged(PresenceState state);
    void mouseDistanceTodayChanged(double points);
    void activeMinutesTodayChanged(qint64 minutes);

private:
    void loadCounters();
    void updatePresence();
    void applyIdleSeconds(double seconds);
    void writePresence(PresenceState state);
    void setPresenceState(PresenceState state);
    void setMouseDistanceToday(double points);
    void setActiveMinutesToday(qint64 minutes);
    QTimer *makeTimer(int intervalMs, void (ActivityMonitorService::*step)());
    void scheduleIdleCheck(double idleSeconds);
    void scheduleMinuteTick();
    void scheduleSync();
    void minuteTick();

    Backend &m_backend;
    QString m_userId;
    Preferences &m_preferences;
    ActivityPlatform m_platform;

    PresenceState m_presenceState = PresenceState::Active;
    double m_mouseDistanceToday = 0.0;
    qint64 m_activeMinutesToday = 0;
    QTimer *m_idleCheckTimer = nullptr;
    QTimer *m_mouseTrackTimer = nullptr;
    QTimer *m_activeTimeTimer = nullptr;
    QTimer *m_syncTimer = nullptr;
    // The minute tick's beat: whole minutes since the timers started.
    QElapsedTimer m_beat;
    std::optional<QPointF> m_lastMouseLocation;
    QString m_activityDate;
    std::optional<PresenceState> m_lastSyncedState;
    double m_lastSyncedDistance = 0.0;
    qint64 m_lastSyncedMinutes = 0;
    bool m_isScreenLocked = false;
    bool m_isSleeping = false;
    bool m_isScreensaver = false;
    bool m_observersRegistered = false;
};

Q_DECLARE_METATYPE(PresenceState)
