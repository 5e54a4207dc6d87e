// The PostgreSQL engine against the fixture's throwaway server: schema set-up
// and checks, accounts, write modes and server-side placeholders, versions,
// replayed mutations, size limits, queries, files, the change feed between
// engines on their own threads, and losing and regaining the connection.
// (One suite around one server fixture: longer than the usual file on purpose.)
#include "BackendTestSupport.h"
#include "backend/FirebaseService.h"
#include "backend/PostgresEngine.h"

#include "BackendTestEnvironment.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <QUuid>

#include <libpq-fe.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

// Registers the enum with Qt's meta-type system so that addColumn<WriteMode> and QFETCH can carry
// it through the test tables. The macro has to stand at global scope, so it comes before the
// anonymous namespace and spells out the full name.
Q_DECLARE_METATYPE(StorageEngine::WriteMode)

namespace {

using WriteMode = StorageEngine::WriteMode;

// One clock for every thread, so latencies can be taken across them.
QElapsedTimer testClock;

// The value is empty when no fixture is running; initTestCase() checks for that before a test uses
// the URL.
QString signupUrl()
{
    return BackendTestEnvironment::postgresValue(QStringLiteral("NOOKLING_TEST_POSTGRES_URL"));
}

QString adminUrl()
{
    return BackendTestEnvironment::postgresValue(
        QStringLiteral("NOOKLING_TEST_POSTGRES_ADMIN_URL"));
}

// The signup URL with another database, port or password.
QString signupUrlWith(const QString &pattern, const QString &replacement)
{
    // A copy is edited, and every match of the pattern in it is replaced. A pattern that matches
    // nothing gives back the working URL, so a row built on it would connect instead of failing.
    QString url = signupUrl();
    return url.replace(QRegularExpression(pattern), replacement);
}

// Only the collection is filled in. The tests chain filters and limits on the returned query.
Query queryOn(const QString &collection)
{
    Query query;
    query.collection = collection;
    return query;
}

// Upper case matters: filesReachOtherClients() matches the id inside a file URL against
// [0-9A-F-]{36}.
QString newUserId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Keeps the order of the results, so comparing the list checks the sorting as well as the matches.
QStringList idsOf(const QList<DocumentSnapshot> &documents)
{
    QStringList ids;
    for (const DocumentSnapshot &document : documents)
        ids.append(document.path.id);
    return ids;
}

// Runs one statement as the fixture's superuser; false (with a warning) on
// failure.
bool adminExec(const char *sql, const QList<QByteArray> &parameters = {})
{
    // A failed connection needs no branch of its own. PQexecParams then returns a null result,
    // whose status reads as a fatal error, and the call ends in the warning below with libpq's
    // reason.
    PGconn *connection = PQconnectdb(adminUrl().toUtf8().constData());
    // The list holds pointers into the byte arrays in `parameters`, which outlive the call. They
    // are passed as zero-terminated text, so no lengths or formats are needed.
    QList<const char *> values;
    for (const QByteArray &parameter : parameters)
        values.append(parameter.constData());
    PGresult *result = PQexecParams(connection, sql, int(values.size()), nullptr, values.data(),
                                    nullptr, nullptr, 0);
    // Rows count as success too: the statement that ends a session is a SELECT, which gives
    // PGRES_TUPLES_OK, while CREATE and DROP give PGRES_COMMAND_OK.
    const ExecStatusType status = PQresultStatus(result);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok)
        qWarning("admin SQL failed: %s", PQerrorMessage(connection));
    // The error text belongs to the connection, so it is printed above, before PQfinish frees it.
    // PQfinish is needed even for a connection that was never made.
    PQclear(result);
    PQfinish(connection);
    return ok;
}

// Blocks until the fixture program ends, for at most 90 seconds. A program that cannot start, runs
// too long, crashes or returns a non-zero code gives false; its output goes straight to the test's
// own.
bool runFixture(const QString &command)
{
    QProcess fixture;
    fixture.setProcessChannelMode(QProcess::ForwardedChannels);
    fixture.start(QStringLiteral(NOOKLING_POSTGRES_FIXTURE),
                  {command, QStringLiteral(NOOKLING_POSTGRES_DIR)});
    return fixture.waitForFinished(90000) && fixture.exitStatus() == QProcess::NormalExit &&
           fixture.exitCode() == 0;
}

// A connected engine signed in to a new account, which owns a fresh user id
// through that user's document.
struct Client
{
    // The pointer makes Client movable but not copyable, so each engine has one owner and can be
    // handed out of newClient() and into EngineThread.
    std::unique_ptr<PostgresEngine> engine;
    // Kept after sign-in because some tests sign in again with them, or use the account name to
    // find its role or session on the server.
    AccountCredentials credentials;
    QString userId;

    DocumentPath userDocument() const { return {QStringLiteral("users"), userId}; }
    // The file name is the user id, which ties the photo to the user document this client owns.
    QString photoPath() const
    {
        return QStringLiteral("photos/") + userId + QStringLiteral(".png");
    }
};

// Connects, creates an account, signs in and writes the user's document, in that order. The first
// failure skips the steps after it, is printed, and gives an empty optional, so callers must check
// the result before using it.
std::optional<Client> newClient()
{
    Client client{std::make_unique<PostgresEngine>(signupUrl()), {}, newUserId()};
    Completion result = client.engine->connect();
    if (result.ok()) {
        // Creating an account leaves the engine signed out, so signing in is a separate step.
        // Without it the write below would be refused.
        const auto account = client.engine->createAccount();
        result = account.ok() ? client.engine->signIn(account.value()) : account.error();
        if (account.ok())
            client.credentials = account.value();
    }
    // This first write is what makes the account the owner of the user id. Tests that compare the
    // whole document count on finding exactly this name field in it.
    if (result.ok())
        result = client.engine->writeDocument(client.userDocument(), {{"name", "Someone"}},
                                              WriteMode::Merge);
    if (!result.ok()) {
        qWarning("%s", qPrintable(result.error().fullDescription()));
        return std::nullopt;
    }
    return client;
}

// Makes `seeker`'s user a friend of `ownedId` (a user id `owner` holds) as
// the application does: the owner publishes an invite code in that user's
// document, the seeker looks the code up and writes the friendship. The store
// shows a user's document, and announces its changes, to friends only.
bool befriendThroughCode(Client &seeker, Client &owner, const QString &ownedId)
{
    // Stays empty until the store accepts a candidate. A refused write costs one of five attempts
    // and the next one tries a new code.
    QString code;
    for (int attempt = 0; attempt < 5 && code.isEmpty(); ++attempt) {
        const QString candidate = FirebaseService::generateInviteCode();
        if (owner.engine
                ->writeDocument({"users", ownedId}, {{"inviteCode", candidate}}, WriteMode::Merge)
                .ok())
            code = candidate;
    }
    // The seeker is not a friend yet, so this lookup must find the document where the stranger's
    // tag query in queries() finds nothing. With no accepted code the query still runs, but the
    // check below rejects its result.
    const auto found =
        seeker.engine->runQuery(queryOn("users").whereEqualTo("inviteCode", code).limitedTo(1));
    if (code.isEmpty() || !found.ok() || idsOf(found.value()) != QStringList{ownedId}) {
        qWarning("the code lookup failed: %s",
                 found.ok() ? "nobody found" : qPrintable(found.error().fullDescription()));
        return false;
    }
    // Sorting gives one friendship id whichever side writes it: users B and A, in either order,
    // become A_B. The users field lists them in the same order as the id.
    QStringList pair{seeker.userId, ownedId};
    std::sort(pair.begin(), pair.end());
    const Completion written = seeker.engine->writeDocument(
        {"friendships", pair.join(QLatin1Char('_'))},
        {{"users", FieldArray{pair[0], pair[1]}}, {"status", "active"}}, WriteMode::Set);
    if (!written.ok())
        qWarning("%s", qPrintable(written.error().fullDescription()));
    return written.ok();
}

// An engine on its own thread with its own event loop, as in the application.
class EngineThread
{
public:
    EngineThread()
    {
        // Has no parent, because an object with one cannot be moved to another thread. Once moved,
        // functions invoked on it run in m_thread's event loop.
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        m_thread.start();
        // The client is created on the engine's thread, so the engine and whatever it sets up
        // there belong to that thread. run() blocks, so when the constructor returns the client is
        // either ready or missing.
        run([this] {
            auto client = newClient();
            if (!client)
                return;
            // The handler is installed after set-up, so changes reported while newClient() was
            // still working are not recorded. It runs on the engine's thread while the test's
            // thread polls seen(), hence the lock.
            m_client = std::move(*client);
            m_client->engine->onChange = [this](const QList<DocumentPath> &paths) {
                QMutexLocker locker(&m_mutex);
                m_changes.append({paths, testClock.nsecsElapsed()});
            };
        });
    }
    ~EngineThread()
    {
        // The engine is destroyed on its own thread while the event loop still runs; after quit()
        // this blocking call would never return. The context object is deleted only once the
        // thread has finished, when nothing can be running on it.
        run([this] { m_client.reset(); });
        m_thread.quit();
        m_thread.wait();
        delete m_context;
    }
    EngineThread(const EngineThread &) = delete;
    EngineThread &operator=(const EngineThread &) = delete;

    // Tells whether newClient() succeeded. client() and userId() dereference the optional, so
    // check this first.
    bool isReady() const { return m_client.has_value(); }
    // Runs `function` on the engine's thread and waits for it to return.
    template <typename Function> void run(Function function)
    {
        // The caller waits, so `function` may capture locals by reference and the caller sees what
        // it wrote. Calling this from the engine's own thread would deadlock, as that thread would
        // wait for itself.
        QMetaObject::invokeMethod(m_context, function, Qt::BlockingQueuedConnection);
    }
    // Only inside run().
    Client &client() { return *m_client; }
    // May be read from the test's thread without run(), because the id is set before the
    // constructor returns and stays the same.
    QString userId() const { return m_client->userId; }

    // When the engine first reported `path` (or "anything changed") at or
    // after `since`, on testClock; -1 if not yet.
    qint64 seen(const std::optional<DocumentPath> &path, qint64 since) const
    {
        // Called from the test's thread, usually again and again by a QTRY macro, while the
        // engine's thread appends.
        QMutexLocker locker(&m_mutex);
        for (const auto &[paths, time] : m_changes) {
            // Without a path only an empty list matches, which is how the engine says that
            // anything may have changed. With a path an empty list does not match. For since =
            // 1000, a report at 900 is skipped and one at 1000 counts.
            if (time >= since && (path ? paths.contains(*path) : paths.isEmpty()))
                return time;
        }
        return -1;
    }

private:
    QThread m_thread;
    QObject *m_context = nullptr;
    std::optional<Client> m_client;
    // Mutable so that seen() can lock it while staying const.
    mutable QMutex m_mutex;
    // Reports are appended as they arrive and never removed, so the first match is the earliest
    // one.
    QList<std::pair<QList<DocumentPath>, qint64>> m_changes;
};

} // namespace

// Qt Test runs initTestCase() first, then the slots in the order declared, each once per row of
// its _data() function, then cleanupTestCase(). Nearly every test makes its own accounts and user
// ids, so leftovers of one do not disturb the next; only the query rows share documents and
// clients, prepared once in initTestCase().
class TestPostgresEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void signupConnectionChecksTheSchema();
    void operationsNeedSignIn_data();
    void operationsNeedSignIn();
    void superuserConnectInstallsTheSchemaAgain();
    void connectFailures_data();
    void connectFailures();

    void credentialsHaveTheExpectedForm();
    void signInChecksTheCredentials_data();
    void signInChecksTheCredentials();
    void deletedAccountIsGoneAndReleasesItsUsers();

    void writeModes_data();
    void writeModes();
    void serverTimestampsAreTheServersTime();
    void versionsStrictlyIncrease();
    void replayedMutationsApplyOnce();
    void documentSizeLimit_data();
    void documentSizeLimit();

    void queries_data();
    void queries();
    void invalidQueriesAreRefused_data();
    void invalidQueriesAreRefused();

    void filesReachOtherClients();
    void fileSizeLimits_data();
    void fileSizeLimits();
    void malformedFileUrls_data();
    void malformedFileUrls();

    void changesReachOtherEngines();
    void connectionLossIsNoticedAndRecovered_data();
    void connectionLossIsNoticedAndRecovered();

    void cleanupTestCase();

private:
    TemporaryHome m_home; // libpq reads ~/.pgpass and friends: not the developer's
    // A fresh id for this run. It is both the prefix of the query documents' ids and the value of
    // their tag field, which keeps all other users' documents out of the query results.
    QString m_queryTag;
    // A friend of the query rows' five users, and an account that is not.
    std::optional<Client> m_queryReader;
    // Never befriended with anyone, so the query rows can show what is hidden from a non-friend.
    std::optional<Client> m_stranger;
};

void TestPostgresEngine::initTestCase()
{
    // Has to run before an EngineThread exists, since its change handler and the latency test read
    // this clock.
    testClock.start();
    QVERIFY2(!signupUrl().isEmpty() && !adminUrl().isEmpty(),
             "no PostgreSQL fixture: run through ctest, which starts it");

    // The documents the query rows look at: ids in an order that differs
    // between byte order and a natural-language collation.
    auto owner = newClient();
    // The owner's engine goes away at the end of this function. Its account is not deleted, so the
    // documents stay for the query rows.
    QVERIFY(owner);
    m_queryTag = newUserId();
    const FieldMap profile{{"city", "Paris"}, {"zip", 75001}};
    // Each row has a job. B holds the integer 2 and c the double 2.0; D has "even" only inside a
    // nested array; e has the plain string "all" where the others have an array. In byte order the
    // ids run B, D, a, c, e, in a natural-language order a, B, c, D, e.
    const QList<std::pair<QString, FieldMap>> documents = {
        {"a", {{"kind", "cat"}, {"n", 1}, {"members", FieldArray{"all", "odd"}}}},
        {"B", {{"kind", "dog"}, {"n", 2}, {"members", FieldArray{"all", "even"}}}},
        {"c", {{"kind", "cat"}, {"n", 2.0}, {"members", FieldArray{"all", "odd"}}}},
        {"D",
         {{"kind", "cat"},
          {"n", 4},
          {"members", FieldArray{"all", FieldArray{"even"}}},
          {"profile", profile}}},
        {"e", {{"kind", "eel"}, {"n", 5}, {"members", "all"}}},
    };
    for (const auto &[suffix, fields] : documents) {
        FieldMap tagged = fields;
        tagged.insert("tag", m_queryTag);
        CHECK_OK(owner->engine->writeDocument({"users", m_queryTag + "-" + suffix}, tagged,
                                              WriteMode::Set));
    }
    m_queryReader = newClient();
    m_stranger = newClient();
    QVERIFY(m_queryReader && m_stranger);
    // Friendship is between two user ids, not two accounts, so the reader needs one for each of
    // the owner's documents, and each goes through its own invite code.
    for (const auto &document : documents)
        QVERIFY(befriendThroughCode(*m_queryReader, *owner, m_queryTag + "-" + document.first));
}

void TestPostgresEngine::cleanupTestCase()
{
    // Removes the database that connectFailures_data() created. IF EXISTS covers a run in which
    // that function was not selected.
    adminExec("DROP DATABASE IF EXISTS nookling_without_schema");
}

void TestPostgresEngine::signupConnectionChecksTheSchema()
{
    PostgresEngine engine(signupUrl());
    QCOMPARE(engine.kind(), QStringLiteral("postgresql"));
    QVERIFY(!engine.isConnected());
    CHECK_OK(engine.connect());
    QVERIFY(engine.isConnected());
    CHECK_OK(engine.connect()); // already connected: nothing to do

    const QString identity = engine.storeIdentity();
    // The identity names the server and the database, and must not give away the password that the
    // connection URL contains.
    QVERIFY2(identity.startsWith(QLatin1String("postgresql://127.0.0.1:")), qPrintable(identity));
    QVERIFY(identity.endsWith(QLatin1String("/nookling")));
    const QString password = QUrl(signupUrl()).password();
    // Every string contains the empty string, so with an empty password the next check would fail
    // for a misleading reason.
    QVERIFY(!password.isEmpty());
    QVERIFY(!identity.contains(password));
}

// The numbers select a case in the switch of operationsNeedSignIn().
void TestPostgresEngine::operationsNeedSignIn_data()
{
    QTest::addColumn<int>("operation");
    QTest::newRow("read") << 0;
    QTest::newRow("write") << 1;
    QTest::newRow("delete") << 2;
    QTest::newRow("query") << 3;
    QTest::newRow("upload") << 4;
    QTest::newRow("download URL") << 5;
    QTest::newRow("delete account") << 6;
}

// Each refused operation aims at a document or file that really exists, so the error comes from
// the missing sign-in and not from a missing target. The owner's document is read at the end to
// show that neither the write nor the delete got through.
void TestPostgresEngine::operationsNeedSignIn()
{
    QFETCH(int, operation);
    auto owner = newClient();
    QVERIFY(owner);
    CHECK_OK(owner->engine->uploadFile(owner->photoPath(), "png"));

    PostgresEngine engine(signupUrl());
    // Connected, but deliberately not signed in.
    CHECK_OK(engine.connect());
    const DocumentPath path = owner->userDocument();
    int code = 0;
    switch (operation) {
    case 0:
        code = codeOf(engine.getDocument(path));
        break;
    case 1:
        code = codeOf(engine.writeDocument(path, {{"x", 1}}, WriteMode::Merge));
        break;
    case 2:
        code = codeOf(engine.deleteDocument(path));
        break;
    case 3:
        code = codeOf(engine.runQuery(queryOn("users").whereEqualTo("name", "Someone")));
        break;
    case 4:
        code = codeOf(engine.uploadFile(owner->photoPath(), "other"));
        break;
    case 5:
        code = codeOf(engine.downloadUrl(owner->photoPath()));
        break;
    case 6:
        code = codeOf(engine.deleteAccount());
        break;
    }
    // Deleting an account is the odd one out: with nobody signed in there is no account to act on,
    // which is reported as a failed precondition instead of a missing permission.
    if (operation == 6)
        QCOMPARE(code, int(BackendError::FailedPrecondition));
    else
        QCOMPARE(code, int(BackendError::PermissionDenied));

    const auto read = owner->engine->getDocument(path);
    CHECK_OK(read);
    COMPARE_FIELDS(read.value().fields, (FieldMap{{"name", "Someone"}}));
}

// Installs over a database that is already in use, twice, once through connect() and once through
// installSchema() in each round. The client stays signed in all the while, and the same session
// must still read and write afterwards.
void TestPostgresEngine::superuserConnectInstallsTheSchemaAgain()
{
    auto client = newClient();
    QVERIFY(client);
    for (int round = 0; round < 2; ++round) {
        PostgresEngine admin(adminUrl());
        CHECK_OK(admin.connect());
        QString error;
        QVERIFY2(PostgresEngine::installSchema(adminUrl(), {}, &error), qPrintable(error));
    }
    // The signup password and the data survive.
    PostgresEngine engine(signupUrl());
    // The signup URL has not changed, so connecting with it shows that installing with an empty
    // second argument kept the signup password.
    CHECK_OK(engine.connect());
    const auto read = client->engine->getDocument(client->userDocument());
    CHECK_OK(read);
    QVERIFY(read.value().exists);
    CHECK_OK(
        client->engine->writeDocument(client->userDocument(), {{"again", true}}, WriteMode::Merge));
}

void TestPostgresEngine::connectFailures_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("expectedError");

    // Dropped first because an interrupted run may have left it behind, in which case CREATE
    // DATABASE would fail.
    QVERIFY(adminExec("DROP DATABASE IF EXISTS nookling_without_schema"));
    QVERIFY(adminExec("CREATE DATABASE nookling_without_schema"));
    // The $ limits the match to the database name at the end of the URL. Without it the pattern
    // would also match where the user name nookling_signup follows the slashes of the scheme.
    QTest::newRow("schema not installed") << signupUrlWith("/nookling$", "/nookling_without_schema")
                                          << int(BackendError::FailedPrecondition);
    QTest::newRow("wrong signup password")
        << signupUrlWith(":[^:@/]+@", ":wrong-password@") << int(BackendError::Unauthenticated);
    // The trailing slash singles out the port. Nothing is expected to listen on port 1, so the
    // connection is refused at once.
    QTest::newRow("nothing listening")
        << signupUrlWith(":[0-9]+/", ":1/") << int(BackendError::Unavailable);
}

void TestPostgresEngine::connectFailures()
{
    QFETCH(QString, url);
    QFETCH(int, expectedError);
    PostgresEngine engine(url);
    // A failed connect() must leave the engine disconnected, and its error must not repeat the
    // password it tried.
    const Completion connected = engine.connect();
    QCOMPARE(codeOf(connected), expectedError);
    QVERIFY(!engine.isConnected());
    QVERIFY(!connected.error().description.contains(QLatin1String("wrong-password")));
    if (expectedError == BackendError::FailedPrecondition)
        QCOMPARE(connected.error().description, QStringLiteral("backend schema not installed"));
    // What the person is told: the server needs an update, and nothing else
    // is taken for one.
    QCOMPARE(connected.error().cause == BackendError::Cause::SchemaOutdated,
             expectedError == BackendError::FailedPrecondition);
}

void TestPostgresEngine::credentialsHaveTheExpectedForm()
{
    PostgresEngine engine(signupUrl());
    CHECK_OK(engine.connect());
    const auto first = engine.createAccount();
    const auto second = engine.createAccount();
    CHECK_OK(first);
    CHECK_OK(second);
    // Eleven fixed characters and 20 hex digits make a 31-character name. It is also the name of a
    // server role, and PostgreSQL cuts names off after 63 bytes.
    const QRegularExpression accountForm(QStringLiteral("^nookling_a_[0-9a-f]{20}$"));
    // 43 characters is the length of 32 bytes in URL-safe base64 without padding.
    const QRegularExpression secretForm(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    for (const AccountCredentials &credentials : {first.value(), second.value()}) {
        QVERIFY2(accountForm.match(credentials.account).hasMatch(),
                 qPrintable(credentials.account));
        // Unlike the account name above, the secret is not printed on a mismatch; the log shows
        // only the expression.
        QVERIFY(secretForm.match(credentials.secret).hasMatch());
    }
    QVERIFY(first.value().account != second.value().account);
    QVERIFY(first.value().secret != second.value().secret);
    // Creating accounts does not sign in.
    QCOMPARE(codeOf(engine.getDocument({"users", newUserId()})),
             int(BackendError::PermissionDenied));
}

void TestPostgresEngine::signInChecksTheCredentials_data()
{
    QTest::addColumn<int>("variant");
    QTest::newRow("wrong secret") << 0;
    QTest::newRow("unknown account") << 1;
    QTest::newRow("empty secret") << 2;
    QTest::newRow("the signup role itself") << 3;
}

// The bad credentials are tried on an engine that is already signed in. That shows two things at
// once: they are refused, and the refusal does not sign out or switch the account in use.
void TestPostgresEngine::signInChecksTheCredentials()
{
    QFETCH(int, variant);
    auto client = newClient();
    QVERIFY(client);
    AccountCredentials credentials = client->credentials;
    switch (variant) {
    case 0:
        // The length stays the same and at most the last character changes, so the secret still
        // has the expected form and is refused for its value.
        credentials.secret = credentials.secret.chopped(1) + QLatin1Char('x');
        break;
    case 1:
        // Fits the form that credentialsHaveTheExpectedForm() checks, so it is refused because no
        // such account exists and not because it is malformed.
        credentials.account = QStringLiteral("nookling_a_00000000000000000000");
        break;
    case 2:
        credentials.secret.clear();
        break;
    case 3:
        // This role exists and the password is right, yet it must be refused: the signup role can
        // log in to the server but is not an account.
        credentials = {QStringLiteral("nookling_signup"), QUrl(signupUrl()).password()};
        break;
    }
    QCOMPARE(codeOf(client->engine->signIn(credentials)), int(BackendError::Unauthenticated));
    // The engine goes on as the account it was.
    CHECK_OK(
        client->engine->writeDocument(client->userDocument(), {{"still", "me"}}, WriteMode::Merge));
}

// Follows one account through its end: its engine stays connected but is signed out, the old
// credentials stop working, the user id and the photo path become free for others, and the role
// finally disappears from the server.
void TestPostgresEngine::deletedAccountIsGoneAndReleasesItsUsers()
{
    auto client = newClient();
    QVERIFY(client);
    CHECK_OK(client->engine->uploadFile(client->photoPath(), "png"));
    CHECK_OK(client->engine->deleteAccount());
    QVERIFY(client->engine->isConnected());
    QCOMPARE(codeOf(client->engine->getDocument(client->userDocument())),
             int(BackendError::PermissionDenied));
    QCOMPARE(codeOf(client->engine->signIn(client->credentials)),
             int(BackendError::Unauthenticated));

    // Another account may now take the user id over.
    auto successor = newClient();
    QVERIFY(successor);
    // The successor already owns the user id from newClient(). This write claims a second one,
    // which the store would refuse if the deleted account still held it.
    CHECK_OK(successor->engine->writeDocument(client->userDocument(), {{"name", "Next"}},
                                              WriteMode::Merge));
    CHECK_OK(successor->engine->uploadFile(client->photoPath(), "new png"));

    // The next account creation drops the retired role for good.
    CHECK_OK(client->engine->createAccount());
    // Queried directly because adminExec() reports only success, not rows.
    PGconn *admin = PQconnectdb(adminUrl().toUtf8().constData());
    const QByteArray role = client->credentials.account.toUtf8();
    const char *values[] = {role.constData()};
    PGresult *result = PQexecParams(admin, "SELECT count(*) FROM pg_roles WHERE rolname = $1", 1,
                                    nullptr, values, nullptr, nullptr, 0);
    // Copied before PQclear frees the result. A failed query gives no value here, which leaves the
    // array empty and fails the comparison with "0".
    const QByteArray count = PQgetvalue(result, 0, 0);
    PQclear(result);
    PQfinish(admin);
    QCOMPARE(count, QByteArray("0"));
}

// An expectedError of 0 means success. `existing` is written first only when hasExisting is true,
// which keeps a missing document apart from an empty one.
void TestPostgresEngine::writeModes_data()
{
    QTest::addColumn<bool>("hasExisting");
    QTest::addColumn<FieldMap>("existing");
    QTest::addColumn<FieldMap>("write");
    QTest::addColumn<WriteMode>("mode");
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<bool>("expectedExists");
    QTest::addColumn<FieldMap>("expected");

    const FieldValue del = FieldValue::deleteField();
    // Set does not merge at any depth: the field a disappears, and so does x inside b.
    QTest::newRow("set replaces") << true << FieldMap{{"a", 1}, {"b", FieldMap{{"x", 1}}}}
                                  << FieldMap{{"b", FieldMap{{"y", 2}}}} << WriteMode::Set << 0
                                  << true << FieldMap{{"b", FieldMap{{"y", 2}}}};
    QTest::newRow("set creates") << false << FieldMap() << FieldMap{{"a", 1}} << WriteMode::Set << 0
                                 << true << FieldMap{{"a", 1}};
    // With Set there is nothing to delete, so the placeholder is left out of what is stored, also
    // inside a nested map: m keeps only y.
    QTest::newRow("set drops a delete placeholder")
        << false << FieldMap() << FieldMap{{"a", 1}, {"m", FieldMap{{"x", del}, {"y", 2}}}}
        << WriteMode::Set << 0 << true << FieldMap{{"a", 1}, {"m", FieldMap{{"y", 2}}}};
    QTest::newRow("merge keeps other fields")
        << true << FieldMap{{"a", 1}, {"b", 2}} << FieldMap{{"b", 3}, {"c", 4}} << WriteMode::Merge
        << 0 << true << FieldMap{{"a", 1}, {"b", 3}, {"c", 4}};
    // Merging goes down into maps on both sides: x stays, y is overwritten and z is added with its
    // own map. A scalar in the way, as in the next row, is replaced by the map.
    QTest::newRow("merge merges nested maps")
        << true << FieldMap{{"m", FieldMap{{"x", 1}, {"y", 2}}}}
        << FieldMap{{"m", FieldMap{{"y", 3}, {"z", FieldMap{{"deep", true}}}}}} << WriteMode::Merge
        << 0 << true
        << FieldMap{{"m", FieldMap{{"x", 1}, {"y", 3}, {"z", FieldMap{{"deep", true}}}}}};
    QTest::newRow("merge puts a map over a scalar")
        << true << FieldMap{{"m", 1}} << FieldMap{{"m", FieldMap{{"x", 1}}}} << WriteMode::Merge
        << 0 << true << FieldMap{{"m", FieldMap{{"x", 1}}}};
    QTest::newRow("merge creates") << false << FieldMap() << FieldMap{{"a", 1}} << WriteMode::Merge
                                   << 0 << true << FieldMap{{"a", 1}};
    QTest::newRow("merge deletes a field")
        << true << FieldMap{{"a", 1}, {"b", 2}} << FieldMap{{"b", del}} << WriteMode::Merge << 0
        << true << FieldMap{{"a", 1}};
    QTest::newRow("merge deletes a nested field")
        << true << FieldMap{{"m", FieldMap{{"x", 1}, {"y", 2}}}}
        << FieldMap{{"m", FieldMap{{"x", del}}}} << WriteMode::Merge << 0 << true
        << FieldMap{{"m", FieldMap{{"y", 2}}}};
    QTest::newRow("update merges")
        << true << FieldMap{{"a", 1}, {"b", 2}} << FieldMap{{"b", 3}} << WriteMode::Update << 0
        << true << FieldMap{{"a", 1}, {"b", 3}};
    // A refused update must not create the document as a side effect.
    QTest::newRow("update on missing")
        << false << FieldMap() << FieldMap{{"a", 1}} << WriteMode::Update
        << int(BackendError::NotFound) << false << FieldMap();
    QTest::newRow("create on existing")
        << true << FieldMap{{"a", 1}} << FieldMap{{"a", 2}} << WriteMode::Create
        << int(BackendError::AlreadyExists) << true << FieldMap{{"a", 1}};
    QTest::newRow("create on missing") << false << FieldMap() << FieldMap{{"a", 1}}
                                       << WriteMode::Create << 0 << true << FieldMap{{"a", 1}};
    // Merging replaces an array as a whole, so a delete placeholder has no meaning inside one. The
    // whole write is refused and the field a keeps its value.
    QTest::newRow("delete placeholder inside an array")
        << true << FieldMap{{"a", 1}} << FieldMap{{"list", FieldArray{1, del}}} << WriteMode::Merge
        << int(BackendError::InvalidArgument) << true << FieldMap{{"a", 1}};
    // Covers values that a plain JSON number cannot hold, such as NaN and infinity, and the
    // smallest 64-bit integer. The integer 1 and the double 3.5 must also keep their types inside
    // arrays.
    QTest::newRow("every value type round-trips")
        << false << FieldMap()
        << FieldMap{{"null", nullptr},
                    {"bool", true},
                    {"int", std::numeric_limits<qint64>::min()},
                    {"double", 0.1},
                    {"nan", std::nan("")},
                    {"infinity", -INFINITY},
                    {"text", "h\u00e9llo \"x\" \\ \U0001F43F\n"},
                    {"time", FieldValue::timestamp(Timestamp{123456789.125})},
                    {"list", FieldArray{1, "two", FieldArray{3.5}}},
                    {"map", FieldMap{{"k", FieldMap{}}}}}
        << WriteMode::Create << 0 << true
        << FieldMap{{"null", nullptr},
                    {"bool", true},
                    {"int", std::numeric_limits<qint64>::min()},
                    {"double", 0.1},
                    {"nan", std::nan("")},
                    {"infinity", -INFINITY},
                    {"text", "h\u00e9llo \"x\" \\ \U0001F43F\n"},
                    {"time", FieldValue::timestamp(Timestamp{123456789.125})},
                    {"list", FieldArray{1, "two", FieldArray{3.5}}},
                    {"map", FieldMap{{"k", FieldMap{}}}}};
}

// Each row gets a new user id instead of the client's own document, whose name field would
// otherwise show up in the comparison.
void TestPostgresEngine::writeModes()
{
    QFETCH(bool, hasExisting);
    QFETCH(FieldMap, existing);
    QFETCH(FieldMap, write);
    QFETCH(WriteMode, mode);
    QFETCH(int, expectedError);
    QFETCH(bool, expectedExists);
    QFETCH(FieldMap, expected);

    auto client = newClient();
    QVERIFY(client);
    const DocumentPath path{"users", newUserId()};
    if (hasExisting)
        CHECK_OK(client->engine->writeDocument(path, existing, WriteMode::Set));
    // Read even when nothing was written: a missing document is no error, and its version is the
    // baseline for the checks below.
    const auto before = client->engine->getDocument(path);
    CHECK_OK(before);

    const Completion result = client->engine->writeDocument(path, write, mode);
    QCOMPARE(codeOf(result), expectedError);

    const auto after = client->engine->getDocument(path);
    CHECK_OK(after);
    QCOMPARE(after.value().exists, expectedExists);
    COMPARE_FIELDS(after.value().fields, expected);
    // A refused write leaves the version as it was; an accepted one raises it, also when it
    // creates the document.
    if (expectedError != 0)
        QCOMPARE(after.value().version, before.value().version);
    else
        QVERIFY(after.value().version > before.value().version);
}

void TestPostgresEngine::serverTimestampsAreTheServersTime()
{
    auto client = newClient();
    QVERIFY(client);
    const DocumentPath path = client->userDocument();
    const FieldValue stamp = FieldValue::serverTimestamp();

    // The fixture's server shares this machine's clock; the slack covers the
    // rounding of the client's clock to milliseconds.
    const double before = Timestamp::now().secondsSinceReferenceDate - 0.002;
    // The placeholder stands directly in a field, in a nested map, in an array and in a map inside
    // an array. Unlike a delete placeholder it is allowed in arrays.
    CHECK_OK(client->engine->writeDocument(path,
                                           {{"at", stamp},
                                            {"nested", FieldMap{{"at", stamp}}},
                                            {"list", FieldArray{stamp, FieldMap{{"at", stamp}}}}},
                                           WriteMode::Merge));
    const double after = Timestamp::now().secondsSinceReferenceDate + 0.002;

    const auto read = client->engine->getDocument(path);
    CHECK_OK(read);
    const FieldMap &fields = read.value().fields;
    QVERIFY2(!containsPlaceholders(fields), qPrintable(describe(fields)));
    const auto at = fields.value("at").timestampValue();
    QVERIFY2(at, qPrintable(describe(fields)));
    QVERIFY2(at->secondsSinceReferenceDate >= before && at->secondsSinceReferenceDate <= after,
             qPrintable(QStringLiteral("%1 not in [%2, %3]")
                            .arg(at->secondsSinceReferenceDate, 0, 'f', 6)
                            .arg(before, 0, 'f', 6)
                            .arg(after, 0, 'f', 6)));
    // The time found in the first field is expected in the other three places as well, so one
    // write must use a single time for all its placeholders.
    const FieldValue time = FieldValue::timestamp(*at);
    COMPARE_FIELDS(fields, (FieldMap{{"name", "Someone"},
                                     {"at", time},
                                     {"nested", FieldMap{{"at", time}}},
                                     {"list", FieldArray{time, FieldMap{{"at", time}}}}}));
}

void TestPostgresEngine::versionsStrictlyIncrease()
{
    auto first = newClient();
    auto second = newClient();
    QVERIFY(first && second);
    // Starting from zero also requires the first version to be positive.
    qint64 last = 0;
    // A failed read gives -1, which is below every earlier version and so fails the comparison
    // that follows.
    auto versionOf = [](Client &client, const DocumentPath &path) {
        const auto read = client.engine->getDocument(path);
        return read.ok() ? read.value().version : -1;
    };
    // Two accounts take turns writing their own documents, six writes in all, and each version
    // must exceed the one before it. A counter kept for each document would fail at the second
    // write.
    for (int round = 0; round < 3; ++round) {
        for (Client *client : {&*first, &*second}) {
            CHECK_OK(client->engine->writeDocument(client->userDocument(), {{"round", round}},
                                                   WriteMode::Merge));
            const qint64 version = versionOf(*client, client->userDocument());
            QVERIFY2(version > last,
                     qPrintable(QStringLiteral("%1 after %2").arg(version).arg(last)));
            last = version;
        }
    }
    // A document deleted and written again continues from there.
    const DocumentPath path{"users", newUserId()};
    CHECK_OK(first->engine->writeDocument(path, {{"a", 1}}, WriteMode::Create));
    CHECK_OK(first->engine->deleteDocument(path));
    const auto gone = first->engine->getDocument(path);
    CHECK_OK(gone);
    QVERIFY(!gone.value().exists);
    CHECK_OK(first->engine->deleteDocument(path)); // missing: still fine
    CHECK_OK(first->engine->writeDocument(path, {{"a", 2}}, WriteMode::Create));
    // `last` comes from other documents, so a new life of this id must not start counting from the
    // beginning.
    QVERIFY(versionOf(*first, path) > last);
}

// A client that lost the answer to a write sends it again with the same mutation id. The repeat
// has to report success without changing anything, for writes and for deletes.
void TestPostgresEngine::replayedMutationsApplyOnce()
{
    auto client = newClient();
    auto other = newClient();
    QVERIFY(client && other);
    const DocumentPath counter = client->userDocument();
    const QString mutation = QUuid::createUuid().toString(QUuid::WithoutBraces);

    CHECK_OK(client->engine->writeDocument(counter, {{"count", 1}}, WriteMode::Merge, mutation));
    const auto first = client->engine->getDocument(counter);
    CHECK_OK(first);
    // The repeat carries a different value on purpose. Had it been applied, the count would be 2
    // and the version higher; both must stay as the first write left them.
    CHECK_OK(client->engine->writeDocument(counter, {{"count", 2}}, WriteMode::Merge, mutation));
    auto read = client->engine->getDocument(counter);
    QCOMPARE(read.value().fields.value("count"), FieldValue(1));
    QCOMPARE(read.value().version, first.value().version);

    // Another account cannot use (or block) the same id.
    QCOMPARE(codeOf(other->engine->writeDocument(other->userDocument(), {{"count", 9}},
                                                 WriteMode::Merge, mutation)),
             int(BackendError::PermissionDenied));

    const QString deletion = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const DocumentPath scratch{"users", newUserId()};
    CHECK_OK(client->engine->writeDocument(scratch, {{"a", 1}}, WriteMode::Set));
    CHECK_OK(client->engine->deleteDocument(scratch, deletion));
    CHECK_OK(client->engine->writeDocument(scratch, {{"a", 2}}, WriteMode::Set));
    // The document was written again after the first delete. Running the repeated delete for real
    // would lose the newer value 2.
    CHECK_OK(client->engine->deleteDocument(scratch, deletion));
    read = client->engine->getDocument(scratch);
    QVERIFY(read.value().exists);
    QCOMPARE(read.value().fields.value("a"), FieldValue(2));

    // A refused write does not use its id up.
    const QString refused = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QCOMPARE(codeOf(client->engine->writeDocument(counter, {{"x", 1}}, WriteMode::Create, refused)),
             int(BackendError::AlreadyExists));
    // The same id works here because the refused Create left no trace of it. Had it been recorded,
    // this write would count as a repeat and the count would stay 1.
    CHECK_OK(client->engine->writeDocument(counter, {{"count", 3}}, WriteMode::Merge, refused));
    read = client->engine->getDocument(counter);
    QCOMPARE(read.value().fields.value("count"), FieldValue(3));
}

void TestPostgresEngine::documentSizeLimit_data()
{
    QTest::addColumn<FieldMap>("existing");
    QTest::addColumn<WriteMode>("mode");
    QTest::addColumn<qint64>("textLength");
    QTest::addColumn<bool>("accepted");

    // The limit applies to the stored jsonb's text: {"f": {"s": "<text>"}} is
    // the text and 16 bytes; a kept , "keep": {"i": 12345} adds 22.
    const qint64 fitting = StorageEngine::maximumDocumentBytes - 16;
    const FieldMap kept{{"keep", 12345}};
    // Set replaces the kept field, so only the new text counts towards the limit.
    QTest::newRow("set at the limit") << kept << WriteMode::Set << fitting << true;
    QTest::newRow("set one byte over") << kept << WriteMode::Set << fitting + 1 << false;
    QTest::newRow("merge at the limit") << FieldMap() << WriteMode::Merge << fitting << true;
    // The stored text is (maximum - 16 - 21) + 16 + 22 = maximum + 1 bytes, one too many. With one
    // character less, as in the next row, it is exactly the maximum. So the limit applies to the
    // merged result, not to the fields sent.
    QTest::newRow("merge over with a kept field")
        << kept << WriteMode::Merge << fitting - 21 << false;
    QTest::newRow("merge at the limit with a kept field")
        << kept << WriteMode::Merge << fitting - 22 << true;
    // Even a document about three times the limit must get the same error as one that is a byte
    // over.
    QTest::newRow("far over") << kept << WriteMode::Set << 3 * fitting << false;
}

void TestPostgresEngine::documentSizeLimit()
{
    QFETCH(FieldMap, existing);
    QFETCH(WriteMode, mode);
    QFETCH(qint64, textLength);
    QFETCH(bool, accepted);

    auto client = newClient();
    QVERIFY(client);
    const DocumentPath path{"users", newUserId()};
    CHECK_OK(client->engine->writeDocument(path, existing, WriteMode::Set));
    const auto before = client->engine->getDocument(path);
    CHECK_OK(before);

    // Each x takes one byte in the stored text, so the length in characters is also the length in
    // bytes.
    const FieldMap write{{"f", QString(textLength, QLatin1Char('x'))}};
    const Completion result = client->engine->writeDocument(path, write, mode);
    const auto after = client->engine->getDocument(path);
    CHECK_OK(after);
    if (accepted) {
        CHECK_OK(result);
        FieldMap expected = mode == WriteMode::Merge ? existing : FieldMap();
        expected.insert("f", write.value("f"));
        // A plain QVERIFY, since the fields hold up to maximumDocumentBytes of text and a mismatch
        // prints only the expression.
        QVERIFY(after.value().fields == expected);
    } else {
        // A refused write must leave both the fields and the version as they were.
        QCOMPARE(codeOf(result), int(BackendError::ResourceExhausted));
        COMPARE_FIELDS(after.value().fields, existing);
        QCOMPARE(after.value().version, before.value().version);
    }
}

void TestPostgresEngine::queries_data()
{
    QTest::addColumn<Query>("query");
    QTest::addColumn<QStringList>("expectedSuffixes");

    // The where and limit calls return a new query and leave this one alone, so every row can
    // start from it.
    const Query all = queryOn("users"); // the tag filter is added by the test
    QTest::newRow("everything, in byte order") << all << QStringList{"B", "D", "a", "c", "e"};
    QTest::newRow("equal string") << all.whereEqualTo("kind", "cat") << QStringList{"D", "a", "c"};
    // Equality includes the type: the integer 2 finds only B, and the double 2.0 in the next row
    // finds only c, although the numbers are equal.
    QTest::newRow("equal integer is not a double") << all.whereEqualTo("n", 2) << QStringList{"B"};
    QTest::newRow("equal double is not an integer")
        << all.whereEqualTo("n", 2.0) << QStringList{"c"};
    QTest::newRow("equal whole map")
        << all.whereEqualTo("profile", FieldMap{{"city", "Paris"}, {"zip", 75001}})
        << QStringList{"D"};
    // A map is compared as a whole. A test for containment would wrongly find D here, since its
    // profile includes this zip.
    QTest::newRow("equal part of a map")
        << all.whereEqualTo("profile", FieldMap{{"zip", 75001}}) << QStringList{};
    // Documents a and c hold the same two elements in the other order, which is not equal.
    QTest::newRow("equal array is exact, in order")
        << all.whereEqualTo("members", FieldArray{"odd", "all"}) << QStringList{};
    QTest::newRow("array contains")
        << all.whereArrayContains("members", "odd") << QStringList{"a", "c"};
    // D has "even" only inside a nested array, so it is not an element of members itself. The next
    // row finds D by searching for that whole inner array.
    QTest::newRow("array contains a whole element only")
        << all.whereArrayContains("members", "even") << QStringList{"B"};
    QTest::newRow("array contains an array element")
        << all.whereArrayContains("members", FieldArray{"even"}) << QStringList{"D"};
    // In e the field is the string "all", not an array with that element, so the two filters
    // together find nothing.
    QTest::newRow("array contains on a non-array")
        << all.whereEqualTo("kind", "eel").whereArrayContains("members", "all") << QStringList{};
    QTest::newRow("combined filters")
        << all.whereEqualTo("kind", "cat").whereArrayContains("members", "all")
        << QStringList{"D", "a", "c"};
    // B, D, a and c match. Sorting comes before the limit, so the first two in byte order remain.
    QTest::newRow("limit after ordering")
        << all.whereArrayContains("members", "all").limitedTo(2) << QStringList{"B", "D"};
    // Zero is a valid limit that returns nothing; it does not mean unlimited. Negative limits are
    // refused, see invalidQueriesAreRefused_data().
    QTest::newRow("limit zero") << all.limitedTo(0) << QStringList{};
    // A field that is absent is not the same as one that holds null.
    QTest::newRow("missing field") << all.whereEqualTo("nothing", nullptr) << QStringList{};
}

void TestPostgresEngine::queries()
{
    QFETCH(Query, query);
    QFETCH(QStringList, expectedSuffixes);

    Query tagged = query;
    // Confines the query to this run's five documents, also for the row without filters of its
    // own.
    tagged.filters.prepend({"tag", QueryFilter::Op::Equal, m_queryTag});
    // Someone who is not their friend finds none of them.
    const auto strangers = m_stranger->engine->runQuery(tagged);
    CHECK_OK(strangers);
    // Hidden documents are left out silently. An error here would tell the stranger that something
    // matched.
    QCOMPARE(idsOf(strangers.value()), QStringList());

    const auto result = m_queryReader->engine->runQuery(tagged);
    CHECK_OK(result);
    QStringList expected;
    for (const QString &suffix : expectedSuffixes)
        expected.append(m_queryTag + "-" + suffix);
    QCOMPARE(idsOf(result.value()), expected);
    for (const DocumentSnapshot &document : result.value()) {
        QVERIFY(document.exists && document.version > 0);
        QCOMPARE(document.path.collection, QStringLiteral("users"));
        // The client-side matching must agree with the server about every document the server
        // returned.
        QVERIFY(tagged.matches(document.fields));
    }
}

// A field name here is a single plain name: quotes, dots and the empty name are refused, as are
// negative limits and placeholders as values. An unknown collection is reported as a missing
// permission.
void TestPostgresEngine::invalidQueriesAreRefused_data()
{
    QTest::addColumn<Query>("query");
    QTest::addColumn<int>("expectedError");
    QTest::newRow("field with a quote")
        << queryOn("users").whereEqualTo("bad\"field", 1) << int(BackendError::InvalidArgument);
    QTest::newRow("field path") << queryOn("users").whereEqualTo("a.b", 1)
                                << int(BackendError::InvalidArgument);
    QTest::newRow("empty field") << queryOn("users").whereArrayContains("", 1)
                                 << int(BackendError::InvalidArgument);
    QTest::newRow("negative limit")
        << queryOn("users").limitedTo(-1) << int(BackendError::InvalidArgument);
    QTest::newRow("placeholder value")
        << queryOn("users").whereEqualTo("at", FieldValue::serverTimestamp())
        << int(BackendError::InvalidArgument);
    QTest::newRow("unknown collection") << queryOn("things") << int(BackendError::PermissionDenied);
}

void TestPostgresEngine::invalidQueriesAreRefused()
{
    QFETCH(Query, query);
    QFETCH(int, expectedError);
    auto client = newClient();
    QVERIFY(client);
    QCOMPARE(codeOf(client->engine->runQuery(query)), expectedError);
}

void TestPostgresEngine::filesReachOtherClients()
{
    auto owner = newClient();
    auto reader = newClient();
    auto stranger = newClient();
    QVERIFY(owner && reader && stranger);
    const QByteArray photo = readTestData(QStringLiteral("coffee.png"));
    QVERIFY(!photo.isEmpty());

    CHECK_OK(owner->engine->uploadFile(owner->photoPath(), photo));
    // A photo is for its owner's friends: to anyone else it does not exist.
    QCOMPARE(stranger->engine->downloadUrl(owner->photoPath()).error().code,
             int(BackendError::NotFound));
    // The friendship comes after the upload, so it opens a photo that already existed.
    QVERIFY(befriendThroughCode(*reader, *owner, owner->userId));
    const auto url = owner->engine->downloadUrl(owner->photoPath());
    CHECK_OK(url);
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^nookling-file:photos/[0-9A-F-]{36}\\.png\\?v=[1-9][0-9]*$"))
                 .match(url.value())
                 .hasMatch(),
             qPrintable(url.value()));
    // The URL was obtained by the owner and is used by the reader, so it is not bound to the
    // account that asked for it. The size limit is inclusive: a file of exactly photo.size() bytes
    // is accepted.
    const auto downloaded = reader->engine->downloadFile(url.value(), photo.size());
    CHECK_OK(downloaded);
    QCOMPARE(downloaded.value(), photo);

    // A new upload gives a new URL, and the file as it is now.
    const QByteArray other = readTestData(QStringLiteral("astronaut.png"));
    CHECK_OK(owner->engine->uploadFile(owner->photoPath(), other));
    const auto newUrl = reader->engine->downloadUrl(owner->photoPath());
    CHECK_OK(newUrl);
    // The version in the URL changes with each upload while the path stays the same, so a URL kept
    // by a client tells it whether its copy is still current.
    QVERIFY(newUrl.value() != url.value());
    const auto again = reader->engine->downloadFile(newUrl.value(), other.size());
    CHECK_OK(again);
    QCOMPARE(again.value(), other);

    QCOMPARE(codeOf(reader->engine->downloadUrl(QStringLiteral("photos/") + newUserId() + ".png")),
             int(BackendError::NotFound));
}

void TestPostgresEngine::fileSizeLimits_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("maximumSize");
    QTest::addColumn<int>("expectedUploadError");
    QTest::addColumn<int>("expectedDownloadError");
    const qint64 limit = StorageEngine::maximumFileBytes;
    QTest::newRow("empty") << qint64(0) << qint64(0) << 0 << 0;
    QTest::newRow("at the upload limit") << limit << limit << 0 << 0;
    // The upload is refused, so the download returns the six bytes stored before it and succeeds.
    QTest::newRow("over the upload limit")
        << limit + 1 << limit + 1 << int(BackendError::ResourceExhausted) << 0;
    // A file one byte above the reader's limit is an error, not a shortened result.
    QTest::newRow("larger than the reader takes")
        << qint64(1000) << qint64(999) << 0 << int(BackendError::ResourceExhausted);
}

void TestPostgresEngine::fileSizeLimits()
{
    QFETCH(qint64, size);
    QFETCH(qint64, maximumSize);
    QFETCH(int, expectedUploadError);
    QFETCH(int, expectedDownloadError);
    auto client = newClient();
    QVERIFY(client);
    // Gives a refused upload something to leave untouched.
    CHECK_OK(client->engine->uploadFile(client->photoPath(), "before"));

    QByteArray bytes(size, '\0');
    // Multiplying by 7 and keeping the low byte runs through all 256 byte values before repeating,
    // for example 37 * 7 = 259 becomes 3. Zero bytes and high bytes are included, so treating the
    // content as text would show.
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(i * 7);
    QCOMPARE(codeOf(client->engine->uploadFile(client->photoPath(), bytes)), expectedUploadError);
    const QByteArray expected = expectedUploadError ? QByteArray("before") : bytes;

    const auto url = client->engine->downloadUrl(client->photoPath());
    CHECK_OK(url);
    const auto downloaded = client->engine->downloadFile(url.value(), maximumSize);
    QCOMPARE(codeOf(downloaded), expectedDownloadError);
    if (downloaded.ok())
        QCOMPARE(downloaded.value(), expected);
}

void TestPostgresEngine::malformedFileUrls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("expectedError");
    // A plain int, because the column is declared as int and the enumerator would not stream into
    // it by that type.
    const int invalid = BackendError::InvalidArgument;
    QTest::newRow("empty") << QString() << invalid;
    QTest::newRow("other scheme") << "https://example.org/photos/X.png?v=1" << invalid;
    QTest::newRow("no version") << "nookling-file:photos/X.png" << invalid;
    QTest::newRow("empty version") << "nookling-file:photos/X.png?v=" << invalid;
    QTest::newRow("zero version") << "nookling-file:photos/X.png?v=0" << invalid;
    QTest::newRow("negative version") << "nookling-file:photos/X.png?v=-1" << invalid;
    QTest::newRow("version with junk") << "nookling-file:photos/X.png?v=1;DROP" << invalid;
    QTest::newRow("empty path") << "nookling-file:?v=1" << invalid;
    QTest::newRow("encoded slash") << "nookling-file:photos%2FX.png?v=1" << invalid;
    QTest::newRow("unencoded space") << "nookling-file:photos/X Y.png?v=1" << invalid;
    QTest::newRow("two versions") << "nookling-file:photos/X.png?v=1?v=2" << invalid;
    QTest::newRow("quote") << "nookling-file:photos/X'.png?v=1" << invalid;
    // This URL has the right form, so it reaches the lookup and fails there. The rows above must
    // be refused for their form.
    QTest::newRow("unknown file") << "nookling-file:photos/X.png?v=1"
                                  << int(BackendError::NotFound);
    // The path is looked up as the key of a stored file and is not resolved against a file system,
    // so the dots have no effect.
    QTest::newRow("traversal is just a key")
        << "nookling-file:../../etc/passwd?v=1" << int(BackendError::NotFound);
}

void TestPostgresEngine::malformedFileUrls()
{
    QFETCH(QString, url);
    QFETCH(int, expectedError);
    auto client = newClient();
    QVERIFY(client);
    QCOMPARE(codeOf(client->engine->downloadFile(url, StorageEngine::maximumFileBytes)),
             expectedError);
}

// The test's own thread only starts work and polls; the two engines write and listen on their own
// threads. Every change is awaited in both engines, the one that wrote it and the other.
void TestPostgresEngine::changesReachOtherEngines()
{
    EngineThread writer, reader;
    QVERIFY(writer.isReady() && reader.isReady());
    // Fixed here, on the test's thread, before the writes; the reader sees changes to this
    // document only after the friendship exists.
    const DocumentPath path{"users", writer.userId()};

    // The writer befriends the reader with the reader's code. Both hear of the
    // friendship, by its id: only its members are told.
    const QStringList pair = QStringList{writer.userId(), reader.userId()};
    QStringList sorted = pair;
    std::sort(sorted.begin(), sorted.end());
    const DocumentPath friendship{"friendships", sorted.join(QLatin1Char('_'))};
    QString code;
    // The reader publishes the code, so here the writer is the one who looks it up and writes the
    // friendship.
    reader.run([&] {
        for (int attempt = 0; attempt < 5 && code.isEmpty(); ++attempt) {
            const QString candidate = FirebaseService::generateInviteCode();
            if (reader.client()
                    .engine
                    ->writeDocument(reader.client().userDocument(), {{"inviteCode", candidate}},
                                    WriteMode::Merge)
                    .ok())
                code = candidate;
        }
    });
    QVERIFY(!code.isEmpty());
    // Taken before the write, because a notification may arrive before writeDocument() returns.
    // Earlier reports fall before this time and are ignored.
    qint64 start = testClock.nsecsElapsed();
    // Carries the result out of the lambdas: a Qt Test macro inside one would return from the
    // lambda only and let the test go on.
    Completion written = succeeded();
    writer.run([&] {
        const auto found = writer.client().engine->runQuery(
            queryOn("users").whereEqualTo("inviteCode", code).limitedTo(1));
        if (!found.ok()) {
            written = found.error();
            return;
        }
        written =
            writer.client().engine->writeDocument(friendship,
                                                  {{"users", FieldArray{sorted[0], sorted[1]}},
                                                   {"status", "active"},
                                                   {"createdAt", FieldValue::serverTimestamp()}},
                                                  WriteMode::Set);
    });
    CHECK_OK(written);
    QTRY_VERIFY_WITH_TIMEOUT(reader.seen(friendship, start) >= 0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(writer.seen(friendship, start) >= 0, 10000);

    // The writer's own change, and the reader's notification, for a few
    // writes; the latency is printed, not judged.
    QList<double> latencies;
    for (int round = 0; round < 10; ++round) {
        // A new start for each round, so a report from the previous round cannot satisfy this one.
        start = testClock.nsecsElapsed();
        writer.run([&] {
            written =
                writer.client().engine->writeDocument(path, {{"round", round}}, WriteMode::Merge);
        });
        CHECK_OK(written);
        QTRY_VERIFY_WITH_TIMEOUT(reader.seen(path, start) >= 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(writer.seen(path, start) >= 0, 10000);
        // Nanoseconds to milliseconds. The interval starts before the write is handed to the
        // writer's thread, so it includes the write itself.
        latencies.append((reader.seen(path, start) - start) / 1e6);
    }
    std::sort(latencies.begin(), latencies.end());
    // With ten sorted values the index is 5, the sixth smallest, so this is the upper of the two
    // middle values.
    qInfo("write -> other engine's onChange: median %.2f ms, max %.2f ms (10 writes)",
          latencies[latencies.size() / 2], latencies.last());
}

void TestPostgresEngine::connectionLossIsNoticedAndRecovered_data()
{
    QTest::addColumn<bool>("stopServer");
    QTest::newRow("session ended by the server") << false;
    QTest::newRow("server stopped and started") << true;
}

// Covers the whole cycle: the loss is reported once without any call being made, operations fail
// while disconnected, and one connect() restores the account, the change feed and a notice that
// anything may have changed.
void TestPostgresEngine::connectionLossIsNoticedAndRecovered()
{
    QFETCH(bool, stopServer);
    auto client = newClient();
    QVERIFY(client);
    int losses = 0;
    int everythingChanged = 0;
    client->engine->onConnectionLost = [&] { ++losses; };
    client->engine->onChange = [&](const QList<DocumentPath> &paths) {
        // An empty list means that anything may have changed; lists that name documents are not
        // counted.
        everythingChanged += paths.isEmpty() ? 1 : 0;
    };

    // The test macros return early on failure. Without this guard a failed check would leave the
    // server paused for whatever runs next. After a successful run it resumes a second time, and
    // the result is ignored.
    auto resume = qScopeGuard([&] {
        if (stopServer)
            runFixture(QStringLiteral("resume"));
    });
    if (stopServer) {
        QVERIFY(runFixture(QStringLiteral("pause")));
    } else {
        // The signed-in session runs under the account's own role, so filtering by that name ends
        // this client's session and leaves the other connections alone.
        QVERIFY(adminExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                          " WHERE usename = $1",
                          {client->credentials.account.toUtf8()}));
    }
    // No operation is called in between: the engine has to notice the loss from its event loop,
    // which QTRY keeps running.
    QTRY_COMPARE_WITH_TIMEOUT(losses, 1, 20000);
    QVERIFY(!client->engine->isConnected());
    QCOMPARE(codeOf(client->engine->getDocument(client->userDocument())),
             int(BackendError::Unavailable));
    if (stopServer) {
        // A failed attempt to reconnect must not count as another loss; the last line of the test
        // checks the total.
        QCOMPARE(codeOf(client->engine->connect()), int(BackendError::Unavailable));
        QVERIFY(runFixture(QStringLiteral("resume")));
    }

    // There is no signIn() call after this. The write below succeeds only if the engine has signed
    // in again as the account it was.
    CHECK_OK(client->engine->connect());
    QVERIFY(client->engine->isConnected());
    // Changes made while the connection was down were not announced to this engine, so after
    // reconnecting it must report once, with an empty list, that everything should be read again.
    QTRY_COMPARE(everythingChanged, 1);
    CHECK_OK(
        client->engine->writeDocument(client->userDocument(), {{"back", true}}, WriteMode::Merge));
    const auto read = client->engine->getDocument(client->userDocument());
    CHECK_OK(read);
    QCOMPARE(read.value().fields.value("back"), FieldValue(true));

    // Listening again: a friend's write reaches it.
    auto other = newClient();
    QVERIFY(other);
    QVERIFY(befriendThroughCode(*client, *other, other->userId));
    bool heard = false;
    // Replaces the counting handler before the friend writes. `heard` stays true once set, so a
    // later report about something else cannot clear it.
    client->engine->onChange = [&](const QList<DocumentPath> &paths) {
        heard = heard || paths.contains(other->userDocument());
    };
    CHECK_OK(other->engine->writeDocument(other->userDocument(), {{"x", 1}}, WriteMode::Merge));
    QTRY_VERIFY_WITH_TIMEOUT(heard, 10000);
    QCOMPARE(losses, 1);
}

// Creates the application object that the event loops and QTRY macros need. The moc file is
// included because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestPostgresEngine)
#include "tst_postgresengine.moc"
