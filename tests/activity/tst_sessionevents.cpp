// The desktop's announcements over real D-Bus: private system and session
// buses with python-dbusmock services in the roles of logind, the
// screensavers and GNOME's idle monitor.
#include "ActivityTestPlatform.h"
#include "PrivateBus.h"
#include "TestSupport.h"

#include "activity/ActivityMonitorService.h"
#include "platform/FreedesktopScreenSaverIdleSource.h"
#include "platform/Login1SessionEvents.h"
#include "platform/MutterIdleSource.h"
#include "platform/ScreenSaverEvents.h"
#include "platform/SessionIdleSource.h"
#include "diagnostics/DebugLog.h"
#include "model/Preferences.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// The interface through which python-dbusmock lets a test control its mock objects: add methods
// and sessions, or send signals.
const QString mockInterface = QStringLiteral("org.freedesktop.DBus.Mock");
const QString login1 = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");

// A python-dbusmock service on `bus` (as its system bus when `system`).
class MockService
{
public:
    // The child process finds its bus through the environment, so the private bus's address
    // replaces the one for the system or the session bus. The constructor does not wait until the
    // service has its name on the bus; callers use waitForService() for that.
    MockService(const PrivateBus &bus, bool system, const QStringList &arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS",
                           bus.address());
        m_process.setProcessEnvironment(environment);
        // Python's error messages appear in the test's own output, where a mock that fails to
        // start can be recognised.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("/usr/bin/python3"),
                        QStringList{QStringLiteral("-m"), QStringLiteral("dbusmock")} + arguments);
    }
    // Waiting for the process to end matters to later tests: the bus drops the service's name when
    // the connection closes, and idleSourceChoice() has a row that needs the Mutter name to be
    // gone.
    ~MockService()
    {
        m_process.terminate();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
};

// Blocks for up to ten seconds without running the event loop. A failed call comes back as an
// error message, so callers compare the type with ReplyMessage.
QDBusMessage callMock(const QDBusConnection &bus, const QString &service, const QString &path,
                      const QString &interface, const QString &method, const QVariantList &args)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(args);
    return bus.call(call, QDBus::Block, 10000);
}

// Lets the mock send a signal with one boolean. EmitSignal takes the signal's arguments as an
// array in one parameter, so the value is wrapped in a list of its own; "b" is the D-Bus signature
// for a boolean.
QDBusMessage emitSignal(const QDBusConnection &bus, const QString &service, const QString &path,
                        const QString &interface, const QString &name, bool value)
{
    return callMock(
        bus, service, path, mockInterface, QStringLiteral("EmitSignal"),
        {interface, name, QStringLiteral("b"), QVariant::fromValue(QVariantList{value})});
}

// Counts in the log of the whole test process, earlier tests included. A test whose line may
// already be there has to compare with the count from before.
int occurrences(const QString &line)
{
    return int(DebugLog::shared().text().count(line));
}

} // namespace

// The two private buses, the three long-lived mocks and the store are made once and shared by all
// tests. Each test makes its own event or idle sources, and where it needs a user document, a new
// user id.
class TestSessionEvents : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void loginSessionIsFound_data();
    void loginSessionIsFound();
    void announcementsReachTheMonitor_data();
    void announcementsReachTheMonitor();
    void missingBusesAreSaidOnce();
    void idleSourcesOverDBus_data();
    void idleSourcesOverDBus();
    void idleSourceChoice_data();
    void idleSourceChoice();

private:
    bool waitForService(const QDBusConnection &bus, const QString &name);
    QString flags() const;
    void perform(const QString &action);

    std::unique_ptr<TemporaryHome> m_home;
    std::unique_ptr<PrivateBus> m_system;
    std::unique_ptr<PrivateBus> m_session;
    std::unique_ptr<MockService> m_logind;
    std::unique_ptr<MockService> m_gnomeScreenSaver;
    std::unique_ptr<MockService> m_freedesktopScreenSaver;
    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<Preferences> m_preferences;
    // A member rather than a local variable because flags() reads it. If a row fails halfway, the
    // monitor lives on until the next one replaces it or cleanupTestCase() ends it.
    std::unique_ptr<ActivityMonitorService> m_monitor;
};

// Asks the bus again and again, with the event loop running in between, until a process has taken
// the name or 20 seconds are over.
bool TestSessionEvents::waitForService(const QDBusConnection &bus, const QString &name)
{
    return QTest::qWaitFor([&] { return bus.interface()->isServiceRegistered(name).value(); },
                           20000);
}

void TestSessionEvents::initTestCase()
{
    // Tried first, so that a missing Python module fails with a clear message and not as a service
    // that does not appear in time. A failure in initTestCase() keeps the test functions from
    // running.
    if (QProcess::execute(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral("-c"), QStringLiteral("import dbusmock")}) != 0)
        QFAIL("python3-dbusmock is missing (scripts/install-deps --tests installs it)");
    m_home = std::make_unique<TemporaryHome>();
    m_system = std::make_unique<PrivateBus>(QStringLiteral("test-system"));
    m_session = std::make_unique<PrivateBus>(QStringLiteral("test-session"));
    QVERIFY(m_system->connection().isConnected());
    QVERIFY(m_session->connection().isConnected());

    m_logind = std::make_unique<MockService>(*m_system, true, QStringList{"--template", "logind"});
    m_gnomeScreenSaver = std::make_unique<MockService>(
        *m_session, false, QStringList{"--template", "gnome_screensaver"});
    // No template here: the mock begins as a bare object with this name, path and interface. Tests
    // add the methods they need or send its signals through the mock interface.
    m_freedesktopScreenSaver = std::make_unique<MockService>(
        *m_session, false,
        QStringList{"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"});
    QVERIFY(waitForService(m_system->connection(), login1));
    QVERIFY(waitForService(m_session->connection(), "org.gnome.ScreenSaver"));
    QVERIFY(waitForService(m_session->connection(), "org.freedesktop.ScreenSaver"));

    // Creates the two session objects whose paths loginSessionIsFound() expects. The user number
    // has to be a uint, because D-Bus tells signed from unsigned and the call would not match with
    // an int.
    for (const QString &session : {QStringLiteral("c7"), QStringLiteral("auto")}) {
        const QDBusMessage added = callMock(
            m_system->connection(), login1, managerPath, mockInterface, "AddSession",
            {session, QStringLiteral("seat0"), uint(1000), QStringLiteral("tester"), true});
        QCOMPARE(added.type(), QDBusMessage::ReplyMessage);
    }

    m_backend = openStore(m_home->path(), QStringLiteral("me"));
    m_preferences = std::make_unique<Preferences>(m_home->configHome() + "/nookling.ini");
}

// Users go before what they use: the monitor before the backend, the mocks before the buses they
// are connected to, and the home directory after the store in it.
void TestSessionEvents::cleanupTestCase()
{
    m_monitor.reset();
    m_backend.reset();
    m_freedesktopScreenSaver.reset();
    m_gnomeScreenSaver.reset();
    m_logind.reset();
    m_session.reset();
    m_system.reset();
    m_home.reset();
}

void TestSessionEvents::loginSessionIsFound_data()
{
    QTest::addColumn<QString>("sessionId");
    QTest::addColumn<QString>("expected");

    QTest::newRow("XDG_SESSION_ID") << "c7"
                                    << "/org/freedesktop/login1/session/c7";
    // This logind answers no GetSessionByPID: the last resort is "auto".
    QTest::newRow("without XDG_SESSION_ID") << ""
                                            << "/org/freedesktop/login1/session/auto";
}

// The variable is put back right after start(), so start() has to read it before it returns. The
// answer must come later, from the event loop: wait() looks for a signal that arrives while it
// waits, not for one already sent.
void TestSessionEvents::loginSessionIsFound()
{
    QFETCH(QString, sessionId);
    QFETCH(QString, expected);

    const QByteArray saved = qgetenv("XDG_SESSION_ID");
    qputenv("XDG_SESSION_ID", sessionId.toUtf8());
    Login1SessionEvents events(m_system->connection());
    QSignalSpy found(&events, &Login1SessionEvents::sessionFound);
    events.start();
    qputenv("XDG_SESSION_ID", saved);
    QVERIFY(found.wait(10000));
    QCOMPARE(events.sessionPath(), expected);
}

// The letters have a fixed order, L, S, X, whichever flag was set first. The expected strings in
// the rows must keep to it: "SX", not "XS".
QString TestSessionEvents::flags() const
{
    QString result;
    if (m_monitor->isScreenLocked())
        result += 'L';
    if (m_monitor->isSleeping())
        result += 'S';
    if (m_monitor->isScreensaver())
        result += 'X';
    return result;
}

// Turns an action's name into one D-Bus call to the mock that plays the sender. Sleep and the
// freedesktop screensaver are signals sent directly, with true for the beginning and false for the
// end; lock and the GNOME screensaver go through a method of the mock's template.
void TestSessionEvents::perform(const QString &action)
{
    const QDBusConnection system = m_system->connection();
    const QDBusConnection session = m_session->connection();
    const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/c7");
    QDBusMessage reply;
    if (action == "sleep" || action == "wake")
        reply = emitSignal(system, login1, managerPath, "org.freedesktop.login1.Manager",
                           "PrepareForSleep", action == "sleep");
    else if (action == "lock" || action == "unlock")
        reply = callMock(system, login1, sessionPath, "org.freedesktop.login1.Session",
                         "SetLockedHint", {action == "lock"});
    else if (action == "gnomeOn" || action == "gnomeOff")
        reply = callMock(session, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                         "org.gnome.ScreenSaver", "SetActive", {action == "gnomeOn"});
    else if (action == "kdeOn" || action == "kdeOff")
        reply = emitSignal(session, "org.freedesktop.ScreenSaver", "/ScreenSaver",
                           "org.freedesktop.ScreenSaver", "ActiveChanged", action == "kdeOn");
    else
        QFAIL(qPrintable("unknown action " + action));
    // A failed check in a helper leaves only the helper. The test is marked as failed, but its
    // caller goes on.
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
}

// For each action, the flags and the presence expected once it has arrived; the three lists of a
// row run in step. The mixed rows show that the end of one reason leaves the other in force.
void TestSessionEvents::announcementsReachTheMonitor_data()
{
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QStringList>("presence");

    QTest::newRow("lock and unlock")
        << QStringList{"lock", "unlock"} << QStringList{"L", ""} << QStringList{"away", "active"};
    QTest::newRow("sleep during the GNOME screensaver, then wake")
        << QStringList{"gnomeOn", "sleep", "wake", "gnomeOff"} << QStringList{"X", "SX", "X", ""}
        << QStringList{"away", "away", "away", "active"};
    QTest::newRow("the freedesktop screensaver while locked")
        << QStringList{"lock", "kdeOn", "unlock", "kdeOff"} << QStringList{"L", "LX", "X", ""}
        << QStringList{"away", "away", "away", "active"};
}

// Joins the real D-Bus sources to a real monitor, with a scripted idle time of 0 seconds so that
// the presence depends on the announcements alone.
void TestSessionEvents::announcementsReachTheMonitor()
{
    QFETCH(QStringList, actions);
    QFETCH(QStringList, flags);
    QFETCH(QStringList, presence);

    // The store is shared by all rows, so a new id keeps one row from reading the presence another
    // has written.
    const QString userId = newUserId();
    ActivityPlatform platform;
    platform.clock = std::make_unique<TestClock>(QDateTime::currentDateTime());
    platform.idle = std::make_unique<ScriptedIdleSource>();
    platform.pointer = std::make_unique<ScriptedPointer>();
    auto login = std::make_unique<Login1SessionEvents>(m_system->connection());
    // Made before the move: the object keeps its address when the platform takes it over, so the
    // spy stays connected.
    QSignalSpy found(login.get(), &Login1SessionEvents::sessionFound);
    platform.events.push_back(std::move(login));
    platform.events.push_back(std::make_unique<ScreenSaverEvents>(m_session->connection()));
    m_monitor = std::make_unique<ActivityMonitorService>(*m_backend, userId, *m_preferences,
                                                         std::move(platform));
    const QByteArray saved = qgetenv("XDG_SESSION_ID");
    qputenv("XDG_SESSION_ID", "c7");
    m_monitor->start();
    qputenv("XDG_SESSION_ID", saved);
    // Lock announcements belong to one session's path, so they can be followed only after the
    // session is found.
    QVERIFY(found.wait(10000));
    // The bus handles a connection's messages in order: once this round trip
    // is back, it routes the signals the subscriptions asked for.
    QVERIFY(m_system->connection().interface()->isServiceRegistered(login1).value());
    QVERIFY(m_session->connection().interface()->isServiceRegistered("org.gnome.ScreenSaver"));

    for (qsizetype i = 0; i < actions.size(); ++i) {
        perform(actions.at(i));
        // The signal arrives through the event loop, hence the waiting comparison. `this->` is
        // needed because the local list `flags` hides the method.
        QTRY_COMPARE(this->flags(), flags.at(i));
        // Compared without waiting: once the flag is visible, the presence must have followed in
        // the same step.
        QCOMPARE(rawValue(m_monitor->presenceState()), presence.at(i));
        QCOMPARE(storedUser(*m_backend, userId).fields.value("presenceState"),
                 FieldValue(presence.at(i)));
    }
    // Ends this row's subscriptions before the next row sends its signals over the same buses.
    m_monitor.reset();
}

void TestSessionEvents::missingBusesAreSaidOnce()
{
    // A connection name that was never opened gives a disconnected object, which stands for a
    // machine without the bus.
    const QDBusConnection nowhere(QStringLiteral("no such connection"));
    QVERIFY(!nowhere.isConnected());
    Login1SessionEvents login(nowhere);
    ScreenSaverEvents screensaver(nowhere);
    login.start();
    // The second start() must add no further line to the log; the count below has to stay at 1.
    login.start();
    screensaver.start();
    QTRY_COMPARE(occurrences("No system bus: screen lock and sleep are not followed"), 1);
    QTRY_COMPARE(occurrences("No session bus: the screensaver is not followed"), 1);

    // A bus without logind: the session search ends, said once.
    Login1SessionEvents noLogind(m_session->connection());
    noLogind.start();
    QTRY_COMPARE(occurrences("No login session found: screen lock is not followed"), 1);
    QVERIFY(noLogind.sessionPath().isEmpty());
}

// "t" and "u" are the D-Bus signatures for unsigned 64-bit and 32-bit numbers. The two services
// answer in different types, and each source has to read its own.
void TestSessionEvents::idleSourcesOverDBus_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("type");

    QTest::newRow("Mutter") << "org.gnome.Mutter.IdleMonitor"
                            << "/org/gnome/Mutter/IdleMonitor/Core"
                            << "GetIdletime"
                            << "t";
    QTest::newRow("org.freedesktop.ScreenSaver") << "org.freedesktop.ScreenSaver"
                                                 << "/ScreenSaver"
                                                 << "GetSessionIdleTime"
                                                 << "u";
}

void TestSessionEvents::idleSourcesOverDBus()
{
    QFETCH(QString, service);
    QFETCH(QString, path);
    QFETCH(QString, method);
    QFETCH(QString, type);

    const QDBusConnection bus = m_session->connection();
    std::unique_ptr<MockService> ownMock;
    // The freedesktop mock has been running since initTestCase(), so only the other service needs
    // a process here.
    if (service != "org.freedesktop.ScreenSaver") {
        ownMock =
            std::make_unique<MockService>(*m_session, false, QStringList{service, path, service});
        QVERIFY(waitForService(bus, service));
    }
    // The last argument is Python code that the mock runs for each call; what it assigns to `ret`
    // is the reply, here 4250 milliseconds.
    const QDBusMessage added = callMock(bus, service, path, mockInterface, "AddMethod",
                                        {service, method, QString(), type, "ret = 4250"});
    QCOMPARE(added.type(), QDBusMessage::ReplyMessage);

    std::unique_ptr<IdleSource> source;
    if (service == "org.gnome.Mutter.IdleMonitor")
        source = std::make_unique<MutterIdleSource>(bus);
    else
        source = std::make_unique<FreedesktopScreenSaverIdleSource>(bus);
    QObject context;
    std::optional<double> seconds;
    source->idleSeconds(&context, [&seconds](double s) { seconds = s; });
    // The answer comes later, without blocking.
    QVERIFY(!seconds);
    QTRY_VERIFY(seconds.has_value());
    // The services count in milliseconds and IdleSource in seconds: 4250 becomes 4.25.
    QCOMPARE(*seconds, 4.25);

    // No answer reaches a context that is gone.
    bool answered = false;
    {
        // Destroyed at the end of the block, before the event loop runs again, so the reply finds
        // its context gone.
        QObject shortLived;
        source->idleSeconds(&shortLived, [&answered](double) { answered = true; });
    }
    std::optional<double> later;
    // A second request serves as a marker. It is sent after the first over the same connection, so
    // once its answer is in, the first reply has had its turn and `answered` can be judged without
    // a fixed delay.
    source->idleSeconds(&context, [&later](double s) { later = s; });
    QTRY_VERIFY(later.has_value());
    QVERIFY(!answered);
}

void TestSessionEvents::idleSourceChoice_data()
{
    QTest::addColumn<bool>("mutter");
    QTest::addColumn<QString>("expected");

    QTest::newRow("GNOME's idle monitor") << true << "Mutter";
    // Not X11 (offscreen): the freedesktop service is not asked.
    QTest::newRow("nothing usable") << false << "none";
}

void TestSessionEvents::idleSourceChoice()
{
    QFETCH(bool, mutter);
    QFETCH(QString, expected);

    const QDBusConnection bus = m_session->connection();
    std::unique_ptr<MockService> mock;
    if (mutter) {
        // No idle time method is added to this mock, so the source must choose Mutter without
        // having received a time from it.
        mock = std::make_unique<MockService>(*m_session, false,
                                             QStringList{"org.gnome.Mutter.IdleMonitor",
                                                         "/org/gnome/Mutter/IdleMonitor/Core",
                                                         "org.gnome.Mutter.IdleMonitor"});
        QVERIFY(waitForService(bus, "org.gnome.Mutter.IdleMonitor"));
    }
    // The log keeps lines from earlier tests and rows, so the test looks for one more than before.
    const int before = occurrences("Idle source: " + expected);
    SessionIdleSource source(bus);
    // Attached after the constructor, so the choice must be announced later, from the event loop,
    // to be seen.
    QSignalSpy chosen(&source, &SessionIdleSource::chosen);
    QVERIFY(chosen.wait(10000));
    QCOMPARE(source.chosenName(), expected);
    QTRY_COMPARE(occurrences("Idle source: " + expected), before + 1);
}

QTEST_MAIN(TestSessionEvents)
#include "tst_sessionevents.moc"
