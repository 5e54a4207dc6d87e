// The embedded SQLite engine on real database files: write modes and
// placeholders, versions, replayed mutations, queries on the stored JSON,
// files, accounts, damaged files, and changes seen across engine instances,
// threads and processes.
// (One suite around one engine: longer than the usual file on purpose.)
#include "BackendTestSupport.h"
#include "backend/SqliteEngine.h"
#include "diagnostics/DebugLog.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <sqlite3.h>

#include <cstdio>
#include <memory>

#include <sys/stat.h>

// Tests the SQLite engine by writing through one instance and reading the result through the same
// one, a second instance, the raw file or the change callback. Each test row starts with an empty
// temporary home; signedInEngine() then connects, creates an account and signs in, in the order
// the engine needs. EngineThread hosts an engine on a thread of its own and records its change
// reports with times from one shared clock, so the tests can wait for them. The cross-process test
// starts this same executable again, and main() sends that child to writeOneDocument() instead of
// to the suite.
Q_DECLARE_METATYPE(StorageEngine::WriteMode)

namespace {

using WriteMode = StorageEngine::WriteMode;

// One clock for every thread, so latencies can be taken across them.
QElapsedTimer testClock;

QString databasePathIn(const QString &dataHome)
{
    return dataHome + QStringLiteral("/Nookling/backend.sqlite3");
}

// A connected engine signed in to a new account; null (with the failure
// printed) when that fails.
std::unique_ptr<SqliteEngine> signedInEngine(const QString &path,
                                             AccountCredentials *credentials = nullptr)
{
    // Nothing is created on disk beforehand: connect() makes the folder and the database when they
    // are missing. Two calls with the same path give two independent instances with different
    // accounts on one store.
    auto engine = std::make_unique<SqliteEngine>(path);
    const Completion connected = engine->connect();
    if (!connected.ok()) {
        qWarning("%s", qPrintable(connected.error().fullDescription()));
        return nullptr;
    }
    const auto account = engine->createAccount();
    // The order of the conditions matters: account.value() is reached only when the account was
    // created.
    if (!account.ok() || !engine->signIn(account.value()).ok()) {
        qWarning("cannot create or sign in to an account");
        return nullptr;
    }
    if (credentials)
        *credentials = account.value();
    return engine;
}

// Keeps the order of the result, so a comparison of ids also checks how a query sorts.
QStringList idsOf(const QList<DocumentSnapshot> &documents)
{
    QStringList ids;
    for (const DocumentSnapshot &document : documents)
        ids.append(document.path.id);
    return ids;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // The file is truncated when it is opened. A short write counts as a failure, because a test
    // on half-written damage would test something else.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Runs SQL on the database file directly, as another program would.
bool rawExec(const QString &path, const QByteArray &sql)
{
    sqlite3 *db = nullptr;
    // sqlite3_exec() runs all statements in the string, separated by semicolons; the test with
    // another program's database passes two.
    bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok)
        qWarning("raw SQL failed: %s", db ? sqlite3_errmsg(db) : "cannot open");
    // SQLite usually hands out a handle even when opening fails, and it must be closed too. The
    // error text belongs to the handle and has to be read before this.
    sqlite3_close(db);
    return ok;
}

int fileMode(const QString &path)
{
    struct stat info
    {
    };
    // stat() follows symbolic links. The -1 for a missing file matches no mode, so a comparison
    // with 0600 fails for it.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // The mask removes the file type and keeps the permission bits, so a regular file with mode
    // 0100600 gives 0600.
    return int(info.st_mode & 07777);
}

// An engine on its own thread with its own event loop, as in the application;
// it stands for another process of the same user.
class EngineThread
{
public:
    // When the constructor returns, the engine exists on its thread but is not connected; the test
    // does that through run().
    explicit EngineThread(const QString &databasePath)
    {
        // The context has no parent, since an object with a parent cannot be moved to another
        // thread. Functions invoked on it run in m_thread's event loop.
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        m_thread.start();
        run([this, databasePath] {
            // The engine is built, used and destroyed on the same thread, and the callback is set
            // before anyone can call connect(), so no report is missed.
            m_engine = std::make_unique<SqliteEngine>(databasePath);
            m_engine->onChange = [this](const QList<DocumentPath> &paths) {
                // The test's thread reads these lists while reports arrive. Both appends happen
                // under one lock, which keeps entry i of the times belonging to entry i of the
                // changes.
                QMutexLocker locker(&m_mutex);
                m_changes.append(paths);
                m_changeTimes.append(testClock.nsecsElapsed());
            };
        });
    }
    // The order is fixed. The engine goes first, while the event loop can still run the call;
    // after quit() a blocking call would wait forever. The context is deleted after wait(), when
    // its thread no longer runs.
    ~EngineThread()
    {
        run([this] { m_engine.reset(); });
        m_thread.quit();
        m_thread.wait();
        delete m_context;
    }
    EngineThread(const EngineThread &) = delete;
    EngineThread &operator=(const EngineThread &) = delete;

    // Runs `function` on the engine's thread and waits for it to return.
    template <typename Function> void run(Function function)
    {
        // The caller is blocked, so lambdas may capture its locals by reference. Calling this from
        // the engine's own thread would deadlock, whereas calling it from another EngineThread's
        // thread works as long as that one isn't being waited for in turn.
        QMetaObject::invokeMethod(m_context, function, Qt::BlockingQueuedConnection);
    }
    // Runs `function` on the engine's thread without waiting.
    template <typename Function> void post(Function function)
    {
        // The caller goes on at once, so everything captured by reference has to live until the
        // function has finished.
        QMetaObject::invokeMethod(m_context, function, Qt::QueuedConnection);
    }

    // Only inside run() or post().
    SqliteEngine &engine() { return *m_engine; }

    // When the engine first reported `path`, on testClock; -1 if not yet.
    qint64 firstSeen(const DocumentPath &path) const
    {
        QMutexLocker locker(&m_mutex);
        for (int i = 0; i < m_changes.size(); ++i) {
            // Reports are stored in the order of arrival, so the first match is the earliest time.
            if (m_changes[i].contains(path))
                return m_changeTimes[i];
        }
        return -1;
    }
    // Counts a path twice when one report names it twice, so a duplicate inside a report is
    // noticed as well as a repeated report.
    int timesSeen(const DocumentPath &path) const
    {
        QMutexLocker locker(&m_mutex);
        int count = 0;
        for (const QList<DocumentPath> &paths : m_changes)
            count += int(paths.count(path));
        return count;
    }
    bool sawEverythingChanged() const
    {
        QMutexLocker locker(&m_mutex);
        for (const QList<DocumentPath> &paths : m_changes) {
            // An empty list of paths is the engine's way of saying that anything may have changed.
            // It names no path, so firstSeen() and timesSeen() don't react to it.
            if (paths.isEmpty())
                return true;
        }
        return false;
    }

private:
    QThread m_thread;
    QObject *m_context = nullptr;
    std::unique_ptr<SqliteEngine> m_engine;
    // Guards m_changes and m_changeTimes. It is mutable so that the const readers can lock it.
    mutable QMutex m_mutex;
    QList<QList<DocumentPath>> m_changes;
    QList<qint64> m_changeTimes;
};

// The child process of the cross-process test: connects to the database,
// signs in to a new account of its own and writes one document.
int writeOneDocument(const QString &databasePath, const QString &collection, const QString &id)
{
    // Each step runs only when the one before succeeded, and the first error is the one that is
    // printed and turned into exit code 1. The parent forwards this error output and checks the
    // code.
    SqliteEngine engine(databasePath);
    Completion result = engine.connect();
    if (result.ok()) {
        const auto account = engine.createAccount();
        result = account.ok() ? engine.signIn(account.value()) : Completion(account.error());
    }
    if (result.ok())
        result = engine.writeDocument(
            {collection, id},
            {{"writer", "child process"}, {"pid", qint64(QCoreApplication::applicationPid())}},
            WriteMode::Set);
    if (!result.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(result.error().fullDescription()));
        return 1;
    }
    return 0;
}

} // namespace

// Qt Test calls init() and cleanup() around each data row, not just around each test function, so
// rows cannot see each other's documents, accounts or files.
class TestSqliteEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void writeModes_data();
    void writeModes();
    void serverTimestampBecomesTheWriteTime();
    void versionsStrictlyIncrease();
    void replayedMutationsApplyOnce();
    void documentSizeLimit_data();
    void documentSizeLimit();

    void equalityQueries_data();
    void equalityQueries();
    void arrayContainsQueries_data();
    void arrayContainsQueries();
    void combinedFiltersLimitAndOrder();
    void invalidQueriesAreRefused_data();
    void invalidQueriesAreRefused();

    void filesRoundTrip();
    void fileSizeLimits();
    void malformedFileUrls_data();
    void malformedFileUrls();
    void traversalLookingPathsAreJustKeys();

    void credentialsHaveTheExpectedForm();
    void signInChecksTheSecret_data();
    void signInChecksTheSecret();
    void operationsNeedSignIn_data();
    void operationsNeedSignIn();
    void credentialsSurviveANewInstanceUntilDeleted();

    void ownChangesAreReported();
    void anotherThreadsWritesAreReported();
    void anotherProcessesWritesAreReported();
    void readerFarBehindIsToldAnythingChanged();

    void unusableDatabaseIsAnError_data();
    void unusableDatabaseIsAnError();
    void damagedDocumentIsAnError();
    void databaseFilesAreOwnerOnly();
    void damagedStoreIsSetAsideAndStartedAnew_data();
    void damagedStoreIsSetAsideAndStartedAnew();

private:
    // Owns the temporary folders the database lives in. The engines are locals of the tests and
    // are gone before cleanup() releases it.
    std::unique_ptr<TemporaryHome> m_home;
    // Where the database of the current row will be. init() only computes the path; no file exists
    // there until a test creates one.
    QString m_path;
};

void TestSqliteEngine::initTestCase()
{
    // Started before any EngineThread exists, as their callbacks read the clock from their own
    // threads.
    testClock.start();
}

void TestSqliteEngine::init()
{
    m_home = std::make_unique<TemporaryHome>();
    // The path depends on the new home, so it has to be worked out again for each row.
    m_path = databasePathIn(m_home->dataHome());
}

void TestSqliteEngine::cleanup()
{
    m_home.reset();
}

void TestSqliteEngine::writeModes_data()
{
    QTest::addColumn<bool>("hasExisting");
    // An expectedError of 0 stands for success. hasExisting separates a missing document from one
    // that exists without fields. The mode column needs the metatype declaration at the top.
    QTest::addColumn<FieldMap>("existing");
    QTest::addColumn<FieldMap>("write");
    QTest::addColumn<WriteMode>("mode");
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<bool>("expectedExists");
    QTest::addColumn<FieldMap>("expected");

    const FieldValue del = FieldValue::deleteField();
    // Two levels of maps beside a plain field, so that a merge can go wrong at each depth.
    const FieldMap nested{{"m", FieldMap{{"x", 1}, {"y", FieldMap{{"p", 1}}}}}, {"k", 1}};

    QTest::newRow("set replaces") << true << FieldMap{{"a", 1}, {"b", FieldMap{{"x", 1}}}}
                                  << FieldMap{{"c", "new"}} << WriteMode::Set << 0 << true
                                  << FieldMap{{"c", "new"}};
    QTest::newRow("set creates") << false << FieldMap() << FieldMap{{"a", 1}} << WriteMode::Set << 0
                                 << true << FieldMap{{"a", 1}};
    // A new document has nothing to delete, so Set leaves the placeholder's field out instead of
    // storing the placeholder or refusing the write.
    QTest::newRow("set drops a delete placeholder")
        << false << FieldMap() << FieldMap{{"a", 1}, {"gone", del}} << WriteMode::Set << 0 << true
        << FieldMap{{"a", 1}};
    QTest::newRow("merge keeps other fields")
        << true << FieldMap{{"a", 1}, {"b", 2}} << FieldMap{{"b", 3}, {"c", 4}} << WriteMode::Merge
        << 0 << true << FieldMap{{"a", 1}, {"b", 3}, {"c", 4}};
    // The merge goes down two levels. Under m, x stays and z is added; under m.y, p stays and q
    // joins it. Merging just the top level would lose x and p.
    QTest::newRow("merge merges nested maps")
        << true << nested << FieldMap{{"m", FieldMap{{"y", FieldMap{{"q", 2}}}, {"z", 3}}}}
        << WriteMode::Merge << 0 << true
        << FieldMap{{"m", FieldMap{{"x", 1}, {"y", FieldMap{{"p", 1}, {"q", 2}}}, {"z", 3}}},
                    {"k", 1}};
    // There is no map to merge into, so the number 5 gives way to the new map.
    QTest::newRow("merge puts a map over a scalar")
        << true << FieldMap{{"m", 5}} << FieldMap{{"m", FieldMap{{"x", 1}}}} << WriteMode::Merge
        << 0 << true << FieldMap{{"m", FieldMap{{"x", 1}}}};
    QTest::newRow("merge creates") << false << FieldMap() << FieldMap{{"a", 1}} << WriteMode::Merge
                                   << 0 << true << FieldMap{{"a", 1}};
    QTest::newRow("merge deletes a field")
        << true << FieldMap{{"a", 1}, {"b", 2}} << FieldMap{{"b", del}} << WriteMode::Merge << 0
        << true << FieldMap{{"a", 1}};
    // The placeholder removes m.x alone. The map itself stays with y in it.
    QTest::newRow("merge deletes a nested field")
        << true << FieldMap{{"m", FieldMap{{"x", 1}, {"y", 2}}}}
        << FieldMap{{"m", FieldMap{{"x", del}}}} << WriteMode::Merge << 0 << true
        << FieldMap{{"m", FieldMap{{"y", 2}}}};
    QTest::newRow("update merges")
        << true << FieldMap{{"a", 1}, {"b", 2}} << FieldMap{{"b", 3}} << WriteMode::Update << 0
        << true << FieldMap{{"a", 1}, {"b", 3}};
    // Update requires a document. The read afterwards has to show that the refused write didn't
    // create an empty one.
    QTest::newRow("update on missing")
        << false << FieldMap() << FieldMap{{"a", 1}} << WriteMode::Update
        << int(BackendError::NotFound) << false << FieldMap();
    QTest::newRow("create on existing")
        << true << FieldMap{{"a", 1}} << FieldMap{{"a", 2}} << WriteMode::Create
        << int(BackendError::AlreadyExists) << true << FieldMap{{"a", 1}};
    QTest::newRow("create on missing") << false << FieldMap() << FieldMap{{"a", 1}}
                                       << WriteMode::Create << 0 << true << FieldMap{{"a", 1}};
    // The placeholder is understood as the value of a map field; as an array element it is an
    // invalid argument, and the existing document stays as it was.
    QTest::newRow("delete placeholder inside an array")
        << true << FieldMap{{"a", 1}} << FieldMap{{"list", FieldArray{1, del}}} << WriteMode::Merge
        << int(BackendError::InvalidArgument) << true << FieldMap{{"a", 1}};
}

void TestSqliteEngine::writeModes()
{
    QFETCH(bool, hasExisting);
    QFETCH(FieldMap, existing);
    QFETCH(FieldMap, write);
    QFETCH(WriteMode, mode);
    QFETCH(int, expectedError);
    QFETCH(bool, expectedExists);
    QFETCH(FieldMap, expected);

    auto engine = signedInEngine(m_path);
    QVERIFY(engine);
    const DocumentPath path{"things", "doc"};
    if (hasExisting)
        CHECK_OK(engine->writeDocument(path, existing, WriteMode::Set));
    // Reading a missing document succeeds with exists set to false, so this gives a version to
    // compare with in the rows without an existing document too.
    const auto before = engine->getDocument(path);
    CHECK_OK(before);

    const Completion result = engine->writeDocument(path, write, mode);
    QCOMPARE(codeOf(result), expectedError);

    const auto after = engine->getDocument(path);
    CHECK_OK(after);
    QCOMPARE(after.value().exists, expectedExists);
    COMPARE_FIELDS(after.value().fields, expected);
    // A refused write must leave the version alone as well as the fields. After a success it must
    // have grown, and for a created document it is above the version reported while it was
    // missing.
    if (expectedError != 0)
        QCOMPARE(after.value().version, before.value().version);
    else
        QVERIFY(after.value().version > before.value().version);
}

void TestSqliteEngine::serverTimestampBecomesTheWriteTime()
{
    auto engine = signedInEngine(m_path);
    QVERIFY(engine);
    const DocumentPath path{"things", "stamped"};
    CHECK_OK(engine->writeDocument(path, {{"kept", "yes"}}, WriteMode::Set));

    // The write time is bracketed by two readings of the clock: it may equal either, but not lie
    // outside. The engine runs in this process, so both come from the same clock.
    const double before = Timestamp::now().secondsSinceReferenceDate;
    CHECK_OK(engine->writeDocument(path,
                                   {{"at", FieldValue::serverTimestamp()},
                                    {"nested", FieldMap{{"at", FieldValue::serverTimestamp()}}}},
                                   WriteMode::Merge));
    const double after = Timestamp::now().secondsSinceReferenceDate;

    const auto read = engine->getDocument(path);
    CHECK_OK(read);
    const FieldMap &fields = read.value().fields;
    const auto at = fields.value("at").timestampValue();
    QVERIFY2(at, qPrintable(describe(fields)));
    QVERIFY(at->secondsSinceReferenceDate >= before && at->secondsSinceReferenceDate <= after);
    const FieldMap *nested = fields.value("nested").map();
    QVERIFY(nested);
    // The two placeholders of one write get the same moment, also inside a nested map, and not one
    // reading of the clock each.
    QCOMPARE(nested->value("at"), FieldValue::timestamp(*at));
    // The merge that filled in the placeholders left the field it didn't mention in place.
    QCOMPARE(fields.value("kept"), FieldValue("yes"));
}

// Takes five readings, from three instances and two collections, and requires each to be above the
// one before. Versions therefore belong to the whole database, not to a document, a collection or
// an instance.
void TestSqliteEngine::versionsStrictlyIncrease()
{
    auto first = signedInEngine(m_path);
    auto second = signedInEngine(m_path);
    QVERIFY(first && second);

    QList<qint64> versions;
    auto versionOf = [&](SqliteEngine &engine, const DocumentPath &path) {
        const auto read = engine.getDocument(path);
        // A failed read is recorded as -1, which breaks the increasing order and so fails the
        // check at the end.
        versions.append(read.ok() ? read.value().version : -1);
    };
    const DocumentPath a{"things", "a"}, b{"other", "b"};
    CHECK_OK(first->writeDocument(a, {{"n", 1}}, WriteMode::Set));
    versionOf(*first, a);
    CHECK_OK(second->writeDocument(b, {{"n", 1}}, WriteMode::Set));
    versionOf(*first, b);
    // A file upload in between must not disturb the sequence. Gaps are allowed, since the check
    // asks for increasing numbers and not for consecutive ones.
    CHECK_OK(first->uploadFile("photo.png", "bytes"));
    CHECK_OK(second->writeDocument(a, {{"n", 2}}, WriteMode::Merge));
    versionOf(*second, a);
    // Deleting and creating again must not restart the document's version, or a reader that
    // remembers the old one would take the new document for outdated.
    CHECK_OK(first->deleteDocument(a));
    CHECK_OK(first->writeDocument(a, {{"n", 3}}, WriteMode::Create));
    versionOf(*second, a);
    // A new instance continues the same sequence.
    second.reset();
    auto third = signedInEngine(m_path);
    QVERIFY(third);
    CHECK_OK(third->writeDocument(b, {{"n", 2}}, WriteMode::Update));
    versionOf(*first, b);

    // The loop compares neighbours only, so the first reading needs a check of its own.
    QVERIFY2(versions.first() > 0, qPrintable(QString::number(versions.first())));
    for (int i = 1; i < versions.size(); ++i)
        QVERIFY2(versions[i] > versions[i - 1],
                 qPrintable(
                     QStringLiteral("version %1 after %2").arg(versions[i]).arg(versions[i - 1])));
}

void TestSqliteEngine::replayedMutationsApplyOnce()
{
    auto engine = signedInEngine(m_path);
    QVERIFY(engine);
    const DocumentPath counter{"counters", "c"};

    // The write with the id "m-1" sets count to 1 and the next one, without an id, sets it to 2.
    // Applying "m-1" again would bring back 1 and raise the version; both are checked below.
    CHECK_OK(engine->writeDocument(counter, {{"count", 1}}, WriteMode::Merge, "m-1"));
    CHECK_OK(engine->writeDocument(counter, {{"count", 2}}, WriteMode::Merge));
    const qint64 version = engine->getDocument(counter).value().version;
    // The queued write comes again, also from another instance: applied once.
    CHECK_OK(engine->writeDocument(counter, {{"count", 1}}, WriteMode::Merge, "m-1"));
    auto other = signedInEngine(m_path);
    QVERIFY(other);
    // This instance is signed in to another account, so a used id counts for the whole store and
    // not for one account.
    CHECK_OK(other->writeDocument(counter, {{"count", 1}}, WriteMode::Merge, "m-1"));
    auto read = engine->getDocument(counter);
    QCOMPARE(read.value().fields.value("count"), FieldValue(2));
    QCOMPARE(read.value().version, version);

    // A refused write leaves its id unused, so its replay can still apply.
    const DocumentPath later{"counters", "later"};
    QCOMPARE(codeOf(engine->writeDocument(later, {{"count", 1}}, WriteMode::Update, "m-2")),
             int(BackendError::NotFound));
    // Here the same id succeeds on its second use: Update on the missing document failed with
    // "m-2", the document is then created with 0, and the repeated update brings it to 1.
    CHECK_OK(engine->writeDocument(later, {{"count", 0}}, WriteMode::Create));
    CHECK_OK(engine->writeDocument(later, {{"count", 1}}, WriteMode::Update, "m-2"));
    QCOMPARE(engine->getDocument(later).value().fields.value("count"), FieldValue(1));

    // Deletions too.
    CHECK_OK(engine->deleteDocument(counter, "d-1"));
    // The document is written again after its deletion. A second run of "d-1" would remove this
    // newer document, so the replay has to report success without deleting anything.
    CHECK_OK(engine->writeDocument(counter, {{"count", 3}}, WriteMode::Set));
    CHECK_OK(other->deleteDocument(counter, "d-1"));
    read = engine->getDocument(counter);
    QVERIFY(read.value().exists);
    QCOMPARE(read.value().fields.value("count"), FieldValue(3));
}

void TestSqliteEngine::documentSizeLimit_data()
{
    QTest::addColumn<FieldMap>("existing");
    QTest::addColumn<WriteMode>("mode");
    QTest::addColumn<qint64>("textLength");
    QTest::addColumn<bool>("accepted");

    // {"f":{"s":"<text>"}} is the text and 14 bytes; a kept {"keep":{"i":12345}}
    // adds 19 with its comma.
    const qint64 fitting = StorageEngine::maximumDocumentBytes - 14;
    const FieldMap kept{{"keep", 12345}};
    // Set replaces the document, so the kept field doesn't count: text plus 14 bytes is exactly
    // the maximum, and the maximum itself is allowed.
    QTest::newRow("set at the limit") << kept << WriteMode::Set << fitting << true;
    QTest::newRow("set one byte over") << kept << WriteMode::Set << fitting + 1 << false;
    QTest::newRow("merge at the limit") << FieldMap() << WriteMode::Merge << fitting << true;
    // The merged document is measured, not the write alone. A text of maximum - 14 - 18, plus 14,
    // plus 19 for the kept field, is the maximum plus 1.
    QTest::newRow("merge over with a kept field")
        << kept << WriteMode::Merge << fitting - 18 << false;
    // One character less than the row above gives exactly the maximum and is accepted.
    QTest::newRow("merge at the limit with a kept field")
        << kept << WriteMode::Merge << fitting - 19 << true;
}

void TestSqliteEngine::documentSizeLimit()
{
    QFETCH(FieldMap, existing);
    QFETCH(WriteMode, mode);
    QFETCH(qint64, textLength);
    QFETCH(bool, accepted);

    auto engine = signedInEngine(m_path);
    QVERIFY(engine);
    const DocumentPath path{"things", "big"};
    CHECK_OK(engine->writeDocument(path, existing, WriteMode::Set));
    const auto before = engine->getDocument(path);
    CHECK_OK(before);

    const FieldMap write{{"f", QString(textLength, QLatin1Char('x'))}};
    const Completion result = engine->writeDocument(path, write, mode);
    const auto after = engine->getDocument(path);
    CHECK_OK(after);
    if (accepted) {
        CHECK_OK(result);
        // After a merge the kept field has to be there beside the text; after a Set only the text
        // may be left.
        FieldMap expected = mode == WriteMode::Merge ? existing : FieldMap();
        expected.insert("f", write.value("f"));
        QVERIFY(after.value().fields == expected);
    } else {
        // The write is refused as a whole: no shortened text, the earlier fields unchanged and no
        // new version.
        QCOMPARE(codeOf(result), int(BackendError::ResourceExhausted));
        COMPARE_FIELDS(after.value().fields, existing);
        QCOMPARE(after.value().version, before.value().version);
    }
}

void TestSqliteEngine::equalityQueries_data()
{
    QTest::addColumn<FieldValue>("value");
    QTest::addColumn<QStringList>("expectedIds");

    const QString tricky =
        QStringLiteral("She said \"h\u00e9llo\" \\ \U0001F43F\n\t</x> \u2028 '%'");
    // 2^53 + 1 is 9007199254740993, the first positive integer a double cannot hold; it would be
    // rounded to 2^53. The query for 2^53 below must find nothing, which fails if integers are
    // compared as doubles.
    const qint64 big = (qint64(1) << 53) + 1;
    QTest::newRow("integer") << FieldValue(1) << QStringList{"int-1"};
    // Numbers are compared together with their type: 1 and 1.0 are different values, each stored
    // under its own id.
    QTest::newRow("integer is not the double 1.0") << FieldValue(1.0) << QStringList{"double-1"};
    QTest::newRow("double") << FieldValue(1.5) << QStringList{"double-1.5"};
    QTest::newRow("integer 2^53+1") << FieldValue(big) << QStringList{"int-big"};
    QTest::newRow("integer 2^53") << FieldValue(big - 1) << QStringList{};
    // In doubles 0.1 + 0.2 is 0.30000000000000004 and not 0.3. All digits have to survive storage,
    // and the next row shows that nothing is rounded when comparing.
    QTest::newRow("double 0.1+0.2") << FieldValue(0.1 + 0.2) << QStringList{"double-sum"};
    QTest::newRow("double 0.3") << FieldValue(0.3) << QStringList{};
    QTest::newRow("negative integer") << FieldValue(-7) << QStringList{"int-negative"};
    QTest::newRow("string \"1\"") << FieldValue("1") << QStringList{"string-1"};
    QTest::newRow("string with quotes and unicode")
        << FieldValue(tricky) << QStringList{"string-tricky"};
    QTest::newRow("empty string") << FieldValue("") << QStringList{"string-empty"};
    QTest::newRow("true") << FieldValue(true) << QStringList{"true"};
    QTest::newRow("false") << FieldValue(false) << QStringList{"false"};
    // The test also stores a document without the field v. A comparison that treats a missing
    // field as null would return it here too.
    QTest::newRow("null is not a missing field") << FieldValue() << QStringList{"null"};
    // The keys are given in another order than in the stored map, which must not matter. The two
    // rows after it show that a missing key or another number type inside does.
    QTest::newRow("map") << FieldValue(FieldMap{{"b", 1}, {"a", FieldMap{{"x", tricky}}}})
                         << QStringList{"map"};
    QTest::newRow("map missing a key") << FieldValue(FieldMap{{"b", 1}}) << QStringList{};
    QTest::newRow("map with a double for an integer")
        << FieldValue(FieldMap{{"b", 1.0}, {"a", FieldMap{{"x", tricky}}}}) << QStringList{};
    QTest::newRow("array") << FieldValue(FieldArray{1, "two"}) << QStringList{"array"};
    // Unlike the keys of a map, the elements of an array have an order that counts.
    QTest::newRow("array in another order") << FieldValue(FieldArray{"two", 1}) << QStringList{};
    QTest::newRow("timestamp") << FieldValue::timestamp(Timestamp{700000000.25})
                               << QStringList{"timestamp"};
    // A timestamp holds a double inside but is a type of its own, so the bare number doesn't find
    // it.
    QTest::newRow("double of the timestamp's value") << FieldValue(700000000.25) << QStringList{};
}

void TestSqliteEngine::equalityQueries()
{
    QFETCH(FieldValue, value);
    QFETCH(QStringList, expectedIds);

    auto engine = signedInEngine(m_path);
    QVERIFY(engine);
    // Has to stay identical to the string in the data function. It mixes quotes, a backslash, a
    // character outside the basic plane, control characters, a line separator and SQL's quote and
    // percent sign, so an escaping mistake on the way to or from JSON or SQL shows up.
    const QString tricky =
        QStringLiteral("She said \"h\u00e9llo\" \\ \U0001F43F\n\t</x> \u2028 '%'");
    const QList<std::pair<QString, FieldValue>> stored{
        {"int-1", 1},
        {"int-big", (qint64(1) << 53) + 1},
        {"int-negative", -7},
        {"double-1", 1.0},
        {"double-1.5", 1.5},
        {"double-sum", 0.1 + 0.2},
        {"string-1", "1"},
        {"string-tricky", tricky},
        {"string-empty", ""},
        {"true", true},
        {"false", false},
        {"null", FieldValue()},
        {"map", FieldMap{{"a", FieldMap{{"x", tricky}}}, {"b", 1}}},
        {"array", FieldArray{1, "two"}},
        {"timestamp", FieldValue::timestamp(Timestamp{700000000.25})},
    };
    for (const auto &[id, storedValue] : stored)
        CHECK_OK(engine->writeDocument({"things", id}, {{"v", storedValue}, {"id", id}},
                                       WriteMode::Set));
    // Holds the value searched for, but in field w, so a search through the whole document instead
    // of field v would find it.
    CHECK_OK(engine->writeDocument({"things", "no-field"}, {{"w", value}}, WriteMode::Set));
    // The same values in another collection are not found.
    CHECK_OK(engine->writeDocument({"elsewhere", "x"}, {{"v", value}}, WriteMode::Set));

    const auto result = engine->runQuery(Query("things").whereEqualTo("v", value));
    CHECK_OK(result);
    expectedIds.sort();
    QCOMPARE(idsOf(result.value()), expectedIds);
    for (const DocumentSnapshot &document : result.value()) {
        QVERIFY(document.exists);
        QVERIFY(document.version > 0);
        // The value that comes back is compared as well, so a match on the stored text that
        // decodes to something else is noticed.
        QCOMPARE(document.fields.value("v"), value);
        QCOMPARE(document.fields.value("id"), FieldValue(document.path.id));
    }
}

void TestSqliteEngine::arrayContainsQueries_data()
{
    // The stored arrays are in the test below, under the ids a to h. The expected ids are in
    // ascending order, because the result is compared without sorting.
    QTest::addColumn<FieldValue>("value");
    QTest::addColumn<QStringList>("expectedIds");

    QTest::newRow("string") << FieldValue("green") << QStringList{"a", "b"};
    QTest::newRow("integer") << FieldValue(1) << QStringList{"b"};
    QTest::newRow("double") << FieldValue(1.0) << QStringList{"c"};
    QTest::newRow("map") << FieldValue(FieldMap{{"k", "v"}}) << QStringList{"c"};
    // Finds only f, whose single element is the array ["green"]. The same value isn't looked for
    // inside nested arrays, so "green" alone doesn't find f.
    QTest::newRow("array") << FieldValue(FieldArray{"green"}) << QStringList{"f"};
    QTest::newRow("absent") << FieldValue("blue") << QStringList{};
    QTest::newRow("null") << FieldValue() << QStringList{"e"};
}

void TestSqliteEngine::arrayContainsQueries()
{
    QFETCH(FieldValue, value);
    QFETCH(QStringList, expectedIds);

    auto engine = signedInEngine(m_path);
    QVERIFY(engine);
    // Several entries are near misses: d is the bare string, e has "greenish", g is a map with
    // "green" as a key and in an inner array, and h is empty. None of these may match "green".
    const QList<std::pair<QString, FieldValue>> stored{
        {"a", FieldArray{"red", "green"}},
        {"b", FieldArray{"green", 1}},
        {"c", FieldArray{1.0, FieldMap{{"k", "v"}}}},
        {"d", "green"},
        {"e", FieldArray{FieldValue(), "greenish"}},
        {"f", FieldArray{FieldArray{"green"}}},
        {"g", FieldMap{{"green", true}, {"a", FieldArray{"green"}}}},
        {"h", FieldArray{}},
    };
    for (const auto &[id, storedValue] : stored)
        CHECK_OK(engine->writeDocument({"tagged", id}, {{"tags", storedValue}}, WriteMode::Set));

    const auto result = engine->runQuery(Query("tagged").whereArrayContains("tags", value));
    CHECK_OK(result);
    QCOMPARE(idsOf(result.value()), expectedIds);
}

void TestSqliteEngine::combinedFiltersLimitAndOrder()
{
    auto engine = signedInEngine(m_path);
    QVERIFY(engine);
    // Written out of order on purpose, so a result in the order of insertion would begin with p3
    // and fail.
    const QList<std::tuple<QString, QString, QString>> pokes{
        {"p3", "me", "new"},  {"p1", "me", "new"},  {"p5", "me", "new"}, {"p2", "you", "new"},
        {"p4", "me", "seen"}, {"p10", "me", "new"}, {"p0", "me", "new"}, {"p9", "them", "seen"},
    };
    for (const auto &[id, to, status] : pokes)
        CHECK_OK(engine->writeDocument({"pokes", id},
                                       {{"to", to}, {"status", status}, {"tags", FieldArray{id}}},
                                       WriteMode::Set));
    // The other collection's name begins with "pokes" and its document meets both filters, so
    // matching collections by prefix would add a second p1.
    CHECK_OK(
        engine->writeDocument({"pokes2", "p1"}, {{"to", "me"}, {"status", "new"}}, WriteMode::Set));

    const Query fresh = Query("pokes").whereEqualTo("to", "me").whereEqualTo("status", "new");
    auto result = engine->runQuery(fresh);
    CHECK_OK(result);
    // Ids are sorted as text: "p10" comes before "p3" because the characters are compared one by
    // one. A numeric order would put it last.
    QCOMPARE(idsOf(result.value()), (QStringList{"p0", "p1", "p10", "p3", "p5"}));

    result = engine->runQuery(fresh.limitedTo(2));
    CHECK_OK(result);
    // The limit is applied after filtering and sorting, so it takes the first two of the five ids
    // above and not two arbitrary matches.
    QCOMPARE(idsOf(result.value()), (QStringList{"p0", "p1"}));

    // A limit of zero means no documents. It is different from having no limit at all.
    result = engine->runQuery(fresh.limitedTo(0));
    CHECK_OK(result);
    QVERIFY(result.value().isEmpty());

    // limitedTo() above returned a new query and left fresh alone, so this one has three filters
    // and no limit.
    result = engine->runQuery(fresh.whereArrayContains("tags", "p3"));
    CHECK_OK(result);
    QCOMPARE(idsOf(result.value()), QStringList{"p3"});

    result = engine->runQuery(Query("pokes").limitedTo(3));
    CHECK_OK(result);
    QCOMPARE(idsOf(result.value()), (QStringList{"p0", "p1", "p10"}));

    // A collection exists only through its documents, so an unknown name gives an empty result and
    // no error.
    result = engine->runQuery(Query("nothing-here"));
    CHECK_OK(result);
    QVERIFY(result.value().isEmpty());
}

void TestSqliteEngine::invalidQueriesAreRefused_data()
{
    QTest::addColumn<Query>("query");

    const Query base{"things", {}, {}};
    // Field names with quotes, dots, brackets, spaces, a dollar sign or letters outside ASCII are
    // refused. Some of them have a meaning in SQL text or in a JSON path, where they would change
    // what is being asked.
    for (const char *field : {"", "a.b", "to\"", "a b", "$", "x')--", "\u00e9t\u00e9", "a[0]"})
        QTest::newRow(qPrintable(QStringLiteral("field \"%1\"").arg(QString::fromUtf8(field))))
            << base.whereEqualTo(QString::fromUtf8(field), 1);
    QTest::newRow("array-contains on a bad field") << base.whereArrayContains("a.b", 1);
    // With 129 letters the name is made of allowed characters only, so it is the length that gets
    // it refused.
    QTest::newRow("field name too long") << base.whereEqualTo(QString(129, QLatin1Char('a')), 1);
    // Placeholders are instructions for a write and have no value to compare with, at the top or
    // deeper in a map.
    QTest::newRow("placeholder value") << base.whereEqualTo("a", FieldValue::serverTimestamp());
    QTest::newRow("placeholder inside a map")
        << base.whereEqualTo("a", FieldMap{{"x", FieldValue::deleteField()}});
    QTest::newRow("negative limit") << base.limitedTo(-1);
    QTest::newRow("no collection") << Query("");
}

void TestSqliteEngine::invalidQueriesAreRefused()
{
    QFETCH(Query, query);
    auto engine = signedInEngine(m_path);
    QVERIFY(engine);
    // The collection holds a document with a field a, so the refusal comes from the query itself
    // and not from having nothing to search.
    CHECK_OK(engine->writeDocument({"things", "a"}, {{"a", 1}}, WriteMode::Set));
    QCOMPARE(codeOf(engine->runQuery(query)), int(BackendError::InvalidArgument));
}

void TestSqliteEngine::filesRoundTrip()
{
    auto engine = signedInEngine(m_path);
    auto other = signedInEngine(m_path);
    QVERIFY(engine && other);
    const QByteArray photo = readTestData("astronaut.png");
    QVERIFY(!photo.isEmpty());

    // The second path is full of characters with a meaning in URLs: a space, a question mark,
    // percent, hash, ampersand and even "v=1", which looks like the version part. They have to be
    // escaped for the URL to lead back to the same path.
    const QStringList paths{"photos/ABC.png", "photos/\u00e4 b?c%d#e&v=1.png", "empty"};
    for (const QString &path : paths) {
        // Each file gets its path appended to the picture, so mixing up two files is noticed. The
        // file called "empty" has no bytes at all, which must be stored and read like any other
        // content.
        const QByteArray bytes = path == "empty" ? QByteArray() : photo + path.toUtf8();
        CHECK_OK(engine->uploadFile(path, bytes));
        const auto url = engine->downloadUrl(path);
        CHECK_OK(url);
        QVERIFY2(url.value().startsWith("nookling-file:"), qPrintable(url.value()));
        // Another instance (as another process would) reads it from the URL.
        const auto downloaded = other->downloadFile(url.value(), StorageEngine::maximumFileBytes);
        CHECK_OK(downloaded);
        QCOMPARE(downloaded.value(), bytes);
    }

    // A new upload gives a new URL, which gives the new bytes.
    const auto oldUrl = engine->downloadUrl("photos/ABC.png");
    CHECK_OK(engine->uploadFile("photos/ABC.png", "newer"));
    const auto newUrl = other->downloadUrl("photos/ABC.png");
    CHECK_OK(newUrl);
    // The URL carries a version, so replacing a file changes its URL. Anything that remembers
    // content by URL then asks for the new bytes.
    QVERIFY(newUrl.value() != oldUrl.value());
    QCOMPARE(engine->downloadFile(newUrl.value(), 100).value(), QByteArray("newer"));

    QCOMPARE(codeOf(engine->downloadUrl("photos/none.png")), int(BackendError::NotFound));
    QCOMPARE(codeOf(engine->uploadFile("", "x")), int(BackendError::InvalidArgument));
}

void TestSqliteEngine::fileSizeLimits()
{
    auto engine = signedInEngine(m_path);
    QVERIFY(engine);
    const QByteArray largest(StorageEngine::maximumFileBytes, 'x');
    QCOMPARE(codeOf(engine->uploadFile("too-big", largest + "x")),
             int(BackendError::ResourceExhausted));
    // The refused upload must leave nothing behind, not even an entry without content.
    QCOMPARE(codeOf(engine->downloadUrl("too-big")), int(BackendError::NotFound));

    CHECK_OK(engine->uploadFile("largest", largest));
    const auto url = engine->downloadUrl("largest");
    CHECK_OK(url);
    // The second argument is the most the caller will accept, and it is inclusive: one byte less
    // than the file's size is refused and not cut short, exactly its size is accepted.
    const auto refused = engine->downloadFile(url.value(), largest.size() - 1);
    QCOMPARE(codeOf(refused), int(BackendError::ResourceExhausted));
    const auto downloaded = engine->downloadFile(url.value(), largest.size());
    CHECK_OK(downloaded);
    QCOMPARE(downloaded.value().size(), largest.size());
    QCOMPARE(downloaded.value(), largest);
}

void TestSqliteEngine::malformedFileUrls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("expectedError");

    const int invalid = BackendError::InvalidArgument;
    const int notFound = BackendError::NotFound;
    // The first two rows are well-formed URLs for files the store doesn't have, hence NotFound.
    // The second shows that the path is looked up in the store and not on the disk. The remaining
    // rows are not valid URLs of this scheme.
    QTest::newRow("unknown file") << "nookling-file:nope.png?v=1" << notFound;
    QTest::newRow("absolute-looking unknown") << "nookling-file:/etc/passwd?v=1" << notFound;
    QTest::newRow("empty") << "" << invalid;
    QTest::newRow("other scheme") << "file:///etc/passwd" << invalid;
    QTest::newRow("web URL") << "https://example.com/a.png?v=1" << invalid;
    QTest::newRow("scheme in capitals") << "NOOKLING-FILE:a.png?v=1" << invalid;
    QTest::newRow("no version") << "nookling-file:a.png" << invalid;
    QTest::newRow("empty version") << "nookling-file:a.png?v=" << invalid;
    // The version has one spelling. If "01" were accepted as 1, two different URLs would stand for
    // the same content.
    QTest::newRow("version with a leading zero") << "nookling-file:a.png?v=01" << invalid;
    QTest::newRow("version not digits") << "nookling-file:a.png?v=1x" << invalid;
    QTest::newRow("negative version") << "nookling-file:a.png?v=-1" << invalid;
    QTest::newRow("more query") << "nookling-file:a.png?v=1&x=2" << invalid;
    QTest::newRow("empty path") << "nookling-file:?v=1" << invalid;
    QTest::newRow("broken escape") << "nookling-file:a%2.png?v=1" << invalid;
    // "a%2fb" would decode to a/b, which the test uploads, so a lenient decoder would return
    // content here. The same holds for "%61.png" in the next row, which decodes to a.png.
    QTest::newRow("lower-case escape") << "nookling-file:a%2fb?v=1" << invalid;
    QTest::newRow("needless escape") << "nookling-file:%61.png?v=1" << invalid;
    QTest::newRow("unescaped space") << "nookling-file:a b.png?v=1" << invalid;
    QTest::newRow("not UTF-8") << "nookling-file:%FF.png?v=1" << invalid;
    // In Perl-style patterns a dollar sign also matches just before a final newline, so a pattern
    // that relies on it would let this URL through.
    QTest::newRow("trailing newline") << "nookling-file:a.png?v=1\n" << invalid;
    // These 22 digits don't fit into a signed 64-bit number, which ends at 19 digits. The URL has
    // to be refused, not wrapped round to some other version.
    QTest::newRow("huge version") << "nookling-file:a.png?v=1234567890123456789012" << invalid;
}

void TestSqliteEngine::malformedFileUrls()
{
    QFETCH(QString, url);
    QFETCH(int, expectedError);
    auto engine = signedInEngine(m_path);
    QVERIFY(engine);
    // Both files exist so that a wrongly accepted URL would lead to real content and show up as
    // success, not as NotFound.
    CHECK_OK(engine->uploadFile("a.png", "a"));
    CHECK_OK(engine->uploadFile("a/b", "ab"));
    QCOMPARE(codeOf(engine->downloadFile(url, 1000)), expectedError);
}

void TestSqliteEngine::traversalLookingPathsAreJustKeys()
{
    auto engine = signedInEngine(m_path);
    QVERIFY(engine);
    // As file paths, "a/../b", "b" and "./b" would all be the same file. As keys they are three
    // entries, each with its own content.
    const QStringList paths{"../../etc/passwd", "/etc/passwd", "a/../b", "b", "./b", "~/x"};
    // All uploads come before the first download; if two of the paths were treated as one, the
    // later upload would have overwritten the earlier and its check would fail.
    for (const QString &path : paths)
        CHECK_OK(engine->uploadFile(path, "content of " + path.toUtf8()));
    for (const QString &path : paths) {
        const auto url = engine->downloadUrl(path);
        CHECK_OK(url);
        const auto downloaded = engine->downloadFile(url.value(), 1000);
        CHECK_OK(downloaded);
        QCOMPARE(downloaded.value(), "content of " + path.toUtf8());
    }
    // Nothing was written beside the database.
    const QStringList beside =
        QDir(QFileInfo(m_path).absolutePath()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    for (const QString &name : beside)
        QVERIFY2(name.startsWith("backend.sqlite3"), qPrintable(name));
    QVERIFY(!QFileInfo::exists(m_home->path() + "/x"));
}

void TestSqliteEngine::credentialsHaveTheExpectedForm()
{
    SqliteEngine engine(m_path);
    CHECK_OK(engine.connect());
    const auto first = engine.createAccount();
    const auto second = engine.createAccount();
    CHECK_OK(first);
    CHECK_OK(second);
    for (const AccountCredentials &credentials : {first.value(), second.value()}) {
        QVERIFY2(!QUuid::fromString(credentials.account).isNull(), qPrintable(credentials.account));
        // The account is a UUID in capitals without braces. Ids are compared as text, so a second
        // spelling would be a different account.
        QCOMPARE(credentials.account, credentials.account.toUpper());
        QVERIFY(!credentials.account.contains('{'));
        // 32 random bytes, base64url without padding.
        QCOMPARE(credentials.secret.size(), 43);
        QVERIFY(QRegularExpression("^[A-Za-z0-9_-]+$").match(credentials.secret).hasMatch());
        // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters. Decoding the
        // text has to give all 32 bytes back.
        QCOMPARE(
            QByteArray::fromBase64(credentials.secret.toLatin1(), QByteArray::Base64UrlEncoding)
                .size(),
            32);
    }
    QVERIFY(first.value().account != second.value().account);
    QVERIFY(first.value().secret != second.value().secret);

    // Only a hash of the secret is stored.
    engine.signIn(first.value());
    CHECK_OK(engine.writeDocument({"things", "flush"}, {{"a", 1}}, WriteMode::Set));
    QByteArray everything;
    // A recent commit may still be in the write-ahead log and not in the main file, so both are
    // searched. A file that cannot be opened adds nothing.
    for (const char *suffix : {"", "-wal"}) {
        QFile file(m_path + suffix);
        if (file.open(QIODevice::ReadOnly))
            everything += file.readAll();
    }
    // Finding the account shows that the bytes read do contain the accounts. Without this, the
    // next check would also pass on an empty buffer.
    QVERIFY(everything.contains(first.value().account.toUtf8()));
    QVERIFY(!everything.contains(first.value().secret.toUtf8()));
}

void TestSqliteEngine::signInChecksTheSecret_data()
{
    QTest::addColumn<QString>("change");
    // The texts in this column choose a branch in the test. Anything not named there, here
    // "empty", ends in the last branch and clears the whole credentials.
    QTest::newRow("wrong secret") << "secret";
    QTest::newRow("secret of another account") << "other secret";
    QTest::newRow("unknown account") << "account";
    QTest::newRow("empty secret") << "empty secret";
    QTest::newRow("empty credentials") << "empty";
}

void TestSqliteEngine::signInChecksTheSecret()
{
    QFETCH(QString, change);
    SqliteEngine engine(m_path);
    CHECK_OK(engine.connect());
    const AccountCredentials right = engine.createAccount().value();
    const AccountCredentials other = engine.createAccount().value();

    AccountCredentials given = right;
    // Swaps the first character for another from the same alphabet. The secret keeps its length
    // and form, so it is the comparison that has to refuse it and not a check of the format.
    if (change == "secret")
        given.secret[0] = given.secret[0] == 'A' ? 'B' : 'A';
    else if (change == "other secret")
        given.secret = other.secret;
    else if (change == "account")
        given.account = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    else if (change == "empty secret")
        given.secret.clear();
    else
        given = {};

    const Completion refused = engine.signIn(given);
    QCOMPARE(codeOf(refused), int(BackendError::Unauthenticated));
    // Each string contains the empty string, so the cases with an empty secret have to be left out
    // of this check.
    QVERIFY(given.secret.isEmpty() || !refused.error().description.contains(given.secret));
    QVERIFY(!refused.error().description.contains(right.secret));
    // A refused sign-in leaves the engine connected but not signed in. The same instance can try
    // again, and then reading succeeds even though the document doesn't exist.
    QCOMPARE(codeOf(engine.getDocument({"things", "a"})), int(BackendError::Unauthenticated));
    CHECK_OK(engine.signIn(right));
    CHECK_OK(engine.getDocument({"things", "a"}));
}

void TestSqliteEngine::operationsNeedSignIn_data()
{
    QTest::addColumn<QString>("operation");
    for (const char *operation : {"getDocument", "writeDocument", "deleteDocument", "runQuery",
                                  "uploadFile", "downloadUrl", "downloadFile", "deleteAccount"})
        QTest::newRow(operation) << operation;
}

void TestSqliteEngine::operationsNeedSignIn()
{
    QFETCH(QString, operation);

    // Prepared by a signed-in instance, tried by one that never signed in and
    // by one whose account was deleted.
    AccountCredentials credentials;
    auto owner = signedInEngine(m_path, &credentials);
    QVERIFY(owner);
    // The document and the file exist, so an operation that forgot the sign-in check would succeed
    // or change something and would not hide behind NotFound.
    CHECK_OK(owner->writeDocument({"things", "a"}, {{"a", 1}}, WriteMode::Set));
    CHECK_OK(owner->uploadFile("f", "bytes"));
    const QString url = owner->downloadUrl("f").value();

    // Runs the operation named by the row and returns its error code. A name without a branch of
    // its own runs deleteAccount(), as the last row does.
    auto attempt = [&](SqliteEngine &engine) -> int {
        if (operation == "getDocument")
            return codeOf(engine.getDocument({"things", "a"}));
        if (operation == "writeDocument")
            return codeOf(engine.writeDocument({"things", "a"}, {{"a", 2}}, WriteMode::Set));
        if (operation == "deleteDocument")
            return codeOf(engine.deleteDocument({"things", "a"}));
        if (operation == "runQuery")
            return codeOf(engine.runQuery(Query("things")));
        if (operation == "uploadFile")
            return codeOf(engine.uploadFile("f", "other"));
        if (operation == "downloadUrl")
            return codeOf(engine.downloadUrl("f"));
        if (operation == "downloadFile")
            return codeOf(engine.downloadFile(url, 100));
        return codeOf(engine.deleteAccount());
    };

    SqliteEngine stranger(m_path);
    // Connected on purpose: without a connection the engine answers Unavailable, which would say
    // nothing about the sign-in.
    CHECK_OK(stranger.connect());
    QCOMPARE(attempt(stranger), int(BackendError::Unauthenticated));

    auto deleted = signedInEngine(m_path);
    QVERIFY(deleted);
    // Deleting the account also ends the session of the instance that did it, so the next
    // operation is refused without a new sign-in attempt.
    CHECK_OK(deleted->deleteAccount());
    QCOMPARE(attempt(*deleted), int(BackendError::Unauthenticated));

    // Nothing changed.
    QCOMPARE(owner->getDocument({"things", "a"}).value().fields, (FieldMap{{"a", 1}}));
    QCOMPARE(owner->downloadFile(url, 100).value(), QByteArray("bytes"));
}

void TestSqliteEngine::credentialsSurviveANewInstanceUntilDeleted()
{
    AccountCredentials credentials;
    {
        // The block ends the first engine before the next one starts, so what is read below comes
        // from the file and not from memory.
        auto engine = signedInEngine(m_path, &credentials);
        QVERIFY(engine);
        CHECK_OK(engine->writeDocument({"things", "mine"}, {{"a", 1}}, WriteMode::Set));
    }
    SqliteEngine later(m_path);
    CHECK_OK(later.connect());
    CHECK_OK(later.signIn(credentials));
    QCOMPARE(later.getDocument({"things", "mine"}).value().fields, (FieldMap{{"a", 1}}));

    // A second instance is signed in to the same account when it is deleted. Its next sign-in has
    // to look the account up again and be refused, although its earlier one was accepted.
    SqliteEngine elsewhere(m_path);
    CHECK_OK(elsewhere.connect());
    CHECK_OK(elsewhere.signIn(credentials));
    CHECK_OK(later.deleteAccount());
    QCOMPARE(codeOf(later.getDocument({"things", "mine"})), int(BackendError::Unauthenticated));
    QCOMPARE(codeOf(later.signIn(credentials)), int(BackendError::Unauthenticated));
    QCOMPARE(codeOf(elsewhere.signIn(credentials)), int(BackendError::Unauthenticated));
}

void TestSqliteEngine::ownChangesAreReported()
{
    auto engine = signedInEngine(m_path);
    QVERIFY(engine);
    QList<QList<DocumentPath>> reports;
    engine->onChange = [&](const QList<DocumentPath> &paths) { reports.append(paths); };
    // Counts a path over all reports so far, including repeats within one report, so both a
    // missing and a doubled report change the number.
    auto seen = [&](const DocumentPath &path) {
        int count = 0;
        for (const QList<DocumentPath> &paths : std::as_const(reports))
            count += int(paths.count(path));
        return count;
    };

    const DocumentPath a{"things", "a"}, missing{"things", "missing"}, marker{"things", "marker"};
    CHECK_OK(engine->writeDocument(a, {{"n", 1}}, WriteMode::Set, "m-1"));
    // Reports may arrive through the event loop, which this macro keeps running while it waits. A
    // plain comparison right after the write could come too early.
    QTRY_COMPARE(seen(a), 1);
    CHECK_OK(engine->deleteDocument(a));
    QTRY_COMPARE(seen(a), 2);

    // Neither a replay nor deleting what does not exist is a change.
    CHECK_OK(engine->writeDocument(a, {{"n", 1}}, WriteMode::Set, "m-1"));
    CHECK_OK(engine->deleteDocument(missing));
    QCOMPARE(codeOf(engine->writeDocument(missing, {{"n", 1}}, WriteMode::Update)),
             int(BackendError::NotFound));
    // An absent report cannot be waited for. This marker is written last, and once it has been
    // reported, reports for the three calls before it would have arrived as well.
    CHECK_OK(engine->writeDocument(marker, {{"n", 1}}, WriteMode::Set));
    QTRY_COMPARE(seen(marker), 1);
    QCOMPARE(seen(a), 2);
    QCOMPARE(seen(missing), 0);
    // An empty list would claim that anything may have changed. Ordinary writes of the engine's
    // own must name their paths.
    for (const QList<DocumentPath> &paths : std::as_const(reports))
        QVERIFY(!paths.isEmpty());
}

void TestSqliteEngine::anotherThreadsWritesAreReported()
{
    EngineThread first(m_path), second(m_path);
    bool ready = true;
    for (EngineThread *thread : {&first, &second}) {
        // A failed check inside this function would only leave the lambda and let the test go on.
        // The outcome is therefore collected in ready and checked on the test's thread.
        thread->run([&] {
            const Completion connected = thread->engine().connect();
            const auto account = thread->engine().createAccount();
            ready = ready && connected.ok() && account.ok() &&
                    thread->engine().signIn(account.value()).ok();
        });
    }
    QVERIFY(ready);

    qint64 latencySum = 0;
    const int rounds = 5;
    for (int round = 0; round < rounds; ++round) {
        const DocumentPath path{"things", QStringLiteral("doc-%1").arg(round)};
        // The roles alternate, so reporting is tested in both directions: first writes in rounds
        // 0, 2 and 4, second in rounds 1 and 3.
        EngineThread &writer = round % 2 ? second : first;
        EngineThread &reader = round % 2 ? first : second;
        qint64 committed = 0;
        Completion written = succeeded();
        writer.run([&] {
            written = writer.engine().writeDocument(path, {{"round", round}}, WriteMode::Set);
            // Taken on the writer's thread directly after the write returns, so the time to switch
            // back to the test's thread isn't counted as latency.
            committed = testClock.nsecsElapsed();
        });
        CHECK_OK(written);
        QTRY_VERIFY(reader.firstSeen(path) >= 0);
        // The writer hears about its own write once. Reading it again from the shared feed, like a
        // change by another instance, would make it two.
        QTRY_COMPARE(writer.timesSeen(path), 1);
        latencySum += reader.firstSeen(path) - committed;
    }
    qInfo("Commit in one instance to onChange in another: %.2f ms on average",
          double(latencySum) / rounds / 1e6);

    // An own write committed right after another instance's write that this
    // one has not read yet: both are reported, once each.
    const DocumentPath theirs{"things", "theirs"}, mine{"things", "mine"};
    const DocumentPath last{"things", "last"};
    Completion theirsWritten = succeeded(), mineWritten = succeeded();
    // The calls are nested so that second's thread is busy while first commits. It cannot handle
    // the notice in between and makes its own write without having read the other. First never
    // waits for second here, so there is no deadlock.
    second.run([&] {
        first.run([&] {
            theirsWritten = first.engine().writeDocument(theirs, {{"n", 1}}, WriteMode::Set);
        });
        mineWritten = second.engine().writeDocument(mine, {{"n", 1}}, WriteMode::Set);
    });
    CHECK_OK(theirsWritten);
    CHECK_OK(mineWritten);
    // A later write acts as a marker: once second has seen it, it has gone through everything
    // before it, and the two counts are final.
    first.run([&] {
        theirsWritten = first.engine().writeDocument(last, {{"n", 1}}, WriteMode::Set);
    });
    CHECK_OK(theirsWritten);
    QTRY_VERIFY(second.firstSeen(last) >= 0);
    QCOMPARE(second.timesSeen(theirs), 1);
    QCOMPARE(second.timesSeen(mine), 1);
    QTRY_COMPARE(first.timesSeen(mine), 1);

    const DocumentPath gone{"things", "doc-0"};
    Completion deleted = succeeded();
    second.run([&] { deleted = second.engine().deleteDocument(gone); });
    CHECK_OK(deleted);
    // The path doc-0 was written by first in round 0, which gave the first report; the deletion by
    // second gives the other one.
    QTRY_COMPARE(first.timesSeen(gone), 2);
    // The few changes here can all be named, so falling back to "anything may have changed" would
    // be a loss of detail.
    QVERIFY(!first.sawEverythingChanged());
    QVERIFY(!second.sawEverythingChanged());
}

void TestSqliteEngine::anotherProcessesWritesAreReported()
{
    EngineThread reader(m_path);
    Completion connected = succeeded();
    reader.run([&] {
        // Each step hands its result on in connected, because the check has to happen on the
        // test's thread after run() has returned.
        connected = reader.engine().connect();
        if (connected.ok()) {
            const auto account = reader.engine().createAccount();
            connected = account.ok() ? reader.engine().signIn(account.value())
                                     : Completion(account.error());
        }
    });
    CHECK_OK(connected);

    const DocumentPath path{"things", "from-child"};
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    // With the program's name these make five arguments, which is what main() looks for before it
    // takes the child's path.
    child.setArguments({"--write-document", m_path, path.collection, path.id});
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start();
    // Waiting blocks the test's thread only. The reader's event loop runs on its own thread and
    // can receive the change before the child has ended.
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    const qint64 finished = testClock.nsecsElapsed();

    QTRY_VERIFY(reader.firstSeen(path) >= 0);
    // The figure can be negative: the child commits before it shuts down, so the report may
    // precede its exit.
    qInfo("Child process exit to onChange: %.2f ms",
          double(reader.firstSeen(path) - finished) / 1e6);
    Outcome<DocumentSnapshot> read = DocumentSnapshot{};
    reader.run([&] { read = reader.engine().getDocument(path); });
    CHECK_OK(read);
    QCOMPARE(read.value().fields.value("writer"), FieldValue("child process"));
    // The stored process id must differ from this one's. Otherwise the write would have come from
    // the same process and the test would prove nothing about crossing the border.
    QVERIFY(read.value().fields.value("pid") != FieldValue(QCoreApplication::applicationPid()));
}

void TestSqliteEngine::readerFarBehindIsToldAnythingChanged()
{
    EngineThread reader(m_path);
    Completion connected = succeeded();
    // The reader connects but doesn't sign in; change reports arrive without an account.
    reader.run([&] { connected = reader.engine().connect(); });
    CHECK_OK(connected);
    auto writer = signedInEngine(m_path);
    QVERIFY(writer);

    // The reader's thread is held (as a process stopped by the system would be)
    // while more changes are written than the feed keeps.
    QSemaphore held, release;
    // Posted and not run, as run() would block the test until release is given, and that happens
    // only after the writes.
    reader.post([&] {
        held.release();
        release.acquire();
    });
    // Waits until the reader's thread has really stopped. Otherwise it could still follow the
    // first changes and not fall behind far enough.
    held.acquire();
    const DocumentPath counter{"things", "counter"};
    // 300 more than the feed keeps, so the oldest changes the reader has missed are gone and it
    // cannot list all the paths.
    const qint64 writes = SqliteEngine::keptChanges + 300;
    for (qint64 i = 0; i < writes; ++i) {
        const Completion written = writer->writeDocument(counter, {{"n", i}}, WriteMode::Set);
        // A failed check leaves the test at once. The reader's thread has to be let go first, or
        // its destructor would wait forever for a call that cannot run.
        if (!written.ok())
            release.release();
        CHECK_OK(written);
    }
    release.release();
    QTRY_VERIFY_WITH_TIMEOUT(reader.sawEverythingChanged(), 10000);

    // Afterwards it follows single paths again.
    const DocumentPath after{"things", "after"};
    CHECK_OK(writer->writeDocument(after, {{"n", 1}}, WriteMode::Set));
    // Having fallen behind is not a lasting state: after the general report the reader continues
    // from the present and names this path exactly once.
    QTRY_COMPARE(reader.timesSeen(after), 1);
}

void TestSqliteEngine::unusableDatabaseIsAnError_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("expectedError");

    const int internal = BackendError::Internal;
    QTest::newRow("random bytes") << "random" << internal;
    QTest::newRow("text file") << "text" << internal;
    QTest::newRow("truncated header") << "truncated" << internal;
    QTest::newRow("another program's database") << "foreign" << internal;
    // The one file here that belongs to the engine and is intact. It was made by a newer version,
    // which is a different situation from an unreadable file and has its own code.
    QTest::newRow("newer schema") << "newer" << int(BackendError::FailedPrecondition);
    QTest::newRow("symbolic link") << "symlink" << internal;
    QTest::newRow("directory") << "directory" << internal;
}

void TestSqliteEngine::unusableDatabaseIsAnError()
{
    QFETCH(QString, kind);
    QFETCH(int, expectedError);

    // In most rows no engine has run yet, so the folder for the file has to be made here.
    QVERIFY(QDir().mkpath(QFileInfo(m_path).absolutePath()));
    if (kind == "random") {
        QByteArray bytes(16384, '\0');
        for (char &byte : bytes)
            byte = char(QRandomGenerator::global()->generate());
        QVERIFY(writeFile(m_path, bytes));
    } else if (kind == "text") {
        QVERIFY(writeFile(m_path, "name=value\n"));
    } else if (kind == "truncated") {
        // The length is given because the signature ends in a zero byte that belongs to it. With
        // 40 bytes after it the file has 56, less than the 100 of a full SQLite header.
        QVERIFY(writeFile(m_path, QByteArray("SQLite format 3\0", 16) + QByteArray(40, '\xff')));
    } else if (kind == "foreign") {
        QVERIFY(rawExec(m_path, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('x');"));
    } else if (kind == "newer") {
        {
            // The engine makes a proper store first and closes it; then just the schema number is
            // raised, so nothing else can be the reason for the refusal.
            SqliteEngine engine(m_path);
            CHECK_OK(engine.connect());
        }
        QVERIFY(rawExec(m_path, "PRAGMA user_version = 99"));
    } else if (kind == "symlink") {
        // The target is an empty file, which SQLite would accept as a new database. The refusal is
        // therefore about the link and not about what it leads to.
        QVERIFY(writeFile(m_home->path() + "/elsewhere", ""));
        QVERIFY(QFile::link(m_home->path() + "/elsewhere", m_path));
    } else {
        QVERIFY(QDir().mkpath(m_path));
    }
    QByteArray original;
    // Read before the engine touches the file, for the comparison at the end. A directory has no
    // content to keep and leaves this empty.
    if (QFile file(m_path); QFileInfo(m_path).isFile() && file.open(QIODevice::ReadOnly))
        original = file.readAll();

    SqliteEngine engine(m_path);
    const Completion connected = engine.connect();
    QCOMPARE(codeOf(connected), expectedError);
    // The path is given in the text and again as a field of its own, so a caller can name the file
    // without taking the message apart.
    QVERIFY2(connected.error().description.contains(m_path),
             qPrintable(connected.error().description));
    QCOMPARE(connected.error().cause, BackendError::Cause::StoreFileUnusable);
    QCOMPARE(connected.error().storeFile, m_path);
    QVERIFY(!engine.isConnected());
    // Everything else refuses politely.
    QCOMPARE(codeOf(engine.createAccount()), int(BackendError::Unavailable));
    QCOMPARE(codeOf(engine.getDocument({"things", "a"})), int(BackendError::Unavailable));
    QCOMPARE(codeOf(engine.runQuery(Query("things"))), int(BackendError::Unavailable));
    // Trying again gives the same answer, and the file is left as it was.
    QCOMPARE(codeOf(engine.connect()), expectedError);
    if (kind != "symlink" && kind != "directory") {
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), original);
    }
}

void TestSqliteEngine::damagedDocumentIsAnError()
{
    auto engine = signedInEngine(m_path);
    QVERIFY(engine);
    const DocumentPath good{"things", "good"}, bad{"things", "bad"};
    CHECK_OK(engine->writeDocument(good, {{"a", 1}}, WriteMode::Set));
    // Untagged, as no engine writes it.
    QVERIFY(rawExec(m_path, "INSERT INTO documents (collection, id, data, version) VALUES "
                            "('things', 'bad', '{\"a\":5}', 1)"));
    QCOMPARE(codeOf(engine->getDocument(bad)), int(BackendError::Internal));
    // The query fails as a whole. Leaving the damaged document out would make it look deleted to
    // the caller.
    QCOMPARE(codeOf(engine->runQuery(Query("things"))), int(BackendError::Internal));
    // A merge needs the old fields and cannot read them. Create needs to know only that the
    // document exists, so it gives its usual answer.
    QCOMPARE(codeOf(engine->writeDocument(bad, {{"b", 2}}, WriteMode::Merge)),
             int(BackendError::Internal));
    QCOMPARE(codeOf(engine->writeDocument(bad, {{"b", 2}}, WriteMode::Create)),
             int(BackendError::AlreadyExists));
    QCOMPARE(engine->getDocument(good).value().fields, (FieldMap{{"a", 1}}));

    // Replacing it repairs it.
    CHECK_OK(engine->writeDocument(bad, {{"b", 2}}, WriteMode::Set));
    QCOMPARE(engine->getDocument(bad).value().fields, (FieldMap{{"b", 2}}));
    const auto all = engine->runQuery(Query("things"));
    CHECK_OK(all);
    QCOMPARE(idsOf(all.value()), (QStringList{"bad", "good"}));
}

void TestSqliteEngine::databaseFilesAreOwnerOnly()
{
    // Starting without the folder makes the engine create everything itself, so the modes below
    // are its doing.
    QVERIFY(!QFileInfo::exists(QFileInfo(m_path).absolutePath()));
    {
        auto engine = signedInEngine(m_path);
        QVERIFY(engine);
        CHECK_OK(engine->writeDocument({"things", "a"}, {{"a", 1}}, WriteMode::Set));
        // Checked while the engine is open, because SQLite usually removes the log and the
        // shared-memory file when the last connection closes.
        for (const char *suffix : {"", "-wal", "-shm"})
            QCOMPARE(fileMode(m_path + suffix), 0600);
    }
    // Files made or loosened by someone else are tightened at the next start.
    for (const char *suffix : {"", "-wal", "-shm"}) {
        // The two companion files may be gone after the block above, so only those that exist can
        // be loosened.
        if (QFileInfo::exists(m_path + suffix))
            QVERIFY(::chmod(QFile::encodeName(m_path + suffix).constData(), 0644) == 0);
    }
    // The start has to restore 0600 on the main file and make the new companion files with it as
    // well, although the main file had been readable by everyone.
    auto engine = signedInEngine(m_path);
    QVERIFY(engine);
    CHECK_OK(engine->writeDocument({"things", "b"}, {{"a", 1}}, WriteMode::Set));
    for (const char *suffix : {"", "-wal", "-shm"})
        QCOMPARE(fileMode(m_path + suffix), 0600);
}

void TestSqliteEngine::damagedStoreIsSetAsideAndStartedAnew_data()
{
    QTest::addColumn<QString>("damage");

    // The texts in this column choose the filling byte and the page: "last" takes the final page,
    // the other two take the middle one.
    QTest::newRow("a page in the middle overwritten") << "ff";
    QTest::newRow("a page in the middle zeroed") << "zero";
    QTest::newRow("the last page garbled") << "last";
}

void TestSqliteEngine::damagedStoreIsSetAsideAndStartedAnew()
{
    QFETCH(QString, damage);

    const DocumentPath kept{"things", "kept"};
    {
        auto engine = signedInEngine(m_path);
        QVERIFY(engine);
        // 200 documents of 1500 characters are at least 300,000 bytes, enough for a page in the
        // middle that is far from the header and for the page count checked below.
        for (int i = 0; i < 200; ++i)
            CHECK_OK(engine->writeDocument({"things", QString::number(i)},
                                           {{"text", QString(1500, QChar(u'a' + i % 26))}},
                                           WriteMode::Set));
        CHECK_OK(engine->writeDocument(kept, {{"n", 1}}, WriteMode::Set));
    }
    // Moves everything from the write-ahead log into the main file and empties the log. Pages
    // still in the log would hide the damage done to the main file.
    QVERIFY(rawExec(m_path, "PRAGMA wal_checkpoint(TRUNCATE)"));
    QByteArray bytes;
    {
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        bytes = file.readAll();
    }
    // SQLite's header has the page size at offset 16 as two bytes, the higher first: 0x10 and 0x00
    // give 4096.
    const int pageSize = (uchar(bytes.at(16)) << 8) | uchar(bytes.at(17));
    QVERIFY(pageSize >= 512);
    const qsizetype pages = bytes.size() / pageSize;
    QVERIFY(pages > 20);
    // Pages are counted from 0 here, so the last is pages - 1. The first page with the header is
    // not touched, and the file can still be recognised as a SQLite database.
    const qsizetype page = damage == "last" ? pages - 1 : pages / 2;
    // Overwrites exactly one page and keeps the file's length. For "last" the bytes follow a
    // varying pattern instead of one repeated value.
    for (qsizetype i = page * pageSize; i < (page + 1) * pageSize; ++i)
        bytes[i] = damage == "zero" ? '\0' : damage == "ff" ? '\xff' : char(i * 7 + 3);
    QVERIFY(writeFile(m_path, bytes));
    // The log is shared by the whole process, so its present length is remembered and only what is
    // added after it is looked at.
    const QString logBefore = DebugLog::shared().text();
    SqliteEngine engine(m_path);
    // Unlike the files in unusableDatabaseIsAnError(), this one is recognisably a damaged store,
    // so connecting succeeds with a new one in its place.
    CHECK_OK(engine.connect());
    // The earlier account was in the damaged file, so a new one is needed before documents can be
    // read.
    const auto account = engine.createAccount();
    CHECK_OK(account);
    CHECK_OK(engine.signIn(account.value()));
    // A new, empty store that works.
    const auto read = engine.getDocument(kept);
    CHECK_OK(read);
    QVERIFY(!read.value().exists);
    CHECK_OK(engine.writeDocument(kept, {{"n", 2}}, WriteMode::Set));
    QCOMPARE(engine.getDocument(kept).value().fields, (FieldMap{{"n", 2}}));
    QCOMPARE(fileMode(m_path), 0600);

    // The damaged file is kept, as it was, under a name that says so.
    const QDir folder = QFileInfo(m_path).absoluteDir();
    const QStringList aside =
        folder.entryList({QFileInfo(m_path).fileName() + ".damaged-*"}, QDir::Files);
    QStringList asideFiles;
    // The log and the shared-memory file may have been moved along with the database. They share
    // the name's beginning and are left out, so that one damaged store counts as one file.
    for (const QString &name : aside) {
        if (!name.endsWith("-wal") && !name.endsWith("-shm"))
            asideFiles.append(name);
    }
    QCOMPARE(asideFiles.size(), 1);
    const QString asidePath = folder.filePath(asideFiles.first());
    // The suffix is eight digits, a hyphen and six digits, as in ".damaged-12345678-123456", with
    // nothing after it.
    QVERIFY2(QRegularExpression(R"(\.damaged-\d{8}-\d{6}$)").match(asidePath).hasMatch(),
             qPrintable(asidePath));
    {
        QFile file(asidePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Compared with the bytes written after the damage was done: the file was moved, not
        // repaired, shortened or checkpointed on the way.
        QCOMPARE(file.readAll(), bytes);
    }
    // The debug log says so (the line reaches it through the event loop).
    QCoreApplication::processEvents();
    const QString logged = DebugLog::shared().text().mid(logBefore.size());
    QVERIFY2(logged.contains("is damaged") && logged.contains(asidePath), qPrintable(logged));

    // The new store is sound: the next start keeps it.
    SqliteEngine again(m_path);
    CHECK_OK(again.connect());
    // The list has to be the same as before. Another entry would mean that a sound store had been
    // set aside, and its documents with it.
    QCOMPARE(folder.entryList({QFileInfo(m_path).fileName() + ".damaged-*"}, QDir::Files), aside);
}

// Takes the place of QTEST_MAIN, because the executable has two roles: without the special
// argument it runs the suite, with it it is the writing child process.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Checked before Qt Test sees the arguments, which doesn't know this option. The child's exit
    // code is that of writeOneDocument(), and no test runs in it.
    if (argc == 5 && qstrcmp(argv[1], "--write-document") == 0)
        return writeOneDocument(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                                QString::fromLocal8Bit(argv[4]));
    TestSqliteEngine test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sqliteengine.moc"
