// The X11 probes on a real X server (Xvfb): the pointer position and the
// server's idle counter, moved and reset by synthetic input from xdotool.
#include "ActivityTestPlatform.h"
#include "TestSupport.h"

#include "activity/ActivityMonitorService.h"
#include "activity/SystemActivityClock.h"
#include "diagnostics/DebugLog.h"
#include "model/Preferences.h"
#include "platform/CursorPointerSource.h"
#include "platform/SessionIdleSource.h"
#include "platform/SystemActivityPlatform.h"
#include "platform/XScreenSaverIdleSource.h"

#include <QCursor>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>

#include <memory>

using Moves = QList<QPoint>;

namespace {

bool xdotool(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

// Moves the pointer as a mouse does: XTest relative motion, which raises
// raw motion events like a device. (xdotool's absolute move is a warp, which
// raises none.)
bool movePointer(const QPoint &to)
{
    const QPoint by = to - QCursor::pos();
    if (by.isNull())
        return true;
    return xdotool({QStringLiteral("mousemove_relative"), QStringLiteral("--"),
                    QString::number(by.x()), QString::number(by.y())});
}

} // namespace

class TestX11Activity : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void theServersIdleCounterIsChosen();
    void idleSecondsGrowAndFallAfterInput();
    void pointerDistance_data();
    void pointerDistance();
    void aStillPointerIsNotAskedFor();
    void aRestingPointerWakesNothing();
    void monitorRunsOnTheDesktopSession();

private:
    std::unique_ptr<TemporaryHome> m_home;
    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<Preferences> m_preferences;
};

void TestX11Activity::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    m_home = std::make_unique<TemporaryHome>();
    m_backend = openStore(m_home->path(), QStringLiteral("me"));
    m_preferences = std::make_unique<Preferences>(m_home->configHome() + "/nookling.ini");
}

void TestX11Activity::cleanupTestCase()
{
    m_preferences.reset();
    m_backend.reset();
    m_home.reset();
}

void TestX11Activity::theServersIdleCounterIsChosen()
{
    SessionIdleSource source;
    // Decided at once: no bus is asked when the X server answers.
    QCOMPARE(source.chosenName(), QStringLiteral("XScreenSaver"));
    // A source found is not worth a line; only the lack of one is.
    QVERIFY(!DebugLog::shared().text().contains("Idle source:"));

    std::optional<double> seconds;
    QObject context;
    source.idleSeconds(&context, [&seconds](double s) { seconds = s; });
    QVERIFY(seconds.has_value());
    QVERIFY(*seconds >= 0.0);
}

void TestX11Activity::idleSecondsGrowAndFallAfterInput()
{
    std::unique_ptr<XScreenSaverIdleSource> idle = XScreenSaverIdleSource::create();
    QVERIFY(idle);
    QVERIFY(xdotool({"key", "shift"}));
    QTRY_VERIFY(idle->query().value_or(99) < 1.0);
    // Nothing happens: the counter grows.
    QTRY_VERIFY_WITH_TIMEOUT(idle->query().value_or(0) >= 2.0, 20000);
    QVERIFY(xdotool({"key", "shift"}));
    QTRY_VERIFY(idle->query().value_or(99) < 1.0);
}

void TestX11Activity::pointerDistance_data()
{
    QTest::addColumn<Moves>("moves");
    QTest::addColumn<double>("expected");

    QTest::newRow("one straight move") << Moves{{100, 100}, {400, 500}} << 500.0;
    QTest::newRow("standing still") << Moves{{10, 10}, {10, 10}, {10, 10}} << 0.0;
    QTest::newRow("a path") << Moves{{0, 0}, {30, 40}, {30, 40}, {60, 80}, {60, 0}} << 180.0;
}

void TestX11Activity::pointerDistance()
{
    QFETCH(Moves, moves);
    QFETCH(double, expected);

    ActivityPlatform platform;
    platform.clock = std::make_unique<SystemActivityClock>();
    platform.idle = std::make_unique<ScriptedIdleSource>();
    auto owned = std::make_unique<CursorPointerSource>();
    CursorPointerSource *source = owned.get();
    platform.pointer = std::move(owned);
    ActivityMonitorService monitor(*m_backend, newUserId(), *m_preferences, std::move(platform));
    std::optional<QPoint> at;
    for (const QPoint &to : moves) {
        QVERIFY(movePointer(to));
        QTRY_COMPARE(QCursor::pos(), to);
        // Qt's connection may hear of the move a moment before the source's.
        if (source->usesOwnConnection() && at && *at != to)
            QTRY_VERIFY(source->motionPending());
        monitor.trackMouse();
        at = to;
    }
    QCOMPARE(monitor.mouseDistanceToday(), expected);
    // Sampled over a connection of its own, not Qt's.
    QVERIFY(source->usesOwnConnection());
}

void TestX11Activity::aStillPointerIsNotAskedFor()
{
    QVERIFY(movePointer({50, 60}));
    QTRY_COMPARE(QCursor::pos(), QPoint(50, 60));
    CursorPointerSource source;
    QCOMPARE(source.position(), std::optional<QPointF>(QPointF(50, 60)));
    QVERIFY(source.watchesMotion());
    QCOMPARE(source.queries(), 1);

    // Nobody touches the mouse: the samples answer from the last reply,
    // until the periodic check asks once more.
    for (int sample = 1; sample < CursorPointerSource::requeryEverySamples; ++sample)
        QCOMPARE(source.position(), std::optional<QPointF>(QPointF(50, 60)));
    QCOMPARE(source.queries(), 1);
    QCOMPARE(source.position(), std::optional<QPointF>(QPointF(50, 60)));
    QCOMPARE(source.queries(), 2);

    // A move is asked for at the next sample.
    QVERIFY(movePointer({70, 90}));
    QTRY_VERIFY(source.motionPending());
    QCOMPARE(source.position(), std::optional<QPointF>(QPointF(70, 90)));
    QCOMPARE(source.queries(), 3);
    QVERIFY(!source.motionPending());
}

void TestX11Activity::aRestingPointerWakesNothing()
{
    QVERIFY(movePointer({5, 5}));
    QTRY_COMPARE(QCursor::pos(), QPoint(5, 5));
    ActivityMonitorService monitor(*m_backend, newUserId(), *m_preferences,
                                   systemActivityPlatform());
    monitor.start();
    // The first sample, on the beat, finds the pointer at rest: from then
    // on only motion brings the next one.
    QTRY_VERIFY(!monitor.pointerSampleDue());
    QTest::qWait(2 * ActivityMonitorService::mouseTrackIntervalMs);
    QVERIFY(!monitor.pointerSampleDue());
    QCOMPARE(monitor.mouseDistanceToday(), 0.0);

    // Moved: sampled without anyone asking, the distance counted once.
    QVERIFY(movePointer({5, 105}));
    QTRY_COMPARE(monitor.mouseDistanceToday(), 100.0);
    QVERIFY(movePointer({5, 155}));
    QTRY_COMPARE(monitor.mouseDistanceToday(), 150.0);
    QTRY_VERIFY(!monitor.pointerSampleDue());
}

void TestX11Activity::monitorRunsOnTheDesktopSession()
{
    const QString userId = newUserId();
    ActivityMonitorService monitor(*m_backend, userId, *m_preferences, systemActivityPlatform());
    monitor.start();
    QVERIFY(monitor.timersRunning());
    QCOMPARE(storedUser(*m_backend, userId).fields.value("presenceState"), FieldValue("active"));

    QVERIFY(movePointer({5, 5}));
    QTRY_COMPARE(QCursor::pos(), QPoint(5, 5));
    monitor.trackMouse();
    QVERIFY(movePointer({5, 205}));
    QTRY_COMPARE(QCursor::pos(), QPoint(5, 205));
    // A sample counts the move once the monitor's own connection has heard
    // of it; samples before that add nothing.
    QTRY_COMPARE((monitor.trackMouse(), monitor.mouseDistanceToday()), 200.0);
    monitor.syncIfNeeded();
    QCOMPARE(storedUser(*m_backend, userId).fields.value("mouseDistanceToday"), FieldValue(200.0));

    // Input just happened: the real idle counter keeps the user active.
    QVERIFY(xdotool({"key", "shift"}));
    monitor.checkIdle();
    QCOMPARE(monitor.presenceState(), PresenceState::Active);
}

QTEST_MAIN(TestX11Activity)
#include "tst_x11activity.moc"
