// Two users, each running the real nookling executable on a desktop of its
// own (Xvfb, the trayer tray host, private session and system buses), on one shared
// store: the embedded SQLite file or the throwaway PostgreSQL server
// (NOOKLING_TEST_ENGINE). Both users start as returning users with a photo
// who have not gone online: each goes online from the popover, and Bob adds
// Ann by pasting her invitation into his code field, all by real pointer and
// key input (xdotool; xclip carries the invitation between the two desktops).
// Later steps drive both copies through their automation interface on their
// buses and with real key input, and
// stands in for Bob's desktop with python-dbusmock's notification daemon and
// GNOME screensaver.
//
// Optional modes, off in ordinary runs:
//   NOOKLING_E2E_SCREENSHOTS=DIR     saves PNG screenshots of both trays and of
//                                    Ann's friend menu to DIR
//   NOOKLING_E2E_POKE_ROUNDS=N       measures, over N pokes, the time from
//                                    choosing "Wiggle" in Ann's menu to the
//                                    first frame drawn on Ann's item at Bob's
// (One scenario from first start to parting: longer than the usual file on
// purpose.)
#include "BackendTestEnvironment.h"
#include "E2eInstance.h"
#include "PrivateBus.h"
#include "TestPaths.h"
#include "TestSupport.h"

#include "model/Preferences.h"

#include <QCryptographicHash>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

using e2e::geometryOf;
using e2e::Instance;
using e2e::rectOf;
using e2e::waitMs;
// The bus name serves twice: to start the mock notification daemon on Bob's bus and to look up the
// calls that mock recorded. Both uses must agree, or notifyCalls() would ask a service that is not
// there.
const QString notifications = QStringLiteral("org.freedesktop.Notifications");
const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");

// Reads documents straight from the shared store, past the access rules: the
// SQLite file read-only, or the PostgreSQL server as its superuser.
class StoreReader
{
public:
    // Closes whichever handle exists rather than relying on what open() returned: sqlite3_open_v2
    // usually leaves a handle behind even when it fails, and PQconnectdb returns one for a refused
    // connection too.
    ~StoreReader()
    {
        if (m_sqlite)
            sqlite3_close(m_sqlite);
        if (m_pg)
            PQfinish(m_pg);
    }

    // Sets exactly one of the two handles, and the query methods choose their SQL dialect by
    // testing m_sqlite. Call it once, before any query; with neither handle set a query would go
    // to PostgreSQL with a null connection.
    bool open(const BackendConfig &config)
    {
        if (config.kind == BackendConfig::Kind::Sqlite) {
            // Opened read-only and without the create flag, so a call made before the file exists
            // fails instead of leaving an empty database behind for the applications to find.
            if (sqlite3_open_v2(QFile::encodeName(config.sqlitePath).constData(), &m_sqlite,
                                SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
                return false;
            // Both applications write to this file while the test reads it. On a locked database a
            // query retries for up to five seconds before it gives up, which keeps brief write
            // locks from turning into a count of -1.
            sqlite3_busy_timeout(m_sqlite, 5000);
            return true;
        }
        // The temporary byte array lives until the end of the whole expression, so the pointer
        // stays valid for the duration of the connect call.
        m_pg = PQconnectdb(BackendTestEnvironment::postgresValue(
                               QStringLiteral("NOOKLING_TEST_POSTGRES_ADMIN_URL"))
                               .toUtf8()
                               .constData());
        return PQstatus(m_pg) == CONNECTION_OK;
    }

    // Pokes from `from` to `to` with this animation and status; -1 when the
    // store cannot be read.
    int pokeCount(const QString &from, const QString &to, const QString &animation,
                  const QString &status)
    {
        // The order here is the order of the placeholders in both statements: from is number 1, to
        // is 2, animation is 3 and status is 4. Reordering the list means renumbering both
        // queries.
        const QStringList values = {from, to, animation, status};
        if (m_sqlite) {
            // Each field is stored as an object that holds its text under "s". A document
            // containing {"from": {"s": "A"}, "to": {"s": "B"}} therefore matches ?1 = A and ?2 =
            // B. The field names are quoted inside the JSON path.
            return sqliteCount("SELECT count(*) FROM documents WHERE collection = 'pokes' "
                               "AND json_extract(data, '$.\"from\".s') = ?1 "
                               "AND json_extract(data, '$.\"to\".s') = ?2 "
                               "AND json_extract(data, '$.\"animation\".s') = ?3 "
                               "AND json_extract(data, '$.\"status\".s') = ?4",
                               values);
        }
        // The same filter in PostgreSQL's operators: -> steps into the field's object and ->>
        // takes its "s" out as text, which can be compared directly with the text parameters.
        return postgresCount("SELECT count(*) FROM nookling.documents WHERE collection = 'pokes' "
                             "AND data -> 'from' ->> 's' = $1 AND data -> 'to' ->> 's' = $2 "
                             "AND data -> 'animation' ->> 's' = $3 "
                             "AND data -> 'status' ->> 's' = $4",
                             values);
    }

    // Users documents with this id whose "name" is `name` and that carry a
    // "photoURL" string.
    int publishedProfiles(const QString &userId, const QString &name)
    {
        if (m_sqlite) {
            // json_extract gives NULL for a path that does not exist, so the last condition drops
            // a profile that was published without a photo.
            return sqliteCount("SELECT count(*) FROM documents WHERE collection = 'users' "
                               "AND id = ?1 AND json_extract(data, '$.\"name\".s') = ?2 "
                               "AND json_extract(data, '$.\"photoURL\".s') IS NOT NULL",
                               {userId, name});
        }
        return postgresCount("SELECT count(*) FROM nookling.documents WHERE collection = 'users' "
                             "AND id = $1 AND data -> 'name' ->> 's' = $2 "
                             "AND data -> 'photoURL' ->> 's' IS NOT NULL",
                             {userId, name});
    }

    // Takes an id built by friendshipId(). It gives 0 when the friendship is gone and -1 when the
    // query failed, so a wait for 0 after a removal cannot be satisfied by a read error.
    int friendships(const QString &friendshipId)
    {
        if (m_sqlite) {
            return sqliteCount("SELECT count(*) FROM documents "
                               "WHERE collection = 'friendships' AND id = ?1",
                               {friendshipId});
        }
        return postgresCount("SELECT count(*) FROM nookling.documents "
                             "WHERE collection = 'friendships' AND id = $1",
                             {friendshipId});
    }

    // The invite code published in the user's document, empty when none.
    QString inviteCode(const QString &userId)
    {
        if (m_sqlite) {
            sqlite3_stmt *statement = nullptr;
            if (sqlite3_prepare_v2(m_sqlite,
                                   "SELECT json_extract(data, '$.\"inviteCode\".s') FROM documents "
                                   "WHERE collection = 'users' AND id = ?1",
                                   -1, &statement, nullptr) != SQLITE_OK)
                return {};
            const QByteArray id = userId.toUtf8();
            sqlite3_bind_text(statement, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
            QString code;
            if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
                code = QString::fromUtf8(
                    reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
            sqlite3_finalize(statement);
            return code;
        }
        const QByteArray id = userId.toUtf8();
        const char *values[] = {id.constData()};
        PGresult *result = PQexecParams(m_pg,
                                        "SELECT data -> 'inviteCode' ->> 's' FROM "
                                        "nookling.documents WHERE collection = 'users' AND id = $1",
                                        1, nullptr, values, nullptr, nullptr, 0);
        QString code;
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1)
            code = QString::fromUtf8(PQgetvalue(result, 0, 0));
        PQclear(result);
        return code;
    }

private:
    // Runs a statement that yields a single number. Failure to prepare or to step gives -1, which
    // no real count can be, so a comparison with 0 or 1 never passes because of a broken query.
    int sqliteCount(const char *sql, const QStringList &values)
    {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(m_sqlite, sql, -1, &statement, nullptr) != SQLITE_OK)
            return -1;
        QList<QByteArray> bound;
        for (const QString &value : values)
            bound.append(value.toUtf8());
        // SQLite numbers its parameters from 1 and the list counts from 0, so values[0] goes to
        // ?1. SQLITE_TRANSIENT makes SQLite keep its own copy of the bytes.
        for (int i = 0; i < bound.size(); ++i)
            sqlite3_bind_text(statement, i + 1, bound.at(i).constData(), int(bound.at(i).size()),
                              SQLITE_TRANSIENT);
        // The column has to be read before the statement is finalized, since finalizing frees the
        // row.
        const int count =
            sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
        sqlite3_finalize(statement);
        return count;
    }

    int postgresCount(const char *sql, const QStringList &values)
    {
        // These byte arrays own the text that the pointers below refer to. They must stay alive
        // and unchanged until PQexecParams has returned.
        QList<QByteArray> bound;
        for (const QString &value : values)
            bound.append(value.toUtf8());
        QList<const char *> pointers;
        for (const QByteArray &value : bound)
            pointers.append(value.constData());
        // Null types let the server infer each parameter's type, and null lengths are allowed
        // because text parameters end at their zero byte. The final 0 asks for text results, which
        // is why the count is parsed from a string below.
        PGresult *result = PQexecParams(m_pg, sql, int(pointers.size()), nullptr, pointers.data(),
                                        nullptr, nullptr, 0);
        int count = -1;
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1)
            count = QByteArray(PQgetvalue(result, 0, 0)).toInt();
        // The value returned by PQgetvalue belongs to the result, so it is converted to a number
        // before this frees it.
        PQclear(result);
        return count;
    }

    // At most one of these is set by open(). A non-null m_sqlite is also the switch that makes the
    // queries use SQLite.
    sqlite3 *m_sqlite = nullptr;
    PGconn *m_pg = nullptr;
};

// Notify's arguments as the mock server received them.
struct NotifyCall
{
    QString summary;
    QString body;
    // Notify's dictionary of extra data; the note test takes the path of the sender's picture from
    // it.
    QVariantMap hints;
};

// Collects the Notify calls in the order the recorder lists them. It reads the record without
// clearing it here, so the size of the list counts the notifications so far.
QList<NotifyCall> notifyCalls(const QDBusConnection &bus)
{
    QList<NotifyCall> calls;
    for (const QVariantList &arguments :
         recordedMethodCalls(bus, notifications, notificationsPath, QStringLiteral("Notify"))) {
        // The standard Notify method takes eight arguments: application name, replaced id, icon,
        // summary, body, actions, hints and timeout. Checking the size first keeps the fixed
        // indexes 3, 4 and 6 below within range.
        if (arguments.size() != 8)
            continue;
        // The hints are a nested D-Bus dictionary, which may arrive still marshalled; qdbus_cast
        // unpacks it into a map, where a plain toMap() on the variant would give an empty one.
        calls.append({arguments.at(3).toString(), arguments.at(4).toString(),
                      qdbus_cast<QVariantMap>(arguments.at(6))});
    }
    return calls;
}

// The result is lower-case hexadecimal, and the test compares it as text with the application's
// "imageSha1", so the letter case matters.
QString sha1Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

// Images of the same picture can differ in pixel format depending on how they were loaded, and
// QImage does not treat those as equal. Converting both sides to one format leaves only the pixels
// to compare.
QImage normalized(const QImage &image)
{
    return image.convertToFormat(QImage::Format_ARGB32);
}

// The entry titled `title` among `entries` of a menu description.
QJsonObject entryTitled(const QJsonArray &entries, const QString &title)
{
    // Takes the first match. When there is none the result is an empty object, and lookups chained
    // onto it give empty arrays and strings instead of failing, so callers notice a missing entry
    // through their own checks.
    for (const QJsonValue &value : entries) {
        if (value.toObject().value(QStringLiteral("title")).toString() == title)
            return value.toObject();
    }
    return {};
}

// Builds the same id whichever user comes first, by putting the smaller string in front: ("b7",
// "a3") and ("a3", "b7") both give "a3_b7". The parameters are copies, so the swap does not reach
// the caller's strings.
QString friendshipId(QString a, QString b)
{
    if (b < a)
        std::swap(a, b);
    return a + QLatin1Char('_') + b;
}

// Sorts its own copy, so the caller's rounds keep their order. The list must not be empty. For {4,
// 1, 3, 2} the sorted middle pair is 2 and 3 and the result is 2.5; with an odd count it is the
// middle value itself.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

// Picks a measured value by nearest rank, without interpolating. With ten values and 0.9 the
// position is 0.9 * 9 + 0.5 = 8.6, cut to index 8, the ninth smallest; with five values it is 4.1,
// cut to index 4, the largest. The list must not be empty.
double percentile(QList<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const qsizetype index = qBound<qsizetype>(
        0, qsizetype(fraction * double(values.size() - 1) + 0.5), values.size() - 1);
    return values.at(index);
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and the steps rely on it: the
// first creates the friendship that the middle ones use and the last one removes it. A step picked
// by name on the command line starts without that groundwork.
class TestTwoInstances : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void goOnlineAndAddAFriendByCodeInThePopover();
    void befriendedUsersSeeEachOtherInTheTray();
    void pokeChosenInTheMenuPlaysAtTheFriends();
    // Has to come after the step that sends a single wiggle, because its final check counts that
    // poke as well as its own.
    void pokeLatency();
    void awayFriendGetsANoteAsANotification();
    void screenshots();
    void removingOnOneSideEndsTheFriendshipOnBoth();

private:
    bool applicationsRunning() const;
    QString endedApplications();
    void waitUntil(const std::function<bool()> &condition);

    // Declared before the instances, so it is destroyed after them even when cleanup did not run:
    // both users' files live below this directory, and so does the screenshot scratch file.
    std::unique_ptr<TemporaryHome> m_home;
    std::unique_ptr<Instance> m_ann;
    std::unique_ptr<Instance> m_bob;
    StoreReader m_store;
    QString m_annId;
    QString m_bobId;
    // The raw bytes of the picture files the applications are launched with. They are hashed to
    // check the friend's download and decoded to check the notification's image.
    QByteArray m_annPhoto;
    QByteArray m_bobPhoto;
};

bool TestTwoInstances::applicationsRunning() const
{
    return e2e::allRunning({m_ann.get(), m_bob.get()});
}

QString TestTwoInstances::endedApplications()
{
    return e2e::endedApplications({m_ann.get(), m_bob.get()});
}

void TestTwoInstances::waitUntil(const std::function<bool()> &condition)
{
    e2e::waitWhileRunning({m_ann.get(), m_bob.get()}, condition);
}

// Builds the world from the bottom up: test tools, store location, desktops, mock services,
// applications, and finally the test's own view of the store. Every failed check returns at once,
// so later lines can count on the earlier ones.
void TestTwoInstances::initTestCase()
{
    // QProcess::execute gives a negative value when the program cannot be started, so a missing
    // interpreter ends in the same message as a missing module.
    if (QProcess::execute(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral("-c"), QStringLiteral("import dbusmock")}) != 0)
        QFAIL("python3-dbusmock is missing (scripts/install-deps --tests installs it)");
    m_home = std::make_unique<TemporaryHome>();

    const BackendConfig config = BackendTestEnvironment::config(m_home->path());
    QString backendUrl;
    if (config.kind == BackendConfig::Kind::Sqlite) {
        // SQLite creates a database file but not the directories above it, so the parent directory
        // must exist before the first application opens the store.
        QVERIFY(QDir().mkpath(QFileInfo(config.sqlitePath).path()));
        backendUrl = QStringLiteral("sqlite:") + config.sqlitePath;
    } else {
        backendUrl = config.postgresUrl;
        QVERIFY2(!backendUrl.isEmpty(), "no PostgreSQL fixture (NOOKLING_TEST_POSTGRES_ENV)");
    }
    qInfo("store: %s", qPrintable(BackendTestEnvironment::engine()));

    m_ann =
        std::make_unique<Instance>(QStringLiteral("Ann"), QStringLiteral("ann"), m_home->path());
    m_bob =
        std::make_unique<Instance>(QStringLiteral("Bob"), QStringLiteral("bob"), m_home->path());
    QString error;
    QVERIFY2(m_ann->startDesktop(&error), qPrintable(error));
    QVERIFY2(m_bob->startDesktop(&error), qPrintable(error));
    // Only Bob gets the mocks, since he is the one who goes away and receives a notification. They
    // are started before his application is launched.
    QVERIFY(m_bob->startMock(QStringLiteral("notification_daemon"), notifications));
    QVERIFY(m_bob->startMock(QStringLiteral("gnome_screensaver"),
                             QStringLiteral("org.gnome.ScreenSaver")));

    QVERIFY2(m_ann->launch(backendUrl, QStringLiteral("astronaut.png")),
             "Ann's application did not come up");
    QVERIFY2(m_bob->launch(backendUrl, QStringLiteral("coffee.png")),
             "Bob's application did not come up");
    // Waits for both backends before the store is opened for reading below and before any user id
    // is asked for.
    E2E_TRY_VERIFY(m_ann->state().value(QStringLiteral("backendStarted")).toBool());
    E2E_TRY_VERIFY(m_bob->state().value(QStringLiteral("backendStarted")).toBool());
    // The store file exists once an application has opened it.
    QVERIFY(m_store.open(config));

    m_annId = m_ann->call(QStringLiteral("UserId")).toString();
    m_bobId = m_bob->call(QStringLiteral("UserId")).toString();
    QCOMPARE(m_annId.size(), 36);
    QCOMPARE(m_bobId.size(), 36);
    // Both copies share one store, so equal ids would make them one user, and a poke from Ann to
    // Bob could not be told from one going back.
    QVERIFY(m_annId != m_bobId);
    m_annPhoto = readTestData(QStringLiteral("astronaut.png"));
    m_bobPhoto = readTestData(QStringLiteral("coffee.png"));
}

void TestTwoInstances::cleanupTestCase()
{
    // Both end through the normal quit path, having run the whole test
    // without a crash.
    const bool annEnded = !m_ann || m_ann->quit();
    // An instance is null when initTestCase failed before creating it, and that counts as ended.
    // The results are kept rather than checked at once so that Bob's copy is still told to quit
    // when Ann's did not end properly.
    const bool bobEnded = !m_bob || m_bob->quit();
    m_ann.reset();
    m_bob.reset();
    m_home.reset();
    // A failing QVERIFY returns from the function, so the checks stand after all the resets;
    // otherwise one bad exit would leave the rest uncleaned.
    QVERIFY(annEnded);
    QVERIFY(bobEnded);
}

// Qt Test calls this before each step and does not run the step when it fails. After a crash,
// later steps therefore report which application ended instead of a string of timeouts.
void TestTwoInstances::init()
{
    // Each step builds on the one before, with both applications running.
    QVERIFY2(applicationsRunning(), qPrintable(endedApplications()));
}

void TestTwoInstances::goOnlineAndAddAFriendByCodeInThePopover()
{
    // Asks the application for its state on every call. The result is a snapshot, so the waiting
    // checks below need a fresh one on each attempt and must not work from a stored copy.
    const auto panelOf = [](Instance &instance) {
        return instance.state()
            .value(QStringLiteral("popover"))
            .toObject()
            .value(QStringLiteral("panel"))
            .toObject();
    };
    // Gives a widget's place for the pointer. The steps below treat an empty rectangle as "not
    // shown yet" and wait for it to fill before they click.
    const auto place = [&](Instance &instance, const QString &widget) {
        return rectOf(panelOf(instance).value(widget).toArray());
    };
    // Each opens the popover from the own tray icon, types a name and goes online.
    for (Instance *instance : {m_ann.get(), m_bob.get()}) {
        E2E_TRY_VERIFY(!rectOf(instance->state().value("mainItem").toArray()).isEmpty());
        // Starting without friends ties the friends seen at the end of this step to the invitation
        // alone.
        QVERIFY(instance->friends().isEmpty());
        QVERIFY(instance->click(rectOf(instance->state().value("mainItem").toArray())));
        E2E_TRY_VERIFY(instance->state().value("popover").toObject().value("visible").toBool());
        E2E_TRY_VERIFY(!place(*instance, "nameField").isEmpty());
        QVERIFY(!panelOf(*instance).value("isOnline").toBool());
        QVERIFY(instance->click(place(*instance, "nameField")));
        // The keys go to whatever has the focus, so the click on the field just before is needed.
        // The delay is in milliseconds between keystrokes.
        QVERIFY(instance->xdotool({"type", "--delay", "15", instance->name()}));
        QVERIFY(instance->click(place(*instance, "goOnlineButton")));
        E2E_TRY_VERIFY(panelOf(*instance).value("isOnline").toBool());
    }
    const QString annCode = panelOf(*m_ann).value("inviteCode").toString();
    QCOMPARE(annCode.size(), 6);
    // Going online in the popover and the profile arriving in the store are separate events, so
    // this is polled rather than checked once.
    E2E_TRY_COMPARE(m_store.publishedProfiles(m_annId, QStringLiteral("Ann")), 1);
    E2E_TRY_COMPARE(m_store.publishedProfiles(m_bobId, QStringLiteral("Bob")), 1);

    // Ann copies her invitation; the share menu opens and she closes it.
    E2E_TRY_VERIFY(!place(*m_ann, "codeButton").isEmpty());
    QVERIFY(m_ann->click(place(*m_ann, "codeButton")));
    E2E_TRY_VERIFY(panelOf(*m_ann).value("showCopied").toBool());
    const QString invitation = QStringLiteral("Add me on Nookling! My code: ") + annCode;
    E2E_TRY_COMPARE(m_ann->clipboard(), invitation);
    E2E_TRY_VERIFY(panelOf(*m_ann).value("shareMenu").toBool());
    QVERIFY(m_ann->xdotool({"key", "Escape"}));
    E2E_TRY_VERIFY(!panelOf(*m_ann).value("shareMenu").toBool());

    // The invitation reaches Bob's clipboard (as from her e-mail); he pastes
    // it into his code field and adds her.
    QVERIFY(m_bob->setClipboard(invitation));
    QVERIFY(m_bob->click(place(*m_bob, "codeEntryToggle")));
    E2E_TRY_VERIFY(!place(*m_bob, "codeField").isEmpty());
    QVERIFY(m_bob->click(place(*m_bob, "codeField")));
    QVERIFY(m_bob->xdotool({"key", "ctrl+v"}));
    // The whole sentence was pasted, yet the field is expected to hold only the code: "Add me on
    // Nookling! My code: ABC123" must leave "ABC123".
    E2E_TRY_COMPARE(panelOf(*m_bob).value("friendCode").toString(), annCode);
    QVERIFY(m_bob->click(place(*m_bob, "addButton")));
    E2E_TRY_VERIFY(panelOf(*m_bob).value("addFriendSuccess").isString());
    // Read after the success text has appeared, when the attempt is decided, so no waiting is
    // needed to rule out an error.
    QVERIFY(panelOf(*m_bob).value("addFriendError").isNull());

    // Both trays then show the other.
    E2E_TRY_VERIFY(!m_ann->friendNamed(QStringLiteral("Bob")).isEmpty());
    E2E_TRY_VERIFY(!m_bob->friendNamed(QStringLiteral("Ann")).isEmpty());
    // A click on the own icon closes the popover again.
    for (Instance *instance : {m_ann.get(), m_bob.get()}) {
        QVERIFY(instance->click(rectOf(instance->state().value("mainItem").toArray())));
        E2E_TRY_VERIFY(!instance->state().value("popover").toObject().value("visible").toBool());
    }
}

void TestTwoInstances::befriendedUsersSeeEachOtherInTheTray()
{
    // With a profile name set, a new photo publishes the profile.
    QVERIFY(m_ann->callBool(QStringLiteral("SetUserPhoto"), {testDataPath("astronaut.png")}));
    QVERIFY(m_bob->callBool(QStringLiteral("SetUserPhoto"), {testDataPath("coffee.png")}));
    E2E_TRY_COMPARE(m_store.publishedProfiles(m_annId, QStringLiteral("Ann")), 1);
    E2E_TRY_COMPARE(m_store.publishedProfiles(m_bobId, QStringLiteral("Bob")), 1);

    // The friendship Bob made from his popover.
    QCOMPARE(m_store.friendships(friendshipId(m_annId, m_bobId)), 1);

    // What one user should see of the other. The values are crossed: Ann's side carries Bob's
    // name, id and photo, and Bob's side carries Ann's.
    struct Side
    {
        Instance *instance;
        QString friendName;
        QString friendId;
        QByteArray friendPhoto;
    };
    for (const Side &side : {Side{m_ann.get(), "Bob", m_bobId, m_bobPhoto},
                             Side{m_bob.get(), "Ann", m_annId, m_annPhoto}}) {
        // The friend's photo is downloaded byte for byte, and the tray shows
        // the item under the friend's name.
        E2E_TRY_COMPARE(side.instance->friendNamed(side.friendName)
                            .value(QStringLiteral("imageSha1"))
                            .toString(),
                        sha1Hex(side.friendPhoto));
        E2E_TRY_VERIFY(!rectOf(geometryOf(side.instance->friendNamed(side.friendName))).isEmpty());
        // Taken after both waits, so the exact checks below work on one settled snapshot. A size
        // of 1 also shows that the friend was not listed twice.
        const QJsonArray friends = side.instance->friends();
        QCOMPARE(friends.size(), 1);
        const QJsonObject record = friends.first().toObject();
        QCOMPARE(record.value(QStringLiteral("tooltip")).toString(), side.friendName);
        QCOMPARE(record.value(QStringLiteral("remoteUserId")).toString(), side.friendId);
        QVERIFY(record.value(QStringLiteral("photoURL")).isString());
    }
}

void TestTwoInstances::pokeChosenInTheMenuPlaysAtTheFriends()
{
    // The last argument selects the kind of menu: with false it offers the poke entries, while the
    // removal step passes true and finds a single "Remove" entry.
    QVERIFY(m_ann->callBool(QStringLiteral("OpenFriendMenu"), {QStringLiteral("Bob"), false}));
    const QJsonObject menu = m_ann->menu();
    QVERIFY(!menu.isEmpty());
    const QJsonArray pokes =
        entryTitled(menu.value(QStringLiteral("entries")).toArray(), QStringLiteral("👉 Poke"))
            .value(QStringLiteral("entries"))
            .toArray();
    QStringList titles;
    for (const QJsonValue &entry : pokes)
        titles << entry.toObject().value(QStringLiteral("title")).toString();
    // Compares the order as well as the names, so moving, adding or renaming a poke means changing
    // this list.
    QCOMPARE(titles, QStringList({"Wiggle", "Backflip", "Yeet", "Nuke", "Strobe"}));
    QVERIFY(!menu.value(QStringLiteral("leaveNote")).toBool()); // Bob is not away

    // An entry is addressed by its titles, the parent first and then the one in its submenu. The
    // text must match exactly, emoji included.
    QVERIFY(m_ann->callBool(QStringLiteral("TriggerMenuEntry"),
                            {QStringLiteral("👉 Poke"), QStringLiteral("Wiggle")}));
    E2E_TRY_VERIFY(m_ann->state().value(QStringLiteral("menu")).isNull());

    // Ann sees it on Bob's item at once; Bob sees it on Ann's item.
    const QJsonObject local =
        m_ann->friendNamed(QStringLiteral("Bob")).value(QStringLiteral("lastAnimation")).toObject();
    QCOMPARE(local.value(QStringLiteral("key")).toString(), QStringLiteral("wiggle"));
    // Unlike Ann's own view, this has to travel through the store to the other application, so it
    // is polled.
    E2E_TRY_COMPARE(m_bob->friendNamed(QStringLiteral("Ann"))
                        .value(QStringLiteral("lastAnimation"))
                        .toObject()
                        .value(QStringLiteral("key"))
                        .toString(),
                    QStringLiteral("wiggle"));
    const QJsonObject played =
        m_bob->friendNamed(QStringLiteral("Ann")).value(QStringLiteral("lastAnimation")).toObject();
    // A count of exactly 1 shows that the poke was played once and not repeated, and the frame
    // count below shows that something was really drawn.
    QCOMPARE(played.value(QStringLiteral("count")).toInt(), 1);
    QVERIFY(played.value(QStringLiteral("frames")).toInt() > 0);
    // The poke went through the store and Bob's copy marked it delivered.
    E2E_TRY_COMPARE(
        m_store.pokeCount(m_annId, m_bobId, QStringLiteral("wiggle"), QStringLiteral("delivered")),
        1);
    // Checked without waiting, because the delivered record is already there: no second copy of
    // the poke may remain in the queue.
    QCOMPARE(
        m_store.pokeCount(m_annId, m_bobId, QStringLiteral("wiggle"), QStringLiteral("queued")), 0);
    // Nothing went back to Ann.
    QCOMPARE(
        m_store.pokeCount(m_bobId, m_annId, QStringLiteral("wiggle"), QStringLiteral("delivered")),
        0);
}

void TestTwoInstances::pokeLatency()
{
    // An unset or non-numeric variable gives 0 and skips the step. Past this point there is at
    // least one round, which the median, percentile and minimum below need.
    const int rounds = qEnvironmentVariableIntValue("NOOKLING_E2E_POKE_ROUNDS");
    if (rounds <= 0)
        QSKIP("set NOOKLING_E2E_POKE_ROUNDS to measure");

    QList<double> latencies;
    for (int round = 0; round < rounds; ++round) {
        // The number of animations played so far. The round is over when it rises, since the key
        // "wiggle" is the same every time and could not tell a new poke from the last.
        const int before = m_bob->friendNamed(QStringLiteral("Ann"))
                               .value(QStringLiteral("lastAnimation"))
                               .toObject()
                               .value(QStringLiteral("count"))
                               .toInt();
        const double triggeredBefore =
            m_ann->state().value(QStringLiteral("lastTriggerAt")).toDouble();
        QVERIFY(m_ann->callBool(QStringLiteral("OpenFriendMenu"), {QStringLiteral("Bob"), false}));
        QVERIFY(m_ann->callBool(QStringLiteral("TriggerMenuEntry"),
                                {QStringLiteral("👉 Poke"), QStringLiteral("Wiggle")}));
        // Waits for the trigger time to move on before reading it; otherwise the round could be
        // measured from the previous poke.
        E2E_TRY_VERIFY(m_ann->state().value(QStringLiteral("lastTriggerAt")).toDouble() >
                       triggeredBefore);
        const double triggeredAt = m_ann->state().value(QStringLiteral("lastTriggerAt")).toDouble();
        E2E_TRY_VERIFY(m_bob->friendNamed(QStringLiteral("Ann"))
                           .value(QStringLiteral("lastAnimation"))
                           .toObject()
                           .value(QStringLiteral("count"))
                           .toInt() > before);
        const double firstFrameAt = m_bob->friendNamed(QStringLiteral("Ann"))
                                        .value(QStringLiteral("lastAnimation"))
                                        .toObject()
                                        .value(QStringLiteral("firstFrameAt"))
                                        .toDouble();
        // The time stamps are in microseconds and the list is in milliseconds: 5012500 minus
        // 5000000 gives 12.5. Subtracting values from two processes only makes sense while both
        // read the same clock.
        latencies.append((firstFrameAt - triggeredAt) / 1000.0);
    }
    qInfo("poke to first frame on %s, %d pokes: median %.1f ms, min %.1f ms, p90 %.1f ms, "
          "max %.1f ms",
          qPrintable(BackendTestEnvironment::engine()), rounds, median(latencies),
          *std::min_element(latencies.begin(), latencies.end()), percentile(latencies, 0.9),
          *std::max_element(latencies.begin(), latencies.end()));
    // The extra one is the wiggle from the previous step, so 20 rounds must leave 21 delivered
    // pokes.
    E2E_TRY_COMPARE(
        m_store.pokeCount(m_annId, m_bobId, QStringLiteral("wiggle"), QStringLiteral("delivered")),
        rounds + 1);
}

void TestTwoInstances::awayFriendGetsANoteAsANotification()
{
    QDBusMessage activate = QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("/org/gnome/ScreenSaver"),
        QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("SetActive"));
    activate << true;
    // The call blocks for at most ten seconds. A timeout or a refused call comes back as an error
    // message, whose type differs from ReplyMessage.
    QCOMPARE(m_bob->bus().call(activate, QDBus::Block, 10000).type(), QDBusMessage::ReplyMessage);
    // Bob's screensaver starts: Bob is away at once, and Ann sees it.
    E2E_TRY_COMPARE(
        m_ann->friendNamed(QStringLiteral("Bob")).value(QStringLiteral("presenceLine")).toString(),
        QStringLiteral("Away"));

    QVERIFY(m_ann->callBool(QStringLiteral("OpenFriendMenu"), {QStringLiteral("Bob"), false}));
    // The same flag was false in the poke step while Bob was present, so it follows his presence.
    QVERIFY(m_ann->menu().value(QStringLiteral("leaveNote")).toBool());
    QVERIFY(m_ann->callBool(QStringLiteral("ClickLeaveNote")));
    E2E_TRY_COMPARE(m_ann->modal(), QStringLiteral("Leave a message for Bob"));
    QVERIFY(m_ann->state().value(QStringLiteral("menu")).isNull());

    // Typed on Ann's keyboard into the alert's field; Return is "Send".
    const QString note = QStringLiteral("  See you at five  ");
    // Nothing is clicked first: the typing works only if the alert's text field already has the
    // focus when the alert appears.
    QVERIFY(m_ann->xdotool({"type", "--delay", "15", note}));
    QVERIFY(m_ann->xdotool({"key", "Return"}));
    E2E_TRY_COMPARE(m_ann->modal(), QString());

    // The record covers the earlier steps too, so exactly one call also shows that the wiggle
    // raised no notification.
    E2E_TRY_COMPARE(notifyCalls(m_bob->bus()).size(), 1);
    const NotifyCall call = notifyCalls(m_bob->bus()).constFirst();
    QCOMPARE(call.summary, QStringLiteral("Ann"));
    // The note was typed with two spaces at each end and must arrive without them.
    QCOMPARE(call.body, QStringLiteral("See you at five"));
    const QUrl imageUrl(call.hints.value(QStringLiteral("image-path")).toString());
    QVERIFY(imageUrl.isLocalFile());
    const QString imagePath = imageUrl.toLocalFile();
    QVERIFY2(QFileInfo::exists(imagePath), qPrintable(imagePath));
    // Compares decoded pixels rather than file bytes, so the picture may have been saved again in
    // another encoding on the way.
    QCOMPARE(normalized(QImage(imagePath)), normalized(QImage::fromData(m_annPhoto)));
    // A note plays nothing on Ann's item at Bob's, and was delivered.
    QCOMPARE(
        m_store.pokeCount(m_annId, m_bobId, QStringLiteral("message"), QStringLiteral("delivered")),
        1);
}

void TestTwoInstances::screenshots()
{
    const QString folder = qEnvironmentVariable("NOOKLING_E2E_SCREENSHOTS");
    if (folder.isEmpty())
        QSKIP("set NOOKLING_E2E_SCREENSHOTS to a folder to save screenshots");
    QVERIFY(QDir().mkpath(folder));
    const QString scratch = m_home->path() + QStringLiteral("/grab.png");

    // The tray: its items with a small margin, drawn at twice the size so
    // that a page shows them legibly.
    const auto trayArea = [](Instance &instance, const QImage &screen) {
        // Starts with the user's own icon and widens the rectangle to take in each friend's item.
        QRect items = rectOf(instance.state().value(QStringLiteral("mainItem")).toArray());
        for (const QJsonValue &value : instance.friends())
            items |= rectOf(geometryOf(value.toObject()));
        // Subtracting the top moves the upper edge to 0, so the crop starts at the screen's edge.
        // Items spanning x 100 to 159 and y 3 to 22 give x 92 to 167 and y 0 to 26; the
        // intersection then cuts off whatever lies outside the screen.
        return items.adjusted(-8, -items.top(), 8, 4) & screen.rect();
    };
    for (Instance *instance : {m_ann.get(), m_bob.get()}) {
        const QImage screen = instance->grab(scratch);
        QVERIFY(!screen.isNull());
        const QImage tray = screen.copy(trayArea(*instance, screen));
        const QString file =
            folder + QStringLiteral("/tray-") + instance->name().toLower() + QStringLiteral(".png");
        QVERIFY(tray.scaled(tray.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                    .save(file));
        qInfo("saved %s", qPrintable(file));
    }

    // Ann's menu for Bob, with the pointer on "👉 Poke": the submenu is open
    // and the poke is previewed on Ann's own item.
    QVERIFY(m_ann->callBool(QStringLiteral("OpenFriendMenu"), {QStringLiteral("Bob"), false}));
    const QRect poke = rectOf(geometryOf(entryTitled(
        m_ann->menu().value(QStringLiteral("entries")).toArray(), QStringLiteral("👉 Poke"))));
    QVERIFY(!poke.isEmpty());
    QVERIFY(m_ann->xdotool(
        {"mousemove", QString::number(poke.center().x()), QString::number(poke.center().y())}));
    E2E_TRY_VERIFY(entryTitled(m_ann->menu().value(QStringLiteral("entries")).toArray(),
                               QStringLiteral("👉 Poke"))
                       .value(QStringLiteral("open"))
                       .toBool());
    // The menu is read again now that the submenu is open, because the places of its entries are
    // needed for the pointer.
    const QJsonArray pokeEntries =
        entryTitled(m_ann->menu().value(QStringLiteral("entries")).toArray(),
                    QStringLiteral("👉 Poke"))
            .value(QStringLiteral("entries"))
            .toArray();
    const QRect wiggle = rectOf(geometryOf(entryTitled(pokeEntries, QStringLiteral("Wiggle"))));
    QVERIFY(!wiggle.isEmpty());
    // Along the entry into the submenu, then onto "Wiggle".
    QVERIFY(m_ann->xdotool(
        {"mousemove", QString::number(wiggle.left() + 10), QString::number(poke.center().y())}));
    // The pointer entered the submenu at the height of "Poke" and only now moves down, so it does
    // not cross other entries of the parent menu, which could close the submenu.
    QVERIFY(m_ann->xdotool(
        {"mousemove", QString::number(wiggle.center().x()), QString::number(wiggle.center().y())}));
    // The preview plays on Ann's own item.
    E2E_TRY_COMPARE(m_ann->state().value(QStringLiteral("mainItemAnimation")).toString(),
                    QStringLiteral("wiggle"));
    const QImage screen = m_ann->grab(scratch);
    QVERIFY(!screen.isNull());
    // The crop has to hold the menu, the tray and the submenu, whose entries are added one by one
    // below.
    QRect area = rectOf(geometryOf(m_ann->menu())) | trayArea(*m_ann, screen);
    for (const QJsonValue &entry : pokeEntries)
        area |= rectOf(geometryOf(entry.toObject()));
    // The top gets no margin because the tray area already begins at the screen's upper edge.
    area.adjust(-8, 0, 8, 8);
    area &= screen.rect();
    const QString file = folder + QStringLiteral("/friend-menu.png");
    QVERIFY(screen.copy(area).save(file));
    qInfo("saved %s", qPrintable(file));
    QVERIFY(m_ann->callBool(QStringLiteral("CloseMenu")));
    E2E_TRY_VERIFY(m_ann->state().value(QStringLiteral("menu")).isNull());
    QVERIFY(m_ann->xdotool({"mousemove", "10", "790"}));
}

void TestTwoInstances::removingOnOneSideEndsTheFriendshipOnBoth()
{
    QVERIFY(m_ann->callBool(QStringLiteral("OpenFriendMenu"), {QStringLiteral("Bob"), true}));
    const QJsonArray entries = m_ann->menu().value(QStringLiteral("entries")).toArray();
    // The removal menu holds nothing but this entry, so neither pokes nor the note can be chosen
    // from it.
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first().toObject().value(QStringLiteral("title")).toString(),
             QStringLiteral("Remove Bob..."));
    QVERIFY(m_ann->callBool(QStringLiteral("TriggerMenuEntry"),
                            {QStringLiteral("Remove Bob..."), QString()}));
    E2E_TRY_COMPARE(m_ann->modal(), QStringLiteral("Remove Bob?"));
    // Return is "Remove".
    QVERIFY(m_ann->xdotool({"key", "Return"}));
    E2E_TRY_COMPARE(m_ann->modal(), QString());

    E2E_TRY_COMPARE(m_ann->friends().size(), 0);
    // Waits for the record itself to disappear from the store, beyond its vanishing from Ann's
    // tray.
    E2E_TRY_COMPARE(m_store.friendships(friendshipId(m_annId, m_bobId)), 0);
    // Bob has done nothing in this step; his list must empty because of the removal Ann made.
    E2E_TRY_COMPARE(m_bob->friends().size(), 0);
}

// The test process needs no display of its own: the windows belong to the two applications on
// their own desktops, and QImage works without a GUI application object.
QTEST_GUILESS_MAIN(TestTwoInstances)
#include "tst_twoinstances.moc"
