// The networked store goes away for ten seconds while one client keeps
// writing presence updates it does not wait for and another listens.
#include "BackendTestEnvironment.h"
#include "TestSupport.h"

#include "backend/Backend.h"
#include "backend/FirebaseService.h"

#include <QCoroTask>
#include <QProcess>
#include <QTest>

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

} // namespace

class TestBackendOutage : public QObject
{
    Q_OBJECT

private slots:
    void queuedWritesArriveOnceInOrderAndListenersResynchronise();
};

void TestBackendOutage::queuedWritesArriveOnceInOrderAndListenersResynchronise()
{
    TemporaryHome home;
    const BackendConfig config = BackendTestEnvironment::config(home.path());
    QVERIFY2(!config.postgresUrl.isEmpty(), "no PostgreSQL fixture");
    auto makeClient = [&](const QString &name) {
        const QString directory = home.path() + "/" + name;
        QDir().mkpath(directory);
        auto backend = Backend::create(config, directory);
        const Outcome<QString> signedIn = QCoro::waitFor(backend->signInAnonymously());
        return signedIn.ok() ? std::move(backend) : nullptr;
    };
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
    QVERIFY(fixture("resume"));

    // Every write arrives, in order; the listener ends on the final state.
    QVERIFY(QCoro::waitFor(writer->waitForPendingWrites(60000)));
    QTRY_VERIFY_WITH_TIMEOUT(!seen.isEmpty() && seen.last() == 10, 60000);
    QVERIFY2(std::is_sorted(seen.begin(), seen.end()), qPrintable(QString::number(seen.size())));
    QCOMPARE(seen.count(10), 1);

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

QTEST_MAIN(TestBackendOutage)
#include "tst_backendoutage.moc"
