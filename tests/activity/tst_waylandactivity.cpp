// The idle time of a Wayland session (headless sway, which offers
// org_kde_kwin_idle), where the application runs on Xwayland and the X
// server's idle counter is of no use: the compositor's idle notifications,
// ended by real input on its seat (a virtual pointer, a virtual keyboard).
#include "ActivityTestPlatform.h"
#include "TestSupport.h"

#include "activity/ActivityMonitorService.h"
#include "diagnostics/DebugLog.h"
#include "model/Preferences.h"
#include "platform/SessionIdleSource.h"
#include "platform/WaylandConnection.h"
#include "platform/WaylandIdleSource.h"
#include "platform/XScreenSaverIdleSource.h"

#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// The session's XDG_RUNTIME_DIR, with the compositor's socket: the temporary
// home moves the variable elsewhere.
QByteArray sessionRuntimeDir;

// Runs one of the session's input tools to its end.
bool runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                       QString::fromLocal8Bit(sessionRuntimeDir));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Moves the seat's pointer to `x`, `y` as a mouse does.
bool movePointer(int x, int y)
{
    const QString tool = qEnvironmentVariable("NOOKLING_TEST_WL_POINTER");
    return !tool.isEmpty() &&
           runTool(tool, {QStringLiteral("1280"), QStringLiteral("800"), QStringLiteral("move"),
                          QString::number(x), QString::number(y)});
}

// Types `text` on the seat's keyboard.
bool type(const QString &text)
{
    return runTool(QStringLiteral("wtype"), {text});
}

// A monotonic clock the test steps.
struct SteppedClock
{
    qint64 ms = 1'000'000;
    WaylandIdleSource::MonotonicClock function()
    {
        return [this] { return ms; };
    }
};

constexpr double timeoutSeconds = WaylandIdleSource::timeoutMs / 1000.0;
// Several notification timeouts: the seat turns idle well within it.
constexpr int idleWithinMs = 15000;

} // namespace

class TestWaylandActivity : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void theCompositorsNotificationsAreChosen();
    void theyAreChosenWithoutASessionBus();
    void idleSecondsGrowAndFallAfterInput();
    void monitorTurnsIdleOnTheCompositorsWord();

private:
    std::unique_ptr<TemporaryHome> m_home;
    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<Preferences> m_preferences;
};

void TestWaylandActivity::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY(!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"));
    // Connected before the temporary home moves XDG_RUNTIME_DIR, which holds
    // the compositor's socket; the connection is kept for the process.
    QVERIFY(WaylandConnection::shared());
    sessionRuntimeDir = qgetenv("XDG_RUNTIME_DIR");
    m_home = std::make_unique<TemporaryHome>();
    m_backend = openStore(m_home->path(), QStringLiteral("me"));
    m_preferences = std::make_unique<Preferences>(m_home->configHome() + "/nookling.ini");
}

void TestWaylandActivity::cleanupTestCase()
{
    m_preferences.reset();
    m_backend.reset();
    m_home.reset();
}

void TestWaylandActivity::theCompositorsNotificationsAreChosen()
{
    // Xwayland has no idle counter to offer.
    QVERIFY(!XScreenSaverIdleSource::create());

    SessionIdleSource source;
    QSignalSpy chosen(&source, &SessionIdleSource::chosen);
    // GNOME's idle monitor is asked for first, over the session bus.
    QTRY_COMPARE(source.chosenName(), QStringLiteral("KWinIdle"));
    QCOMPARE(chosen.count(), 1);
    QTRY_VERIFY(DebugLog::shared().text().contains(
        QStringLiteral("Idle source: KWinIdle (org_kde_kwin_idle)")));
    QCOMPARE(DebugLog::shared().text().count(QStringLiteral("Idle source:")), 1);

    // Nobody touches anything: the answers grow past the timeout.
    QObject context;
    double seconds = -1.0;
    QTRY_VERIFY_WITH_TIMEOUT((source.idleSeconds(&context, [&seconds](double s) { seconds = s; }),
                              seconds >= timeoutSeconds),
                             idleWithinMs);
}

void TestWaylandActivity::theyAreChosenWithoutASessionBus()
{
    const QDBusConnection noBus(QStringLiteral("no bus"));
    QVERIFY(!noBus.isConnected());
    SessionIdleSource source(noBus);
    // Nothing to wait for: the compositor is asked at once.
    QCOMPARE(source.chosenName(), QStringLiteral("KWinIdle"));
}

void TestWaylandActivity::idleSecondsGrowAndFallAfterInput()
{
    SteppedClock clock;
    std::unique_ptr<WaylandIdleSource> idle = WaylandIdleSource::create(clock.function());
    QVERIFY(idle);
    // sway 1.7 offers the KDE protocol only.
    QCOMPARE(idle->protocolName(), QStringLiteral("org_kde_kwin_idle"));
    QSignalSpy idled(idle.get(), &WaylandIdleSource::idled);
    std::optional<double> atResume;
    connect(idle.get(), &WaylandIdleSource::resumed, this, [&] { atResume = idle->idleSeconds(); });

    // No input for a little over the timeout.
    QTRY_VERIFY_WITH_TIMEOUT(idle->isIdle(), idleWithinMs);
    QCOMPARE(idled.count(), 1);
    QCOMPARE(idle->idleSeconds(), timeoutSeconds);
    clock.ms += 4500;
    QCOMPARE(idle->idleSeconds(), timeoutSeconds + 4.5);
    clock.ms += 60'000;
    QCOMPARE(idle->idleSeconds(), timeoutSeconds + 64.5);
    // The asynchronous form answers the same, at once.
    std::optional<double> answered;
    QObject context;
    idle->idleSeconds(&context, [&answered](double s) { answered = s; });
    QCOMPARE(answered, std::optional<double>(timeoutSeconds + 64.5));

    // The mouse moves.
    QVERIFY(movePointer(640, 400));
    QTRY_VERIFY(atResume.has_value());
    QCOMPARE(*atResume, 0.0);
    QVERIFY(idle->idleSeconds() < 1.0);

    // Idle once more, then a key.
    QTRY_VERIFY_WITH_TIMEOUT(idle->isIdle(), idleWithinMs);
    QCOMPARE(idled.count(), 2);
    clock.ms += 10'000;
    QCOMPARE(idle->idleSeconds(), timeoutSeconds + 10.0);
    atResume.reset();
    QVERIFY(type(QStringLiteral("a")));
    QTRY_VERIFY(atResume.has_value());
    QCOMPARE(*atResume, 0.0);
    QVERIFY(idle->idleSeconds() < 1.0);
}

void TestWaylandActivity::monitorTurnsIdleOnTheCompositorsWord()
{
    SteppedClock steady;
    std::unique_ptr<WaylandIdleSource> owned = WaylandIdleSource::create(steady.function());
    QVERIFY(owned);
    WaylandIdleSource *idle = owned.get();
    ActivityPlatform platform;
    auto clock = std::make_unique<TestClock>(QDateTime::currentDateTimeUtc());
    TestClock *wallClock = clock.get();
    platform.clock = std::move(clock);
    platform.idle = std::move(owned);
    platform.pointer = std::make_unique<ScriptedPointer>();
    const QString userId = newUserId();
    ActivityMonitorService monitor(*m_backend, userId, *m_preferences, std::move(platform));
    monitor.syncIfNeeded();
    QCOMPARE(storedUser(*m_backend, userId).fields.value("presenceState"), FieldValue("active"));

    // The compositor says the seat is idle; short of the threshold the user
    // is still active.
    QTRY_VERIFY_WITH_TIMEOUT(idle->isIdle(), idleWithinMs);
    monitor.checkIdle();
    QCOMPARE(monitor.presenceState(), PresenceState::Active);
    // Five minutes pass without input.
    steady.ms += qint64(ActivityMonitorService::idleThresholdSeconds * 1000);
    wallClock->advance(qint64(ActivityMonitorService::idleThresholdSeconds * 1000));
    monitor.checkIdle();
    QCOMPARE(monitor.presenceState(), PresenceState::Idle);
    QCOMPARE(storedUser(*m_backend, userId).fields.value("presenceState"), FieldValue("idle"));

    // A key brings the user back.
    QVERIFY(type(QStringLiteral("b")));
    QTRY_VERIFY(!idle->isIdle());
    monitor.checkIdle();
    QCOMPARE(monitor.presenceState(), PresenceState::Active);
    QCOMPARE(storedUser(*m_backend, userId).fields.value("presenceState"), FieldValue("active"));
}

QTEST_MAIN(TestWaylandActivity)
#include "tst_waylandactivity.moc"
