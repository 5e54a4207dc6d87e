// The nookling executable's command line, run as a person runs it: --help and
// --version (also without any display), and what it says and does with an
// option or argument it does not know.
#include "BuildInfo.h"
#include "TestPaths.h"
#include "TestSupport.h"

#include <QProcess>
#include <QTest>

namespace {

// The default values describe a run that gave no usable result: -1 matches neither the 0 nor the 2
// the tests compare with, so such a run fails at the exit code check.
struct Run
{
    int exitCode = -1;
    QString output;
    QString errors;
};

// Reads the test process's environment at the moment of the call, so variables changed earlier in
// a test reach the child process.
QProcessEnvironment environment(bool display)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Both display variables go in either case, so the child never opens windows in the session
    // the tests are run from.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // With a display, Qt's offscreen platform stands in for a real one. Without, an inherited
    // platform name must go too, or it could still give the child a working platform.
    if (display)
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    else
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return environment;
}

Run run(const QStringList &arguments, bool display)
{
    QProcess process;
    process.setProgram(QString::fromUtf8(TestPaths::nooklingExecutable));
    process.setArguments(arguments);
    process.setProcessEnvironment(environment(display));
    process.start();
    Run result;
    // False after 20 seconds without an end, and also if the program could not be started. The
    // kill is followed by a second wait so that the QProcess is not destroyed while its child
    // still runs.
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    // An exit code means something only after a normal exit; a crash keeps -1, but its output is
    // still collected below.
    if (process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    result.output = QString::fromUtf8(process.readAllStandardOutput());
    result.errors = QString::fromUtf8(process.readAllStandardError());
    return result;
}

} // namespace

// QtTest calls each _data slot first, then the slot of the same name once per row, so every row
// starts a process of its own.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void helpAndVersion_data();
    void helpAndVersion();
    void refusedCommandLines_data();
    void refusedCommandLines();
};

void TestCommandLine::helpAndVersion_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("display");
    QTest::addColumn<QStringList>("expected");

    const QString version = QStringLiteral("Nookling ") + QString::fromUtf8(BuildInfo::version);
    // Each text is searched for separately, so the order and layout of the help are left open.
    const QStringList help{"--help",
                           "--version",
                           "--profile <name>",
                           "NOOKLING_PROFILE",
                           "NOOKLING_BACKEND_URL",
                           "NOOKLING_UPDATE_URL",
                           "backend.conf"};
    QTest::newRow("--help") << QStringList{"--help"} << true << help;
    QTest::newRow("-h") << QStringList{"-h"} << true << help;
    QTest::newRow("--help without a display") << QStringList{"--help"} << false << help;
    QTest::newRow("--help after a profile")
        << QStringList{"--profile", "alice", "--help"} << true << help;
    QTest::newRow("--version") << QStringList{"--version"} << true << QStringList{version};
    QTest::newRow("-v without a display") << QStringList{"-v"} << false << QStringList{version};
}

void TestCommandLine::helpAndVersion()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, display);
    QFETCH(QStringList, expected);
    TemporaryHome home;
    const Run result = run(arguments, display);
    QCOMPARE(result.exitCode, 0);
    for (const QString &text : expected)
        QVERIFY2(result.output.contains(text), qPrintable(result.output));
    // Anything on standard error fails the row, even a mere warning beside the right output.
    QVERIFY2(result.errors.isEmpty(), qPrintable(result.errors));
}

void TestCommandLine::refusedCommandLines_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("display");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown option")
        << QStringList{"--frobnicate"} << true << "nookling: Unknown option 'frobnicate'.";
    QTest::newRow("unknown option without a display")
        << QStringList{"--frobnicate"} << false << "nookling: Unknown option 'frobnicate'.";
    QTest::newRow("unknown short option") << QStringList{"-x"} << true << "Unknown option 'x'.";
    QTest::newRow("option value missing")
        << QStringList{"--profile"} << true << "Missing value after '--profile'.";
    QTest::newRow("argument") << QStringList{"alice"} << true << "Unexpected argument 'alice'.";
    QTest::newRow("invalid profile name")
        << QStringList{"--profile", "../elsewhere"} << true << "Invalid profile name";
}

void TestCommandLine::refusedCommandLines()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, display);
    QFETCH(QString, message);
    TemporaryHome home;
    const Run result = run(arguments, display);
    // Parser errors and the invalid profile name share exit code 2.
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.errors.contains(message), qPrintable(result.errors));
    QVERIFY2(result.output.isEmpty(), qPrintable(result.output));
}

QTEST_MAIN(TestCommandLine)
#include "tst_commandline.moc"
