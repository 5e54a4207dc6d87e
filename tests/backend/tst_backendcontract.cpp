// What callers of Backend rely on, run against the engine named by
// NOOKLING_TEST_ENGINE: the same suite for the embedded and the networked store.
#include "BackendTestEnvironment.h"
#include "BackendTestSupport.h"
#include "TestSupport.h"

#include "backend/Backend.h"
#include "backend/FirebaseService.h"
#include "backend/PendingWriteQueue.h"

#include <QCoroTask>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <memory>

namespace {

// Exercises the Backend interface end to end through real clients, each with its own profile
// directory under one temporary home. The fixture picks the engine once, then every test opens
// clients by profile name, writes documents under fresh ids and checks what reads, queries and
// listeners give back. Blocking waits turn the asynchronous calls into sequential steps, while
// recorders gather listener callbacks as the event loop runs. Reopening a profile name stands for
// a restart, so the earlier client has to be gone first. The home directory must outlive the
// clients stored in it.
struct Client
{
    std::unique_ptr<Backend> backend;
    QString directory;
};

// A fresh id keeps a test apart from documents left by earlier tests or runs in the same store. It
// is 36 characters long, which the photo path arithmetic in files() relies on.
QString uniqueId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Collects every callback of a query listener.
struct QueryRecorder
{
    QList<QuerySnapshot> snapshots;
    // Latched: one callback on another thread turns it false for the rest of the recorder's life.
    bool onMainThread = true;

    // The returned function holds a pointer to this recorder, so the recorder must stay at the
    // same address while its listener is registered.
    std::function<void(const QuerySnapshot &)> callback()
    {
        return [this](const QuerySnapshot &snapshot) {
            onMainThread = onMainThread && QThread::currentThread() == qApp->thread();
            snapshots.append(snapshot);
        };
    }
    // Reduces one snapshot's changes to pairs of type and id, sorted by id, so that a comparison
    // does not depend on the order in which changes were reported. The index must be below
    // snapshots.size(), so wait for the snapshot first.
    QList<std::pair<DocumentChangeType, QString>> changes(qsizetype index) const
    {
        QList<std::pair<DocumentChangeType, QString>> result;
        for (const DocumentChange &change : snapshots.at(index).changes)
            result.append({change.type, change.document.path.id});
        std::sort(result.begin(), result.end(),
                  [](auto &a, auto &b) { return a.second < b.second; });
        return result;
    }
};

} // namespace

class TestBackendContract : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void anonymousAccountIsKeptInTheProfile();
    void writeModes();
    void valuesRoundTrip_data();
    void valuesRoundTrip();
    void serverTimestampsReadBackAsTimestamps();
    void queries();
    void queryListenerReportsAddedModifiedRemoved();
    void listenersSeeOtherClientsAndEachChangeOnce();
    void documentListener();
    void removedListenerGetsNoMoreCallbacks();
    void unawaitedWritesArriveInOrder();
    void unawaitedWritesSurviveARestart();
    void files();

private:
    Client makeClient(const QString &name, bool signIn = true);
    bool befriend(Client &seeker, Client &owner, const QString &ownedId);

    // Holds the profiles of all clients; reset only after the last client is closed.
    std::unique_ptr<TemporaryHome> m_home;
    BackendConfig m_config;
    QString m_collection; // ids are fresh UUIDs, so runs never clash
    // Shared by the rows of valuesRoundTrip, so that one sign-in serves them all. It outlives the
    // single test function and is closed in cleanupTestCase.
    Client m_valuesClient;
};

// A failed check here makes Qt Test skip the test functions, so a missing PostgreSQL fixture is
// reported once instead of by each test.
void TestBackendContract::initTestCase()
{
    m_home = std::make_unique<TemporaryHome>();
    m_config = BackendTestEnvironment::config(m_home->path());
    if (m_config.kind == BackendConfig::Kind::Postgresql)
        QVERIFY2(!m_config.postgresUrl.isEmpty(), "no PostgreSQL fixture");
    m_collection = QStringLiteral("users");
}

// The client goes before the home, because its profile lies inside that directory.
void TestBackendContract::cleanupTestCase()
{
    m_valuesClient.backend.reset();
    m_home.reset();
}

// Opens the profile called name, creating its directory if needed. Using a name again opens the
// same profile, with the account and queued writes kept there. A failed sign-in is only logged and
// the client is still returned, so it shows up as failures in the test's later calls.
Client TestBackendContract::makeClient(const QString &name, bool signIn)
{
    Client client;
    client.directory = m_home->path() + "/profiles/" + name;
    QDir().mkpath(client.directory);
    client.backend = std::make_unique<Backend>(Backend::engineFactory(m_config),
                                               m_config.storeIdentity(), client.directory);
    // A profile that already holds an account is not signed in again, so a reopened client keeps
    // its user id.
    if (signIn && !client.backend->currentUserId()) {
        // waitFor runs an event loop until the task ends, so listener callbacks and queued work
        // can also run during this call.
        const Outcome<QString> signedIn = QCoro::waitFor(client.backend->signInAnonymously());
        if (!signedIn.ok())
            qWarning("sign-in failed: %s", qPrintable(describe(signedIn)));
    }
    return client;
}

// Signing in is left to the test itself here: makeClient gets false both times, so the id seen
// after reopening can only come from what the profile stored.
void TestBackendContract::anonymousAccountIsKeptInTheProfile()
{
    Client first = makeClient("account", false);
    QVERIFY(!first.backend->currentUserId());
    const Outcome<QString> signedIn = QCoro::waitFor(first.backend->signInAnonymously());
    QVERIFY2(signedIn.ok(), qPrintable(describe(signedIn)));
    QCOMPARE(first.backend->currentUserId(), std::optional<QString>(signedIn.value()));

    const QString accountFile = first.directory + "/account.json";
    // Owner-only: nobody else may read the account's secret.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteOther | QFileDevice::ExeOther;
    QVERIFY(QFileInfo::exists(accountFile));
    // The mask keeps just the group and other bits. Mode 0600 leaves nothing and passes; 0640
    // would leave ReadGroup and fail.
    QCOMPARE(QFileInfo(accountFile).permissions() & others, QFileDevice::Permissions());
    // Closes the first client before a second one opens the same directory, as a real restart
    // would.
    first.backend.reset();

    // The same installation is the same account at the next start, and can
    // act as it.
    Client again = makeClient("account", false);
    QCOMPARE(again.backend->currentUserId(), std::optional<QString>(signedIn.value()));
    const DocumentPath path{m_collection, uniqueId()};
    const Completion written = QCoro::waitFor(again.backend->setDocument(path, {{"name", "A"}}));
    QVERIFY2(written.ok(), qPrintable(describe(written)));

    // Deleting the user signs out.
    QVERIFY(QCoro::waitFor(again.backend->deleteUser()).ok());
    QVERIFY(!again.backend->currentUserId());
}

// Takes one document through its life: a failed update, creation, merge, field deletion,
// replacement and removal. Each step builds on the state the previous one left, so the order
// matters.
void TestBackendContract::writeModes()
{
    Client client = makeClient("modes");
    Backend &b = *client.backend;
    const DocumentPath path{m_collection, uniqueId()};

    // Update of a missing document fails and creates nothing.
    const Completion missing = QCoro::waitFor(b.updateDocument(path, {{"status", "x"}}));
    QVERIFY(!missing.ok());
    QCOMPARE(missing.error().code, int(BackendError::NotFound));
    QVERIFY(!QCoro::waitFor(b.getDocument(path)).value().exists);

    QVERIFY(QCoro::waitFor(b.setDocument(path, {{"name", "Ann"}, {"status", "hi"}})).ok());
    // The last argument asks for a merge: presenceState is added while name and status stay as
    // they were.
    QVERIFY(QCoro::waitFor(b.setDocument(path, {{"presenceState", "idle"}}, true)).ok());
    Outcome<DocumentSnapshot> read = QCoro::waitFor(b.getDocument(path));
    QVERIFY(read.ok() && read.value().exists);
    QCOMPARE(read.value().fields,
             (FieldMap{{"name", "Ann"}, {"status", "hi"}, {"presenceState", "idle"}}));
    // Kept to show below that a later write raises the version. Only the order is compared, since
    // callers may not count on a particular step.
    const qint64 version = read.value().version;

    // deleteField() is an instruction, not a value: the key itself must disappear instead of
    // reading back as null.
    QVERIFY(QCoro::waitFor(b.updateDocument(path, {{"status", FieldValue::deleteField()}})).ok());
    read = QCoro::waitFor(b.getDocument(path));
    QCOMPARE(read.value().fields, (FieldMap{{"name", "Ann"}, {"presenceState", "idle"}}));
    QVERIFY(read.value().version > version);

    // A set without merge replaces the whole document.
    QVERIFY(QCoro::waitFor(b.setDocument(path, {{"name", "Bo"}})).ok());
    QCOMPARE(QCoro::waitFor(b.getDocument(path)).value().fields, (FieldMap{{"name", "Bo"}}));

    QVERIFY(QCoro::waitFor(b.deleteDocument(path)).ok());
    QVERIFY(!QCoro::waitFor(b.getDocument(path)).value().exists);
    // Deleting what is not there succeeds.
    QVERIFY(QCoro::waitFor(b.deleteDocument(path)).ok());
}

// Rows cover the values an encoding is likely to change on the way through a store, such as
// extremes, number types and nested nulls.
void TestBackendContract::valuesRoundTrip_data()
{
    QTest::addColumn<FieldValue>("value");
    QTest::newRow("null") << FieldValue();
    QTest::newRow("bool") << FieldValue(true);
    // 9223372036854775807 has no exact double; a detour through floating point would round it up
    // by one and fail the comparison.
    QTest::newRow("largest integer") << FieldValue(std::numeric_limits<qint64>::max());
    QTest::newRow("smallest integer") << FieldValue(std::numeric_limits<qint64>::min());
    QTest::newRow("double") << FieldValue(1234.5678);
    // Written as plain JSON, 3.0 can turn into the integer 3, so the type has to survive along
    // with the number.
    QTest::newRow("integral double stays a double") << FieldValue(3.0);
    QTest::newRow("string with quotes and emoji") << FieldValue("say \"hi\" \u2014 \U0001F426");
    QTest::newRow("timestamp") << FieldValue::timestamp(Timestamp{786000000.123456});
    QTest::newRow("array") << FieldValue(FieldArray{"a", 1, 2.5, FieldValue()});
    QTest::newRow("nested map") << FieldValue(FieldMap{{"inner", FieldMap{{"x", true}}}});
}

// Runs once per row. Each row writes to a document of its own, so a value left by the row before
// cannot make it pass.
void TestBackendContract::valuesRoundTrip()
{
    QFETCH(FieldValue, value);
    if (!m_valuesClient.backend)
        m_valuesClient = makeClient("values");
    Client &client = m_valuesClient;
    const DocumentPath path{m_collection, uniqueId()};
    QVERIFY(QCoro::waitFor(client.backend->setDocument(path, {{"v", value}})).ok());
    const Outcome<DocumentSnapshot> read = QCoro::waitFor(client.backend->getDocument(path));
    QVERIFY(read.ok());
    // Compares with == and prints debugString() on failure, which shows the value that actually
    // came back.
    QVERIFY2(read.value().fields.value("v") == value,
             qPrintable(read.value().fields.value("v").debugString()));
}

// The listener is registered before the document exists, so its second snapshot is caused by the
// write under test.
void TestBackendContract::serverTimestampsReadBackAsTimestamps()
{
    Client client = makeClient("timestamps");
    const DocumentPath path{m_collection, uniqueId()};
    QueryRecorder recorder;
    const Timestamp before = Timestamp::now();
    const ListenerRegistration registration = client.backend->addQueryListener(
        Query{m_collection}.whereEqualTo("marker", path.id), recorder.callback());
    // Waits for the initial, empty snapshot before writing. Otherwise the document could already
    // be in the first snapshot and the second would not come.
    QTRY_COMPARE(recorder.snapshots.size(), 1);
    QVERIFY(QCoro::waitFor(
                client.backend->setDocument(
                    path, {{"marker", path.id}, {"lastSeenAt", FieldValue::serverTimestamp()}}))
                .ok());
    QTRY_COMPARE(recorder.snapshots.size(), 2);
    // The write's own listener sees a resolved timestamp, never a placeholder.
    const FieldValue seen = recorder.snapshots.last().documents.value(0).fields.value("lastSeenAt");
    QCOMPARE(seen.type(), FieldValue::Type::Timestamp);
    // The store's clock sets the value and the local clock set before, so a difference of up to a
    // minute is accepted.
    QVERIFY(qAbs(seen.timestampValue()->secondsSinceReferenceDate -
                 before.secondsSinceReferenceDate) < 60);
    client.backend->removeListener(registration);
}

// Writes four documents, numbered 0 to 3, that share a tag, then checks which numbers each filter
// returns. Even numbers have parity "even"; each members array holds its own "m" name and "all".
void TestBackendContract::queries()
{
    Client client = makeClient("queries");
    Backend &b = *client.backend;
    const QString tag = uniqueId();
    QList<DocumentPath> paths;
    for (int i = 0; i < 4; ++i) {
        const DocumentPath path{m_collection, tag + QString::number(i)};
        paths << path;
        FieldMap fields{{"tag", tag},
                        {"n", i},
                        {"parity", i % 2 == 0 ? "even" : "odd"},
                        {"members", FieldArray{QString("m%1").arg(i), "all"}}};
        QVERIFY(QCoro::waitFor(b.setDocument(path, fields)).ok());
    }
    // Runs a query and strips the tag from the ids, leaving "0" to "3". An error becomes a list
    // entry, so a failed query cannot pass for an empty result and its text appears in the test
    // output.
    auto ids = [&](const Query &query) {
        const Outcome<QList<DocumentSnapshot>> result = QCoro::waitFor(b.runQuery(query));
        QStringList list;
        if (!result.ok()) {
            list << ("error: " + result.error().fullDescription());
            return list;
        }
        for (const DocumentSnapshot &d : result.value())
            list << d.path.id.mid(tag.size());
        return list;
    };
    // The tag filter keeps out other users documents. base is extended several times below, which
    // requires that adding a filter leaves base itself unchanged.
    const Query base = Query{m_collection}.whereEqualTo("tag", tag);
    // The queries name no sort order, yet the lists are compared in sequence: results are expected
    // by ascending id.
    QCOMPARE(ids(base), (QStringList{"0", "1", "2", "3"}));
    QCOMPARE(ids(base.whereEqualTo("parity", "odd")), (QStringList{"1", "3"}));
    QCOMPARE(ids(base.whereEqualTo("n", 2)), (QStringList{"2"}));
    // An integer field must not match by rounding: 2.5 equals neither 2 nor 3.
    QCOMPARE(ids(base.whereEqualTo("n", 2.5)), QStringList{});
    QCOMPARE(ids(base.whereArrayContains("members", "m3")), (QStringList{"3"}));
    // All four documents match "all", so the limit of 2 keeps the first two by id.
    QCOMPARE(ids(base.whereArrayContains("members", "all").limitedTo(2)), (QStringList{"0", "1"}));
    // parity is a string, and a string is not an array holding itself: documents 1 and 3 must not
    // match, and the query must not fail.
    QCOMPARE(ids(base.whereArrayContains("parity", "odd")), QStringList{});

    // A field name with a space and a quote has to be refused as an invalid argument, not answered
    // with an empty list.
    const Outcome<QList<DocumentSnapshot>> invalid =
        QCoro::waitFor(b.runQuery(Query{m_collection}.whereEqualTo("bad field\"", 1)));
    QVERIFY(!invalid.ok());
    QCOMPARE(invalid.error().code, int(BackendError::InvalidArgument));
}

// Walks one listener through five snapshots, one for its start and one for each of four writes.
// Waiting for the count after each write keeps snapshot index and write in step; without it two
// writes might share a snapshot.
void TestBackendContract::queryListenerReportsAddedModifiedRemoved()
{
    Client client = makeClient("listener");
    Backend &b = *client.backend;
    const QString tag = uniqueId();
    const DocumentPath one{m_collection, tag + "1"}, two{m_collection, tag + "2"};
    // Present before the listener starts, so the first snapshot must report it as added although
    // nothing changed since registration.
    QVERIFY(QCoro::waitFor(b.setDocument(one, {{"tag", tag}, {"status", "queued"}})).ok());

    QueryRecorder recorder;
    const ListenerRegistration registration = b.addQueryListener(
        Query{m_collection}.whereEqualTo("tag", tag).whereEqualTo("status", "queued"),
        recorder.callback());
    QTRY_COMPARE(recorder.snapshots.size(), 1);
    using Change = std::pair<DocumentChangeType, QString>;
    QCOMPARE(recorder.changes(0), (QList<Change>{{DocumentChangeType::Added, one.id}}));

    QVERIFY(QCoro::waitFor(b.setDocument(two, {{"tag", tag}, {"status", "queued"}})).ok());
    QTRY_COMPARE(recorder.snapshots.size(), 2);
    QCOMPARE(recorder.changes(1), (QList<Change>{{DocumentChangeType::Added, two.id}}));

    // The merged field is not part of the filter. The document matches before and after, so the
    // change is a modification.
    QVERIFY(QCoro::waitFor(b.setDocument(two, {{"extra", 1}}, true)).ok());
    QTRY_COMPARE(recorder.snapshots.size(), 3);
    QCOMPARE(recorder.changes(2), (QList<Change>{{DocumentChangeType::Modified, two.id}}));

    // No longer matching is a removal, like a delivered poke.
    QVERIFY(QCoro::waitFor(b.updateDocument(one, {{"status", "delivered"}})).ok());
    QTRY_COMPARE(recorder.snapshots.size(), 4);
    QCOMPARE(recorder.changes(3), (QList<Change>{{DocumentChangeType::Removed, one.id}}));
    // Only the second document still matches; documents holds the current result, while changes
    // holds just the difference.
    QCOMPARE(recorder.snapshots.last().documents.size(), 1);

    QVERIFY(QCoro::waitFor(b.deleteDocument(two)).ok());
    QTRY_COMPARE(recorder.snapshots.size(), 5);
    QCOMPARE(recorder.changes(4), (QList<Change>{{DocumentChangeType::Removed, two.id}}));
    QVERIFY(recorder.onMainThread);
    b.removeListener(registration);
}

// Makes a user of `seeker`'s a friend of `ownedId`, a user of `owner`'s, as
// the application does: the owner publishes an invite code in that user's
// document, the seeker looks it up and writes the friendship.
bool TestBackendContract::befriend(Client &seeker, Client &owner, const QString &ownedId)
{
    // The seeker's user needs a document of its own before the friendship names it.
    const QString seekerId = uniqueId();
    if (!QCoro::waitFor(seeker.backend->setDocument({m_collection, seekerId}, {{"name", "R"}}))
             .ok())
        return false;
    QString code;
    // A refused code, for instance one already in use, is replaced by a new one, up to five times.
    // This write does not merge, so it replaces whatever ownedId's document held before.
    for (int attempt = 0; attempt < 5 && code.isEmpty(); ++attempt) {
        const QString candidate = FirebaseService::generateInviteCode();
        if (QCoro::waitFor(
                owner.backend->setDocument({m_collection, ownedId}, {{"inviteCode", candidate}}))
                .ok())
            code = candidate;
    }
    const Outcome<QList<DocumentSnapshot>> found = QCoro::waitFor(seeker.backend->runQuery(
        Query{m_collection}.whereEqualTo("inviteCode", code).limitedTo(1)));
    if (code.isEmpty() || !found.ok() || found.value().size() != 1)
        return false;
    // The pair is stored with the smaller id first, whoever asked: seeker "B" and owned "A" give
    // users "A", "B".
    return QCoro::waitFor(
               seeker.backend->setDocument(
                   {"friendships", FirebaseService::friendshipId(seekerId, ownedId)},
                   {{"users", FieldArray{std::min(seekerId, ownedId), std::max(seekerId, ownedId)}},
                    {"status", "active"}}))
        .ok();
}

// Two listeners with the same query on one client each need their own single delivery of a change
// made by another client.
void TestBackendContract::listenersSeeOtherClientsAndEachChangeOnce()
{
    Client writer = makeClient("writer");
    Client reader = makeClient("reader");
    const QString tag = uniqueId();
    // The networked store shows a user's document to friends only: the reader
    // befriends the writer's user with its invite code first.
    QVERIFY(befriend(reader, writer, tag));
    QueryRecorder first, second;
    const Query query = Query{m_collection}.whereEqualTo("tag", tag);
    const auto r1 = reader.backend->addQueryListener(query, first.callback());
    const auto r2 = reader.backend->addQueryListener(query, second.callback());
    QTRY_COMPARE(first.snapshots.size(), 1);
    QTRY_COMPARE(second.snapshots.size(), 1);
    // Befriending already created the document, but with an invite code and no tag field, so the
    // query starts out empty.
    QVERIFY(first.snapshots[0].changes.isEmpty());

    // The document id is the tag itself, because the user befriended above is the one about to be
    // written.
    const DocumentPath path{m_collection, tag};
    QVERIFY(QCoro::waitFor(writer.backend->setDocument(path, {{"tag", tag}})).ok());
    QTRY_COMPARE(first.snapshots.size(), 2);
    QTRY_COMPARE(second.snapshots.size(), 2);
    // Give any duplicate delivery the chance to show up.
    QTest::qWait(200);
    QCOMPARE(first.snapshots.size(), 2);
    QCOMPARE(second.snapshots.size(), 2);
    reader.backend->removeListener(r1);
    reader.backend->removeListener(r2);
}

// Expects three callbacks in order: missing, present, missing again. A document that does not
// exist yet is reported at once instead of leaving the caller waiting.
void TestBackendContract::documentListener()
{
    Client client = makeClient("doclistener");
    const DocumentPath path{m_collection, uniqueId()};
    QList<DocumentSnapshot> seen;
    const auto registration = client.backend->addDocumentListener(
        path, [&](const DocumentSnapshot &snapshot) { seen.append(snapshot); });
    QTRY_COMPARE(seen.size(), 1);
    QVERIFY(!seen[0].exists);
    QVERIFY(QCoro::waitFor(client.backend->setDocument(path, {{"name", "N"}})).ok());
    QTRY_COMPARE(seen.size(), 2);
    QVERIFY(seen[1].exists);
    QCOMPARE(seen[1].fields.value("name"), FieldValue("N"));
    QVERIFY(QCoro::waitFor(client.backend->deleteDocument(path)).ok());
    QTRY_COMPARE(seen.size(), 3);
    QVERIFY(!seen[2].exists);
    client.backend->removeListener(registration);
}

// The first snapshot proves that the listener worked, so the silence after its removal means
// something.
void TestBackendContract::removedListenerGetsNoMoreCallbacks()
{
    Client client = makeClient("removal");
    const QString tag = uniqueId();
    QueryRecorder recorder;
    const auto registration = client.backend->addQueryListener(
        Query{m_collection}.whereEqualTo("tag", tag), recorder.callback());
    QTRY_COMPARE(recorder.snapshots.size(), 1);
    client.backend->removeListener(registration);
    QVERIFY(QCoro::waitFor(client.backend->setDocument({m_collection, tag}, {{"tag", tag}})).ok());
    // Absence cannot be waited for, so a late callback gets 200 ms to arrive before the count is
    // checked.
    QTest::qWait(200);
    QCOMPARE(recorder.snapshots.size(), 1);
}

void TestBackendContract::unawaitedWritesArriveInOrder()
{
    Client client = makeClient("unawaited");
    const DocumentPath path{m_collection, uniqueId()};
    QList<qint64> seen;
    // A missing document has no n, so the initial callback adds nothing to seen.
    const auto registration =
        client.backend->addDocumentListener(path, [&](const DocumentSnapshot &snapshot) {
            if (auto n = snapshot.fields.value("n").integer())
                seen.append(*n);
        });
    for (int i = 1; i <= 20; ++i)
        client.backend->setDocumentUnawaited(path, {{"n", i}}, true);
    // Checked straight after the loop, before control returns to the event loop, to show that the
    // calls queue their writes without waiting for them.
    QVERIFY(client.backend->pendingWriteCount() > 0);
    QVERIFY(QCoro::waitFor(client.backend->waitForPendingWrites(10000)));
    QTRY_VERIFY(!seen.isEmpty() && seen.last() == 20);
    // Listeners may skip states, but never go back.
    QVERIFY(std::is_sorted(seen.begin(), seen.end()));

    // An unawaited update of a missing document is dropped, not retried forever.
    client.backend->updateDocumentUnawaited({m_collection, uniqueId()}, {{"x", 1}});
    // If the impossible update stayed in the queue, this wait would run out of time and return
    // false.
    QVERIFY(QCoro::waitFor(client.backend->waitForPendingWrites(10000)));
    client.backend->removeListener(registration);
}

// Uses one profile three times in turn: to create the document, to fill its queue by hand, and to
// let a new client send what it finds there.
void TestBackendContract::unawaitedWritesSurviveARestart()
{
    const DocumentPath path{m_collection, uniqueId()};
    {
        Client client = makeClient("restart");
        QVERIFY(QCoro::waitFor(client.backend->setDocument(path, {{"n", 0}})).ok());
    }
    // Queue writes that the store cannot take yet: the process "ends" first.
    // Written straight into the profile's queue, as a process that was killed
    // before sending them leaves it.
    {
        // The inner scope closes the queue before the new client opens the same file. The path
        // below has to match the directory makeClient builds for "restart".
        PendingWriteQueue queue;
        QVERIFY(queue.open(m_home->path() + "/profiles/restart/pending-writes.sqlite3"));
        // n alone would read 3 even if the first two writes were lost. The separate step1, step2
        // and step3 fields remain after merging and prove that each write arrived.
        for (int i = 1; i <= 3; ++i)
            queue.append(path, StorageEngine::WriteMode::Merge,
                         {{"n", i}, {QString("step%1").arg(i), true}});
        QCOMPARE(queue.size(), 3);
    }
    Client again = makeClient("restart");
    QTRY_VERIFY_WITH_TIMEOUT(
        QCoro::waitFor(again.backend->getDocument(path)).value().fields.value("n") == FieldValue(3),
        10000);
    const FieldMap fields = QCoro::waitFor(again.backend->getDocument(path)).value().fields;
    QVERIFY(fields.contains("step1") && fields.contains("step2") && fields.contains("step3"));
    // The last value can be readable just before its queue entry is removed, so the empty queue is
    // polled for too.
    QTRY_COMPARE(again.backend->pendingWriteCount(), 0);
}

// Uploads as one account and downloads as another. The user id is cut back out of the photo path:
// "photos/" takes 7 characters and ".png" 4, so a path of 47 leaves the 36 of the id.
void TestBackendContract::files()
{
    Client owner = makeClient("files-owner");
    Client other = makeClient("files-other");
    // The photo of a user id belongs to the account that writes it first.
    const QString path = "photos/" + uniqueId() + ".png";
    const QByteArray photo = readTestData("coffee.png");
    Completion uploaded = QCoro::waitFor(owner.backend->uploadFile(path, photo));
    QVERIFY2(uploaded.ok(), qPrintable(describe(uploaded)));
    const Outcome<QString> url = QCoro::waitFor(owner.backend->downloadUrl(path));
    QVERIFY(url.ok());
    // The networked store gives a photo to its owner's friends only.
    QVERIFY(befriend(other, owner, path.mid(7, path.size() - 11)));

    const Outcome<QByteArray> downloaded =
        QCoro::waitFor(other.backend->downloadFile(url.value(), 5 * 1024 * 1024));
    QVERIFY2(downloaded.ok(), qPrintable(describe(downloaded)));
    QCOMPARE(downloaded.value(), photo);

    // The limit is one byte below the photo's size, the closest case that must fail. It has to be
    // an error, not shortened data.
    const Outcome<QByteArray> tooLarge =
        QCoro::waitFor(other.backend->downloadFile(url.value(), photo.size() - 1));
    QVERIFY(!tooLarge.ok());
    QCOMPARE(tooLarge.error().code, int(BackendError::ResourceExhausted));

    // Changes only the file name inside a valid URL, so the request still goes to the right store
    // but asks for a file that was not uploaded.
    QString missingUrl = url.value();
    missingUrl.replace(".png", "-missing.png");
    const Outcome<QByteArray> unknown =
        QCoro::waitFor(other.backend->downloadFile(missingUrl, 1000));
    QVERIFY(!unknown.ok());
}

// Supplies main() with the application object whose thread QueryRecorder compares against. The moc
// file is included after it because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(TestBackendContract)
#include "tst_backendcontract.moc"
