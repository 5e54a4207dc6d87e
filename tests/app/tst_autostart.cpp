// The XDG autostart entry behind "Launch at Login".
#include "app/Autostart.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTest>

namespace {

// Runs desktop-file-validate on an entry and returns what it printed on both channels, for use in
// a failure message. A crash gives -1, as Qt's exit code only means something after a normal exit.
QString validatorOutput(const QString &path, int *exitCode)
{
    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {path});
    // Blocks until the program ends, for at most 30 seconds, so no event loop is needed.
    validate.waitForFinished(30000);
    *exitCode = validate.exitStatus() == QProcess::NormalExit ? validate.exitCode() : -1;
    return QString::fromUtf8(validate.readAllStandardOutput() + validate.readAllStandardError());
}

} // namespace

class TestAutostart : public QObject
{
    Q_OBJECT

private slots:
    void writesAValidEntryAndRemovesIt_data();
    void writesAValidEntryAndRemovesIt();
    void quotesExecArguments_data();
    void quotesExecArguments();
    void usesTheAppImageWhenRunFromOne();
    void anUnwritableFolderFailsWithAReason();
};

void TestAutostart::writesAValidEntryAndRemovesIt_data()
{
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("exec");

    QTest::newRow("default profile") << ""
                                     << "/usr/bin/nookling"
                                     << "app.nookling.Nookling.desktop"
                                     << "/usr/bin/nookling";
    // A profile changes two things: its name goes into the file name, so that each profile has an
    // entry of its own, and the command gains --profile.
    QTest::newRow("named profile") << "work_2"
                                   << "/usr/bin/nookling"
                                   << "app.nookling.Nookling.work_2.desktop"
                                   << "/usr/bin/nookling --profile work_2";
    // Two layers of escaping meet here. Quoting the argument turns $ into \$ and % into %%, then
    // writing it as a desktop entry string doubles each backslash, so the file holds \\$.
    QTest::newRow("path with spaces and signs")
        << ""
        << "/home/a b/100% \"x\"/nook$ling"
        << "app.nookling.Nookling.desktop"
        << "\"/home/a b/100%% \\\\\"x\\\\\"/nook\\\\$ling\"";
}

void TestAutostart::writesAValidEntryAndRemovesIt()
{
    QFETCH(QString, profile);
    QFETCH(QString, program);
    QFETCH(QString, fileName);
    QFETCH(QString, exec);

    // Comes before the Autostart object, whose entry path is expected below this home's config
    // folder.
    TemporaryHome home;
    Autostart autostart(profile);
    // A fixed program path keeps the expected Exec line independent of where the test binary lies.
    autostart.setProgram(program);
    QCOMPARE(autostart.entryPath(), home.configHome() + "/autostart/" + fileName);
    QVERIFY(!autostart.isInstalled());

    QString error;
    QVERIFY2(autostart.install(&error), qPrintable(error));
    QVERIFY(autostart.isInstalled());

    QFile file(autostart.entryPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    QVERIFY(lines.contains("Exec=" + exec));
    QVERIFY(lines.contains("Type=Application"));
    QCOMPARE(lines.first(), QStringLiteral("[Desktop Entry]"));

    int exitCode = 0;
    const QString output = validatorOutput(autostart.entryPath(), &exitCode);
    // The exit code and the text are both checked; mere warnings or hints pass.
    QVERIFY2(exitCode == 0 && !output.contains("error"), qPrintable(output));

    // Removing twice is fine; the second time there is nothing to remove.
    QVERIFY(autostart.remove(&error));
    QVERIFY(!autostart.isInstalled());
    QVERIFY(autostart.remove(&error));
}

// These rows cover only the argument quoting, without the doubled backslashes of the file: $HOME
// becomes "\$HOME" with a single backslash.
void TestAutostart::quotesExecArguments_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("quoted");

    QTest::newRow("plain") << "/usr/bin/nookling"
                           << "/usr/bin/nookling";
    QTest::newRow("space") << "/a b"
                           << "\"/a b\"";
    QTest::newRow("dollar") << "$HOME"
                            << "\"\\$HOME\"";
    QTest::newRow("backquote") << "a`b"
                               << "\"a\\`b\"";
    QTest::newRow("backslash") << "a\\b"
                               << "\"a\\\\b\"";
    // A percent sign is doubled because it starts a field code in an Exec line. It needs no quotes
    // by itself.
    QTest::newRow("percent") << "50%"
                             << "50%%";
    // Without the pair of quotes an empty argument would vanish from the command line.
    QTest::newRow("empty") << ""
                           << "\"\"";
}

void TestAutostart::quotesExecArguments()
{
    QFETCH(QString, argument);
    QFETCH(QString, quoted);
    QCOMPARE(Autostart::quoteExecArgument(argument), quoted);
}

void TestAutostart::usesTheAppImageWhenRunFromOne()
{
    const QByteArray saved = qgetenv("APPIMAGE");
    qputenv("APPIMAGE", "/home/me/Applications/Nookling.AppImage");
    // The result is kept and compared only after the environment is restored, because a failing
    // QCOMPARE returns at once and would leave the variable changed for later tests.
    const QString program = Autostart::currentProgram();
    if (saved.isEmpty())
        qunsetenv("APPIMAGE");
    else
        qputenv("APPIMAGE", saved);
    QCOMPARE(program, QStringLiteral("/home/me/Applications/Nookling.AppImage"));
    // With APPIMAGE unset, the running binary's own path is used.
    QCOMPARE(Autostart::currentProgram(), QCoreApplication::applicationFilePath());
}

void TestAutostart::anUnwritableFolderFailsWithAReason()
{
    TemporaryHome home;
    // A file where the folder should be: no entry can be written below it,
    // whoever runs the test.
    QVERIFY(QDir().mkpath(home.configHome()));
    // Only the parent folder is created above, so opening this for writing makes a plain file
    // under the folder's name.
    QFile blocker(home.configHome() + "/autostart");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The braces matter: with parentheses this line would declare a function instead of an object.
    Autostart autostart{QString()};
    QString error;
    QVERIFY(!autostart.install(&error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!autostart.isInstalled());
}

QTEST_MAIN(TestAutostart)
#include "tst_autostart.moc"
