// FirebaseService against the store named by NOOKLING_TEST_ENGINE: profiles,
// invite codes, friendships, live listeners and pokes between users who each
// have a Backend of their own (own profile folder, own anonymous account) on
// one shared store. Documents that the service would never write are put
// straight into the store past its rules.
// (One suite around one fixture of users on a store: longer than the usual
// file on purpose.)
#include "BackendTestEnvironment.h"
#include "BackendTestSupport.h"
#include "TestSupport.h"

#include "backend/Backend.h"
#include "backend/BackendWorker.h"
#include "backend/FirebaseService.h"
#include "backend/PostgresEngine.h"
#include "backend/SqliteEngine.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// Generous: the valgrind run is many times slower.
constexpr int waitMs = 20000;

// Polls until the two sides are equal, then compares once more with QCOMPARE, so that a timeout is
// reported with both values. Both expressions are evaluated many times and must tolerate that.
// QCOMPARE returns from the enclosing function on failure, so the macro belongs directly in a void
// test function.
#define WAIT_COMPARE(actual, expected)                                                             \
    do {                                                                                           \
        eventually([&] { return (actual) == (expected); });                                        \
        QCOMPARE(actual, expected);                                                                \
    } while (false)

// Takes variable arguments because the preprocessor splits at commas inside braces: a condition
// containing Events::Poke{id, "strobe", std::nullopt} would otherwise count as three macro
// arguments.
#define WAIT_VERIFY(...)                                                                           \
    do {                                                                                           \
        eventually([&] { return bool(__VA_ARGS__); });                                             \
        QVERIFY(__VA_ARGS__);                                                                      \
    } while (false)

// Fresh ids keep the tests apart on the store they share: a test can count the pokes or
// friendships of its own users without seeing those left by earlier ones.
QString uniqueId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

bool isInviteCode(const QString &code)
{
    // The alphabet leaves out I, O, 0 and 1, which gives 24 letters and 8 digits, 32 characters in
    // all. The pattern is anchored, so a longer string containing a valid code does not match. The
    // expression is static and thus compiled once, which matters to the loop of 2000 codes.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[ABCDEFGHJKLMNPQRSTUVWXYZ2-9]{6}")));
    return pattern.match(code).hasMatch();
}

// Puts an update on one line for failure messages, with a dash for each optional field that is
// absent. Times are printed with three decimals, so two updates can differ by less than a
// millisecond and still print alike.
QString describeUpdate(const FriendProfileUpdate &u)
{
    auto text = [](const auto &value) -> QString {
        if (!value)
            return QStringLiteral("-");
        using T = std::decay_t<decltype(*value)>;
        // The branches must be chosen at compile time: QString::number() has no overload for a
        // QString or a Timestamp, so an ordinary if would not compile for those fields.
        if constexpr (std::is_same_v<T, QString>)
            return *value;
        else if constexpr (std::is_same_v<T, Timestamp>)
            return QString::number(value->secondsSinceReferenceDate, 'f', 3);
        else
            return QString::number(*value);
    };
    return QStringList{u.userId,
                       u.name,
                       text(u.photoURL),
                       text(u.status),
                       text(u.statusUpdatedAt),
                       text(u.presenceState),
                       text(u.lastSeenAt),
                       text(u.mouseDistanceToday),
                       text(u.activeMinutesToday)}
        .join(QStringLiteral(" | "));
}

// "SELF" anywhere in `value` becomes `ownId`.
FieldValue withOwnId(const FieldValue &value, const QString &ownId)
{
    // Compared as an optional, so the test is on the whole string: "SELF" is replaced, while a
    // longer string containing it is kept.
    if (value.string() == std::optional<QString>(QStringLiteral("SELF")))
        return ownId;
    // Arrays are rebuilt element by element, nested arrays included. A map is returned as it is,
    // along with whatever it holds.
    if (const FieldArray *items = value.array()) {
        FieldArray replaced;
        for (const FieldValue &item : *items)
            replaced.append(withOwnId(item, ownId));
        return replaced;
    }
    return value;
}

FieldMap presenceFields(const QString &state)
{
    // Holds only presence fields, without a name or an invite code, so a user who has merely been
    // claimed still counts as unpublished. The distance is a double and the minutes an integer,
    // which are different stored types. lastSeenAt is a placeholder for the store's own time.
    return {{"presenceState", state},
            {"lastSeenAt", FieldValue::serverTimestamp()},
            {"mouseDistanceToday", 0.0},
            {"activeMinutesToday", 0},
            {"activityDate", "2024-05-01"}};
}

// What one service's four streams delivered, each received through a queued
// connection as the shell receives them.
struct Events
{
    struct Poke
    {
        QString from;
        QString animation;
        std::optional<QString> message;
        // Needed by contains() and removeOne(), with which the tests look up expected pokes. A
        // missing message differs from an empty one, since the optional itself is compared.
        bool operator==(const Poke &) const = default;
    };

    QList<std::pair<QString, QString>> added;
    QStringList removed;
    QList<FriendProfileUpdate> profiles;
    QList<Poke> pokes;

    // The service is the context object of every connection, so destroying it ends them and drops
    // deliveries still queued. The lambdas capture this, so the recorder must stay at its address
    // while the service can deliver. Queued signals arrive only when the event loop runs, which is
    // why the tests wait before reading the lists.
    void attach(FirebaseService *service)
    {
        QObject::connect(
            service, &FirebaseService::friendAdded, service,
            [this](const QString &id, const QString &name) {
                added.append({id, name});
            },
            Qt::QueuedConnection);
        QObject::connect(
            service, &FirebaseService::friendRemoved, service,
            [this](const QString &id) { removed.append(id); }, Qt::QueuedConnection);
        QObject::connect(
            service, &FirebaseService::friendProfileUpdated, service,
            [this](const FriendProfileUpdate &update) { profiles.append(update); },
            Qt::QueuedConnection);
        QObject::connect(
            service, &FirebaseService::incomingPoke, service,
            [this](const QString &from, const QString &animation,
                   const std::optional<QString> &message) {
                pokes.append({from, animation, message});
            },
            Qt::QueuedConnection);
    }
    // The same pokes in any order.
    bool pokesAre(QList<Poke> expected) const
    {
        // Compares the lists as multisets. The sizes are checked first; then each received poke
        // strikes one equal entry off the by-value copy of the expected ones. A poke received
        // twice but expected once thus fails at its second removal.
        if (expected.size() != pokes.size())
            return false;
        for (const Poke &poke : pokes) {
            if (!expected.removeOne(poke))
                return false;
        }
        return true;
    }
};

// Hands out the codes it is given before random ones, to force collisions.
class ScriptedCodeService : public FirebaseService
{
public:
    using FirebaseService::FirebaseService;

    // Used up from the front, one per draw. Once the list is empty, the draws are random as in the
    // real service.
    QStringList codes;
    int generated = 0;

protected:
    QString newInviteCode() override
    {
        // Counts scripted and random draws alike, so a test can tell how many attempts a publish
        // made and that a later publish made none.
        ++generated;
        return codes.isEmpty() ? generateInviteCode() : codes.takeFirst();
    }
};

// One installation: its backend, and the service once started. Declared so
// that the service goes first, then its recorder, then the backend.
struct User
{
    QString id;
    std::unique_ptr<Backend> backend;
    std::unique_ptr<Events> events;
    std::unique_ptr<FirebaseService> service;

    // Valid only after startService(); makeUser() creates the backend alone and leaves the pointer
    // null.
    FirebaseService &s() { return *service; }
};

// Writes and reads documents straight in the store, past every rule: a
// SqliteEngine of its own on the same file, or the PostgreSQL superuser.
class RawStore
{
public:
    // Reports the kind of store only after open(); before that both handles are null and the
    // answer is false.
    bool isSqlite() const { return m_sqlite != nullptr; }
    ~RawStore()
    {
        if (m_pg)
            PQfinish(m_pg);
    }

    // Opens the direct way into the store that the config names. The embedded engine works for a
    // signed-in account, so one is created for this connection alone. On the server the admin URL
    // is used instead of the URL that the backends get. initTestCase() lets a backend connect
    // first, since the store has to exist by then.
    bool open(const BackendConfig &config)
    {
        if (config.kind == BackendConfig::Kind::Sqlite) {
            m_sqlite = std::make_unique<SqliteEngine>(config.sqlitePath);
            if (!m_sqlite->connect().ok())
                return false;
            const Outcome<AccountCredentials> account = m_sqlite->createAccount();
            return account.ok() && m_sqlite->signIn(account.value()).ok();
        }
        m_pg = PQconnectdb(adminUrl().toUtf8().constData());
        // libpq prints server notices to stderr by default; the empty processor keeps them out of
        // the test output.
        PQsetNoticeProcessor(
            m_pg, [](void *, const char *) {}, nullptr);
        return PQstatus(m_pg) == CONNECTION_OK;
    }

    static QString adminUrl()
    {
        return BackendTestEnvironment::postgresValue(
            QStringLiteral("NOOKLING_TEST_POSTGRES_ADMIN_URL"));
    }

    PGconn *postgres() const { return m_pg; }

    // Replaces the whole document on either store. The embedded engine does so with a Set write.
    // On the server an upsert stores the tagged JSON and takes the next number of the version
    // sequence for a new row and an existing one alike, so each write raises the version. The
    // change is then announced, as no store function does it for a plain INSERT here.
    Completion write(const DocumentPath &path, const FieldMap &fields)
    {
        if (m_sqlite)
            return m_sqlite->writeDocument(path, fields, StorageEngine::WriteMode::Set);
        const QByteArray json = QJsonDocument(fieldsToJson(fields)).toJson(QJsonDocument::Compact);
        if (auto failed = sql("INSERT INTO nookling.documents (collection, id, data, version) "
                              "VALUES ($1, $2, $3::jsonb, nextval('nookling.versions')) "
                              "ON CONFLICT (collection, id) DO UPDATE "
                              "SET data = EXCLUDED.data, version = EXCLUDED.version",
                              {path.collection.toUtf8(), path.id.toUtf8(), json}))
            return *failed;
        return notify(path);
    }

    Completion remove(const DocumentPath &path)
    {
        if (m_sqlite)
            return m_sqlite->deleteDocument(path);
        // Deleting a row that does not exist is no error in SQL, so on the server this succeeds
        // for an absent document and still announces a change.
        if (auto failed = sql("DELETE FROM nookling.documents WHERE collection = $1 AND id = $2",
                              {path.collection.toUtf8(), path.id.toUtf8()}))
            return *failed;
        return notify(path);
    }

    // The networked store lets an account befriend only a user whose code it
    // looked up: recorded here as if `user` had looked up `other`'s code.
    void allowFriendship(const User &user, const QString &other)
    {
        if (m_sqlite)
            return;
        // The account is found through user_owners, so the user must already own its id there.
        // Without such a row the SELECT yields nothing, nothing is recorded, and the
        // createFriendship() that follows has no lookup to rely on.
        sql("INSERT INTO nookling.code_lookups (account, user_id) "
            "SELECT o.account, $2 FROM nookling.user_owners o WHERE o.user_id = $1",
            {user.id.toUtf8(), other.toUtf8()});
    }

    // The networked store carries pokes and profiles between friends only; on
    // it, the two become friends past the rules.
    void befriendOnServer(const QString &a, const QString &b)
    {
        if (m_sqlite)
            return;
        // The smaller id comes first, both in the document id and in the users array, as
        // friendshipId() orders them. Plain QString comparison is enough for the ids of
        // uniqueId(), which hold only hex digits and dashes; it would part from code point order
        // beyond the basic plane.
        const QString first = std::min(a, b), second = std::max(a, b);
        write({"friendships", first + "_" + second},
              {{"users", FieldArray{first, second}}, {"status", "active"}});
    }

    // An absent document is a success whose snapshot has exists unset, while a document whose JSON
    // cannot be decoded is an Internal error. Tests can thus tell a deletion from damaged data.
    // This read bypasses the listeners and the user's own backend, so it shows what is really
    // stored.
    Outcome<DocumentSnapshot> read(const DocumentPath &path)
    {
        if (m_sqlite)
            return m_sqlite->getDocument(path);
        QList<QByteArray> row;
        if (auto failed = sql("SELECT data::text, version::text FROM nookling.documents "
                              "WHERE collection = $1 AND id = $2",
                              {path.collection.toUtf8(), path.id.toUtf8()}, &row))
            return *failed;
        DocumentSnapshot snapshot;
        snapshot.path = path;
        if (row.isEmpty())
            return snapshot;
        const std::optional<FieldMap> fields =
            fieldsFromJson(QJsonDocument::fromJson(row.at(0)).object());
        if (!fields)
            return BackendError{BackendError::Internal, QStringLiteral("undecodable document")};
        snapshot.exists = true;
        snapshot.fields = *fields;
        snapshot.version = row.at(1).toLongLong();
        return snapshot;
    }

    // One of the store's settings (the networked store's nookling.settings, the
    // embedded store's settings table).
    void setSetting(const QByteArray &key, double value)
    {
        if (m_sqlite) {
            // The engine offers no way here to change a setting, so a second connection to the
            // same file does it. Other connections may be holding the lock at that moment, hence
            // the busy timeout of five seconds instead of an immediate failure.
            sqlite3 *db = nullptr;
            if (sqlite3_open(QFile::encodeName(m_sqlite->databasePath()).constData(), &db) ==
                SQLITE_OK) {
                sqlite3_busy_timeout(db, 5000);
                sqlite3_stmt *update = nullptr;
                sqlite3_prepare_v2(db, "UPDATE settings SET value = ?2 WHERE key = ?1", -1, &update,
                                   nullptr);
                // SQLITE_TRANSIENT makes SQLite take its own copy of the key, so the binding does
                // not depend on how long the byte array lives.
                sqlite3_bind_text(update, 1, key.constData(), int(key.size()), SQLITE_TRANSIENT);
                sqlite3_bind_double(update, 2, value);
                if (sqlite3_step(update) != SQLITE_DONE)
                    qWarning("setting %s failed", key.constData());
                sqlite3_finalize(update);
            }
            // Closed even if opening failed, because sqlite3_open normally hands back a handle in
            // that case too, and it has to be released.
            sqlite3_close(db);
            return;
        }
        // Seventeen significant digits carry a double through text without loss, which a retention
        // of a few seconds expressed in days needs. An UPDATE that finds no such key changes
        // nothing and counts as success.
        if (auto failed = sql("UPDATE nookling.settings SET value = $2::numeric WHERE key = $1",
                              {key, QByteArray::number(value, 'g', 17)}))
            qWarning("setting %s failed: %s", key.constData(), qPrintable(failed->description));
    }

    // Runs one statement; the first row's columns go to `row`.
    std::optional<BackendError> sql(const char *statement, const QList<QByteArray> &parameters,
                                    QList<QByteArray> *row = nullptr)
    {
        // The pointers refer to the buffers of the caller's byte arrays, which live until the call
        // returns. No lengths are passed, so libpq reads the parameters as text ending at the
        // first zero byte. The result is empty on success and holds the error otherwise, so
        // callers write if (auto failed = sql(...)).
        QList<const char *> values;
        for (const QByteArray &parameter : parameters)
            values.append(parameter.constData());
        PGresult *result = PQexecParams(m_pg, statement, int(values.size()), nullptr, values.data(),
                                        nullptr, nullptr, 0);
        std::optional<BackendError> failure;
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            failure = BackendError{BackendError::Internal,
                                   QString::fromUtf8(PQresultErrorMessage(result)).trimmed()};
        } else if (row && PQntuples(result) > 0) {
            // When the query finds no row, the output list stays as it was; read() relies on this
            // to recognise an absent document. An SQL NULL arrives as an empty byte array.
            for (int column = 0; column < PQnfields(result); ++column)
                row->append(QByteArray(PQgetvalue(result, 0, column)));
        }
        // Comes after the error text and the column values have been copied, since both belong to
        // the result and go with it.
        PQclear(result);
        return failure;
    }

private:
    // What the store's own write functions announce.
    Completion notify(const DocumentPath &path)
    {
        if (auto failed = sql("SELECT nookling.notify_change($1, $2)",
                              {path.collection.toUtf8(), path.id.toUtf8()}))
            return *failed;
        return succeeded();
    }

    // Once open() has been called, one of these two handles is in use, and the methods choose
    // their store by whether m_sqlite is set. The connection in m_pg is owned here and closed by
    // the destructor.
    std::unique_ptr<SqliteEngine> m_sqlite;
    PGconn *m_pg = nullptr;
};

} // namespace

// Tests FirebaseService from the outside: two or three users act through their own services, and
// the outcome is read from the recorded events and directly from the store. All tests share the
// one store that initTestCase() sets up, and nothing is wiped between them. Each therefore makes
// users with fresh ids, and a test that changes something common, such as the retention or an
// index, has to put it back.
class TestFirebaseService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void inviteCodesDrawEveryCharacter();
    void friendshipIdSortsByCodePoint_data();
    void friendshipIdSortsByCodePoint();

    void goingOnlineKeepsTheFirstCode_data();
    void goingOnlineKeepsTheFirstCode();
    void inviteCodeBeforePublishingWritesNothing_data();
    void inviteCodeBeforePublishingWritesNothing();
    void lookupIgnoresCase_data();
    void lookupIgnoresCase();
    void photosAreUploadedAndKept();
    void statusIsSetAndCleared();
    void storeRefusesASharedInviteCode_data();
    void storeRefusesASharedInviteCode();
    void publishRetriesATakenFreshCode_data();
    void publishRetriesATakenFreshCode();
    void migrationClearsLaterSharedCodes();

    void profileReadsFollowTypeTolerance_data();
    void profileReadsFollowTypeTolerance();
    void friendWithoutDocumentIsUnknown();
    void friendshipReachesBothSides_data();
    void friendshipReachesBothSides();
    void friendshipDocumentListsSortedIds_data();
    void friendshipDocumentListsSortedIds();
    void malformedFriendshipsProduceNothing_data();
    void malformedFriendshipsProduceNothing();
    void profileListenerReportsEveryWrite();

    void pokesQueuedWhileAwayArriveAtStart();
    void backlogBeyondOneBatchArrivesOnce();
    void floodOfChangesCostsBoundedReads();
    void pokesAndNotesArrive_data();
    void pokesAndNotesArrive();
    void malformedPokesAreSkipped_data();
    void malformedPokesAreSkipped();
    void destroyedServiceStopsListening();
    void endingsTakeTheirPokesAndData();
    void deliveredPokesExpire();

private:
    // A signed-in installation with a fresh user id; `claim`: its users
    // document is written first, as the activity monitor does at start.
    bool makeUser(User &user, bool claim = true);
    // Without a service argument a plain FirebaseService is created; passing one lets a test use a
    // subclass, such as the one with scripted codes. No listener is started here.
    void startService(User &user, std::unique_ptr<FirebaseService> service = {});
    bool isPostgres() const { return m_config.kind == BackendConfig::Kind::Postgresql; }
    // Friends on both stores: the friendship document written past the rules.
    void makeFriends(const User &a, const User &b);
    // The senders of the pokes to `user`, sorted, as `user` reads them.
    QStringList pokesTo(User &user);

    // Holds the embedded store, if that is in use, and the profile folder of each user.
    std::unique_ptr<TemporaryHome> m_home;
    BackendConfig m_config;
    RawStore m_raw;
    // Two different images, so that replacing a photo can be told from keeping the earlier one.
    QByteArray m_photo, m_otherPhoto;
};

void TestFirebaseService::initTestCase()
{
    // The home folder has to exist before the config is made, because the config is built from its
    // path.
    m_home = std::make_unique<TemporaryHome>();
    m_config = BackendTestEnvironment::config(m_home->path());
    if (isPostgres())
        QVERIFY2(!m_config.postgresUrl.isEmpty(), "no PostgreSQL fixture");
    // The store exists once a backend has connected to it.
    User first;
    // This first user is only needed to make its backend connect and is gone when the function
    // returns. The raw access opened next finds the store already created.
    QVERIFY(makeUser(first));
    QVERIFY(m_raw.open(m_config));
    m_photo = readTestData("coffee.png");
    m_otherPhoto = readTestData("astronaut.png");
    QVERIFY(!m_photo.isEmpty() && !m_otherPhoto.isEmpty());
}

void TestFirebaseService::cleanupTestCase()
{
    m_home.reset();
}

// Builds a signed-in backend and, if asked, writes the user's first presence document. Failures
// are logged and returned instead of asserted, since the QtTest macros cannot return a value from
// a bool function; callers wrap the call in QVERIFY. The service is left to startService(), so a
// test can prepare the store in between.
bool TestFirebaseService::makeUser(User &user, bool claim)
{
    user.id = uniqueId();
    // The folder is named after the fresh id, so no two users share a local profile or the
    // anonymous account kept with it.
    const QString directory = m_home->path() + "/profiles/" + user.id;
    QDir().mkpath(directory);
    user.backend = std::make_unique<Backend>(Backend::engineFactory(m_config),
                                             m_config.storeIdentity(), directory);
    const Outcome<QString> signedIn = QCoro::waitFor(user.backend->signInAnonymously());
    if (!signedIn.ok()) {
        qWarning("sign-in failed: %s", qPrintable(describe(signedIn)));
        return false;
    }
    // Without this write the users document does not exist, which some tests need: they check that
    // the first publish creates it, or that clearing a status fails.
    if (claim) {
        const Completion claimed = QCoro::waitFor(
            user.backend->setDocument({"users", user.id}, presenceFields("active"), true));
        if (!claimed.ok()) {
            qWarning("presence write failed: %s", qPrintable(describe(claimed)));
            return false;
        }
    }
    return true;
}

void TestFirebaseService::startService(User &user, std::unique_ptr<FirebaseService> service)
{
    // The service is assigned before the recorder, so on a restart the old service goes while its
    // recorder still exists. The signals are connected before the caller can start a listener, so
    // the first deliveries are recorded too.
    user.service =
        service ? std::move(service) : std::make_unique<FirebaseService>(*user.backend, user.id);
    user.events = std::make_unique<Events>();
    user.events->attach(user.service.get());
}

void TestFirebaseService::inviteCodesDrawEveryCharacter()
{
    // 2000 draws per position: a character missing by chance has odds of
    // about e^-63; a generator that reaches only part of the alphabet (a
    // wrong shift, say) misses half of it.
    QList<QSet<QChar>> seen(FirebaseService::inviteCodeLength);
    for (int i = 0; i < 2000; ++i) {
        const QString code = FirebaseService::generateInviteCode();
        QVERIFY2(isInviteCode(code), qPrintable(code));
        for (int position = 0; position < code.size(); ++position)
            seen[position].insert(code.at(position));
    }
    // Each position is checked on its own, so a generator that fixes or narrows a single position
    // fails even though the other positions use the whole alphabet.
    for (const QSet<QChar> &characters : std::as_const(seen))
        QCOMPARE(characters.size(), 32);
}

void TestFirebaseService::friendshipIdSortsByCodePoint_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<QString>("expected");
    const QString low = "0A6F4C3E-0000-4000-8000-000000000001";
    const QString high = "F0A6F4C3-0000-4000-8000-000000000002";
    QTest::newRow("in order") << low << high << low + "_" + high;
    QTest::newRow("second sorts first") << high << low << low + "_" + high;
    QTest::newRow("prefix sorts first") << "AB"
                                        << "A"
                                        << "A_AB";
    // U+FF21 sorts before U+1F600 by code point, after its surrogates by
    // UTF-16 code unit.
    QTest::newRow("code points, not UTF-16 units")
        << QString::fromUtf8("\U0001F600") << QString::fromUtf8("\uFF21")
        << QString::fromUtf8("\uFF21_\U0001F600");
    // The function does not refuse a pair of equal ids; it joins the id with itself.
    QTest::newRow("same id") << low << low << low + "_" + low;
}

void TestFirebaseService::friendshipIdSortsByCodePoint()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(QString, expected);
    QCOMPARE(FirebaseService::friendshipId(a, b), expected);
    // Both sides of a friendship compute the document id by themselves, each with its own id
    // first, so the result must not depend on the order of the arguments.
    QCOMPARE(FirebaseService::friendshipId(b, a), expected);
}

void TestFirebaseService::goingOnlineKeepsTheFirstCode_data()
{
    QTest::addColumn<bool>("presenceFirst");
    QTest::newRow("after the first presence write") << true;
    QTest::newRow("publish is the first write") << false;
}

// Publishes twice and checks that the code drawn the first time is written again the second time.
// One row starts from an existing presence document and the other from none, so the publish must
// work both as an update and as the creating write.
void TestFirebaseService::goingOnlineKeepsTheFirstCode()
{
    QFETCH(bool, presenceFirst);
    User ann;
    QVERIFY(makeUser(ann, presenceFirst));
    startService(ann);
    const DocumentPath path{"users", ann.id};

    CHECK_OK(QCoro::waitFor(ann.s().publishProfile("Ann", std::nullopt)));
    const Outcome<DocumentSnapshot> first = m_raw.read(path);
    CHECK_OK(first);
    const FieldMap fields = first.value().fields;
    QCOMPARE(fields.value("name"), FieldValue("Ann"));
    const std::optional<QString> code = fields.value("inviteCode").string();
    QVERIFY(code && isInviteCode(*code));
    QCOMPARE(fields.value("updatedAt").type(), FieldValue::Type::Timestamp);
    QVERIFY(!fields.contains("photoURL"));
    // value() gives a null FieldValue for a missing key, so the second alternative states that
    // publishing adds no presence state of its own.
    QCOMPARE(fields.value("presenceState"), presenceFirst ? FieldValue("active") : FieldValue());

    // The second publish writes the same code again, with the new name.
    CHECK_OK(QCoro::waitFor(ann.s().publishProfile(" Ann 2 ", std::nullopt)));
    const Outcome<DocumentSnapshot> second = m_raw.read(path);
    CHECK_OK(second);
    // A higher version shows that the second publish really wrote; otherwise an unchanged code
    // would prove nothing.
    QVERIFY(second.value().version > first.value().version);
    QCOMPARE(second.value().fields.value("inviteCode"), FieldValue(*code));
    // The name is stored as given, with its outer spaces.
    QCOMPARE(second.value().fields.value("name"), FieldValue(" Ann 2 "));

    const Outcome<QString> fetched = QCoro::waitFor(ann.s().fetchOrCreateInviteCode());
    CHECK_OK(fetched);
    QCOMPARE(fetched.value(), *code);
}

void TestFirebaseService::inviteCodeBeforePublishingWritesNothing_data()
{
    QTest::addColumn<bool>("presenceFirst");
    QTest::newRow("no document yet") << false;
    QTest::newRow("presence only") << true;
}

// Before the first publish, a code is drawn for display but not stored. Three calls must therefore
// give three valid codes and leave the document, or its absence, untouched.
void TestFirebaseService::inviteCodeBeforePublishingWritesNothing()
{
    QFETCH(bool, presenceFirst);
    User ann;
    QVERIFY(makeUser(ann, presenceFirst));
    startService(ann);
    const DocumentPath path{"users", ann.id};
    const Outcome<DocumentSnapshot> before = m_raw.read(path);
    CHECK_OK(before);

    QSet<QString> codes;
    for (int i = 0; i < 3; ++i) {
        const Outcome<QString> code = QCoro::waitFor(ann.s().fetchOrCreateInviteCode());
        CHECK_OK(code);
        QVERIFY2(isInviteCode(code.value()), qPrintable(code.value()));
        codes.insert(code.value());
    }
    // As nothing is stored, each call draws anew. With 32^6, about 1.07 billion codes, the chance
    // that two of the three draws agree is around 3 in a billion.
    QCOMPARE(codes.size(), 3);

    const Outcome<DocumentSnapshot> after = m_raw.read(path);
    CHECK_OK(after);
    QCOMPARE(after.value().exists, presenceFirst);
    // Equal fields alone would not rule out a write that repeats the same content; the unchanged
    // version does.
    QCOMPARE(after.value().version, before.value().version);
    COMPARE_FIELDS(after.value().fields, before.value().fields);
}

void TestFirebaseService::lookupIgnoresCase_data()
{
    QTest::addColumn<QString>("spelling");
    QTest::addColumn<bool>("found");
    QTest::newRow("as stored") << "stored" << true;
    QTest::newRow("lower case") << "lower" << true;
    QTest::newRow("mixed case") << "mixed" << true;
    QTest::newRow("nobody's code") << "other" << false;
}

void TestFirebaseService::lookupIgnoresCase()
{
    QFETCH(QString, spelling);
    QFETCH(bool, found);
    User ann, bob;
    QVERIFY(makeUser(ann));
    QVERIFY(makeUser(bob));
    startService(ann);
    startService(bob);
    CHECK_OK(QCoro::waitFor(ann.s().updateStatus(QString("Out for lunch"))));
    CHECK_OK(QCoro::waitFor(ann.s().publishProfile("Ann", m_photo)));
    const QString code = QCoro::waitFor(ann.s().fetchOrCreateInviteCode()).value();
    const FieldMap stored = m_raw.read({"users", ann.id}).value().fields;

    // Each spelling is derived from the code just published. For "other" the first character is
    // swapped, A for B and anything else for A: "K7MNPQ" becomes "a7mnpq". The result differs from
    // Ann's code whatever was drawn, and it is lowered so that the miss cannot be put down to its
    // spelling.
    QString asked = code;
    if (spelling == "lower")
        asked = code.toLower();
    else if (spelling == "mixed")
        asked = code.left(3).toLower() + code.mid(3);
    else if (spelling == "other")
        asked = QString(code).replace(0, 1, code.at(0) == 'A' ? "B" : "A").toLower();

    const Outcome<std::optional<FirebaseService::FoundUser>> result =
        QCoro::waitFor(bob.s().findUserByInviteCode(asked));
    CHECK_OK(result);
    QCOMPARE(result.value().has_value(), found);
    if (found) {
        const FirebaseService::FoundUser expected{ann.id, "Ann", stored.value("photoURL").string(),
                                                  QString("Out for lunch")};
        // The expected URL comes from the stored document. If the publish had stored none, the
        // comparison below would accept two absent URLs, so its presence is checked first.
        QVERIFY(expected.photoURL);
        QVERIFY(*result.value() == expected);
    }
}

void TestFirebaseService::photosAreUploadedAndKept()
{
    User ann, bob;
    QVERIFY(makeUser(ann));
    QVERIFY(makeUser(bob));
    startService(ann);
    // A photo is for its owner's friends.
    m_raw.befriendOnServer(ann.id, bob.id);
    const DocumentPath path{"users", ann.id};
    // Reads the document anew at each call, so every step below sees the URL stored at that
    // moment.
    auto photoURL = [&] { return m_raw.read(path).value().fields.value("photoURL").string(); };
    // Downloads as Bob, because the point is that a friend can fetch the photo, not merely its
    // owner.
    auto download = [&](const QString &url) {
        return QCoro::waitFor(bob.backend->downloadFile(url, StorageEngine::maximumFileBytes));
    };

    CHECK_OK(QCoro::waitFor(ann.s().publishProfile("Ann", m_photo)));
    const std::optional<QString> firstURL = photoURL();
    QVERIFY(firstURL);
    Outcome<QByteArray> downloaded = download(*firstURL);
    CHECK_OK(downloaded);
    QCOMPARE(downloaded.value(), m_photo);

    // Going online again with a photo overwrites the same file and writes
    // the URL current after that upload.
    CHECK_OK(QCoro::waitFor(ann.s().publishProfile("Ann", m_otherPhoto)));
    const std::optional<QString> secondURL = photoURL();
    QVERIFY(secondURL);
    // The file stays the same but the URL must change, so that a reader who compares URLs notices
    // the new picture.
    QVERIFY(*secondURL != *firstURL);
    downloaded = download(*secondURL);
    CHECK_OK(downloaded);
    QCOMPARE(downloaded.value(), m_otherPhoto);
    // Uploading on its own returns a URL with the owner's id as the file name, which is why
    // repeated uploads replace one file.
    const Outcome<QString> direct = QCoro::waitFor(ann.s().uploadPhoto(m_otherPhoto));
    CHECK_OK(direct);
    QVERIFY2(direct.value().contains("photos/" + ann.id + ".png"), qPrintable(direct.value()));

    // Without a photo the earlier URL stays.
    CHECK_OK(QCoro::waitFor(ann.s().publishProfile("Ann", std::nullopt)));
    // Passing no photo means leaving it alone, not removing it.
    QCOMPARE(photoURL(), secondURL);
}

void TestFirebaseService::statusIsSetAndCleared()
{
    User ann;
    QVERIFY(makeUser(ann, false));
    startService(ann);
    const DocumentPath path{"users", ann.id};

    // Clearing before the document exists fails and creates nothing.
    const Completion early = QCoro::waitFor(ann.s().updateStatus(std::nullopt));
    // Ann was made without a presence write, so there is no document yet. Clearing must report
    // NotFound rather than create an empty one.
    QCOMPARE(codeOf(early), int(BackendError::NotFound));
    QVERIFY(!m_raw.read(path).value().exists);

    // Setting a status, unlike clearing one, may create the document.
    CHECK_OK(QCoro::waitFor(ann.s().updateStatus(QString("Deep work"))));
    FieldMap fields = m_raw.read(path).value().fields;
    QCOMPARE(fields.value("status"), FieldValue("Deep work"));
    QCOMPARE(fields.value("statusUpdatedAt").type(), FieldValue::Type::Timestamp);

    CHECK_OK(QCoro::waitFor(ann.s().publishProfile("Ann", std::nullopt)));
    CHECK_OK(QCoro::waitFor(ann.s().updateStatus(std::nullopt)));
    fields = m_raw.read(path).value().fields;
    // Clearing removes both fields altogether instead of storing null, and leaves the rest of the
    // document, such as the name, in place.
    QVERIFY(!fields.contains("status"));
    QVERIFY(!fields.contains("statusUpdatedAt"));
    QCOMPARE(fields.value("name"), FieldValue("Ann"));
}

void TestFirebaseService::storeRefusesASharedInviteCode_data()
{
    QTest::addColumn<bool>("merge");
    QTest::addColumn<bool>("unawaited");
    QTest::newRow("merge write") << true << false;
    QTest::newRow("full write") << false << false;
    QTest::newRow("unawaited merge write") << true << true;
}

// Tries to write Ann's code into Bob's document by three routes, bypassing the service's own
// choice of code. The store itself must refuse, and the refused write must leave nothing behind,
// not even the name that came along with the code.
void TestFirebaseService::storeRefusesASharedInviteCode()
{
    QFETCH(bool, merge);
    QFETCH(bool, unawaited);
    User ann, bob;
    QVERIFY(makeUser(ann));
    QVERIFY(makeUser(bob));
    startService(ann);
    CHECK_OK(QCoro::waitFor(ann.s().publishProfile("Ann", std::nullopt)));
    const QString annCode = QCoro::waitFor(ann.s().fetchOrCreateInviteCode()).value();
    const DocumentPath bobPath{"users", bob.id};
    const Outcome<DocumentSnapshot> before = m_raw.read(bobPath);

    const FieldMap taking{{"name", "Bob"}, {"inviteCode", annCode}};
    if (unawaited) {
        // This call returns no result to check. That the queue drains within the limit shows that
        // the refused write was given up; the unchanged document below shows that it had no
        // effect.
        bob.backend->setDocumentUnawaited(bobPath, taking, true);
        // Refused for good: it leaves the queue rather than being retried.
        QVERIFY(QCoro::waitFor(bob.backend->waitForPendingWrites(waitMs)));
    } else {
        const Completion written = QCoro::waitFor(bob.backend->setDocument(bobPath, taking, merge));
        QCOMPARE(codeOf(written), int(BackendError::AlreadyExists));
    }
    const Outcome<DocumentSnapshot> after = m_raw.read(bobPath);
    QCOMPARE(after.value().version, before.value().version);
    COMPARE_FIELDS(after.value().fields, before.value().fields);

    // The holder itself may write its code again, and anyone may hold another.
    CHECK_OK(QCoro::waitFor(
        ann.backend->setDocument({"users", ann.id}, {{"inviteCode", annCode}}, true)));
    QString otherCode = FirebaseService::generateInviteCode();
    // Two random codes may coincide, so the draw is repeated until Bob's differs from Ann's.
    while (otherCode == annCode)
        otherCode = FirebaseService::generateInviteCode();
    CHECK_OK(QCoro::waitFor(bob.backend->setDocument(bobPath, {{"inviteCode", otherCode}}, merge)));
    // Looks the code up at the end to make sure that the failed attempts did not move it away from
    // Ann.
    const Outcome<std::optional<FirebaseService::FoundUser>> holder =
        QCoro::waitFor(ann.s().findUserByInviteCode(annCode));
    CHECK_OK(holder);
    QVERIFY(holder.value());
    QCOMPARE(holder.value()->userId, ann.id);
}

void TestFirebaseService::publishRetriesATakenFreshCode_data()
{
    QTest::addColumn<int>("takenDraws");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("expectedDraws");
    // A publish draws up to five codes. With one taken, the second draw is free, so two draws are
    // made; with four taken, the fifth succeeds. With five taken the attempts are used up, and the
    // refusal reaches the caller.
    QTest::newRow("first draw taken") << 1 << true << 2;
    QTest::newRow("four draws taken") << 4 << true << 5;
    QTest::newRow("five draws taken") << 5 << false << 5;
}

void TestFirebaseService::publishRetriesATakenFreshCode()
{
    QFETCH(int, takenDraws);
    QFETCH(bool, succeeds);
    QFETCH(int, expectedDraws);
    User ann, bob;
    QVERIFY(makeUser(ann));
    QVERIFY(makeUser(bob));
    startService(ann);
    CHECK_OK(QCoro::waitFor(ann.s().publishProfile("Ann", std::nullopt)));
    const QString annCode = QCoro::waitFor(ann.s().fetchOrCreateInviteCode()).value();

    auto scripted = std::make_unique<ScriptedCodeService>(*bob.backend, bob.id);
    // A plain pointer is kept because startService() takes over ownership. It remains valid as
    // long as Bob's service is not replaced.
    ScriptedCodeService *bobService = scripted.get();
    // Ann's code is queued as often as the row asks. Later draws are random and are taken as free,
    // since a random hit on a used code is very unlikely.
    for (int i = 0; i < takenDraws; ++i)
        bobService->codes.append(annCode);
    startService(bob, std::move(scripted));

    const Completion published = QCoro::waitFor(bob.s().publishProfile("Bob", m_photo));
    QCOMPARE(bobService->generated, expectedDraws);
    const FieldMap bobFields = m_raw.read({"users", bob.id}).value().fields;
    if (succeeds) {
        CHECK_OK(published);
        const std::optional<QString> bobCode = bobFields.value("inviteCode").string();
        QVERIFY(bobCode && isInviteCode(*bobCode));
        QVERIFY(*bobCode != annCode);
        QCOMPARE(bobFields.value("name"), FieldValue("Bob"));
        QVERIFY(bobFields.value("photoURL").string());
        // Kept from now on: no new draw.
        CHECK_OK(QCoro::waitFor(bob.s().publishProfile("Bob", std::nullopt)));
        // The counter has not moved, so the second publish read the stored code back instead of
        // drawing another.
        QCOMPARE(bobService->generated, expectedDraws);
        QCOMPARE(m_raw.read({"users", bob.id}).value().fields.value("inviteCode"),
                 FieldValue(*bobCode));
    } else {
        QCOMPARE(codeOf(published), int(BackendError::AlreadyExists));
        // The name travels in the same write as the code, so a refused publish must leave neither
        // of them.
        QVERIFY(!bobFields.contains("inviteCode"));
        QVERIFY(!bobFields.contains("name"));
    }
    // Ann keeps her code whether Bob's publish succeeds or fails.
    QCOMPARE(m_raw.read({"users", ann.id}).value().fields.value("inviteCode"), FieldValue(annCode));
}

void TestFirebaseService::migrationClearsLaterSharedCodes()
{
    // A store from before codes were unique, holding one code three times.
    const QString shared = FirebaseService::generateInviteCode();
    const QString single = FirebaseService::generateInviteCode() == shared
                               ? QStringLiteral("ZZZZZZ")
                               : FirebaseService::generateInviteCode();
    // Users 0, 1 and 3 hold the shared code and user 2 holds another. They are written in index
    // order, so user 0 is the first holder and 1 and 3 are the later ones.
    const QStringList ids{uniqueId(), uniqueId(), uniqueId(), uniqueId()};
    const QStringList codes{shared, shared, single, shared};
    auto fieldsOf = [&](int i) {
        return FieldMap{{"name", QString("User %1").arg(i)}, {"inviteCode", codes[i]}};
    };

    std::unique_ptr<SqliteEngine> sqlite;
    QString sqlitePath;
    if (isPostgres()) {
        // The unique index would refuse the second holder, so it is dropped on the shared server
        // for a moment. installSchema() below has to clear the duplicates and create the index
        // again; the tests that follow depend on it.
        QVERIFY(!m_raw.sql("DROP INDEX nookling.documents_users_invite_code", {}));
        for (int i = 0; i < ids.size(); ++i)
            CHECK_OK(m_raw.write({"users", ids[i]}, fieldsOf(i)));
        QString error;
        QVERIFY2(PostgresEngine::installSchema(RawStore::adminUrl(), {}, &error),
                 qPrintable(error));
    } else {
        // The embedded case uses a file of its own, so the store of the other tests keeps its
        // index and its schema version.
        sqlitePath = m_home->path() + "/migration/store.sqlite3";
        auto rawExec = [&](const char *script) {
            sqlite3 *db = nullptr;
            bool done = sqlite3_open(QFile::encodeName(sqlitePath).constData(), &db) == SQLITE_OK &&
                        sqlite3_exec(db, script, nullptr, nullptr, nullptr) == SQLITE_OK;
            sqlite3_close(db);
            return done;
        };
        // Connects and signs in a new engine, or returns null. Connecting is the step at which the
        // engine looks at the stored schema version, so each call stands for one start of the
        // application.
        auto signedIn = [&] {
            auto engine = std::make_unique<SqliteEngine>(sqlitePath);
            if (!engine->connect().ok() || !engine->signIn(engine->createAccount().value()).ok())
                engine.reset();
            return engine;
        };
        // Creates the file with the current schema. The returned engine is a temporary and is
        // destroyed at the end of this statement, before the raw connection changes the file.
        QVERIFY(signedIn());
        // Without the index (and still marked as indexed, so that nothing
        // migrates yet) the engine writes the shared codes as before.
        QVERIFY(rawExec("DROP INDEX users_invite_code"));
        {
            auto engine = signedIn();
            QVERIFY(engine);
            for (int i = 0; i < ids.size(); ++i)
                CHECK_OK(engine->writeDocument({"users", ids[i]}, fieldsOf(i),
                                               StorageEngine::WriteMode::Set));
        }
        // Marks the file as having an older schema, so that the next connection migrates it. The
        // engine that wrote the shared codes is already gone through its block, so nothing still
        // has the store open with the newer version in mind.
        QVERIFY(rawExec("PRAGMA user_version = 1"));
        sqlite = signedIn();
        QVERIFY(sqlite);
    }
    auto read = [&](int i) {
        return isPostgres() ? m_raw.read({"users", ids[i]}).value()
                            : sqlite->getDocument({"users", ids[i]}).value();
    };

    // The first holder keeps the code, later ones lose only that field.
    QCOMPARE(read(0).fields, fieldsOf(0));
    QCOMPARE(read(2).fields, fieldsOf(2));
    // The later holders must have been rewritten under a new version, so that anything following
    // versions sees the change. User 1 shows it: it was written before user 2, so its version can
    // be the higher one only because of the migration.
    for (int i : {1, 3}) {
        FieldMap expected = fieldsOf(i);
        expected.remove("inviteCode");
        COMPARE_FIELDS(read(i).fields, expected);
        QVERIFY(read(i).version > read(2).version);
    }
    // And from now on the code cannot be shared again.
    const FieldMap taking{{"inviteCode", shared}};
    // Tries to take the code once more on the migrated store: through a new user's backend on the
    // server, directly through the engine on the embedded store.
    if (isPostgres()) {
        User bob;
        QVERIFY(makeUser(bob));
        QCOMPARE(codeOf(QCoro::waitFor(bob.backend->setDocument({"users", bob.id}, taking, true))),
                 int(BackendError::AlreadyExists));
    } else {
        QCOMPARE(codeOf(sqlite->writeDocument({"users", ids[1]}, taking,
                                              StorageEngine::WriteMode::Merge)),
                 int(BackendError::AlreadyExists));
        // The engine is closed before the file is opened directly to read the version that the
        // migration left.
        sqlite.reset();
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(sqlitePath).constData(), &db), SQLITE_OK);
        sqlite3_stmt *version = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr);
        const int step = sqlite3_step(version);
        // The column has to be read before the statement is finalized. The checks wait until
        // everything is released, because a failing QCOMPARE returns at once and would leave the
        // handles open.
        const int stored = sqlite3_column_int(version, 0);
        sqlite3_finalize(version);
        sqlite3_close(db);
        QCOMPARE(step, SQLITE_ROW);
        QCOMPARE(stored, SqliteEngine::schemaVersion);
    }
}

// Each row gives a stored users document and the update expected from it. A field of the wrong
// type counts as absent and does not spoil the others, and a missing name becomes "Unknown". The
// user id is left out here, since the running slot draws a fresh one for each row.
void TestFirebaseService::profileReadsFollowTypeTolerance_data()
{
    QTest::addColumn<FieldMap>("fields");
    QTest::addColumn<FriendProfileUpdate>("expected");
    const Timestamp statusTime{736000000.25}, seenTime{736000100.5};

    FriendProfileUpdate full;
    full.name = "Cleo";
    full.photoURL = "nookling-file:photos/X.png?v=3";
    full.status = "On a call";
    full.statusUpdatedAt = statusTime;
    full.presenceState = "idle";
    full.lastSeenAt = seenTime;
    full.mouseDistanceToday = 1234.5;
    full.activeMinutesToday = 42;
    // activityDate is stored beside the other fields but has no counterpart in the update, so its
    // presence must not disturb the reading.
    QTest::newRow("every field") << FieldMap{{"name", "Cleo"},
                                             {"photoURL", "nookling-file:photos/X.png?v=3"},
                                             {"status", "On a call"},
                                             {"statusUpdatedAt", FieldValue::timestamp(statusTime)},
                                             {"presenceState", "idle"},
                                             {"lastSeenAt", FieldValue::timestamp(seenTime)},
                                             {"mouseDistanceToday", 1234.5},
                                             {"activeMinutesToday", 42},
                                             {"activityDate", "2024-05-01"}}
                                 << full;

    FriendProfileUpdate unknown;
    unknown.name = "Unknown";
    QTest::newRow("presence syncs only, no name") << FieldMap{{"presenceState", "away"}} << [&] {
        FriendProfileUpdate u = unknown;
        u.presenceState = "away";
        return u;
    }();
    QTest::newRow("empty document") << FieldMap{} << unknown;
    // Near misses are included on purpose: a time as text or as a bare number is not a timestamp,
    // and digits in a string are not a number.
    QTest::newRow("every field of another type")
        << FieldMap{{"name", 7},
                    {"photoURL", FieldValue()},
                    {"status", true},
                    {"statusUpdatedAt", "2024-05-01T10:00:00Z"},
                    {"presenceState", FieldArray{"idle"}},
                    {"lastSeenAt", 736000100.5},
                    {"mouseDistanceToday", "12"},
                    {"activeMinutesToday", "3"}}
        << unknown;
    // Numbers are converted where nothing is lost: the integer 12 is read as a distance of 12.0,
    // and the double 7.0 as 7 minutes.
    QTest::newRow("integer distance, integral double minutes")
        << FieldMap{{"name", "Cleo"}, {"mouseDistanceToday", 12}, {"activeMinutesToday", 7.0}}
        << [] {
               FriendProfileUpdate u;
               u.name = "Cleo";
               u.mouseDistanceToday = 12.0;
               u.activeMinutesToday = 7;
               return u;
           }();
    QTest::newRow("fractional minutes are no minutes")
        << FieldMap{{"name", "Cleo"}, {"activeMinutesToday", 7.5}} << [] {
               FriendProfileUpdate u;
               u.name = "Cleo";
               return u;
           }();
    // 1e19 has no fraction, so a check for whole numbers alone would let it through. It exceeds
    // the largest signed 64-bit integer, about 9.22e18, and converting it would be undefined
    // behaviour in C++.
    QTest::newRow("minutes beyond 64 bits are no minutes")
        << FieldMap{{"name", "Cleo"}, {"activeMinutesToday", 1e19}} << [] {
               FriendProfileUpdate u;
               u.name = "Cleo";
               return u;
           }();
    // Numbers the local store cannot keep count as absent.
    QTest::newRow("non-finite numbers and times are absent")
        << FieldMap{{"name", "Cleo"},
                    {"statusUpdatedAt", FieldValue::timestamp(Timestamp{std::nan("")})},
                    {"lastSeenAt", FieldValue::timestamp(Timestamp{-INFINITY})},
                    {"mouseDistanceToday", std::nan("")},
                    {"activeMinutesToday", INFINITY}}
        << [] {
               FriendProfileUpdate u;
               u.name = "Cleo";
               return u;
           }();
    // One unusable number removes only itself: the presence state and the minutes of the same
    // document are still reported.
    QTest::newRow("infinite distance is absent, the rest kept")
        << FieldMap{{"name", "Cleo"},
                    {"presenceState", "active"},
                    {"mouseDistanceToday", INFINITY},
                    {"activeMinutesToday", 5}}
        << [] {
               FriendProfileUpdate u;
               u.name = "Cleo";
               u.presenceState = "active";
               u.activeMinutesToday = 5;
               return u;
           }();
    // The sign is not checked: -3.0 is a whole number within range and is passed on as -3.
    QTest::newRow("negative integral minutes")
        << FieldMap{{"name", "Cleo"}, {"activeMinutesToday", -3.0}} << [] {
               FriendProfileUpdate u;
               u.name = "Cleo";
               u.activeMinutesToday = -3;
               return u;
           }();
}

// Reads the same document by both routes, the single fetch and the live listener, so that the two
// cannot drift apart in how they treat odd types. The friend is only a document here; no
// application of theirs is running.
void TestFirebaseService::profileReadsFollowTypeTolerance()
{
    QFETCH(FieldMap, fields);
    QFETCH(FriendProfileUpdate, expected);
    User ann;
    QVERIFY(makeUser(ann));
    startService(ann);
    const QString friendId = uniqueId();
    expected.userId = friendId;
    CHECK_OK(m_raw.write({"users", friendId}, fields));
    m_raw.befriendOnServer(ann.id, friendId);

    // The fetched profile carries no presence fields, so only the name, photo and status can be
    // compared on this route.
    const Outcome<std::optional<FirebaseService::Profile>> profile =
        QCoro::waitFor(ann.s().fetchProfile(friendId));
    CHECK_OK(profile);
    QVERIFY(profile.value());
    QCOMPARE(profile.value()->name, expected.name);
    QCOMPARE(profile.value()->photoURL, expected.photoURL);
    QCOMPARE(profile.value()->status, expected.status);

    ann.s().startProfileListener(friendId);
    WAIT_COMPARE(ann.events->profiles.size(), 1);
    const FriendProfileUpdate &got = ann.events->profiles.first();
    QVERIFY2(got == expected,
             qPrintable(describeUpdate(got) + "\nexpected\n" + describeUpdate(expected)));
}

void TestFirebaseService::friendWithoutDocumentIsUnknown()
{
    User ann;
    QVERIFY(makeUser(ann));
    startService(ann);
    // An id that no user has claimed: there is no users document for it until the test writes one.
    const QString ghost = uniqueId();

    const Outcome<std::optional<FirebaseService::Profile>> profile =
        QCoro::waitFor(ann.s().fetchProfile(ghost));
    CHECK_OK(profile);
    // The direct fetch reports a missing document as no profile. The name "Unknown" is filled in
    // only for the friendAdded event below.
    QVERIFY(!profile.value());

    ann.s().startFriendshipListener();
    // Listens to a document that does not exist yet. That must neither fail nor produce an event,
    // and the listener must pick up the document once it appears.
    ann.s().startProfileListener(ghost);
    m_raw.allowFriendship(ann, ghost);
    CHECK_OK(QCoro::waitFor(ann.s().createFriendship(ghost)));
    WAIT_COMPARE(ann.events->added.size(), 1);
    QCOMPARE(ann.events->added.first(), std::make_pair(ghost, QString("Unknown")));

    // No profile event until the friend's first write, then one.
    CHECK_OK(m_raw.write({"users", ghost}, presenceFields("idle")));
    WAIT_COMPARE(ann.events->profiles.size(), 1);
    QCOMPARE(ann.events->profiles.first().name, QString("Unknown"));
    QCOMPARE(ann.events->profiles.first().presenceState, std::optional<QString>("idle"));
    QCOMPARE(ann.events->profiles.first().userId, ghost);
}

void TestFirebaseService::friendshipReachesBothSides_data()
{
    QTest::addColumn<bool>("creatorRemoves");
    QTest::newRow("removed by the creator") << true;
    QTest::newRow("removed by the other") << false;
}

// Follows a friendship from its creation to its end with both applications running. Both sides
// must hear of each step, whichever of them takes it, and removal must also end the profile
// listeners that belong to the friendship.
void TestFirebaseService::friendshipReachesBothSides()
{
    QFETCH(bool, creatorRemoves);
    User ann, bob;
    QVERIFY(makeUser(ann));
    QVERIFY(makeUser(bob));
    startService(ann);
    startService(bob);
    CHECK_OK(QCoro::waitFor(ann.s().publishProfile("Ann", std::nullopt)));
    CHECK_OK(QCoro::waitFor(bob.s().publishProfile("Bob", std::nullopt)));
    ann.s().startFriendshipListener();
    bob.s().startFriendshipListener();
    QVERIFY(ann.s().friendshipListener() && bob.s().friendshipListener());

    m_raw.allowFriendship(ann, bob.id);
    CHECK_OK(QCoro::waitFor(ann.s().createFriendship(bob.id)));
    WAIT_COMPARE(ann.events->added.size(), 1);
    WAIT_COMPARE(bob.events->added.size(), 1);
    QCOMPARE(ann.events->added.first(), std::make_pair(bob.id, QString("Bob")));
    QCOMPARE(bob.events->added.first(), std::make_pair(ann.id, QString("Ann")));

    // A service started later (the next start) reports it as added too.
    {
        // Runs beside Ann's first service on the same backend, and its own recorder keeps the two
        // apart. Existing friendships have to be reported at start, since the service is how the
        // application learns of them again.
        FirebaseService again(*ann.backend, ann.id);
        Events events;
        events.attach(&again);
        again.startFriendshipListener();
        WAIT_COMPARE(events.added.size(), 1);
        QCOMPARE(events.added.first(), std::make_pair(bob.id, QString("Bob")));
    }

    // Started before the removal and confirmed by their first event, so that the empty listener
    // lists below show that the removal stopped them.
    ann.s().startProfileListener(bob.id);
    bob.s().startProfileListener(ann.id);
    WAIT_COMPARE(ann.events->profiles.size(), 1);
    WAIT_COMPARE(bob.events->profiles.size(), 1);

    User &remover = creatorRemoves ? ann : bob;
    const QString other = creatorRemoves ? bob.id : ann.id;
    CHECK_OK(QCoro::waitFor(remover.s().removeFriendship(other)));
    WAIT_COMPARE(ann.events->removed, QStringList{bob.id});
    WAIT_COMPARE(bob.events->removed, QStringList{ann.id});
    QVERIFY(ann.s().profileListeners().isEmpty());
    QVERIFY(bob.s().profileListeners().isEmpty());
    QVERIFY(
        !m_raw.read({"friendships", FirebaseService::friendshipId(ann.id, bob.id)}).value().exists);
    // Removing what is gone succeeds.
    CHECK_OK(QCoro::waitFor(remover.s().removeFriendship(other)));
    // Neither the later removal nor the additional service may have led to a second friendAdded on
    // the original ones.
    QCOMPARE(ann.events->added.size(), 1);
    QCOMPARE(bob.events->added.size(), 1);
}

void TestFirebaseService::friendshipDocumentListsSortedIds_data()
{
    QTest::addColumn<bool>("creatorSortsLast");
    QTest::newRow("creator's id sorts last") << true;
    QTest::newRow("creator's id sorts first") << false;
}

// Checks the stored form in both orders of creator and friend, because the creator's own id is the
// natural one to put first by mistake.
void TestFirebaseService::friendshipDocumentListsSortedIds()
{
    QFETCH(bool, creatorSortsLast);
    User creator;
    QVERIFY(makeUser(creator));
    QString other = uniqueId();
    // Fresh ids in the wanted order: one of any two fresh ids sorts first.
    while ((other < creator.id) != creatorSortsLast)
        other = uniqueId();
    startService(creator);
    m_raw.allowFriendship(creator, other);
    CHECK_OK(QCoro::waitFor(creator.s().createFriendship(other)));

    const QString first = creatorSortsLast ? other : creator.id;
    const QString second = creatorSortsLast ? creator.id : other;
    const DocumentPath path{"friendships", first + "_" + second};
    QCOMPARE(FirebaseService::friendshipId(creator.id, other), path.id);
    const Outcome<DocumentSnapshot> read = m_raw.read(path);
    CHECK_OK(read);
    QVERIFY(read.value().exists);
    const FieldMap fields = read.value().fields;
    // Exactly the three fields checked below are stored, so an additional one would fail here.
    QCOMPARE(fields.size(), 3);
    QCOMPARE(fields.value("users"), FieldValue(FieldArray{first, second}));
    QCOMPARE(fields.value("status"), FieldValue("active"));
    QCOMPARE(fields.value("createdAt").type(), FieldValue::Type::Timestamp);

    // Creating it again overwrites it whole, with a new time.
    CHECK_OK(m_raw.write(path, {{"users", FieldArray{first, second}},
                                {"status", "active"},
                                {"createdAt", FieldValue::timestamp(Timestamp{1.0})},
                                {"extra", 1}}));
    m_raw.allowFriendship(creator, other);
    CHECK_OK(QCoro::waitFor(creator.s().createFriendship(other)));
    const FieldMap again = m_raw.read(path).value().fields;
    QVERIFY(!again.contains("extra"));
    QVERIFY(again.value("createdAt").timestampValue()->secondsSinceReferenceDate > 1.0);
}

// The own id is needed in most rows, because the listener's query would not find the document
// otherwise. It is unknown until the user is made, so the rows write "SELF" and withOwnId() fills
// it in.
void TestFirebaseService::malformedFriendshipsProduceNothing_data()
{
    QTest::addColumn<FieldValue>("users");
    QTest::newRow("only the own id") << FieldValue(FieldArray{"SELF"});
    QTest::newRow("the own id twice") << FieldValue(FieldArray{"SELF", "SELF"});
    QTest::newRow("a number beside the own id") << FieldValue(FieldArray{"SELF", 42});
    QTest::newRow("null beside the own id") << FieldValue(FieldArray{FieldValue(), "SELF"});
    QTest::newRow("not an array") << FieldValue("SELF");
}

void TestFirebaseService::malformedFriendshipsProduceNothing()
{
    QFETCH(FieldValue, users);
    User ann;
    QVERIFY(makeUser(ann));
    startService(ann);
    ann.s().startFriendshipListener();
    // The document id looks like that of a proper friendship, so only the contents of the users
    // field can cause the rejection.
    const DocumentPath malformed{"friendships", ann.id + "_" + uniqueId()};
    CHECK_OK(m_raw.write(malformed, {{"users", withOwnId(users, ann.id)}, {"status", "active"}}));

    // A real friendship afterwards: once it has been reported, the malformed
    // one would have been too.
    const QString sentinel = uniqueId();
    m_raw.allowFriendship(ann, sentinel);
    CHECK_OK(QCoro::waitFor(ann.s().createFriendship(sentinel)));
    WAIT_COMPARE(ann.events->added.size(), 1);
    QCOMPARE(ann.events->added.first().first, sentinel);

    CHECK_OK(m_raw.remove(malformed));
    CHECK_OK(QCoro::waitFor(ann.s().removeFriendship(sentinel)));
    // The whole list is compared: deleting the malformed document must not report a removal for a
    // friend who was never added.
    WAIT_COMPARE(ann.events->removed, QStringList{sentinel});
    QCOMPARE(ann.events->added.size(), 1);
}

// Takes one friend's document through a series of writes and expects one event for each, carrying
// the whole profile rather than just the changed fields. The test waits for each event before
// making the next write; several writes in quick succession could be read in one go and give fewer
// events.
void TestFirebaseService::profileListenerReportsEveryWrite()
{
    User ann, bob;
    QVERIFY(makeUser(ann));
    QVERIFY(makeUser(bob));
    m_raw.befriendOnServer(ann.id, bob.id);
    startService(ann);
    startService(bob);
    ann.s().startProfileListener(bob.id);
    const ListenerRegistration registration = ann.s().profileListeners().value(bob.id);
    // Starting a listener for a friend who already has one keeps the existing registration, as the
    // unchanged id shows. A second one would deliver each update twice.
    ann.s().startProfileListener(bob.id);
    QCOMPARE(ann.s().profileListeners().size(), 1);
    QCOMPARE(ann.s().profileListeners().value(bob.id).id, registration.id);

    // The presence document written at Bob's start.
    QList<FriendProfileUpdate> &seen = ann.events->profiles;
    WAIT_COMPARE(seen.size(), 1);
    QCOMPARE(seen.last().name, QString("Unknown"));
    QCOMPARE(seen.last().presenceState, std::optional<QString>("active"));

    CHECK_OK(QCoro::waitFor(bob.s().publishProfile("Bob", std::nullopt)));
    WAIT_COMPARE(seen.size(), 2);
    QCOMPARE(seen.last().name, QString("Bob"));
    QCOMPARE(seen.last().presenceState, std::optional<QString>("active"));

    // A presence sync as the activity monitor sends it: unawaited.
    FieldMap idle = presenceFields("idle");
    // Distinct values let the event be matched to this write. The sync carries no name, yet the
    // event must still say "Bob", since the merge keeps what was published before.
    idle["mouseDistanceToday"] = 8120.25;
    idle["activeMinutesToday"] = 37;
    bob.backend->setDocumentUnawaited({"users", bob.id}, idle, true);
    WAIT_COMPARE(seen.size(), 3);
    QCOMPARE(seen.last().name, QString("Bob"));
    QCOMPARE(seen.last().presenceState, std::optional<QString>("idle"));
    QVERIFY(seen.last().lastSeenAt);
    QCOMPARE(seen.last().mouseDistanceToday, std::optional<double>(8120.25));
    QCOMPARE(seen.last().activeMinutesToday, std::optional<qint64>(37));
    QVERIFY(!seen.last().status);

    CHECK_OK(QCoro::waitFor(bob.s().updateStatus(QString("Lunch"))));
    WAIT_COMPARE(seen.size(), 4);
    QCOMPARE(seen.last().status, std::optional<QString>("Lunch"));
    QVERIFY(seen.last().statusUpdatedAt);
    QCOMPARE(seen.last().presenceState, std::optional<QString>("idle"));

    CHECK_OK(QCoro::waitFor(bob.s().updateStatus(std::nullopt)));
    WAIT_COMPARE(seen.size(), 5);
    // Clearing the status has to show as absent fields in the event, while the name stays.
    QVERIFY(!seen.last().status && !seen.last().statusUpdatedAt);
    QCOMPARE(seen.last().name, QString("Bob"));
    for (const FriendProfileUpdate &update : std::as_const(seen))
        QCOMPARE(update.userId, bob.id);

    // Removed by the shell: nothing more arrives.
    ann.s().removeProfileListener(bob.id);
    QVERIFY(ann.s().profileListeners().isEmpty());
    // Removing a listener that is already gone must do no harm.
    ann.s().removeProfileListener(bob.id);
}

// Three pokes from one sender wait in the store before Bob's service exists. Only one may play at
// his start, but all three must be marked as delivered, or they would come up again next time.
void TestFirebaseService::pokesQueuedWhileAwayArriveAtStart()
{
    User ann, bob;
    QVERIFY(makeUser(ann));
    QVERIFY(makeUser(bob));
    m_raw.befriendOnServer(ann.id, bob.id);
    startService(ann);
    const QStringList animations{"wiggle", "nuke", "strobe"};
    for (const QString &animation : animations)
        CHECK_OK(QCoro::waitFor(ann.s().sendPoke(bob.id, animation, std::nullopt)));

    // Bob's application starts.
    startService(bob);
    bob.s().startFriendshipListener();
    bob.s().startPokeListener();
    QVERIFY(bob.s().pokeListener());
    // Only the latest poke of each sender plays; all three leave the queue.
    WAIT_COMPARE(bob.events->pokes.size(), 1);
    QVERIFY(bob.events->pokesAre({{ann.id, "strobe", std::nullopt}}));

    // Reads all pokes addressed to Bob, whatever their status, so a poke that was deleted instead
    // of marked would show as a shorter list. A missing status appears as a question mark.
    auto statuses = [&] {
        QStringList list;
        const auto found =
            QCoro::waitFor(bob.backend->runQuery(Query("pokes").whereEqualTo("to", bob.id)));
        for (const DocumentSnapshot &poke : found.value())
            list.append(poke.fields.value("status").string().value_or("?"));
        return list;
    };
    WAIT_COMPARE(statuses(), QStringList(3, "delivered"));
    QCOMPARE(bob.events->pokes.size(), 1);

    // Leaving the listener's query once delivered produces nothing; the next
    // poke is the only new event.
    CHECK_OK(QCoro::waitFor(ann.s().sendPoke(bob.id, "message", QString("Back soon?"))));
    WAIT_COMPARE(bob.events->pokes.size(), 2);
    // The parentheses keep the commas inside the braces from splitting the macro's arguments.
    QCOMPARE(bob.events->pokes.last(), (Events::Poke{ann.id, "message", QString("Back soon?")}));
    WAIT_COMPARE(statuses(), QStringList(4, "delivered"));
    QCOMPARE(bob.events->pokes.size(), 2);
}

void TestFirebaseService::backlogBeyondOneBatchArrivesOnce()
{
    // More pokes waiting than the listener takes at a time, from two
    // senders, some unreadable, some notes of nearly a megabyte: every note arrives
    // once and cut to the length shown, of the pokes only each sender's latest
    // plays, and all leave the queue.
    User ann, bob, cat;
    QVERIFY(makeUser(ann));
    QVERIFY(makeUser(bob));
    QVERIFY(makeUser(cat));
    m_raw.befriendOnServer(ann.id, bob.id);
    m_raw.befriendOnServer(cat.id, bob.id);
    // Two full batches and a part of a third, so the listener has to come back for more and also
    // finish on a batch that is not full.
    const int count = FirebaseService::pokeBatchSize * 2 + 17;
    // The latest of each sender is written in the middle, not last: the
    // order of the queue is not the order of sending.
    const int latestAnn = count / 2, latestCat = count / 2 + 1;
    QList<Events::Poke> expected;
    const QString bigNote(1000 * 1000, QChar(u'n')); // just under the largest document
    for (int i = 0; i < count; ++i) {
        const QString &from = i % 2 ? cat.id : ann.id;
        // The two chosen pokes get times from a million up, the others 1000 + i. The last one
        // written is thus older than the chosen ones, and a service that went by arrival instead
        // of the timestamp would play the wrong poke.
        const double sent = i == latestAnn || i == latestCat ? 1e6 + i : 1000 + i;
        FieldMap fields{{"from", from},
                        {"to", bob.id},
                        {"status", "queued"},
                        {"timestamp", FieldValue::timestamp(Timestamp{sent})},
                        {"animation", QStringLiteral("gift_%1").arg(i)}};
        if (i % 10 == 3) {
            // A number instead of text makes the poke unreadable. It is not added to the expected
            // events, yet it must leave the queue like the rest.
            fields.insert("animation", i); // unreadable
        } else if (i % 10 == 7 && i != latestAnn && i != latestCat) {
            // Notes are all expected, not just each sender's latest one, because dropping a note
            // would lose its text. The remainders 3 and 7 occur only for odd indices, so the notes
            // and the unreadable pokes are all Cat's.
            fields.insert("animation", "message");
            if (m_raw.isSqlite()) {
                fields.insert("message", bigNote); // the networked store takes no such note
                expected.append(
                    {from, "message", bigNote.left(FirebaseService::maximumIncomingMessageLength)});
            } else {
                fields.insert("message", QStringLiteral("note %1").arg(i));
                expected.append({from, "message", QStringLiteral("note %1").arg(i)});
            }
        }
        CHECK_OK(m_raw.write({"pokes", Backend::generateDocumentId()}, fields));
    }
    // Of the ordinary pokes, one per sender remains: the one with the highest timestamp.
    expected.append({ann.id, QStringLiteral("gift_%1").arg(latestAnn), std::nullopt});
    expected.append({cat.id, QStringLiteral("gift_%1").arg(latestCat), std::nullopt});

    startService(bob);
    bob.s().startPokeListener();
    auto queued = [&] {
        const auto found = QCoro::waitFor(bob.backend->runQuery(
            Query("pokes").whereEqualTo("to", bob.id).whereEqualTo("status", "queued")));
        // A failed query gives -1, which is unequal to zero, so the wait goes on instead of taking
        // the failure for an empty queue.
        return found.ok() ? found.value().size() : -1;
    };
    WAIT_COMPARE(queued(), qsizetype(0));
    WAIT_COMPARE(bob.events->pokes.size(), expected.size());
    QVERIFY(bob.events->pokesAre(expected));
    // Nothing more once the queue is empty.
    QTest::qWait(2 * BackendWorker::floodPassIntervalMs);
    QCOMPARE(bob.events->pokes.size(), expected.size());
}

void TestFirebaseService::floodOfChangesCostsBoundedReads()
{
    // A friend writes two thousand profile updates as fast as the store takes
    // them while Bob's three listeners run. Change notifications are hints:
    // however many arrive, each listener reads at most once per pass, and
    // in a flood passes come at most every floodPassIntervalMs.
    User ann, bob;
    QVERIFY(makeUser(ann));
    QVERIFY(makeUser(bob));
    m_raw.befriendOnServer(ann.id, bob.id);
    startService(bob);
    bob.s().startFriendshipListener();
    bob.s().startPokeListener();
    bob.s().startProfileListener(ann.id);
    constexpr int listeners = 3;
    // Waits until the listeners' read counter has stood still for a full second; each change
    // starts the second anew. It gives up after a minute and then returns false. It is used before
    // the burst, so that the reads at start are not counted, and afterwards to catch the last
    // ones.
    auto settled = [&] {
        // No read for a second.
        quint64 last = bob.backend->listenerReadCount();
        QElapsedTimer quiet;
        quiet.start();
        return eventually(
            [&] {
                if (bob.backend->listenerReadCount() != last) {
                    last = bob.backend->listenerReadCount();
                    quiet.restart();
                }
                return quiet.elapsed() >= 1000;
            },
            60000);
    };
    QVERIFY(settled());
    const quint64 before = bob.backend->listenerReadCount();
    const int updates = 2000;
    QElapsedTimer burst;
    burst.start();
    // Each write differs from the one before, and the last sets the status to "1999". The wait
    // below looks for that value, since the updates in between may be skipped but the final state
    // has to arrive.
    for (int i = 0; i < updates; ++i)
        ann.backend->setDocumentUnawaited({"users", ann.id}, {{"status", QString::number(i)}},
                                          true);
    QVERIFY(QCoro::waitFor(ann.backend->waitForPendingWrites(120000)));
    const qint64 burstMs = burst.elapsed();
    WAIT_VERIFY(bob.events->profiles.size() > 0 &&
                bob.events->profiles.last().status == QString::number(updates - 1));
    QVERIFY(settled());
    const quint64 reads = bob.backend->listenerReadCount() - before;
    // The passes the burst's length allows, and the one after it (with room
    // for the quiet wait's own second); never one per notification.
    const quint64 passes = quint64(burstMs + 2000) / BackendWorker::floodPassIntervalMs + 2;
    qInfo("%d updates in %lld ms: %llu reads by %d listeners (at most %llu)", updates, burstMs,
          (unsigned long long)reads, listeners, (unsigned long long)(listeners * passes));
    QVERIFY2(reads <= listeners * passes, qPrintable(QString::number(reads)));
    // An absolute limit of 500 reads, so that a slow burst, which raises the first limit, cannot
    // hide one read per update. The check after it makes sure that the counter works at all.
    QVERIFY(reads < quint64(updates) / 4);
    QVERIFY(reads > 0);
}

void TestFirebaseService::pokesAndNotesArrive_data()
{
    QTest::addColumn<QString>("animation");
    QTest::addColumn<std::optional<QString>>("message");
    QTest::newRow("poke") << "wiggle" << std::optional<QString>();
    QTest::newRow("gift") << QString::fromUtf8("gift_\U0001F381") << std::optional<QString>();
    QTest::newRow("note") << "message" << std::optional<QString>("Meet at 5?\nBring cake");
    // The service passes on animation names it does not know; what to do with them is left to the
    // receiver of the signal.
    QTest::newRow("animation nobody knows") << "moonwalk" << std::optional<QString>();
}

void TestFirebaseService::pokesAndNotesArrive()
{
    QFETCH(QString, animation);
    QFETCH(std::optional<QString>, message);
    User ann, bob;
    QVERIFY(makeUser(ann));
    QVERIFY(makeUser(bob));
    m_raw.befriendOnServer(ann.id, bob.id);
    startService(ann);
    startService(bob);
    bob.s().startPokeListener();
    // Replacing the listener keeps one.
    const quint64 firstListener = bob.s().pokeListener()->id;
    bob.s().startPokeListener();
    QVERIFY(bob.s().pokeListener()->id != firstListener);

    CHECK_OK(QCoro::waitFor(ann.s().sendPoke(bob.id, animation, message)));
    WAIT_COMPARE(bob.events->pokes.size(), 1);
    QCOMPARE(bob.events->pokes.first(), (Events::Poke{ann.id, animation, message}));

    const auto found =
        QCoro::waitFor(bob.backend->runQuery(Query("pokes").whereEqualTo("to", bob.id)));
    CHECK_OK(found);
    QCOMPARE(found.value().size(), 1);
    FieldMap fields = found.value().first().fields;
    QCOMPARE(fields.value("from"), FieldValue(ann.id));
    QCOMPARE(fields.value("animation"), FieldValue(animation));
    QCOMPARE(fields.value("timestamp").type(), FieldValue::Type::Timestamp);
    // A poke without a message has no such field at all, rather than one holding null.
    QCOMPARE(fields.contains("message"), message.has_value());
    if (message)
        QCOMPARE(fields.value("message"), FieldValue(*message));
    const DocumentPath path = found.value().first().path;
    // Delivery is written back to the store after the event, so the status may lag behind and has
    // to be waited for.
    WAIT_COMPARE(QCoro::waitFor(bob.backend->getDocument(path)).value().fields.value("status"),
                 FieldValue("delivered"));
    QCOMPARE(bob.events->pokes.size(), 1);
}

// handled tells whether the poke reaches the receiver as an event. A sender and an animation that
// are both text are required; a message of another type or a missing timestamp does not stop
// delivery.
void TestFirebaseService::malformedPokesAreSkipped_data()
{
    QTest::addColumn<FieldMap>("fields");
    QTest::addColumn<bool>("handled");
    QTest::addColumn<std::optional<QString>>("message");
    const std::optional<QString> none;
    QTest::newRow("numeric from") << FieldMap{{"from", 42}, {"animation", "wiggle"}} << false
                                  << none;
    QTest::newRow("null from") << FieldMap{{"from", FieldValue()}, {"animation", "wiggle"}} << false
                               << none;
    QTest::newRow("no animation") << FieldMap{{"from", "SOMEONE"}} << false << none;
    QTest::newRow("numeric animation")
        << FieldMap{{"from", "SOMEONE"}, {"animation", 3}} << false << none;
    QTest::newRow("numeric message is no message")
        << FieldMap{{"from", "SOMEONE"}, {"animation", "message"}, {"message", 5}} << true << none;
    QTest::newRow("from a stranger, no timestamp")
        << FieldMap{{"from", "SOMEONE"}, {"animation", "nuke"}} << true << none;
}

void TestFirebaseService::malformedPokesAreSkipped()
{
    QFETCH(FieldMap, fields);
    QFETCH(bool, handled);
    QFETCH(std::optional<QString>, message);
    User ann, bob;
    QVERIFY(makeUser(ann));
    QVERIFY(makeUser(bob));
    m_raw.befriendOnServer(ann.id, bob.id);
    startService(ann);
    startService(bob);
    bob.s().startPokeListener();

    // The receiver's id is fresh in each run, so the fields that make the listener's query find
    // the document are added here instead of in the rows.
    fields.insert("to", bob.id);
    fields.insert("status", "queued");
    const DocumentPath path{"pokes", Backend::generateDocumentId()};
    CHECK_OK(m_raw.write(path, fields));
    // A real poke afterwards: once it has arrived, the other would have too.
    CHECK_OK(QCoro::waitFor(ann.s().sendPoke(bob.id, "strobe", std::nullopt)));
    WAIT_VERIFY(bob.events->pokes.contains(Events::Poke{ann.id, "strobe", std::nullopt}));

    // The two pokes have different senders, so the rule that only a sender's latest poke plays
    // does not remove either of them.
    QList<Events::Poke> expected{{ann.id, "strobe", std::nullopt}};
    if (handled)
        expected.append({"SOMEONE", fields.value("animation").string().value(), message});
    WAIT_VERIFY(bob.events->pokesAre(expected));
    // Handled or not, it leaves the queue: nothing fetches it again.
    WAIT_COMPARE(m_raw.read(path).value().fields.value("status"), FieldValue("delivered"));
}

void TestFirebaseService::destroyedServiceStopsListening()
{
    User ann, bob;
    QVERIFY(makeUser(ann));
    QVERIFY(makeUser(bob));
    m_raw.befriendOnServer(ann.id, bob.id);
    startService(ann);
    startService(bob);
    bob.s().startFriendshipListener();
    bob.s().startPokeListener();
    bob.s().startProfileListener(ann.id);
    // The first profile event shows that Bob's listeners are really running before the service is
    // destroyed.
    WAIT_COMPARE(bob.events->profiles.size(), 1);
    // Only the service goes; the backend and the recorder stay, so that later events could still
    // be noticed.
    bob.service.reset();

    // A listener of Bob's backend that outlives the service sees the poke;
    // by then the service's listener would have taken it.
    QList<DocumentSnapshot> seen;
    // Filters by receiver only, without the status, so it would also see a poke that had been
    // marked as delivered. The callback writes to the local list, so the listener has to be
    // removed before the list goes out of scope.
    const ListenerRegistration witness = bob.backend->addQueryListener(
        Query("pokes").whereEqualTo("to", bob.id), [&seen](const QuerySnapshot &snapshot) {
            for (const DocumentChange &change : snapshot.changes)
                seen.append(change.document);
        });
    CHECK_OK(QCoro::waitFor(ann.s().sendPoke(bob.id, "wiggle", std::nullopt)));
    m_raw.allowFriendship(ann, bob.id);
    CHECK_OK(QCoro::waitFor(ann.s().createFriendship(bob.id)));
    CHECK_OK(QCoro::waitFor(ann.s().publishProfile("Ann", std::nullopt)));
    WAIT_COMPARE(seen.size(), 1);
    // Gives signals that are still queued a chance to arrive, and the wait that follows gives an
    // unawaited status write a chance to reach the store. Only then does the status "queued" show
    // that nobody took the poke.
    QCoreApplication::processEvents();
    QCOMPARE(QCoro::waitFor(bob.backend->waitForPendingWrites(waitMs)), true);
    QCOMPARE(
        QCoro::waitFor(bob.backend->getDocument(seen.first().path)).value().fields.value("status"),
        FieldValue("queued"));
    QCOMPARE(bob.events->pokes.size(), 0);
    QCOMPARE(bob.events->added.size(), 0);
    bob.backend->removeListener(witness);
}

QTEST_MAIN(TestFirebaseService)
void TestFirebaseService::makeFriends(const User &a, const User &b)
{
    // Unlike befriendOnServer(), this writes on the embedded store as well, for tests in which the
    // friendship itself matters. A failing QVERIFY leaves only this helper: the failure is
    // recorded, but the calling test carries on.
    const QString first = std::min(a.id, b.id), second = std::max(a.id, b.id);
    QVERIFY(m_raw
                .write({"friendships", first + "_" + second},
                       {{"users", FieldArray{first, second}}, {"status", "active"}})
                .ok());
}

// The query goes through the user's own backend and so under the store's rules. A failure becomes
// a list with one entry holding the error text, which matches no expected senders and appears in
// the comparison's output.
QStringList TestFirebaseService::pokesTo(User &user)
{
    const auto found =
        QCoro::waitFor(user.backend->runQuery(Query("pokes").whereEqualTo("to", user.id)));
    QStringList senders;
    for (const DocumentSnapshot &poke : found.ok() ? found.value() : QList<DocumentSnapshot>())
        senders << poke.fields.value("from").string().value_or(QString());
    std::sort(senders.begin(), senders.end());
    return found.ok() ? senders : QStringList{"failed: " + describe(found)};
}

// A friendship's end takes the pokes between its two users with it; an
// account's deletion takes everything of its user: profile, photo,
// friendships, pokes to and from it. Other users' things stay.
void TestFirebaseService::endingsTakeTheirPokesAndData()
{
    User ann, bob, cat;
    QVERIFY(makeUser(ann));
    QVERIFY(makeUser(bob));
    QVERIFY(makeUser(cat));
    // All three are friends with each other, so that each ending can be checked both for what it
    // takes and for what it must leave between the others.
    makeFriends(ann, bob);
    makeFriends(ann, cat);
    makeFriends(bob, cat);
    startService(ann);
    startService(bob);
    startService(cat);
    const Outcome<QString> photo = QCoro::waitFor(ann.s().uploadPhoto(m_photo));
    CHECK_OK(photo);
    CHECK_OK(QCoro::waitFor(ann.s().sendPoke(bob.id, "wiggle", std::nullopt)));
    CHECK_OK(QCoro::waitFor(bob.s().sendPoke(ann.id, "message", QStringLiteral("see you"))));
    CHECK_OK(QCoro::waitFor(cat.s().sendPoke(ann.id, "wiggle", std::nullopt)));
    CHECK_OK(QCoro::waitFor(cat.s().sendPoke(bob.id, "wiggle", std::nullopt)));
    CHECK_OK(QCoro::waitFor(ann.s().sendPoke(cat.id, "wiggle", std::nullopt)));
    // pokesTo() sorts the senders, so the expected pair is put in order too. No poke listener is
    // running, hence the pokes stay where they are.
    QCOMPARE(pokesTo(ann), (QStringList{std::min(bob.id, cat.id), std::max(bob.id, cat.id)}));
    QCOMPARE(pokesTo(bob), (QStringList{std::min(ann.id, cat.id), std::max(ann.id, cat.id)}));

    // Bob and Ann part.
    CHECK_OK(QCoro::waitFor(bob.s().removeFriendship(ann.id)));
    // Only the two pokes between Ann and Bob are gone; Cat's pokes to each of them and Ann's to
    // Cat remain.
    QCOMPARE(pokesTo(ann), QStringList{cat.id});
    QCOMPARE(pokesTo(bob), QStringList{cat.id});
    QCOMPARE(pokesTo(cat), QStringList{ann.id});

    // Ann deletes her account; Cat, still her friend until then, could read
    // her photo.
    CHECK_OK(QCoro::waitFor(cat.backend->downloadFile(photo.value(), 5 * 1024 * 1024)));
    // The path of the remaining poke to Ann is noted while her account can still run the query.
    // Afterwards the document is looked up by this path directly in the store.
    const auto annsPokes =
        QCoro::waitFor(ann.backend->runQuery(Query("pokes").whereEqualTo("to", ann.id)));
    CHECK_OK(annsPokes);
    QCOMPARE(annsPokes.value().size(), 1);
    // The service works on the backend whose account is about to go, so it is stopped first.
    ann.service.reset();
    CHECK_OK(QCoro::waitFor(ann.backend->deleteUser()));
    const QString first = std::min(ann.id, cat.id), second = std::max(ann.id, cat.id);
    for (const DocumentPath &gone :
         {DocumentPath{"users", ann.id}, DocumentPath{"friendships", first + "_" + second},
          annsPokes.value().first().path}) {
        const Outcome<DocumentSnapshot> read = m_raw.read(gone);
        CHECK_OK(read);
        QVERIFY2(!read.value().exists, qPrintable(gone.toString()));
    }
    QVERIFY(!QCoro::waitFor(cat.backend->downloadFile(photo.value(), 5 * 1024 * 1024)).ok());
    // The only poke to Cat came from Ann, so it goes with the sender's account as well, while
    // Cat's poke to Bob stays.
    QCOMPARE(pokesTo(cat), QStringList());
    QCOMPARE(pokesTo(bob), QStringList{cat.id});
    const Outcome<DocumentSnapshot> bobsProfile = m_raw.read({"users", bob.id});
    QVERIFY(bobsProfile.ok() && bobsProfile.value().exists);
}

// Delivered pokes and notes go once the store's retention (lowered here) has
// passed since their delivery; queued ones stay.
void TestFirebaseService::deliveredPokesExpire()
{
    User ann, bob;
    QVERIFY(makeUser(ann));
    QVERIFY(makeUser(bob));
    makeFriends(ann, bob);
    startService(ann);
    startService(bob);
    bob.s().startPokeListener();
    CHECK_OK(QCoro::waitFor(ann.s().sendPoke(bob.id, "message", QStringLiteral("delivered"))));
    WAIT_COMPARE(bob.events->pokes.size(), 1);
    const auto delivered =
        QCoro::waitFor(bob.backend->runQuery(Query("pokes").whereEqualTo("to", bob.id)));
    CHECK_OK(delivered);
    QCOMPARE(delivered.value().size(), 1);
    const DocumentPath deliveredPath = delivered.value().first().path;
    // Waits for the stored status and not just for the event, since the retention applies to pokes
    // that the store knows as delivered.
    WAIT_COMPARE(
        QCoro::waitFor(bob.backend->getDocument(deliveredPath)).value().fields.value("status"),
        FieldValue("delivered"));
    // With Bob's service stopped, the next poke stays queued and serves as the one that must not
    // expire.
    bob.service.reset();
    CHECK_OK(QCoro::waitFor(ann.s().sendPoke(bob.id, "wiggle", std::nullopt)));

    // Three seconds on the shared server (other tests' pokes stay), none on
    // the embedded store, which looks at every connection.
    const double retentionDays = isPostgres() ? 3.0 / 86400 : 0;
    m_raw.setSetting("retention_days", retentionDays);
    // Runs however the function is left, including the early return of a failing check, so that
    // later tests do not lose their delivered pokes to the short retention.
    auto restore = qScopeGuard([this] { m_raw.setSetting("retention_days", 7); });
    QElapsedTimer timer;
    timer.start();
    bool expired = false;
    // Expiry happens as a side effect of other activity, so each round brings in a new user and
    // then looks whether the delivered poke has gone. The rounds are half a second apart, and
    // after twenty seconds the test gives up.
    while (!expired && timer.elapsed() < 20000) {
        // A new installation's connection (embedded store) or its writes
        // (the server's upkeep) look for what has expired.
        User sweeper;
        QVERIFY(makeUser(sweeper));
        expired = !QCoro::waitFor(bob.backend->getDocument(deliveredPath)).value().exists;
        if (!expired)
            QTest::qWait(500);
    }
    QVERIFY(expired);
    // The queued poke is older than the retention by now in the embedded case, where it is zero,
    // and must still be there.
    QCOMPARE(pokesTo(bob), QStringList{ann.id});
}

#include "tst_firebaseservice.moc"
