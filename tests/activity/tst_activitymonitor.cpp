// The activity monitor's decisions, stepped with a test clock and recorded
// desktop events, writing into a real embedded store and a real preferences
// file.
#include "ActivityTestPlatform.h"
#include "TestSupport.h"

#include "activity/ActivityMonitorService.h"
#include "activity/SystemActivityClock.h"
#include "model/Preferences.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

using Steps = QList<QPointF>;
using Events = QStringList;

// QtTest runs init() before and cleanup() after each test function and each data row, so no state
// passes from one to the next. A test builds a monitor with makeMonitor(), sets the scripted
// clock, pointer and idle time, calls the monitor's steps by hand, and then compares up to three
// places: the live values, the preferences file and the stored document.
class TestActivityMonitor : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startWritesActiveAndTheNextCheckIdle();
    void startRegistersObserversAndTimersOnce();
    void stepsAreTimedToTheNextChange();
    void presenceFollowsIdleTime_data();
    void presenceFollowsIdleTime();
    void pointerDistance_data();
    void pointerDistance();
    void lockMakesAwayAndStopsCounting();
    void flagsAreIndependent_data();
    void flagsAreIndependent();
    void minuteTickCountsOnlyActiveMinutes();
    void dayRollOver_data();
    void dayRollOver();
    void restart_data();
    void restart();
    void distanceSyncsOnlyBeyondTheThreshold();
    void goOfflineWritesOfflineAndSaves();
    void everyAssignmentIsPublished();
    void systemClockKeepsTheDateUntilItChanges();

private:
    void makeMonitor(const QDateTime &now);
    QString storedPresence();
    // Waits for the queued writes before it reads, so a step can be followed at once by a
    // comparison. A failed read gives an empty snapshot, whose `exists` and fields then fail the
    // comparison.
    DocumentSnapshot stored() { return storedUser(*m_backend, m_userId); }

    std::unique_ptr<TemporaryHome> m_home;
    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<Preferences> m_preferences;
    QString m_userId;
    // These four point into objects that the monitor's platform owns. They are valid only as long
    // as the monitor that makeMonitor() built for them, so use them neither before that call nor
    // after m_monitor is reset.
    TestClock *m_clock = nullptr;
    ScriptedIdleSource *m_idle = nullptr;
    ScriptedPointer *m_pointer = nullptr;
    RecordedSessionEvents *m_events = nullptr;
    std::unique_ptr<ActivityMonitorService> m_monitor;
};

namespace {

// The tests' usual start, far from midnight, so that steps of seconds or minutes stay on the 14th.
const QDateTime noon(QDate(2026, 3, 14), QTime(12, 0), QTimeZone::utc());

} // namespace

void TestActivityMonitor::init()
{
    m_home = std::make_unique<TemporaryHome>();
    m_backend = openStore(m_home->path(), QStringLiteral("me"));
    // A failed check in init() makes QtTest skip the test function, so the tests can rely on a
    // signed-in backend.
    QVERIFY(m_backend->currentUserId());
    m_preferences = std::make_unique<Preferences>(m_home->configHome() + "/nookling.ini");
    // A new id for each run means that no "users" document exists for it until a monitor writes
    // one.
    m_userId = newUserId();
}

// The order matters: the monitor was given references to the backend and the preferences, so it
// goes first, and the home directory goes last because the store and the preferences file lie in
// it.
void TestActivityMonitor::cleanup()
{
    m_monitor.reset();
    m_preferences.reset();
    m_backend.reset();
    m_home.reset();
}

// Builds a monitor without starting it, so that a test can still change the idle time, attach
// spies or look at the state before the first write.
void TestActivityMonitor::makeMonitor(const QDateTime &now)
{
    // The old monitor goes before the new platform is made; the raw pointers taken from it are
    // replaced below.
    m_monitor.reset();
    ActivityPlatform platform;
    auto clock = std::make_unique<TestClock>(now);
    // Without this the clock would take its day from the machine's zone: noon UTC on the 14th is
    // already the 15th at UTC+14, and the date comparisons would fail there.
    clock->setZone(QTimeZone::utc());
    // The raw pointer has to be taken before the move, which leaves the unique_ptr null. The same
    // holds for the three objects below.
    m_clock = clock.get();
    platform.clock = std::move(clock);
    auto idle = std::make_unique<ScriptedIdleSource>();
    m_idle = idle.get();
    platform.idle = std::move(idle);
    auto pointer = std::make_unique<ScriptedPointer>();
    m_pointer = pointer.get();
    platform.pointer = std::move(pointer);
    auto events = std::make_unique<RecordedSessionEvents>();
    m_events = events.get();
    platform.events.push_back(std::move(events));
    m_monitor = std::make_unique<ActivityMonitorService>(*m_backend, m_userId, *m_preferences,
                                                         std::move(platform));
}

// A missing document, a missing field and a field that is no string all come back as an empty
// string, which equals none of the presence names.
QString TestActivityMonitor::storedPresence()
{
    return stored().fields.value("presenceState").string().value_or(QString());
}

// Shows that start() writes "active" without regard to the idle time, and that the first idle
// check then corrects it: 600 seconds is beyond the 300-second threshold.
void TestActivityMonitor::startWritesActiveAndTheNextCheckIdle()
{
    makeMonitor(noon);
    // Nobody touched anything for ten minutes before the start.
    m_idle->seconds = 600;
    m_monitor->start();

    DocumentSnapshot document = stored();
    QVERIFY(document.exists);
    QCOMPARE(document.fields.value("presenceState").string(), std::optional<QString>("active"));
    // Checks only that a timestamp is there, not which one.
    QVERIFY(document.fields.value("lastSeenAt").timestampValue());
    QCOMPARE(document.fields.value("mouseDistanceToday"), FieldValue(0.0));
    QCOMPARE(document.fields.value("activeMinutesToday"), FieldValue(0));
    QCOMPARE(document.fields.value("activityDate"), FieldValue("2026-03-14"));
    // Pins the whole set of fields: one more field written at start fails here, even if the five
    // above are right.
    QCOMPARE(document.fields.size(), 5);

    m_clock->advance(10'000);
    m_monitor->checkIdle();
    QCOMPARE(m_monitor->presenceState(), PresenceState::Idle);
    QCOMPARE(storedPresence(), QStringLiteral("idle"));
}

// Before start() the monitor has no running timers, has started no event source and has written
// nothing. Afterwards, calling registerObservers() and startTimers() again must not start the
// event source twice or add timers.
void TestActivityMonitor::startRegistersObserversAndTimersOnce()
{
    makeMonitor(noon);
    QVERIFY(!m_monitor->timersRunning());
    QCOMPARE(m_events->starts, 0);
    QVERIFY(!stored().exists);

    m_monitor->start();
    m_monitor->registerObservers();
    m_monitor->startTimers();
    QCOMPARE(m_events->starts, 1);

    // Each step is armed for its next moment, never repeating on its own:
    // the first idle check after the interval, a minute on the beat, no sync
    // (nothing changed since the first write).
    QCOMPARE(m_monitor->findChildren<QTimer *>().size(), 4);
    // A repeating timer would go on firing at a fixed pace, whereas each step here has to choose
    // its own next moment.
    for (const QTimer *timer : m_monitor->findChildren<QTimer *>())
        QVERIFY(timer->isSingleShot());
    // The lower bound leaves a second for the real time that passes between arming the timer and
    // reading it, as the timers do not follow the test clock.
    QVERIFY(m_monitor->msUntilIdleCheck() > 9'000 &&
            m_monitor->msUntilIdleCheck() <= ActivityMonitorService::idleCheckIntervalMs);
    QVERIFY(m_monitor->msUntilMinuteTick() > 59'000 &&
            m_monitor->msUntilMinuteTick() <= ActivityMonitorService::activeTimeIntervalMs);
    // -1 stands for a step that is not armed.
    QCOMPARE(m_monitor->msUntilSync(), -1);
    // This pointer source announces no motion: it is sampled on the beat.
    QTest::qWait(3 * ActivityMonitorService::mouseTrackIntervalMs);
    QVERIFY(m_monitor->pointerSampleDue());

    // A handler reached through the registered observer.
    m_events->send("lock");
    QCOMPARE(m_monitor->presenceState(), PresenceState::Away);
}

// Walks one monitor through busy, idle, active again and locked, and reads after each change how
// long every step will wait. The test clock stands still at 23:00 throughout; only the real timers
// run down.
void TestActivityMonitor::stepsAreTimedToTheNextChange()
{
    // Midnight is an hour away.
    makeMonitor(QDateTime(QDate(2026, 3, 14), QTime(23, 0), QTimeZone::utc()));
    m_monitor->start();
    // The remaining times shrink while the test runs, so they are compared with a range and not
    // with an exact value.
    auto within = [](int ms, int low, int high) { return ms >= low && ms <= high; };

    // A busy user: the next check is when the idle time could reach the
    // threshold at the earliest, not every interval.
    m_idle->seconds = 0;
    m_monitor->checkIdle();
    // With 0 seconds idle, the threshold of 300 seconds is 300'000 ms away at the earliest.
    QVERIFY2(within(m_monitor->msUntilIdleCheck(), 299'000, 300'000),
             qPrintable(QString::number(m_monitor->msUntilIdleCheck())));
    m_idle->seconds = 295.5;
    m_monitor->checkIdle();
    // 300 - 295.5 leaves 4.5 seconds, so the check comes sooner than the usual ten-second
    // interval.
    QVERIFY(within(m_monitor->msUntilIdleCheck(), 4'000, 4'500));
    QVERIFY(within(m_monitor->msUntilMinuteTick(), 1, 60'000));

    // Idle: the return is looked for on the interval; no minute is counted
    // until the first beat after midnight, which rolls the day over.
    m_idle->seconds = 300;
    m_monitor->checkIdle();
    QCOMPARE(m_monitor->presenceState(), PresenceState::Idle);
    QVERIFY(within(m_monitor->msUntilIdleCheck(), 9'000, 10'000));
    // From 23:00 to midnight is 3'600'000 ms, and the first minute beat after it comes at most
    // 60'000 ms later, which gives the upper bound.
    QVERIFY(within(m_monitor->msUntilMinuteTick(), 3'600'000, 3'660'000));
    // Motion while idle is looked at within a pointer beat.
    m_pointer->onMotion();
    // Motion brings the pending check forward from about ten seconds to at most 500 ms, so that a
    // returning user is noticed soon.
    QVERIFY(within(m_monitor->msUntilIdleCheck(), 1, 500));

    // Back: minutes count on the beat again.
    m_idle->seconds = 1;
    m_monitor->checkIdle();
    QCOMPARE(m_monitor->presenceState(), PresenceState::Active);
    QVERIFY(within(m_monitor->msUntilMinuteTick(), 1, 60'000));

    // A counter that changed is synced within the sync interval; nothing is
    // synced for nothing.
    QCOMPARE(m_monitor->msUntilSync(), -1);
    // The first sample has nothing to measure from and adds no distance. The second lies 500
    // points away (a 300-400-500 triangle), beyond what a sync needs, so the sync timer is armed.
    m_monitor->trackMouse();
    m_pointer->point = QPointF(300, 400);
    m_monitor->trackMouse();
    QVERIFY(within(m_monitor->msUntilSync(), 29'000, 30'000));

    // Locked: no idle check until unlocked, which checks at once.
    m_events->send("lock");
    QCOMPARE(m_monitor->msUntilIdleCheck(), -1);
    m_events->send("unlock");
    QCOMPARE(m_monitor->presenceState(), PresenceState::Active);
    // The idle source still says 1 second and replies within the call, so the check made on
    // unlocking has already finished and armed the next one.
    QVERIFY(m_monitor->msUntilIdleCheck() > 0);
}

// Each idle time is paired with the presence expected after the check that reads it, so both lists
// in a row must have the same length.
void TestActivityMonitor::presenceFollowsIdleTime_data()
{
    QTest::addColumn<QList<double>>("idleSeconds");
    QTest::addColumn<QStringList>("expected");

    // 299.9 stays active and 300.0 is idle: the comparison includes the threshold itself.
    QTest::newRow("threshold is inclusive")
        << QList<double>{299.9, 300.0} << QStringList{"active", "idle"};
    QTest::newRow("input leaves idle") << QList<double>{400, 2} << QStringList{"idle", "active"};
    QTest::newRow("steady") << QList<double>{10, 20, 30}
                            << QStringList{"active", "active", "active"};
}

// Compares after every check, not just at the end, so a wrong state in between cannot hide behind
// a correct last one. The live value and the stored one are both expected to change within the
// same step.
void TestActivityMonitor::presenceFollowsIdleTime()
{
    QFETCH(QList<double>, idleSeconds);
    QFETCH(QStringList, expected);

    makeMonitor(noon);
    m_monitor->start();
    for (qsizetype i = 0; i < idleSeconds.size(); ++i) {
        m_idle->seconds = idleSeconds.at(i);
        m_clock->advance(10'000);
        m_monitor->checkIdle();
        QCOMPARE(rawValue(m_monitor->presenceState()), expected.at(i));
        QCOMPARE(storedPresence(), expected.at(i));
    }
}

// The first position of each row is the origin; the distance is the sum of the steps between later
// neighbours that are long enough to count.
void TestActivityMonitor::pointerDistance_data()
{
    QTest::addColumn<Steps>("positions");
    QTest::addColumn<double>("expected");

    // The pointer alternates between x = 100 and x = 100.4. If its 199 steps of 0.4 were added up,
    // the result would be 79.6 instead of 0.
    Steps jitter;
    for (int i = 0; i < 200; ++i)
        jitter.append(QPointF(100 + (i % 2) * 0.4, 100));
    QTest::newRow("0.4-point jitter adds nothing") << jitter << 0.0;
    // Both steps are exactly 0.5 long, so a step has to be longer than that to count.
    QTest::newRow("half a point is not a step") << Steps{{0, 0}, {0.5, 0}, {1.0, 0}} << 0.0;
    QTest::newRow("straight line") << Steps{{0, 0}, {30, 40}} << 50.0;
    // The steps are 5, 6 and 3 points long, 14 in all, while the straight way from start to end is
    // just 10.
    QTest::newRow("path") << Steps{{0, 0}, {3, 4}, {3, 10}, {0, 10}} << 14.0;
    QTest::newRow("no upper bound") << Steps{{0, 0}, {3000, 4000}} << 5000.0;
    // Each sample is compared with the one before it, even if that one was not counted. Measured
    // from the last counted position, the third sample would be 0.6 away and would count.
    QTest::newRow("slow drift is lost") << Steps{{0, 0}, {0.3, 0}, {0.6, 0}, {0.9, 0}} << 0.0;
}

void TestActivityMonitor::pointerDistance()
{
    QFETCH(Steps, positions);
    QFETCH(double, expected);

    makeMonitor(noon);
    m_monitor->start();
    for (const QPointF &position : positions) {
        m_pointer->point = position;
        m_clock->advance(500);
        m_monitor->trackMouse();
    }
    // QCOMPARE allows doubles a small relative difference, but where 0.0 is expected that leaves
    // no room: even a tiny counted step fails the row.
    QCOMPARE(m_monitor->mouseDistanceToday(), expected);
}

// Locking has to stop the counters and the saving, and unlocking must neither add the distance
// moved meanwhile nor lose what was counted before.
void TestActivityMonitor::lockMakesAwayAndStopsCounting()
{
    makeMonitor(noon);
    m_monitor->start();
    m_pointer->point = QPointF(0, 0);
    m_monitor->trackMouse();
    m_pointer->point = QPointF(0, 10);
    m_monitor->trackMouse();
    QCOMPARE(m_monitor->mouseDistanceToday(), 10.0);
    // Tracking the pointer changes the live distance but saves nothing; the save comes with the
    // minute tick.
    QVERIFY(!m_preferences->contains(PreferenceKey::activeMinutesToday));

    m_events->send("lock");
    QCOMPARE(m_monitor->presenceState(), PresenceState::Away);
    QCOMPARE(storedPresence(), QStringLiteral("away"));

    // While locked: the pointer moves, minutes pass, checks run.
    for (int i = 0; i < 3; ++i) {
        m_pointer->point = QPointF(500 * (i + 1), 0);
        m_monitor->trackMouse();
        m_monitor->countActiveMinute();
        m_monitor->checkIdle();
        m_monitor->syncIfNeeded();
    }
    // The idle source reports 0 seconds throughout, so the idle check in the loop would have made
    // the user active if the lock did not take precedence.
    QCOMPARE(m_monitor->mouseDistanceToday(), 10.0);
    QCOMPARE(m_monitor->activeMinutesToday(), 0);
    QCOMPARE(m_monitor->presenceState(), PresenceState::Away);
    // A minute tick while locked returns without saving, unlike one while idle, which still saves
    // the distance (see minuteTickCountsOnlyActiveMinutes).
    QVERIFY(!m_preferences->contains(PreferenceKey::activeMinutesToday));
    QVERIFY(!m_preferences->contains(PreferenceKey::mouseDistanceToday));

    m_events->send("unlock");
    QCOMPARE(m_monitor->presenceState(), PresenceState::Active);
    QCOMPARE(storedPresence(), QStringLiteral("active"));
    // The first sample after unlocking measures from nothing.
    m_pointer->point = QPointF(2000, 0);
    m_monitor->trackMouse();
    // The last position sampled while locked was (1500, 0). Had it been kept as the origin, this
    // sample would have added 500.
    QCOMPARE(m_monitor->mouseDistanceToday(), 10.0);
    m_pointer->point = QPointF(2000, 7);
    m_monitor->trackMouse();
    QCOMPARE(m_monitor->mouseDistanceToday(), 17.0);
    m_monitor->countActiveMinute();
    QCOMPARE(m_monitor->activeMinutesToday(), 1);
    QCOMPARE(m_preferences->integer(PreferenceKey::activeMinutesToday), 1);
}

// Lock, sleep and screensaver are separate flags, and the user is away while at least one is set.
// A single shared flag would turn active on the third event of the first three rows.
void TestActivityMonitor::flagsAreIndependent_data()
{
    QTest::addColumn<Events>("events");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("sleep during screensaver, wake")
        << Events{"screensaverStart", "sleep", "wake", "screensaverStop"}
        << QStringList{"away", "away", "away", "active"};
    QTest::newRow("unlock while the screensaver runs")
        << Events{"lock", "screensaverStart", "unlock", "screensaverStop"}
        << QStringList{"away", "away", "away", "active"};
    QTest::newRow("wake while locked") << Events{"sleep", "lock", "wake", "unlock"}
                                       << QStringList{"away", "away", "away", "active"};
    // The lock is a flag and not a count, so one unlock ends two locks.
    QTest::newRow("repeated lock")
        << Events{"lock", "lock", "unlock"} << QStringList{"away", "away", "active"};
}

void TestActivityMonitor::flagsAreIndependent()
{
    QFETCH(Events, events);
    QFETCH(QStringList, expected);

    makeMonitor(noon);
    m_monitor->start();
    for (qsizetype i = 0; i < events.size(); ++i) {
        m_events->send(events.at(i));
        QCOMPARE(rawValue(m_monitor->presenceState()), expected.at(i));
        QCOMPARE(storedPresence(), expected.at(i));
    }
}

// A counted minute goes to the preferences at once and to the store with the next sync. Idle time
// stops the minutes but not the pointer distance.
void TestActivityMonitor::minuteTickCountsOnlyActiveMinutes()
{
    makeMonitor(noon);
    m_monitor->start();
    m_monitor->countActiveMinute();
    m_monitor->countActiveMinute();
    QCOMPARE(m_monitor->activeMinutesToday(), 2);
    QCOMPARE(m_preferences->integer(PreferenceKey::activeMinutesToday), 2);
    // Minutes are written by the next sync.
    QCOMPARE(stored().fields.value("activeMinutesToday"), FieldValue(0));
    // Two minutes are enough for this sync although the distance has not changed: the minutes have
    // no part in the distance threshold.
    m_monitor->syncIfNeeded();
    QCOMPARE(stored().fields.value("activeMinutesToday"), FieldValue(2));

    m_idle->seconds = 301;
    m_monitor->checkIdle();
    m_pointer->point = QPointF(9, 9);
    m_monitor->trackMouse();
    m_pointer->point = QPointF(9, 12);
    // This sample is 3 points from the one before and is counted while idle; only the flags for
    // lock, sleep and screensaver stop it.
    m_monitor->trackMouse();
    m_monitor->countActiveMinute();
    QCOMPARE(m_monitor->activeMinutesToday(), 2);
    // Saved although nothing was counted.
    QCOMPARE(m_preferences->number(PreferenceKey::mouseDistanceToday), 3.0);
}

// `synced` tells whether the new day's values reach the store on the first sync after midnight.
// From 250 to 2 is a drop of 248, more than 100, and 3 minutes to 0 is a change. In the last row
// 40 was too short to be synced, so the store still has 0, and 2 is too close to that.
void TestActivityMonitor::dayRollOver_data()
{
    QTest::addColumn<double>("distance");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<bool>("synced");

    QTest::newRow("long distance") << 250.0 << 0 << true;
    QTest::newRow("minutes") << 40.0 << 3 << true;
    QTest::newRow("short distance, no minutes") << 40.0 << 0 << false;
}

void TestActivityMonitor::dayRollOver()
{
    QFETCH(double, distance);
    QFETCH(int, minutes);
    QFETCH(bool, synced);

    // 200 ms before midnight: the 500 ms step below ends at 00:00:00.300 on the 15th.
    const QDateTime beforeMidnight(QDate(2026, 3, 14), QTime(23, 59, 59, 800), QTimeZone::utc());
    makeMonitor(beforeMidnight);
    m_monitor->start();
    m_pointer->point = QPointF(0, 0);
    m_monitor->trackMouse();
    m_pointer->point = QPointF(distance, 0);
    m_monitor->trackMouse();
    for (int i = 0; i < minutes; ++i)
        m_monitor->countActiveMinute();
    m_monitor->syncIfNeeded();
    QCOMPARE(stored().fields.value("activityDate"), FieldValue("2026-03-14"));

    m_clock->advance(500);
    m_pointer->point = QPointF(distance + 50, 0);
    // The pointer sample itself notices the new date, without waiting for a minute tick. Its own
    // 50 points are counted for neither day.
    m_monitor->trackMouse();
    QCOMPARE(m_monitor->activityDate(), QStringLiteral("2026-03-15"));
    QCOMPARE(m_monitor->mouseDistanceToday(), 0.0);
    QCOMPARE(m_monitor->activeMinutesToday(), 0);
    QCOMPARE(m_preferences->string(PreferenceKey::activityDate),
             std::optional<QString>("2026-03-15"));
    // The zeros are saved with the roll-over, so a restart right after midnight cannot bring back
    // yesterday's counters under the new date.
    QCOMPARE(m_preferences->number(PreferenceKey::mouseDistanceToday), 0.0);
    QCOMPARE(m_preferences->integer(PreferenceKey::activeMinutesToday), 0);

    // The sample after the roll-over measures from nothing.
    m_pointer->point = QPointF(distance + 50, 2);
    m_monitor->trackMouse();
    QCOMPARE(m_monitor->mouseDistanceToday(), 2.0);

    m_monitor->syncIfNeeded();
    const DocumentSnapshot document = stored();
    if (synced) {
        QCOMPARE(document.fields.value("activityDate"), FieldValue("2026-03-15"));
        QCOMPARE(document.fields.value("mouseDistanceToday"), FieldValue(2.0));
        QCOMPARE(document.fields.value("activeMinutesToday"), FieldValue(0));
    } else {
        // Waits for the next change that crosses a threshold.
        QCOMPARE(document.fields.value("activityDate"), FieldValue("2026-03-14"));
    }
}

// The saved counters are restored only if the saved date equals the local date at the restart. In
// the last row 13:00 UTC on the 14th is 03:00 on the 15th at UTC+14, so the same instant counts as
// a new day.
void TestActivityMonitor::restart_data()
{
    QTest::addColumn<QDateTime>("restartAt");
    QTest::addColumn<QTimeZone>("zone");
    QTest::addColumn<bool>("restored");

    QTest::newRow("same day") << noon.addSecs(3600) << QTimeZone::utc() << true;
    QTest::newRow("next day") << noon.addDays(1) << QTimeZone::utc() << false;
    // Still the 14th in UTC, already the 15th in Kiribati (UTC+14).
    QTest::newRow("same instant, later local day")
        << noon.addSecs(3600) << QTimeZone("Pacific/Kiritimati") << false;
}

void TestActivityMonitor::restart()
{
    QFETCH(QDateTime, restartAt);
    QFETCH(QTimeZone, zone);
    QFETCH(bool, restored);

    makeMonitor(noon);
    m_monitor->start();
    m_pointer->point = QPointF(0, 0);
    m_monitor->trackMouse();
    m_pointer->point = QPointF(0, 123.5);
    m_monitor->trackMouse();
    // The minute ticks are needed here to save the distance as well; tracking alone would leave
    // nothing to restore.
    m_monitor->countActiveMinute();
    m_monitor->countActiveMinute();
    QCOMPARE(m_preferences->integer(PreferenceKey::activeMinutesToday), 2);

    // A new run: a fresh preferences object on the same file.
    m_monitor.reset();
    m_preferences = std::make_unique<Preferences>(m_home->configHome() + "/nookling.ini");
    QFile file(m_home->configHome() + "/nookling.ini");
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Keeps the file's bytes from before the second monitor exists, to show below that
    // constructing one changes nothing in it.
    const QByteArray before = file.readAll();
    file.close();

    m_monitor.reset();
    {
        // Built by hand because makeMonitor() fixes the zone to UTC. Only m_clock is renewed:
        // m_idle, m_pointer and m_events belonged to the destroyed monitor and must not be used
        // after this.
        ActivityPlatform platform;
        auto clock = std::make_unique<TestClock>(restartAt);
        clock->setZone(zone);
        m_clock = clock.get();
        platform.clock = std::move(clock);
        platform.idle = std::make_unique<ScriptedIdleSource>();
        platform.pointer = std::make_unique<ScriptedPointer>();
        m_monitor = std::make_unique<ActivityMonitorService>(*m_backend, m_userId, *m_preferences,
                                                             std::move(platform));
    }
    // The monitor has not been started, so these values come from its constructor.
    QCOMPARE(m_monitor->mouseDistanceToday(), restored ? 123.5 : 0.0);
    QCOMPARE(m_monitor->activeMinutesToday(), restored ? 2 : 0);
    QCOMPARE(m_monitor->activityDate(), m_clock->today());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Holds for a new day too: the counters then start at zero in memory, while the file keeps the
    // old day until the next save.
    QCOMPARE(file.readAll(), before);
}

// The threshold is measured from the last synced distance, not from zero or from the last sample:
// 90 is not enough, 110 is, and 210 is again only 100 beyond the 110 in the store.
void TestActivityMonitor::distanceSyncsOnlyBeyondTheThreshold()
{
    makeMonitor(noon);
    m_monitor->start();
    m_pointer->point = QPointF(0, 0);
    m_monitor->trackMouse();
    m_pointer->point = QPointF(90, 0);
    m_monitor->trackMouse();
    m_monitor->syncIfNeeded();
    QCOMPARE(stored().fields.value("mouseDistanceToday"), FieldValue(0.0));

    m_pointer->point = QPointF(110, 0);
    m_monitor->trackMouse();
    QCOMPARE(m_monitor->mouseDistanceToday(), 110.0);
    // Nothing is written between ticks.
    QCOMPARE(stored().fields.value("mouseDistanceToday"), FieldValue(0.0));
    m_monitor->syncIfNeeded();
    QCOMPARE(stored().fields.value("mouseDistanceToday"), FieldValue(110.0));

    // Exactly 100 more is not enough.
    m_pointer->point = QPointF(210, 0);
    m_monitor->trackMouse();
    m_monitor->syncIfNeeded();
    QCOMPARE(stored().fields.value("mouseDistanceToday"), FieldValue(110.0));
}

// Going offline must not wait for a tick or a threshold: 42 points would be too few for a sync and
// have not been saved yet, but both the document and the preferences have them afterwards.
void TestActivityMonitor::goOfflineWritesOfflineAndSaves()
{
    makeMonitor(noon);
    m_monitor->start();
    m_pointer->point = QPointF(0, 0);
    m_monitor->trackMouse();
    m_pointer->point = QPointF(0, 42);
    m_monitor->trackMouse();
    QVERIFY(!m_preferences->contains(PreferenceKey::mouseDistanceToday));

    m_monitor->goOffline();
    QCOMPARE(m_monitor->presenceState(), PresenceState::Offline);
    QCOMPARE(m_preferences->number(PreferenceKey::mouseDistanceToday), 42.0);
    QCOMPARE(m_preferences->integer(PreferenceKey::activeMinutesToday), 0);
    QCOMPARE(m_preferences->string(PreferenceKey::activityDate),
             std::optional<QString>("2026-03-14"));
    const DocumentSnapshot document = stored();
    QCOMPARE(document.fields.value("presenceState"), FieldValue("offline"));
    QCOMPARE(document.fields.value("mouseDistanceToday"), FieldValue(42.0));
    QVERIFY(document.fields.value("lastSeenAt").timestampValue());

    // The last synced values stay: the next sync writes the live state again.
    m_monitor->syncIfNeeded();
    // A sync that comes after goOffline() must not bring "active" back.
    QCOMPARE(storedPresence(), QStringLiteral("offline"));
}

void TestActivityMonitor::everyAssignmentIsPublished()
{
    makeMonitor(noon);
    // The spies are attached before start(), so a signal sent during start() would be counted too.
    // The presence count of 2 below shows that there is none.
    QSignalSpy presence(m_monitor.get(), &ActivityMonitorService::presenceStateChanged);
    QSignalSpy distance(m_monitor.get(), &ActivityMonitorService::mouseDistanceTodayChanged);
    QSignalSpy minutes(m_monitor.get(), &ActivityMonitorService::activeMinutesTodayChanged);
    m_monitor->start();

    m_events->send("lock");
    m_events->send("unlock");
    QCOMPARE(presence.size(), 2);
    QCOMPARE(presence.at(0).at(0).value<PresenceState>(), PresenceState::Away);
    QCOMPARE(presence.at(1).at(0).value<PresenceState>(), PresenceState::Active);

    m_pointer->point = QPointF(0, 0);
    m_monitor->trackMouse();
    m_pointer->point = QPointF(0, 0.2);
    m_monitor->trackMouse();
    QCOMPARE(distance.size(), 0);
    m_pointer->point = QPointF(0, 5);
    m_monitor->trackMouse();
    QCOMPARE(distance.size(), 1);
    // The step of 0.2 is too short to count or to be announced, but it moves the origin: 5 - 0.2 =
    // 4.8.
    QCOMPARE(distance.at(0).at(0).toDouble(), 4.8);

    m_idle->seconds = 400;
    m_monitor->checkIdle();
    m_monitor->countActiveMinute();
    QCOMPARE(minutes.size(), 0);
    m_idle->seconds = 0;
    m_monitor->checkIdle();
    m_monitor->countActiveMinute();
    QCOMPARE(minutes.size(), 1);

    m_monitor->goOffline();
    // Away, active, idle, active and offline: one signal for each change since start().
    QCOMPARE(presence.size(), 5);
    QCOMPARE(presence.last().at(0).value<PresenceState>(), PresenceState::Offline);
}

// Drives the real clock class with a replaced time source, to show when it reuses the date it has
// worked out and when it has to look it up again.
void TestActivityMonitor::systemClockKeepsTheDateUntilItChanges()
{
    // 23:58:30 local time leaves 90 seconds to midnight, so the whole minute tested below stays on
    // one date.
    qint64 wall = QDateTime(QDate(2026, 12, 16), QTime(23, 58, 30)).toMSecsSinceEpoch();
    // The lambda holds `wall` by reference: each change to the variable moves this clock.
    const SystemActivityClock clock([&wall] { return wall; });
    QCOMPARE(clock.today(), QStringLiteral("2026-12-16"));
    QCOMPARE(clock.dateLookups(), 1);

    // Twice a second for most of a minute: the date is worked out once.
    for (int sample = 0; sample < 100; ++sample) {
        wall += 500;
        QCOMPARE(clock.today(), QStringLiteral("2026-12-16"));
    }
    // The loop has moved the time by 50 seconds. Ten more make a full minute since the first
    // lookup, and that is enough for a second one.
    QCOMPARE(clock.dateLookups(), 1);
    // Then again, in case the time zone changed.
    wall += 10 * 1000;
    QCOMPARE(clock.today(), QStringLiteral("2026-12-16"));
    QCOMPARE(clock.dateLookups(), 2);

    // Midnight changes the date at once.
    wall = QDateTime(QDate(2026, 12, 17), QTime(0, 0)).toMSecsSinceEpoch() - 1;
    QCOMPARE(clock.today(), QStringLiteral("2026-12-16"));
    // One millisecond leads from the last moment of the 16th to the first of the 17th, so a date
    // kept for up to a minute must not outlive midnight.
    wall += 1;
    QCOMPARE(clock.today(), QStringLiteral("2026-12-17"));
    // A clock set back is believed at once too.
    wall -= 2 * 24 * 3600 * 1000;
    QCOMPARE(clock.today(), QStringLiteral("2026-12-15"));
    QCOMPARE(clock.now().toMSecsSinceEpoch(), wall);
}

QTEST_MAIN(TestActivityMonitor)
#include "tst_activitymonitor.moc"
