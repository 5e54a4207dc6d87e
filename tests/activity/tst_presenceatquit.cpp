// The real nookling executable on a real X server and the embedded store: the
// user is "active" once started and "offline" once a quit signal ended it.
#include "ActivityTestPlatform.h"
#include "TestPaths.h"
#include "TestSupport.h"

#include <QDirIterator>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include <csignal>

namespace {

// The local user's id as the application keeps it in its preferences.
QString storedUserId(const QString &configHome)
{
    QDirIterator files(configHome, {QStringLiteral("*.conf"), QStringLiteral("*.ini")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QSettings settings(files.next(), QSettings::IniFormat);
        const QString id = settings.value(QStringLiteral("Perchly_userId")).toString();
        if (!id.isEmpty())
            return id;
    }
    return {};
}

// Every "users" document's id and presence.
QMap<QString, QString> presences(Backend &store)
{
    QMap<QString, QString> result;
    const auto read = QCoro::waitFor(store.runQuery(Query(QStringLiteral("users"))));
    if (read.ok()) {
        for (const DocumentSnapshot &document : read.value())
            result.insert(document.path.id,
                          document.fields.value("presenceState").string().value_or(QString()));
    }
    return result;
}

} // namespace

class TestPresenceAtQuit : public QObject
{
    Q_OBJECT

private slots:
    void quitSignalLeavesTheUserOffline_data();
    void quitSignalLeavesTheUserOffline();
};

void TestPresenceAtQuit::quitSignalLeavesTheUserOffline_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestPresenceAtQuit::quitSignalLeavesTheUserOffline()
{
    QFETCH(int, signalNumber);
    TemporaryHome home;

    // The store the application uses by default, made before it starts.
    BackendConfig config;
    config.sqlitePath = BackendConfig::defaultSqlitePath();
    const QString readerDirectory = home.path() + QStringLiteral("/reader");
    QDir().mkpath(readerDirectory);
    Backend reader(Backend::engineFactory(config), config.storeIdentity(), readerDirectory);
    QVERIFY(QCoro::waitFor(reader.signInAnonymously()).ok());

    QProcess application;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("NOOKLING_BACKEND_URL"));
    application.setProcessEnvironment(environment);
    application.start(QString::fromUtf8(TestPaths::nooklingExecutable), QStringList());
    QVERIFY(application.waitForStarted());

    // The first sync at start.
    QTRY_VERIFY_WITH_TIMEOUT(presences(reader).values() == QStringList{"active"}, 30000);
    const QString userId = storedUserId(home.configHome());
    QVERIFY(!userId.isEmpty());
    QCOMPARE(presences(reader).keys(), QStringList{userId});

    ::kill(pid_t(application.processId()), signalNumber);
    QVERIFY(application.waitForFinished(10000));
    QCOMPARE(application.exitStatus(), QProcess::NormalExit);
    QCOMPARE(application.exitCode(), 0);
    // Delivered before the process ended, not by a later start.
    QCOMPARE(presences(reader).value(userId), QStringLiteral("offline"));
}

QTEST_MAIN(TestPresenceAtQuit)
#include "tst_presenceatquit.moc"
