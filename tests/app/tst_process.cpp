// The real nookling executable on a real X server: copies per profile,
// ending by signal through the normal quit path, and bad stored files.
#include "TestPaths.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

// The child gets the environment as it stands at this call, so a test must set up its home first.
// The returned pointer owns the child: if a failed check returns early from a test, destroying the
// QProcess kills a child that still runs.
std::unique_ptr<QProcess> launch(const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(QString::fromUtf8(TestPaths::nooklingExecutable));
    process->setArguments(arguments);
    process->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    process->start();
    process->waitForStarted();
    return process;
}

// Waits until the process shows its debug log window, the first thing its
// start-up does.
bool waitForDebugWindow(QProcess &process)
{
    QProcess search;
    // With --sync, xdotool itself blocks until a matching window exists, so no polling loop is
    // needed; the timeout below bounds that wait.
    search.start("xdotool", {"search", "--sync", "--pid", QString::number(process.processId()),
                             "--name", "Nookling Debug Log"});
    if (!search.waitForFinished(20000)) {
        search.kill();
        search.waitForFinished();
        return false;
    }
    return search.exitCode() == 0;
}

// A process killed by an unhandled signal reports CrashExit and fails here. Call it only once per
// process and before any other wait has seen the end, because waitForFinished returns false for a
// process already finished.
bool endedNormally(QProcess &process)
{
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

} // namespace

class TestProcess : public QObject
{
    Q_OBJECT

private slots:
    void aNewCopyReplacesTheOldOneOfItsProfileOnly();
    void signalsEndThroughTheNormalQuitPath_data();
    void signalsEndThroughTheNormalQuitPath();
    void invalidProfileNameIsRefused();
    void unreadableFriendsFileIsReportedAndKept();
};

void TestProcess::aNewCopyReplacesTheOldOneOfItsProfileOnly()
{
    TemporaryHome home;
    auto first = launch({"--profile", "alpha"});
    QVERIFY(waitForDebugWindow(*first));

    auto other = launch({"--profile", "beta"});
    QVERIFY(waitForDebugWindow(*other));
    QCOMPARE(first->state(), QProcess::Running);

    // How the first copy ends is left open below: waitForFinished alone accepts a forced end,
    // which endedNormally would reject.
    auto second = launch({"--profile", "alpha"});
    QVERIFY(waitForDebugWindow(*second));
    // The old copy was asked to quit; one that takes longer than half a
    // second to go (its last presence write, under load) is forced.
    QVERIFY(first->waitForFinished(10000));
    QCOMPARE(second->state(), QProcess::Running);
    QCOMPARE(other->state(), QProcess::Running);

    // Both are asked to quit before either is waited for, so they shut down side by side.
    second->terminate();
    other->terminate();
    QVERIFY(endedNormally(*second));
    QVERIFY(endedNormally(*other));
}

void TestProcess::signalsEndThroughTheNormalQuitPath_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestProcess::signalsEndThroughTheNormalQuitPath()
{
    QFETCH(int, signalNumber);
    TemporaryHome home;
    auto process = launch({});
    // A signal that arrived before the program handles it would take the default action and end it
    // as a CrashExit.
    QVERIFY(waitForDebugWindow(*process));
    ::kill(pid_t(process->processId()), signalNumber);
    QVERIFY(endedNormally(*process));
}

void TestProcess::invalidProfileNameIsRefused()
{
    TemporaryHome home;
    auto process = launch({"--profile", "../elsewhere"});
    // No window is awaited here, as the program has to end by itself.
    QVERIFY(process->waitForFinished(10000));
    QCOMPARE(process->exitCode(), 2);
    QVERIFY(process->readAllStandardError().contains("Invalid profile name"));
}

void TestProcess::unreadableFriendsFileIsReportedAndKept()
{
    TemporaryHome home;
    const QString folder = home.dataHome() + "/Perchly";
    QVERIFY(QDir().mkpath(folder));
    // This is well-formed JSON, so the load has to fail on the content and not on the syntax.
    const QByteArray broken = R"([{"id":"not-a-uuid","name":"Ann","imageData":""}])";
    QFile file(folder + "/friends.json");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(broken);
    file.close();

    auto process = launch({});
    QVERIFY(waitForDebugWindow(*process));
    QByteArray output;
    // Each read returns only what is new, so the output is accumulated; a message split across two
    // reads is still found.
    QTRY_VERIFY((output += process->readAllStandardOutput())
                    .contains(QStringLiteral("FriendStore: failed to load \u2013 ").toUtf8()));
    QCOMPARE(output.count("FriendStore: failed to load"), 1);
    process->terminate();
    QVERIFY(endedNormally(*process));

    // Read only after the program has ended, so a write made while quitting would show up too.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), broken);
}

QTEST_MAIN(TestProcess)
#include "tst_process.moc"
