// A store that lost the user's account between two runs of the application:
// the embedded store found damaged and started anew, or the networked server
// back with an empty schema, without the account's role, and with the
// README's pg_hba.conf lines (which refuse a role outside the account group
// before asking its password). The second run
// signs up again, publishes the profile again under the same user id, says so
// in the debug log, and then delivers the writes queued before that still
// make sense.
#include "app/AppDelegate.h"
#include "backend/Backend.h"
#include "backend/FirebaseService.h"
#include "backend/PostgresEngine.h"
#include "backend/StoreSession.h"
#include "diagnostics/DebugLog.h"
#include "model/Preferences.h"
#include "platform/Notifier.h"
#include "platform/SystemActivityPlatform.h"

#include "BackendTestEnvironment.h"
#include "FreshServer.h"
#include "TestSupport.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <libpq-fe.h>

namespace {

class SilentNotifier : public Notifier
{
public:
    void requestAuthorization() override { setAuthorization(Authorization::Authorized); }
    void post(const NotificationRequest &) override {}
};

using BackendTestEnvironment::postgresValue;

bool usesPostgres()
{
    return qEnvironmentVariable("NOOKLING_TEST_ENGINE") == QLatin1String("postgresql");
}

// One page in the middle of the embedded store overwritten, as a bad disk
// block would leave it.
bool damageTheStore(const QString &path)
{
    if (QFile::exists(path + QStringLiteral("-wal")) &&
        QFileInfo(path + QStringLiteral("-wal")).size() > 0)
        return false; // the pages to damage would still be in the log
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    const int pageSize = (uchar(bytes.at(16)) << 8) | uchar(bytes.at(17));
    const qsizetype pages = bytes.size() / qMax(pageSize, 512);
    if (pageSize < 512 || pages < 20)
        return false;
    const qsizetype page = pages / 2;
    for (qsizetype i = page * pageSize; i < (page + 1) * pageSize; ++i)
        bytes[i] = char(i * 7 + 3);
    return file.seek(0) && file.write(bytes) == bytes.size();
}

} // namespace

class TestLostAccount : public QObject
{
    Q_OBJECT

private slots:
    void storeThatLostTheAccountIsJoinedAgain();

private:
    struct Run
    {
        std::unique_ptr<AppDelegate> app;
        StoreSession *session = nullptr;
    };
    Run start(const Profile &profile);

    BackendConfig m_config;
};

TestLostAccount::Run TestLostAccount::start(const Profile &profile)
{
    Run run;
    auto session = std::make_unique<StoreSession>(Backend::create(m_config, profile.backendDir()),
                                                  &systemActivityPlatform);
    run.session = session.get();
    run.app = std::make_unique<AppDelegate>(profile, std::move(session),
                                            std::make_unique<SilentNotifier>());
    QSignalSpy started(run.app.get(), &AppDelegate::backendStarted);
    run.app->applicationDidFinishLaunching();
    [&] { QVERIFY(eventually([&] { return started.size() == 1; })); }();
    return run;
}

void TestLostAccount::storeThatLostTheAccountIsJoinedAgain()
{
    TemporaryHome home;
    m_config = BackendConfig();
    if (usesPostgres()) {
        m_config.kind = BackendConfig::Kind::Postgresql;
        m_config.postgresUrl = postgresValue("NOOKLING_TEST_POSTGRES_URL");
    } else {
        m_config.sqlitePath = home.path() + QStringLiteral("/store/backend.sqlite3");
    }
    const Profile profile(QStringLiteral("ann"));
    {
        Preferences preferences(profile.settingsFile());
        preferences.setString(QString::fromLatin1(PreferenceKey::profileName),
                              QStringLiteral("Ann"));
    }

    // First run: signed up, profile and status published, a friend in the list.
    QString userId, lostAccount;
    const Friend bob{QUuid::createUuid(), QStringLiteral("Bob")};
    {
        Run run = start(profile);
        QVERIFY(run.app);
        userId = run.app->store().userId();
        lostAccount = run.session->currentUserId().value_or(QString());
        QVERIFY(!lostAccount.isEmpty());
        run.app->store().setUserPhoto(readTestData(QStringLiteral("coffee.png")));
        run.app->store().setUserStatus(QStringLiteral("coding"));
        QVERIFY(QCoro::waitFor(run.app->firebaseService()->updateStatus(QStringLiteral("coding")))
                    .ok());
        Friend withId = bob;
        withId.remoteUserId = QStringLiteral("B0B-USER-ID");
        run.app->store().setFriends({withId});
        run.app->store().save();
        QVERIFY(eventually([&] {
            const auto doc = QCoro::waitFor(
                run.session->backend().getDocument({QStringLiteral("users"), userId}));
            return doc.ok() && doc.value().fields.contains(QStringLiteral("photoURL"));
        }));
        // Enough documents for the embedded store to have pages to damage.
        if (!usesPostgres()) {
            for (int i = 0; i < 100; ++i)
                QVERIFY(QCoro::waitFor(run.session->backend().setDocument(
                                           {QStringLiteral("filler"), QString::number(i)},
                                           {{QStringLiteral("text"), QString(1500, u'a')}}))
                            .ok());
        }
        run.app->applicationWillTerminate();
    }

    // Writes queued while the store could not be reached: one to the user's
    // own document, one marking a poke delivered that only the old store had.
    const QString oldPoke = Backend::generateDocumentId();
    {
        BackendConfig unreachable;
        unreachable.sqlitePath = QStringLiteral("/dev/null/backend.sqlite3");
        Backend offline(Backend::engineFactory(unreachable), QStringLiteral("unreachable"),
                        profile.backendDir());
        offline.updateDocumentUnawaited({QStringLiteral("users"), userId},
                                        {{QStringLiteral("status"), QStringLiteral("back soon")}});
        offline.updateDocumentUnawaited({QStringLiteral("pokes"), oldPoke},
                                        {{QStringLiteral("status"), QStringLiteral("delivered")}});
        QVERIFY(!QCoro::waitFor(offline.waitForPendingWrites(300)));
        QCOMPARE(offline.pendingWriteCount(), 2);
    }

    // The store loses everything it knew.
    auto permissive = qScopeGuard([] {
        if (usesPostgres())
            FreshServer::useReadmeAccessRules(false);
    });
    if (usesPostgres()) {
        QVERIFY(FreshServer::loseEverything());
        QVERIFY(FreshServer::useReadmeAccessRules(true));
        QTest::qWait(500); // the server reads its rules again
    } else {
        QVERIFY(damageTheStore(m_config.sqlitePath));
    }

    // Second run.
    const QString logBefore = DebugLog::shared().text();
    Run run = start(profile);
    QVERIFY(run.app);
    QCOMPARE(run.app->store().userId(), userId);
    Backend &backend = run.session->backend();
    QVERIFY(eventually([&] {
        const std::optional<QString> account = run.session->currentUserId();
        return account && *account != lostAccount;
    }));
    const QString newAccount = *run.session->currentUserId();

    // The profile is there again, with the photo and status; then the queued
    // write to it arrived, after it.
    QVERIFY(eventually([&] {
        const auto doc = QCoro::waitFor(backend.getDocument({QStringLiteral("users"), userId}));
        return doc.ok() && doc.value().exists &&
               doc.value().fields.value(QStringLiteral("name")).string() == "Ann" &&
               doc.value().fields.contains(QStringLiteral("photoURL")) &&
               doc.value().fields.contains(QStringLiteral("inviteCode")) &&
               doc.value().fields.value(QStringLiteral("status")).string() == "back soon";
    }));
    QVERIFY(QCoro::waitFor(backend.waitForPendingWrites(20000)));
    // The poke the empty store never had was dropped, and not written.
    const auto poke = QCoro::waitFor(backend.getDocument({QStringLiteral("pokes"), oldPoke}));
    QVERIFY(!poke.ok() || !poke.value().exists);
    // The invite code kept is the one the store now has.
    const auto doc = QCoro::waitFor(backend.getDocument({QStringLiteral("users"), userId}));
    QCOMPARE(run.app->preferences().string(PreferenceKey::inviteCode),
             doc.value().fields.value(QStringLiteral("inviteCode")).string());

    const QString logged = DebugLog::shared().text().mid(logBefore.size());
    QVERIFY2(logged.contains(QStringLiteral("Backend lost account %1: signed up again as %2")
                                 .arg(lostAccount, newAccount)),
             qPrintable(logged));
    QVERIFY2(logged.contains(QStringLiteral("Profile published again for user ") + userId),
             qPrintable(logged));
    QVERIFY2(logged.contains(QStringLiteral("queued write to pokes/%1 dropped").arg(oldPoke)),
             qPrintable(logged));
    // No secret in the log: the account file's secret never appears.
    QFile account(profile.backendDir() + QStringLiteral("/account.json"));
    QVERIFY(account.open(QIODevice::ReadOnly));
    const QByteArray accountJson = account.readAll();
    QVERIFY(accountJson.contains(newAccount.toUtf8()));
    QVERIFY(!accountJson.contains(lostAccount.toUtf8()));
    const QRegularExpression secretPattern(QStringLiteral("\"secret\"\\s*:\\s*\"([^\"]+)\""));
    const QString secret = secretPattern.match(QString::fromUtf8(accountJson)).captured(1);
    QVERIFY(!secret.isEmpty());
    QVERIFY(!DebugLog::shared().text().contains(secret));

    // The friend stays in the list and in the tray.
    QCOMPARE(run.app->store().friends().size(), 1);
    QCOMPARE(run.app->store().friends().first().id, bob.id);
    QVERIFY(run.app->friendStatusItems().contains(bob.id));
}

QTEST_MAIN(TestLostAccount)
#include "tst_lostaccount.moc"
