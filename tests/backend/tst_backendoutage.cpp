// The networked store goes away for ten seconds while one client keeps
// writing presence updates it does not wait for and another listens; and the
// store refuses queued writes, for a while or for good.
#include "BackendTestEnvironment.h"
#include "FreshServer.h"
#include "TestSupport.h"

#include "backend/Backend.h"
#include "backend/FirebaseService.h"
#include "diagnostics/DebugLog.h"

#include <QCoroTask>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <libpq-fe.h>

#include <algorithm>

namespace {

bool fixture(const QString &command)
{
    return QProcess::execute(QStringLiteral(NOOKLING_POSTGRES_FIXTURE),
                             {command, QStringLiteral(NOOKLING_POSTGRES_DIR)}) == 0;
}

QString uniqueId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Makes `seekerId` (a user of `seeker`) a friend of `ownedId` (a user of
// `owner`) as the application does: `owner` publishes an invite code in that
// user's document, `seeker` looks it up and writes the friendship. The store
// shows a user's documents, and announces their changes, to friends only.
bool befriendThroughCode(Backend &seeker, const QString &seekerId, Backend &owner,
                         const QString &ownedId)
{
    QString code;
    for (int attempt = 0; attempt < 5 && code.isEmpty(); ++attempt) {
        const QString candidate = FirebaseService::generateInviteCode();
        if (QCoro::waitFor(owner.setDocument({"users", ownedId}, {{"inviteCode", candidate}}, true))
                .ok())
            code = candidate;
    }
    const Outcome<QList<DocumentSnapshot>> found = QCoro::waitFor(
        seeker.runQuery(Query("users").whereEqualTo("inviteCode", code).limitedTo(1)));
    if (code.isEmpty() || !found.ok() || found.value().size() != 1)
        return false;
    const QString first = std::min(seekerId, ownedId), second = std::max(seekerId, ownedId);
    return QCoro::waitFor(
               seeker.setDocument({"friendships", first + "_" + second},
                                  {{"users", FieldArray{first, second}}, {"status", "active"}}))
        .ok();
}

// A client of the store signed in with an account of its own, its profile
// in `home`'s folder `name`; null when it could not sign in.
std::unique_ptr<Backend> signedInClient(const BackendConfig &config, const TemporaryHome &home,
                                        const QString &name)
{
    const QString directory = home.path() + "/" + name;
    QDir().mkpath(directory);
    auto backend = Backend::create(config, directory);
    const Outcome<QString> signedIn = QCoro::waitFor(backend->signInAnonymously());
    return signedIn.ok() ? std::move(backend) : nullptr;
}

// The fixture's superuser, for what no client may do.
class Admin
{
public:
    Admin()
    {
        m_conn = PQconnectdb(BackendTestEnvironment::postgresValue(
                                 QStringLiteral("NOOKLING_TEST_POSTGRES_ADMIN_URL"))
                                 .toUtf8()
                                 .constData());
        PQsetNoticeProcessor(
            m_conn, [](void *, const char *) {}, nullptr);
    }
    ~Admin() { PQfinish(m_conn); }
    bool ok() const { return PQstatus(m_conn) == CONNECTION_OK; }

    // Runs `sql` with text parameters; the first value of the first row, or
    // nothing on failure (printed).
    std::optional<QByteArray> run(const char *sql, const QList<QByteArray> &parameters = {})
    {
        QList<const char *> values;
        for (const QByteArray &parameter : parameters)
            values.append(parameter.constData());
        // Several statements only without parameters.
        PGresult *result = values.isEmpty() ? PQexec(m_conn, sql)
                                            : PQexecParams(m_conn, sql, int(values.size()), nullptr,
                                                           values.constData(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(result);
        std::optional<QByteArray> value;
        if (status == PGRES_TUPLES_OK && PQntuples(result) > 0)
            value = QByteArray(PQgetvalue(result, 0, 0));
        else if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
            value = QByteArray();
        else
            qWarning("admin SQL failed: %s", PQerrorMessage(m_conn));
        PQclear(result);
        return value;
    }

private:
    PGconn *m_conn = nullptr;
};

// A trigger that refuses every write to the listed documents with the listed
// SQLSTATE and message, as the server itself would, and counts the attempts
// in a sequence (which a failed transaction does not roll back).
const char *installRefusals = R"(
CREATE SCHEMA IF NOT EXISTS nookling_test;
CREATE TABLE IF NOT EXISTS nookling_test.refusals
    (id text PRIMARY KEY, state text NOT NULL, message text NOT NULL);
CREATE SEQUENCE IF NOT EXISTS nookling_test.attempts;
CREATE OR REPLACE FUNCTION nookling_test.refuse() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER AS $$
DECLARE
    refusal nookling_test.refusals;
BEGIN
    SELECT * INTO refusal FROM nookling_test.refusals WHERE id = NEW.id;
    IF FOUND THEN
        PERFORM nextval('nookling_test.attempts');
        RAISE EXCEPTION USING ERRCODE = refusal.state, MESSAGE = refusal.message;
    END IF;
    RETURN NEW;
END $$;
DROP TRIGGER IF EXISTS refuse_for_test ON nookling.documents;
CREATE TRIGGER refuse_for_test BEFORE INSERT OR UPDATE ON nookling.documents
    FOR EACH ROW EXECUTE FUNCTION nookling_test.refuse();
)";

const char *removeRefusals = R"(
DROP TRIGGER IF EXISTS refuse_for_test ON nookling.documents;
DELETE FROM nookling_test.refusals;
)";

} // namespace

class TestBackendOutage : public QObject
{
    Q_OBJECT

private slots:
    void queuedWritesArriveOnceInOrderAndListenersResynchronise();
    void refusalKinds_data();
    void refusalKinds();
    void queuedWriteRefusals_data();
    void queuedWriteRefusals();
    void runningClientsJoinAFreshServer();
};

void TestBackendOutage::queuedWritesArriveOnceInOrderAndListenersResynchronise()
{
    TemporaryHome home;
    const BackendConfig config = BackendTestEnvironment::config(home.path());
    QVERIFY2(!config.postgresUrl.isEmpty(), "no PostgreSQL fixture");
    auto makeClient = [&](const QString &name) { return signedInClient(config, home, name); };
    auto writer = makeClient("writer");
    auto reader = makeClient("reader");
    QVERIFY(writer && reader);

    // A presence document, and two queued pokes-like documents.
    const DocumentPath presence{"users", uniqueId()};
    const QString tag = uniqueId();
    const DocumentPath first{"users", tag + "-1"}, second{"users", tag + "-2"};
    QVERIFY(QCoro::waitFor(writer->setDocument(presence, {{"n", 0}})).ok());
    QVERIFY(QCoro::waitFor(writer->setDocument(first, {{"tag", tag}, {"status", "queued"}})).ok());
    QVERIFY(QCoro::waitFor(writer->setDocument(second, {{"tag", tag}, {"status", "queued"}})).ok());
    // The reader's user is a friend of the writer's three.
    const QString readerId = uniqueId();
    QVERIFY(QCoro::waitFor(reader->setDocument({"users", readerId}, {{"name", "R"}})).ok());
    for (const DocumentPath &path : {presence, first, second})
        QVERIFY(befriendThroughCode(*reader, readerId, *writer, path.id));

    QList<qint64> seen;
    reader->addDocumentListener(presence, [&](const DocumentSnapshot &snapshot) {
        if (auto n = snapshot.fields.value("n").integer())
            seen.append(*n);
    });
    QList<QuerySnapshot> snapshots;
    reader->addQueryListener(
        Query("users").whereEqualTo("tag", tag).whereEqualTo("status", "queued"),
        [&](const QuerySnapshot &snapshot) { snapshots.append(snapshot); });
    QTRY_COMPARE(snapshots.size(), 1);
    QCOMPARE(snapshots[0].changes.size(), 2);
    QTRY_COMPARE(seen, QList<qint64>{0});

    QVERIFY(!writer->storeProblem() && !reader->storeProblem());
    QSignalSpy writerProblems(writer.get(), &Backend::storeProblemChanged);
    QVERIFY(fixture("pause"));
    for (int i = 1; i <= 10; ++i) {
        writer->setDocumentUnawaited(presence,
                                     {{"n", i},
                                      {"presenceState", i % 2 ? "active" : "idle"},
                                      {"lastSeenAt", FieldValue::serverTimestamp()}},
                                     true);
        if (i == 5)
            writer->updateDocumentUnawaited(first, {{"status", "delivered"}});
        QTest::qWait(1000);
    }
    QVERIFY(writer->pendingWriteCount() > 0);
    // Both know the store cannot be reached, and say so once, not per attempt.
    for (Backend *client : {writer.get(), reader.get()}) {
        QTRY_VERIFY(client->storeProblem().has_value());
        QCOMPARE(client->storeProblem()->code, BackendError::Unavailable);
        QCOMPARE(client->storeProblem()->cause, BackendError::Cause::Other);
    }
    QCOMPARE(writerProblems.size(), 1);
    QVERIFY(fixture("resume"));

    // Every write arrives, in order; the listener ends on the final state.
    QVERIFY(QCoro::waitFor(writer->waitForPendingWrites(60000)));
    QTRY_VERIFY_WITH_TIMEOUT(!seen.isEmpty() && seen.last() == 10, 60000);
    QVERIFY2(std::is_sorted(seen.begin(), seen.end()), qPrintable(QString::number(seen.size())));
    QCOMPARE(seen.count(10), 1);
    QTRY_VERIFY(!writer->storeProblem() && !reader->storeProblem());
    QCOMPARE(writerProblems.size(), 2);

    // The query listener reports the one real difference: the first document
    // stopped matching. Nothing is reported as added again.
    QTRY_VERIFY_WITH_TIMEOUT(snapshots.last().documents.size() == 1, 60000);
    int removed = 0;
    for (qsizetype i = 1; i < snapshots.size(); ++i) {
        for (const DocumentChange &change : snapshots[i].changes) {
            QVERIFY(change.type != DocumentChangeType::Added);
            if (change.type == DocumentChangeType::Removed) {
                QCOMPARE(change.document.path, first);
                ++removed;
            }
        }
    }
    QCOMPARE(removed, 1);
    QCOMPARE(snapshots.last().documents.first().path, second);

    const Outcome<DocumentSnapshot> final = QCoro::waitFor(reader->getDocument(presence));
    QVERIFY(final.ok());
    QCOMPARE(final.value().fields.value("n"), FieldValue(10));
    QCOMPARE(final.value().fields.value("lastSeenAt").type(), FieldValue::Type::Timestamp);
}

void TestBackendOutage::refusalKinds_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("refusedForGood");
    QTest::addColumn<bool>("dropped");

    QTest::newRow("permission denied by a rule")
        << int(BackendError::PermissionDenied) << false << true;
    QTest::newRow("no document to update") << int(BackendError::NotFound) << false << true;
    QTest::newRow("invalid argument") << int(BackendError::InvalidArgument) << false << true;
    QTest::newRow("document to create exists") << int(BackendError::AlreadyExists) << false << true;
    QTest::newRow("too large") << int(BackendError::ResourceExhausted) << true << true;
    QTest::newRow("rate limit, full notification queue, full disk")
        << int(BackendError::ResourceExhausted) << false << false;
    QTest::newRow("connection lost") << int(BackendError::Unavailable) << false << false;
    QTest::newRow("timeout") << int(BackendError::DeadlineExceeded) << false << false;
    QTest::newRow("conflict") << int(BackendError::Aborted) << false << false;
    QTest::newRow("not signed in") << int(BackendError::Unauthenticated) << false << false;
    QTest::newRow("schema missing") << int(BackendError::FailedPrecondition) << false << false;
    QTest::newRow("server fault") << int(BackendError::Internal) << false << false;
    QTest::newRow("unknown") << int(BackendError::Unknown) << false << false;
    QTest::newRow("cancelled") << int(BackendError::Cancelled) << false << false;
}

void TestBackendOutage::refusalKinds()
{
    QFETCH(int, code);
    QFETCH(bool, refusedForGood);
    QFETCH(bool, dropped);

    BackendError error{code, QStringLiteral("refused")};
    error.refusedForGood = refusedForGood;
    QCOMPARE(error.isPermanent(), dropped);
}

void TestBackendOutage::queuedWriteRefusals_data()
{
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("dropped");

    // What the server answers, by SQLSTATE; NKnnn are the store's own.
    QTest::newRow("too many notifications")
        << QByteArray("54000") << QByteArray("too many notifications in the NOTIFY queue") << false;
    QTest::newRow("rate limit") << QByteArray("NK429") << QByteArray("rate limit reached") << false;
    QTest::newRow("statement timeout")
        << QByteArray("57014") << QByteArray("canceling statement due to statement timeout")
        << false;
    QTest::newRow("out of memory") << QByteArray("53200") << QByteArray("out of memory") << false;
    QTest::newRow("serialization failure")
        << QByteArray("40001") << QByteArray("could not serialize access") << false;
    QTest::newRow("refused by a rule") << QByteArray("NK403") << QByteArray("not yours") << true;
    QTest::newRow("insufficient privilege")
        << QByteArray("42501") << QByteArray("permission denied") << true;
    QTest::newRow("no document to update")
        << QByteArray("NK404") << QByteArray("no such document") << true;
    QTest::newRow("invalid argument") << QByteArray("NK400") << QByteArray("bad field") << true;
    QTest::newRow("too large") << QByteArray("NK413") << QByteArray("document larger than 1 MiB")
                               << true;
}

void TestBackendOutage::queuedWriteRefusals()
{
    QFETCH(QByteArray, state);
    QFETCH(QByteArray, message);
    QFETCH(bool, dropped);

    TemporaryHome home;
    const BackendConfig config = BackendTestEnvironment::config(home.path());
    QVERIFY2(!config.postgresUrl.isEmpty(), "no PostgreSQL fixture");
    Admin admin;
    QVERIFY(admin.ok());
    auto writer = Backend::create(config, home.path());
    QVERIFY(QCoro::waitFor(writer->signInAnonymously()).ok());

    const DocumentPath refused{"users", uniqueId()}, later{"users", uniqueId()};
    QVERIFY(QCoro::waitFor(writer->setDocument(refused, {{"n", 0}})).ok());
    QVERIFY(QCoro::waitFor(writer->setDocument(later, {{"n", 0}})).ok());

    QVERIFY(admin.run(installRefusals));
    auto cleanup = qScopeGuard([&] { admin.run(removeRefusals); });
    QVERIFY(admin.run("INSERT INTO nookling_test.refusals VALUES ($1, $2, $3)",
                      {refused.id.toUtf8(), state, message}));
    const qint64 before = admin
                              .run("SELECT CASE WHEN is_called THEN last_value ELSE 0 END "
                                   "FROM nookling_test.attempts")
                              .value_or("0")
                              .toLongLong();
    auto attempts = [&] {
        return admin
                   .run("SELECT CASE WHEN is_called THEN last_value ELSE 0 END "
                        "FROM nookling_test.attempts")
                   .value_or("0")
                   .toLongLong() -
               before;
    };

    // A write nobody waits for, refused; then one behind it.
    writer->setDocumentUnawaited(refused, {{"n", 1}}, true);
    writer->setDocumentUnawaited(later, {{"n", 1}}, true);

    if (dropped) {
        // Refused for good: it leaves the queue, and the one behind it arrives.
        QVERIFY(QCoro::waitFor(writer->waitForPendingWrites(60000)));
        QCOMPARE(attempts(), 1);
    } else {
        // Refused for now: tried again, and nothing behind it overtakes it.
        QTRY_VERIFY_WITH_TIMEOUT(attempts() >= 2, 60000);
        QCOMPARE(writer->pendingWriteCount(), 2);
        const Outcome<DocumentSnapshot> waiting = QCoro::waitFor(writer->getDocument(later));
        QVERIFY(waiting.ok());
        QCOMPARE(waiting.value().fields.value("n"), FieldValue(0));
        // The condition passes: both arrive, in order.
        QVERIFY(admin.run("DELETE FROM nookling_test.refusals"));
        QVERIFY(QCoro::waitFor(writer->waitForPendingWrites(60000)));
    }
    const Outcome<DocumentSnapshot> first = QCoro::waitFor(writer->getDocument(refused));
    const Outcome<DocumentSnapshot> second = QCoro::waitFor(writer->getDocument(later));
    QVERIFY(first.ok() && second.ok());
    QCOMPARE(first.value().fields.value("n"), FieldValue(dropped ? 0 : 1));
    QCOMPARE(second.value().fields.value("n"), FieldValue(1));
}

// The server comes back fresh, its data and account roles gone, with the
// README's pg_hba.conf lines, which refuse a role outside the account group
// before asking its password. Both running clients sign up again and say so
// in the debug log; once they befriend each other again, a poke flows.
void TestBackendOutage::runningClientsJoinAFreshServer()
{
    TemporaryHome home;
    const BackendConfig config = BackendTestEnvironment::config(home.path());
    QVERIFY2(!config.postgresUrl.isEmpty(), "no PostgreSQL fixture");
    auto makeClient = [&](const QString &name) { return signedInClient(config, home, name); };
    auto ann = makeClient("ann");
    auto bob = makeClient("bob");
    QVERIFY(ann && bob);
    const QString annId = uniqueId(), bobId = uniqueId();
    auto publish = [](Backend &backend, const QString &id, const QString &name) {
        return QCoro::waitFor(backend.setDocument({"users", id}, {{"name", name}}, true)).ok();
    };
    QVERIFY(publish(*ann, annId, "Ann") && publish(*bob, bobId, "Bob"));
    QVERIFY(befriendThroughCode(*bob, bobId, *ann, annId));

    // Bob hears the pokes sent to him, as the application does.
    QStringList heard;
    bob->addQueryListener(Query("pokes").whereEqualTo("to", bobId), [&](const QuerySnapshot &s) {
        for (const DocumentChange &change : s.changes) {
            if (change.type == DocumentChangeType::Added)
                heard << change.document.path.id;
        }
    });
    auto poke = [&] {
        const Outcome<DocumentPath> sent = QCoro::waitFor(ann->addDocument(
            "pokes",
            {{"from", annId}, {"to", bobId}, {"animation", "wiggle"}, {"status", "queued"}}));
        return sent.ok() ? sent.value().id : QString();
    };
    const QString before = poke();
    QVERIFY(!before.isEmpty());
    QTRY_VERIFY(heard.contains(before));
    const QString annAccount = *ann->currentUserId(), bobAccount = *bob->currentUserId();

    const QString logBefore = DebugLog::shared().text();
    auto permissive = qScopeGuard([] { FreshServer::useReadmeAccessRules(false); });
    QVERIFY(FreshServer::useReadmeAccessRules(true));
    QVERIFY(FreshServer::loseEverything());
    // Ann's presence, which the application writes as it runs.
    ann->setDocumentUnawaited({"users", annId}, {{"presenceState", "active"}}, true);
    QTRY_VERIFY_WITH_TIMEOUT(
        ann->currentUserId() != annAccount && bob->currentUserId() != bobAccount, 60000);
    const QString logged = DebugLog::shared().text().mid(logBefore.size());
    for (const QString &account : {*ann->currentUserId(), *bob->currentUserId()})
        QVERIFY2(logged.contains(QStringLiteral("signed up again as ") + account),
                 qPrintable(logged));

    // As the applications do: the profiles are published again, and the
    // two add each other with a code.
    QVERIFY(publish(*ann, annId, "Ann") && publish(*bob, bobId, "Bob"));
    QVERIFY(befriendThroughCode(*bob, bobId, *ann, annId));
    ann->resumeQueuedWrites();
    QVERIFY(QCoro::waitFor(ann->waitForPendingWrites(20000)));
    const QString after = poke();
    QVERIFY(!after.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(heard.contains(after), 20000);
}

QTEST_MAIN(TestBackendOutage)
#include "tst_backendoutage.moc"
