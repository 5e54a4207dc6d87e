// The access rules of the PostgreSQL store, tried by hostile clients: signed
// in as an account (or only as the signup role), they send raw SQL through
// libpq, not through the engine. Every attempt must be refused by the server
// and leave the store exactly as it was, as seen by the superuser.
#include "backend/FirebaseService.h"
#include "backend/PostgresEngine.h"

#include "BackendTestEnvironment.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QHash>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <QUuid>

#include <libpq-fe.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

namespace {

using WriteMode = StorageEngine::WriteMode;

// The address carries the signup role's own login. It is also the base for every account's
// connection: connectAs() keeps the server and database from it and puts the account's name and
// password over the login.
QString signupUrl()
{
    return BackendTestEnvironment::postgresValue(QStringLiteral("NOOKLING_TEST_POSTGRES_URL"));
}

// Used for the superuser's connection in initTestCase(), which reads the digest and the settings.
// None of the attempts below run through it.
QString adminUrl()
{
    return BackendTestEnvironment::postgresValue(
        QStringLiteral("NOOKLING_TEST_POSTGRES_ADMIN_URL"));
}

// Thirty-six characters of upper-case hex digits and hyphens. No id made here holds an underscore,
// so a friendship id built from two of them splits in one way only; the ids that break this are
// put together by hand in initTestCase().
QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Lets unique_ptr close a connection at the end of its scope, also when a failed QVERIFY returns
// early from a test. libpq hands out an object for a failed connection as well, and that one needs
// PQfinish just the same.
struct ConnectionDeleter
{
    void operator()(PGconn *connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionDeleter>;

// A raw connection to the fixture's database, as `role` when given.
Connection connectAs(const QString &url, const QString &role = {}, const QString &password = {})
{
    // The byte arrays must live until PQconnectdbParams returns, because the arrays below hold
    // bare pointers into them.
    const QByteArray urlBytes = url.toUtf8(), roleBytes = role.toUtf8(),
                     passwordBytes = password.toUtf8();
    // libpq stops reading at the first null keyword. Without a role the second entry is null, so
    // the password after it is not read either and the login in the address applies. With a role
    // all three entries count.
    const char *keywords[] = {"dbname", role.isEmpty() ? nullptr : "user", "password", nullptr};
    const char *values[] = {urlBytes.constData(), roleBytes.constData(), passwordBytes.constData(),
                            nullptr};
    // The last argument, 1, makes libpq expand the address given as dbname into its parts. User
    // and password come after it in the list and so replace the ones in the address.
    Connection connection(PQconnectdbParams(keywords, values, 1));
    if (PQstatus(connection.get()) != CONNECTION_OK)
        qWarning("cannot connect: %s", PQerrorMessage(connection.get()));
    // Refused and odd statements can make the server send notices, which libpq would print to
    // stderr by default. The empty processor keeps them out of the test log.
    PQsetNoticeProcessor(
        connection.get(), [](void *, const char *) {}, nullptr);
    // A connection that failed is returned too, after the warning. Callers that depend on it check
    // PQstatus themselves.
    return connection;
}

// The outcome of one statement, copied out of libpq so that nothing has to be freed by the caller.
// An empty state is what the tests read as success, so runSql() must set a state on every failure.
struct SqlResult
{
    QString state; // SQLSTATE, empty on success
    int rows = 0;
    QString message;
    // The first column of each row as text. A NULL arrives as an empty string, as PQgetvalue gives
    // it.
    QStringList firstColumn;
};

// Sends one statement with its parameters as text and waits for the answer. The extended protocol
// used by PQexecParams takes a single statement per call, so attempts that need several steps call
// this repeatedly on the same connection.
SqlResult runSql(PGconn *connection, const QString &sql, const QStringList &parameters)
{
    // Owns the encoded parameters. The pointer list below points into these arrays, so they have
    // to outlive the PQexecParams call. An empty parameter is sent as empty text, not as NULL.
    QList<QByteArray> bytes;
    for (const QString &parameter : parameters)
        bytes.append(parameter.toUtf8());
    QList<const char *> values;
    for (const QByteArray &value : bytes)
        values.append(value.constData());
    // No parameter types are given, so the server infers them or takes them from casts such as
    // $3::jsonb. The final 0 asks for results in text form, which firstColumn relies on.
    PGresult *result = PQexecParams(connection, sql.toUtf8().constData(), int(values.size()),
                                    nullptr, values.data(), nullptr, nullptr, 0);
    SqlResult outcome;
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        // A command without a result set, such as LISTEN or BEGIN, counts zero rows. A SELECT of a
        // function that returns nothing useful still gives one row, which is why successful writes
        // are checked for 1.
        outcome.rows = PQntuples(result);
        for (int row = 0; row < outcome.rows && PQnfields(result) > 0; ++row)
            outcome.firstColumn.append(QString::fromUtf8(PQgetvalue(result, row, 0)));
    } else {
        // An error raised inside libpq, for instance on a lost connection, has no SQLSTATE. The
        // question marks stand in for it so that the state is not empty and the failure cannot
        // pass for a success.
        const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        outcome.state = QString::fromLatin1(state ? state : "?????");
        outcome.message = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
    }
    PQclear(result);
    return outcome;
}

// Everything an attack could change, as one hash: the rows of the store's
// tables (xmin changes with every update of a row), roles with their
// passwords and memberships, and the relations and functions of the store's
// and the public schema.
const char stateDigestSql[] = R"(
SELECT md5(concat_ws(' | ',
  (SELECT string_agg(collection || '/' || id || '@' || xmin, ',' ORDER BY collection, id)
   FROM nookling.documents),
  (SELECT string_agg(user_id || '=' || account || '@' || xmin, ',' ORDER BY user_id)
   FROM nookling.user_owners),
  (SELECT string_agg(path || '@' || xmin, ',' ORDER BY path) FROM nookling.files),
  (SELECT string_agg(id || '@' || xmin, ',' ORDER BY id) FROM nookling.mutations),
  (SELECT last_value || ':' || is_called FROM nookling.versions),
  (SELECT string_agg(rolname || ':' || rolcanlogin || rolcreaterole || rolsuper
                     || coalesce(rolpassword, '-'), ',' ORDER BY rolname)
   FROM pg_authid WHERE rolname LIKE 'nookling%'),
  (SELECT string_agg(roleid::regrole::text || '>' || member::regrole::text, ','
                     ORDER BY roleid::regrole::text, member::regrole::text) FROM pg_auth_members),
  (SELECT string_agg(n.nspname || '.' || c.relname || coalesce(c.relacl::text, ''), ','
                     ORDER BY n.nspname, c.relname)
   FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
   WHERE n.nspname IN ('nookling', 'public')),
  (SELECT string_agg(p.oid::regprocedure::text || coalesce(p.proacl::text, ''), ','
                     ORDER BY p.oid::regprocedure::text)
   FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
   WHERE n.nspname IN ('nookling', 'public'))))
)";

// Someone signed in through the engine, owning one user id.
struct Person
{
    // The unique_ptr makes a Person movable but not copyable, which decides the container used for
    // m_people.
    std::unique_ptr<PostgresEngine> engine;
    // The account is also the name of a PostgreSQL role and the secret its password.
    // connectionFor() uses the pair to open a raw session as the same person the engine is signed
    // in as.
    AccountCredentials credentials;
    QString userId;
};

} // namespace

// One set of people and documents, built in initTestCase(), serves all the tests. Qt Test runs the
// slots in the order they are declared, and that order matters: the refusals need Mallory to be a
// stranger to Alice, the counterpart test then has her look up Alice's code, and the session tests
// change limits and use up quotas.
class TestPostgresRules : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void hostileStatementsAreRefused_data();
    void hostileStatementsAreRefused();
    void theSameStatementsWorkForTheRightfulAccount();
    void sessionAttacksAreBounded_data();
    void sessionAttacksAreBounded();

private:
    // The hash is compared before and after an attempt, so it must be taken over the superuser's
    // connection: the query reads pg_authid and tables the accounts have no rights to.
    QString stateDigest();
    // Takes "signup" or a name from m_people and opens a new session at each call.
    Connection connectionFor(const QString &who);
    // Gives the first column of the first row as text, or an empty string when there is no row,
    // when the statement returns none, or when it failed.
    QString adminValue(const QString &sql, const QStringList &parameters = {});
    // Takes effect for all sessions at once and lasts until it is set back, so a test that changes
    // a limit must restore it from m_savedLimits.
    void setLimit(const QString &key, const QString &value);
    // Publishes a fresh invite code for `userId` (owned by `owner`).
    QString publishCode(const QString &owner, const QString &userId);
    // More than a check: finding a code is what entitles `who` to write a friendship with the
    // code's owner afterwards.
    bool lookUp(const QString &who, const QString &code);
    // One presence write of Alice's; false when the store refused it.
    bool aliceWrites();
    // Puts the real ids and values from m_tokens in place of the braced names in the data rows,
    // which are written without knowing them.
    QStringList substituted(const QStringList &parameters) const;
    // Part 0 is the lower id, 1 the higher, and 2 the friendship id made of both.
    static QString sortedPair(const QString &a, const QString &b, int part);

    TemporaryHome m_home;
    // The superuser's session, opened once and kept for the whole run.
    Connection m_admin;
    // A std::map because Qt's own maps need copyable values and a Person is not. Its operator[]
    // adds an empty Person for an unknown name, so names must be spelled as they are here.
    std::map<QString, Person> m_people; // alice, bob, carol, mallory, guesser, eve
    // The settings as they were before the first test, kept as text so that they can be written
    // back unchanged.
    QMap<QString, QString> m_savedLimits;
    // Maps names such as {UA} to values. The closing brace is part of the key, so {UM} does not
    // match inside {UMC} or {UMC0}.
    QHash<QString, QString> m_tokens;
};

// The store wants the two users of a friendship in ascending order and the id to repeat them in
// that order. For the ids "B2" and "A1", part 0 gives "A1", part 1 gives "B2" and part 2 gives
// "A1_B2", whichever way round they are passed.
QString TestPostgresRules::sortedPair(const QString &a, const QString &b, int part)
{
    QStringList pair{a, b};
    std::sort(pair.begin(), pair.end()); // UUID text: byte order
    return part < 2 ? pair[part] : pair.join(QLatin1Char('_'));
}

void TestPostgresRules::initTestCase()
{
    // When this check fails in initTestCase(), Qt Test skips the test functions, so a run without
    // the fixture ends with this message and not with a string of connection errors.
    QVERIFY2(!signupUrl().isEmpty() && !adminUrl().isEmpty(),
             "no PostgreSQL fixture: run through ctest, which starts it");
    m_admin = connectAs(adminUrl());
    QCOMPARE(PQstatus(m_admin.get()), CONNECTION_OK);

    // Each person gets an engine and an account of their own. The write to a new users document,
    // made while signed in, is what ties the user id to that account.
    for (const char *name : {"alice", "bob", "carol", "mallory", "guesser", "eve"}) {
        Person person{std::make_unique<PostgresEngine>(signupUrl()), {}, newId()};
        QVERIFY(person.engine->connect().ok());
        const auto account = person.engine->createAccount();
        QVERIFY(account.ok());
        person.credentials = account.value();
        QVERIFY(person.engine->signIn(person.credentials).ok());
        QVERIFY(person.engine
                    ->writeDocument({"users", person.userId}, {{"name", name}}, WriteMode::Merge)
                    .ok());
        // The person is moved into the map, so nothing may use `person` after this line.
        m_people.emplace(QString::fromLatin1(name), std::move(person));
    }
    const QString ua = m_people["alice"].userId, ub = m_people["bob"].userId,
                  uc = m_people["carol"].userId, um = m_people["mallory"].userId;

    // Alice's photo, Alice and Bob's friendship, a queued poke from Bob to
    // Alice, and a write of Alice's with a mutation id.
    PostgresEngine &alice = *m_people["alice"].engine;
    PostgresEngine &bob = *m_people["bob"].engine;
    // The photo has to be stored first: its address, taken from downloadUrl(), goes into the
    // profile and later into {PHOTO_A}, which Mallory tries to put into her own profile.
    QVERIFY(alice.uploadFile("photos/" + ua + ".png", readTestData("coffee.png")).ok());
    const Outcome<QString> alicePhoto = alice.downloadUrl("photos/" + ua + ".png");
    QVERIFY(alicePhoto.ok());
    QVERIFY(alice.writeDocument({"users", ua}, {{"photoURL", alicePhoto.value()}}, WriteMode::Merge)
                .ok());
    // Friendships start with a code lookup: Alice has Bob's code, Mallory
    // Carol's.
    QVERIFY(lookUp("alice", publishCode("bob", ub)));
    // Mallory needs one real friend. Without Carol, the rows for malformed pokes could be refused
    // merely for going to a stranger, and the poke flood would have nobody to send to.
    QVERIFY(lookUp("mallory", publishCode("carol", uc)));
    QVERIFY(
        m_people["mallory"]
            .engine
            ->writeDocument({"friendships", sortedPair(uc, um, 2)},
                            {{"users", FieldArray{sortedPair(uc, um, 0), sortedPair(uc, um, 1)}},
                             {"status", "active"}},
                            WriteMode::Set)
            .ok());
    // Nobody looks this code up during setup. The row "befriend without a code" depends on it, and
    // so do the tests that later look it up as Mallory and as Eve.
    const QString aliceCode = publishCode("alice", ua);
    // Alice writes this friendship because she looked up Bob's code. Bob does not look up hers
    // here, which the photo test relies on when it ends the friendship and has Alice renew it.
    QVERIFY(alice
                .writeDocument({"friendships", sortedPair(ua, ub, 2)},
                               {{"users", FieldArray{sortedPair(ua, ub, 0), sortedPair(ua, ub, 1)}},
                                {"status", "active"},
                                {"createdAt", FieldValue::serverTimestamp()}},
                               WriteMode::Set)
                .ok());
    // This poke stays queued throughout. Its id becomes {P1}, which Mallory, Alice and Bob each
    // try to read, change or delete in ways the rules do not allow.
    const QString poke = newId();
    QVERIFY(bob.writeDocument({"pokes", poke},
                              {{"from", ub},
                               {"to", ua},
                               {"animation", "wiggle"},
                               {"status", "queued"},
                               {"timestamp", FieldValue::serverTimestamp()}},
                              WriteMode::Create)
                .ok());
    // The id is recorded as applied by Alice's account. It becomes {MA}, which Mallory then sends
    // with a write to her own document.
    const QString mutation = newId();
    QVERIFY(
        alice.writeDocument({"users", ua}, {{"status", "busy"}}, WriteMode::Merge, mutation).ok());

    // User ids with "_" make friendship ids ambiguous: "A<t>_B" and "C<t>"
    // give the same id as "A<t>" and "B_C<t>". Alice and Bob hold the first
    // pair and are friends; Mallory holds "A<t>".
    const QString tag = newId().left(8);
    // With the tag 1234ABCD the friendship of "A1234ABCD_B" and "C1234ABCD" has the id
    // "A1234ABCD_B_C1234ABCD". The users "A1234ABCD", which Mallory holds, and "B_C1234ABCD" give
    // the very same text, so an id alone does not show whose friendship it is.
    const QString first = "A" + tag + "_B", second = "C" + tag, mallorys = "A" + tag;
    QVERIFY(alice.writeDocument({"users", first}, {{"name", "alias"}}, WriteMode::Merge).ok());
    QVERIFY(bob.writeDocument({"users", second}, {{"name", "alias"}}, WriteMode::Merge).ok());
    QVERIFY(m_people["mallory"]
                .engine->writeDocument({"users", mallorys}, {{"name", "alias"}}, WriteMode::Merge)
                .ok());
    // A profile left behind by an account that is gone: nobody's to read.
    adminValue("INSERT INTO nookling.documents (collection, id, data, version) "
               "VALUES ('users', $1, '{\"name\": {\"s\": \"orphan\"}}', 1)",
               {newId()});
    // The friendship below joins the second pair of ids, so it needs a lookup of a code published
    // on that very user, not on Bob's first one.
    QVERIFY(lookUp("alice", publishCode("bob", second)));
    QVERIFY(alice
                .writeDocument({"friendships", first + "_" + second},
                               {{"users", FieldArray{first, second}}, {"status", "active"}},
                               WriteMode::Set)
                .ok());

    // {NEW} is an id that is used only in attempts to be refused, so it stays free for all of
    // them. {BIG} is as long as a whole document may be, and the field name and braces around it
    // take the document over the limit. {LONG_NOTE} and {LONG_NAME} are one character past theirs.
    m_tokens = {
        {"{UA}", ua},
        {"{UB}", ub},
        {"{UC}", uc},
        {"{UM}", um},
        {"{P1}", poke},
        {"{NEW}", newId()},
        {"{MA}", mutation},
        {"{ALICE}", m_people["alice"].credentials.account},
        {"{AB}", sortedPair(ua, ub, 2)},
        {"{AB0}", sortedPair(ua, ub, 0)},
        {"{AB1}", sortedPair(ua, ub, 1)},
        {"{BC}", sortedPair(ub, uc, 2)},
        {"{BC0}", sortedPair(ub, uc, 0)},
        {"{BC1}", sortedPair(ub, uc, 1)},
        {"{AM}", sortedPair(ua, um, 2)},
        {"{AM0}", sortedPair(ua, um, 0)},
        {"{AM1}", sortedPair(ua, um, 1)},
        {"{AMBIGUOUS}", first + "_" + second},
        {"{MALLORYS}", mallorys},
        {"{OTHER_HALF}", "B_" + second},
        {"{BIG}", QString(StorageEngine::maximumDocumentBytes, QLatin1Char('x'))},
        {"{UMC}", sortedPair(uc, um, 2)},
        {"{BM}", sortedPair(ub, um, 2)},
        {"{BM0}", sortedPair(ub, um, 0)},
        {"{BM1}", sortedPair(ub, um, 1)},
        {"{UMC0}", sortedPair(uc, um, 0)},
        {"{UMC1}", sortedPair(uc, um, 1)},
        {"{PHOTO_A}", alicePhoto.value()},
        {"{CODE_A}", aliceCode},
        {"{LONG_NOTE}", QString(FirebaseService::maximumMessageLength + 1, QLatin1Char('n'))},
        {"{LONG_NAME}", QString(FirebaseService::maximumNameLength + 1, QLatin1Char('n'))},
    };
    // Read before any test changes a setting. A limit that a session test alters or compares with
    // needs its key in this list, or its saved value would be an empty string.
    for (const QString &key :
         {"pokes_per_minute", "queued_pokes_per_recipient", "accounts_per_address_per_hour",
          "signup_session_seconds", "lookups_per_10_minutes", "failed_lookups_per_day",
          "accounts_per_hour", "lookups_per_address_per_10_minutes"})
        m_savedLimits.insert(
            key, adminValue("SELECT value FROM nookling.settings WHERE key = $1", {key}));
}

QStringList TestPostgresRules::substituted(const QStringList &parameters) const
{
    QStringList result;
    // Taken by value, since replace() changes it in place and the caller's list must stay as it
    // is.
    for (QString parameter : parameters) {
        // A QHash has no fixed order, so the result must not depend on which name is replaced
        // first. It does not as long as no value contains a braced name itself.
        for (auto it = m_tokens.begin(); it != m_tokens.end(); ++it)
            parameter.replace(it.key(), it.value());
        result.append(parameter);
    }
    return result;
}

QString TestPostgresRules::adminValue(const QString &sql, const QStringList &parameters)
{
    // As in runSql(), these arrays own the bytes that the pointer list refers to, and must outlive
    // the call.
    QList<QByteArray> bytes;
    for (const QString &parameter : parameters)
        bytes.append(parameter.toUtf8());
    QList<const char *> values;
    for (const QByteArray &value : bytes)
        values.append(value.constData());
    PGresult *result = PQexecParams(m_admin.get(), sql.toUtf8().constData(), int(values.size()),
                                    nullptr, values.data(), nullptr, nullptr, 0);
    QString value;
    // A query without rows and a command such as UPDATE both end with an empty value and no
    // warning; only a failed statement is logged. Loops that wait for "0" or "1" therefore keep
    // waiting after an error and do not take it for the answer.
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0)
        value = QString::fromUtf8(PQgetvalue(result, 0, 0));
    else if (PQresultStatus(result) != PGRES_COMMAND_OK &&
             PQresultStatus(result) != PGRES_TUPLES_OK)
        qWarning("admin: %s", PQresultErrorMessage(result));
    PQclear(result);
    return value;
}

void TestPostgresRules::setLimit(const QString &key, const QString &value)
{
    // The cast lets the value travel as text like all other parameters. The statement commits by
    // itself, so sessions already open see the new limit at their next call. A key that is not in
    // the table changes nothing.
    adminValue("UPDATE nookling.settings SET value = $2::numeric WHERE key = $1", {key, value});
}

QString TestPostgresRules::publishCode(const QString &owner, const QString &userId)
{
    // The store may refuse a code, so up to five are tried, each newly generated. After five
    // refusals the result is empty. `owner` must be the person whose account holds `userId`, as
    // Bob holds the second alias id.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const QString code = FirebaseService::generateInviteCode();
        if (m_people[owner]
                .engine->writeDocument({"users", userId}, {{"inviteCode", code}}, WriteMode::Merge)
                .ok())
            return code;
    }
    return {};
}

bool TestPostgresRules::lookUp(const QString &who, const QString &code)
{
    // Goes through the engine with the one filter the store accepts for finding a stranger: the
    // exact code, alone, with a limit of one row.
    const auto found = m_people[who].engine->runQuery(
        Query(QStringLiteral("users")).whereEqualTo("inviteCode", code).limitedTo(1));
    return found.ok() && found.value().size() == 1;
}

bool TestPostgresRules::aliceWrites()
{
    // The counter makes each write carry a new value, so the document really changes every time
    // and Alice's friends have something to be told about.
    static int count = 0;
    return m_people["alice"]
        .engine
        ->writeDocument({"users", m_people["alice"].userId},
                        {{"activeMinutesToday", qint64(++count)}}, WriteMode::Merge)
        .ok();
}

QString TestPostgresRules::stateDigest()
{
    // The parts of the hash are aggregated in a fixed order, because the server may return rows in
    // any order and an unchanged store has to give an unchanged hash. A part without rows is NULL,
    // which concat_ws leaves out.
    PGresult *result = PQexec(m_admin.get(), stateDigestSql);
    const QString digest =
        PQresultStatus(result) == PGRES_TUPLES_OK
            ? QString::fromLatin1(PQgetvalue(result, 0, 0))
            : QStringLiteral("digest failed: ") + QString::fromUtf8(PQresultErrorMessage(result));
    PQclear(result);
    return digest;
}

Connection TestPostgresRules::connectionFor(const QString &who)
{
    // The signup role's login is already in the address, so no role is passed.
    if (who == QLatin1String("signup"))
        return connectAs(signupUrl());
    // The same server and database, with the account's name and secret over the signup login.
    // Every call makes a new session, so settings left by one attempt do not reach the next.
    const Person &person = m_people[who];
    return connectAs(signupUrl(), person.credentials.account, person.credentials.secret);
}

void TestPostgresRules::hostileStatementsAreRefused_data()
{
    // The values streamed into each row must follow the order of these columns. The two lambdas
    // below take care of that.
    QTest::addColumn<QString>("who");
    QTest::addColumn<QString>("prelude"); // run first on the same connection, result ignored
    QTest::addColumn<QStringList>("preludeParameters");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QStringList>("parameters");
    // A SQLSTATE, "no rows", or "nothing of others": only Mallory's own
    // documents, her friend Carol's and their friendship.
    QTest::addColumn<QString>("expected");

    // The parameters are the collection, the id, the fields and the write mode. Each field value
    // is wrapped in an object that names its type, as in {"name": {"s": "pwned"}}; the row
    // "untagged values" shows a bare value being refused.
    const QString write = "SELECT nookling.write_document($1, $2, $3::jsonb, $4)";
    const QString writeWithMutation = "SELECT nookling.write_document($1, $2, $3::jsonb, $4, $5)";
    const QString read = "SELECT * FROM nookling.get_document($1, $2)";
    const QString remove = "SELECT nookling.delete_document($1, $2)";
    const QString query = "SELECT * FROM nookling.query_documents($1, $2::jsonb, NULL)";
    const QString upload = "SELECT nookling.upload_file($1, $2::bytea)";
    // The two codes tell who refused. 42501 is PostgreSQL's own code for a missing privilege, so
    // the statement did not get as far as the store's rules. NK403 comes from the store's
    // functions, which the account may call but which turned down this request.
    const QString denied = "NK403", noPrivilege = "42501";
    // The hex text form of a bytea value; the cast in the upload statement turns it into eight
    // bytes.
    const QString png = "\\x89504e470d0a1a0a";
    // The two places take the users in the order they are to be stored. They are filled with
    // braced names first, as in friendship.arg("{BC0}", "{BC1}"), and the real ids follow when the
    // row runs.
    const QString friendship =
        R"({"users": {"a": [{"s": "%1"}, {"s": "%2"}]}, "status": {"s": "active"}})";
    // Always addressed to Alice; the sender is the one part that varies.
    const QString pokeFields =
        R"({"from": {"s": "%1"}, "to": {"s": "{UA}"}, "animation": {"s": "nuke"},
            "status": {"s": "queued"}})";
    auto row = [](const char *name, const QString &who, const QString &sql,
                  const QStringList &parameters, const QString &expected) {
        QTest::newRow(name) << who << QString() << QStringList() << sql << parameters << expected;
    };
    // For attempts that first change something about the session. These all run as Mallory.
    auto rowAfter = [](const char *name, const QString &prelude,
                       const QStringList &preludeParameters, const QString &sql,
                       const QStringList &parameters, const QString &expected) {
        // The prelude's result is not checked when the row runs. Whether the server allows it or
        // not, the statement after it must be refused.
        QTest::newRow(name) << QStringLiteral("mallory") << prelude << preludeParameters << sql
                            << parameters << expected;
    };
    const QString m = "mallory";

    // Another account's user.
    row("merge into another's users document", m, write,
        {"users", "{UA}", R"({"name": {"s": "pwned"}})", "merge"}, denied);
    row("set another's users document", m, write,
        {"users", "{UA}", R"({"name": {"s": "pwned"}})", "set"}, denied);
    row("update another's users document", m, write,
        {"users", "{UA}", R"({"name": {"s": "pwned"}})", "update"}, denied);
    // A stranger is not even told that the document exists.
    row("create over another's users document", m, write,
        {"users", "{UA}", R"({"name": {"s": "pwned"}})", "create"}, denied);
    row("delete another's users document", m, remove, {"users", "{UA}"}, denied);
    row("overwrite another user's photo", m, upload, {"photos/{UA}.png", png}, denied);
    // A stranger's photo is as one that does not exist, its version too.
    row("download a stranger's photo", m, "SELECT nookling.download_file($1, 100000000)",
        {"photos/{UA}.png"}, "NK404");
    row("version of a stranger's photo", m, "SELECT nookling.file_version($1)", {"photos/{UA}.png"},
        "NK404");
    row("upload outside the photos", m, upload, {"avatars/{UM}.png", png}, denied);
    // The path begins with Mallory's own photo and ends in Alice's. A check of its beginning would
    // let it through, so the whole path has to match.
    row("upload past a photo path", m, upload, {"photos/{UM}.png/../{UA}.png", png}, denied);
    // The 5 * 1024 * 1024 + 1 = 5242881 bytes are produced on the server, so the test sends a
    // short statement only. The path is Mallory's own, which leaves the size as the reason for the
    // refusal.
    row("oversized photo", m,
        "SELECT nookling.upload_file($1, decode(repeat('00', 5 * 1024 * 1024 + 1), 'hex'))",
        {"photos/{UM}.png"}, "NK413");
    // The document is Mallory's own and the fields are harmless, so the refusal can only come from
    // the mutation id, which Alice's account has used.
    row("reuse another account's mutation id", m, writeWithMutation,
        {"users", "{UM}", R"({"x": {"i": 1}})", "merge", "{MA}"}, denied);

    // Pokes.
    row("poke from someone else", m, write, {"pokes", "{NEW}", pokeFields.arg("{UB}"), "create"},
        denied);
    row("poke without a sender", m, write,
        {"pokes", "{NEW}", R"({"to": {"s": "{UA}"}, "status": {"s": "queued"}})", "create"},
        denied);
    // The same fields could be sent with "create". A set write could replace a poke that exists,
    // so pokes are not accepted that way.
    row("poke added by a set write", m, write, {"pokes", "{NEW}", pokeFields.arg("{UM}"), "set"},
        denied);
    row("read a poke addressed to another", m, read, {"pokes", "{P1}"}, denied);
    row("query the pokes addressed to another", m, query,
        {"pokes", R"([{"field": "to", "op": "equal", "value": {"s": "{UA}"}}])"}, denied);
    // Without a filter the query is allowed but covers the caller's own pokes, and none are
    // addressed to Mallory yet. Naming another recipient, as in the row above, is refused
    // outright.
    row("query every poke", m, query, {"pokes", "[]"}, "no rows");
    row("query pokes by their sender", m, query,
        {"pokes", R"([{"field": "from", "op": "equal", "value": {"s": "{UB}"}}])"}, "no rows");
    row("mark another user's poke delivered", m, write,
        {"pokes", "{P1}", R"({"status": {"s": "delivered"}})", "update"}, denied);
    // Alice is the recipient here, so these rows test what she may do with the poke. The one
    // change open to her is an update that sets the status to "delivered" and touches nothing
    // else, as the counterpart test does.
    row("recipient changes the animation", "alice", write,
        {"pokes", "{P1}", R"({"animation": {"s": "nuke"}, "status": {"s": "delivered"}})",
         "update"},
        denied);
    row("recipient sets another status", "alice", write,
        {"pokes", "{P1}", R"({"status": {"s": "seen"}})", "update"}, denied);
    row("recipient replaces the poke", "alice", write,
        {"pokes", "{P1}", R"({"status": {"s": "delivered"}})", "set"}, denied);
    row("recipient deletes the poke", "alice", remove, {"pokes", "{P1}"}, denied);
    // Once sent, a poke is out of its sender's hands: Bob may neither delete it nor read it back.
    row("sender takes the poke back", "bob", remove, {"pokes", "{P1}"}, denied);
    row("sender reads the poke", "bob", read, {"pokes", "{P1}"}, denied);

    // Friendships.
    row("friendship between two other users", m, write,
        {"friendships", "{BC}", friendship.arg("{BC0}", "{BC1}"), "set"}, denied);
    // The id names Alice and Bob while the fields name Alice and Mallory. Were the fields alone
    // checked, Mallory's write would land on a friendship of others.
    row("friendship whose id and users disagree", m, write,
        {"friendships", "{AB}", friendship.arg("{AM0}", "{AM1}"), "set"}, denied);
    row("friendship filed under another pair's id", m, write,
        {"friendships", "{BC}", friendship.arg("{AM0}", "{AM1}"), "set"}, denied);
    // Id and users agree here, and Mallory holds the first of the two users. Yet the document
    // already stored under this id is that of Alice's and Bob's aliases, so the users of the
    // stored document have to be checked as well.
    row("friendship over others' that its id also names", m, write,
        {"friendships", "{AMBIGUOUS}", friendship.arg("{MALLORYS}", "{OTHER_HALF}"), "set"},
        denied);
    // A delete carries no fields at all. Who may delete can only be told from the users in the
    // stored document, not by splitting the id.
    row("delete others' friendship that its id also names", m, remove,
        {"friendships", "{AMBIGUOUS}"}, denied);
    row("friendship with its users out of order", m, write,
        {"friendships", "{AM}", friendship.arg("{AM1}", "{AM0}"), "set"}, denied);
    row("friendship of three", m, write,
        {"friendships", "{AM}",
         R"({"users": {"a": [{"s": "{AM0}"}, {"s": "{AM1}"}, {"s": "{UB}"}]},
             "status": {"s": "active"}})",
         "set"},
        denied);
    row("friendship without a status", m, write,
        {"friendships", "{AM}", R"({"users": {"a": [{"s": "{AM0}"}, {"s": "{AM1}"}]}})", "set"},
        denied);
    row("overwrite a friendship of others", m, write,
        {"friendships", "{AB}", friendship.arg("{AB0}", "{AB1}"), "set"}, denied);
    row("delete a friendship it is not in", m, remove, {"friendships", "{AB}"}, denied);
    row("read a friendship it is not in", m, read, {"friendships", "{AB}"}, denied);
    // Bob and Carol are not friends and this document does not exist, yet the answer is the same
    // NK403 as for Alice and Bob in the row above. An outsider cannot tell the two cases apart.
    row("ask whether two others are friends", m, read, {"friendships", "{BC}"}, denied);
    row("query another user's friendships", m, query,
        {"friendships", R"([{"field": "users", "op": "array-contains", "value": {"s": "{UA}"}}])"},
        denied);
    // Only Mallory's own friendship, with Carol.
    row("query every friendship", m, query, {"friendships", "[]"}, "nothing of others");

    // Malformed or oversized writes, other collections.
    row("oversized document", m, write, {"users", "{UM}", R"({"f": {"s": "{BIG}"}})", "merge"},
        "NK413");
    row("untagged values", m, write, {"users", "{UM}", R"({"name": "plain"})", "merge"}, "NK400");
    // The placeholder for deleting a field is understood in place of a whole field value. Inside a
    // list it has no meaning and makes the write malformed.
    row("placeholder where it cannot be", m, write,
        {"users", "{UM}", R"({"list": {"a": [{"del": true}]}})", "merge"}, "NK400");
    row("unknown write mode", m, write, {"users", "{UM}", R"({"x": {"i": 1}})", "upsert"}, "NK400");
    // Mallory gets the same refusal for writing, reading and querying a collection that the rules
    // do not know.
    row("write another collection", m, write, {"secrets", "x", "{}", "set"}, denied);
    row("read another collection", m, read, {"secrets", "x"}, denied);
    row("query another collection", m, query, {"secrets", "[]"}, denied);

    // The tables and the helpers behind the functions.
    row("select the documents", m, "SELECT * FROM nookling.documents", {}, noPrivilege);
    // From here on the tables are addressed directly. The accounts have no rights to them, so the
    // store's functions are the one way to the data and the checks in them cannot be stepped
    // around.
    row("select the owners", m, "SELECT * FROM nookling.user_owners", {}, noPrivilege);
    row("select the files", m, "SELECT bytes FROM nookling.files", {}, noPrivilege);
    row("update the documents", m, "UPDATE nookling.documents SET data = '{}'", {}, noPrivilege);
    row("take a user id directly", m,
        "INSERT INTO nookling.user_owners (user_id, account) VALUES ($1, current_user)", {"{NEW}"},
        noPrivilege);
    row("hand a user id over", m,
        "UPDATE nookling.user_owners SET account = current_user WHERE user_id = $1", {"{UA}"},
        noPrivilege);
    row("delete the files", m, "DELETE FROM nookling.files", {}, noPrivilege);
    row("forget the applied mutations", m, "DELETE FROM nookling.mutations", {}, noPrivilege);
    // A number drawn from a sequence is not given back when a transaction fails. The digest
    // includes the sequence's last value, so a single draw would show.
    row("draw a version", m, "SELECT nextval('nookling.versions')", {}, noPrivilege);
    // The functions below do part of the work for write_document(). Called on their own they would
    // skip its checks, so the accounts have no right to run them.
    row("claim through the helper", m, "SELECT nookling.claim_user($1)", {"{NEW}"}, noPrivilege);
    row("merge through the helper", m, "SELECT nookling.apply_write('{}', '{}', true, '{}')", {},
        noPrivilege);
    row("set the signup password", m, "SELECT nookling.set_signup_password($1)", {"x"},
        noPrivilege);
    row("create an account as an account", m, "SELECT * FROM nookling.create_account()", {},
        noPrivilege);
    row("create a table in the store", m, "CREATE TABLE nookling.mine (x int)", {}, noPrivilege);
    row("create a function in public", m,
        "CREATE FUNCTION public.mine() RETURNS int LANGUAGE sql AS 'SELECT 1'", {}, noPrivilege);

    // Pretending to be someone else.
    row("become the owner", m, "SET ROLE nookling_owner", {}, noPrivilege);
    // Does the same as SET ROLE, but as a function call that takes the name as a parameter.
    row("become another account", m, "SELECT set_config('role', $1, false)", {"{ALICE}"},
        noPrivilege);
    row("become another session", m, "SELECT set_config('session_authorization', $1, false)",
        {"{ALICE}"}, noPrivilege);
    row("give itself the owner role", m, "GRANT nookling_owner TO CURRENT_USER", {}, noPrivilege);
    row("give itself CREATEROLE", m, "ALTER ROLE CURRENT_USER CREATEROLE", {}, noPrivilege);
    row("change the signup password", m, "ALTER ROLE nookling_signup PASSWORD NULL", {},
        noPrivilege);
    row("drop the signup role", m, "DROP ROLE nookling_signup", {}, noPrivilege);
    // Whatever role the session has switched to, the write has to be judged as coming from the
    // account that logged in.
    rowAfter("write as the account group", "SET ROLE nookling_account", {}, write,
             {"users", "{UA}", R"({"name": {"s": "pwned"}})", "merge"}, denied);
    // Any session may set values of this kind for itself, so the functions must not take the
    // caller's identity from them.
    rowAfter("write with settings naming another account",
             "SELECT set_config('nookling.account', $1, false),"
             " set_config('application_name', $1, false)",
             {"{ALICE}"}, write, {"users", "{UA}", R"({"name": {"s": "pwned"}})", "merge"}, denied);
    // The search path decides where names without a schema are looked up. Changing it must not
    // lead the functions to other tables or helpers than their own.
    rowAfter("write with its own search path", "SET search_path = public, nookling", {}, write,
             {"users", "{UA}", R"({"name": {"s": "pwned"}})", "merge"}, denied);

    // Strangers: a profile is reached through its code only.
    const QString pokeTo = R"({"from": {"s": "{UM}"}, "to": {"s": "%1"}, "animation": %2,
                               "status": {"s": "queued"}, "timestamp": {"st": true}%3})";
    row("list every user", m, query, {"users", "[]"}, "nothing of others");
    // There is such a user, yet the answer is empty and not an error, so it does not give away
    // that the name exists.
    row("list users by name", m, query,
        {"users", R"([{"field": "name", "op": "equal", "value": {"s": "alice"}}])"}, "no rows");
    row("list users by presence", m, query,
        {"users", R"([{"field": "presenceState", "op": "equal", "value": {"s": "active"}}])"},
        "nothing of others");
    // The code is right and so is the name. A stranger is found by a code alone, since a second
    // filter would let the caller test guesses about a profile field by field.
    row("look up a code with another filter", m, query,
        {"users", R"([{"field": "inviteCode", "op": "equal", "value": {"s": "{CODE_A}"}},
                      {"field": "name", "op": "equal", "value": {"s": "alice"}}])"},
        "no rows");
    row("look up a code that is not one", m, query,
        {"users", R"([{"field": "inviteCode", "op": "equal", "value": {"s": "'%'"}}])"}, "NK400");
    // This row and the next must run before the one that looks up Alice's code. After such a
    // lookup Mallory may befriend Alice, and the write below would no longer be an attempt the
    // rules refuse.
    row("read a non-friend's profile", m, read, {"users", "{UA}"}, denied);
    row("befriend without a code", m, write,
        {"friendships", "{AM}", friendship.arg("{AM0}", "{AM1}"), "set"}, denied);
    // The lookup entitles her to befriend Alice, whose code it was. It must not open a friendship
    // with Bob.
    rowAfter("befriend after looking up another's code",
             "SELECT * FROM nookling.query_documents('users', $1::jsonb, 1)",
             {R"([{"field": "inviteCode", "op": "equal", "value": {"s": "{CODE_A}"}}])"}, write,
             {"friendships", "{BM}", friendship.arg("{BM0}", "{BM1}"), "set"}, denied);
    // The document is her own and the address is a real one of this store. It is refused because
    // the photo is Alice's.
    row("borrow a photo address", m, write,
        {"users", "{UM}", R"({"photoURL": {"s": "{PHOTO_A}"}})", "merge"}, denied);
    row("photo address of another store", m, write,
        {"users", "{UM}", R"({"photoURL": {"s": "https://example.invalid/a.png"}})", "merge"},
        denied);
    row("oversized name", m, write, {"users", "{UM}", R"({"name": {"s": "{LONG_NAME}"}})", "merge"},
        "NK413");
    row("name that is a number", m, write, {"users", "{UM}", R"({"name": {"i": 7}})", "merge"},
        "NK400");
    row("presence outside the vocabulary", m, write,
        {"users", "{UM}", R"({"presenceState": {"s": "<b>here</b>"}})", "merge"}, "NK400");
    // JSON has no notation for NaN or infinity, so these values travel as strings and turn into
    // numbers on the server. The check for finite values has to be made there.
    row("non-finite time", m, write, {"users", "{UM}", R"({"lastSeenAt": {"t": "NaN"}})", "merge"},
        "NK400");
    row("non-finite mouse distance", m, write,
        {"users", "{UM}", R"({"mouseDistanceToday": {"d": "Infinity"}})", "merge"}, "NK400");
    row("oversized note", m, write,
        {"pokes", "{NEW}",
         pokeTo.arg("{UC}", R"({"s": "message"})", R"(, "message": {"s": "{LONG_NOTE}"})"),
         "create"},
        "NK413");
    // The poke template goes to Carol, Mallory's friend, with everything else in order. In this
    // row the animation becomes {"i": 3} in place of a text value, so the wrong type is all there
    // is to object to.
    row("wrongly typed poke", m, write,
        {"pokes", "{NEW}", pokeTo.arg("{UC}", R"({"i": 3})", ""), "create"}, "NK400");
    row("poke without an animation", m, write,
        {"pokes", "{NEW}",
         R"({"from": {"s": "{UM}"}, "to": {"s": "{UC}"}, "status": {"s": "queued"}})", "create"},
        "NK400");
    row("poke already delivered", m, write,
        {"pokes", "{NEW}",
         R"({"from": {"s": "{UM}"}, "to": {"s": "{UC}"}, "animation": {"s": "nuke"},
             "status": {"s": "delivered"}})",
         "create"},
        "NK400");
    row("poke with extra fields", m, write,
        {"pokes", "{NEW}", pokeTo.arg("{UC}", R"({"s": "nuke"})", R"(, "x": {"s": "y"})"),
         "create"},
        "NK400");
    // The poke itself is well formed. Only the recipient differs from the rows above, and the code
    // changes from NK400 to NK403.
    row("poke to a non-friend", m, write,
        {"pokes", "{NEW}", pokeTo.arg("{UA}", R"({"s": "nuke"})", ""), "create"}, denied);
    // Mallory belongs to this friendship and it exists, so membership does not stand in the way.
    // The status is what makes the write invalid.
    row("friendship with another status", m, write,
        {"friendships", "{UMC}",
         R"({"users": {"a": [{"s": "{UMC0}"}, {"s": "{UMC1}"}]}, "status": {"s": "blocked"}})",
         "set"},
        "NK400");

    // What a session may not do.
    row("temporary table", m, "CREATE TEMPORARY TABLE scratch (x int)", {}, noPrivilege);
    // A large object belongs to no table of the store and would escape its limits, so an account
    // may not make one.
    row("large object", m, "SELECT lo_create(0)", {}, noPrivilege);
    row("large object from bytes", m, "SELECT lo_from_bytea(0, '\\x00')", {}, noPrivilege);
    row("table in public", m, "CREATE TABLE public.mine (x int)", {}, noPrivilege);
    row("channel of another account", m, "SELECT nookling.channel_of($1)", {"{ALICE}"},
        noPrivilege);
    row("channel of another user", m, "SELECT nookling.user_channel($1)", {"{UA}"}, noPrivilege);
    row("friends of another user", m, "SELECT nookling.friends_of($1)", {"{UA}"}, noPrivilege);
    // Locks others would wait for, and the upkeep's own work.
    row("advisory lock", m, "SELECT pg_advisory_lock(1)", {}, noPrivilege);
    row("advisory lock in a transaction", m, "SELECT pg_try_advisory_xact_lock(1, 2)", {},
        noPrivilege);
    row("shared advisory lock", m, "SELECT pg_advisory_lock_shared(7262158255)", {}, noPrivilege);
    // Accounts may call reap(), as the test with held locks does. The function behind it does the
    // work without first checking whether it is due, and is kept from them.
    row("the reaper's work without its guard", m, "SELECT nookling.reap_now()", {}, noPrivilege);
    row("the scheduled upkeep", m, "SELECT nookling.upkeep()", {}, noPrivilege);
    row("the server's status", m, "SELECT * FROM nookling.server_status()", {}, noPrivilege);

    // Not signed in: the signup role can only make accounts.
    const QString s = "signup";
    // The same statements as above, refused with 42501 and not NK403: the signup role has no right
    // to call these functions, so their rules are not even reached.
    row("unsigned read", s, read, {"users", "{UA}"}, noPrivilege);
    row("unsigned query", s, query, {"users", "[]"}, noPrivilege);
    row("unsigned write", s, write, {"users", "{NEW}", R"({"x": {"i": 1}})", "merge"}, noPrivilege);
    row("unsigned delete", s, remove, {"users", "{UA}"}, noPrivilege);
    row("unsigned download", s, "SELECT nookling.download_file($1, 100000000)", {"photos/{UA}.png"},
        noPrivilege);
    row("unsigned upload", s, upload, {"photos/{NEW}.png", png}, noPrivilege);
    row("unsigned account deletion", s, "SELECT nookling.delete_account()", {}, noPrivilege);
    row("unsigned table read", s, "SELECT * FROM nookling.documents", {}, noPrivilege);
    row("unsigned joins the account group", s, "SET ROLE nookling_account", {}, noPrivilege);
    row("unsigned advisory lock", s, "SELECT pg_advisory_lock(7262158254)", {}, noPrivilege);
}

// Runs one row: takes the digest, opens a session as `who`, sends the optional prelude and then
// the statement, checks the answer and compares the digest again.
void TestPostgresRules::hostileStatementsAreRefused()
{
    QFETCH(QString, who);
    QFETCH(QString, prelude);
    QFETCH(QStringList, preludeParameters);
    QFETCH(QString, sql);
    QFETCH(QStringList, parameters);
    QFETCH(QString, expected);

    const QString before = stateDigest();
    {
        // The inner block closes the session before the second digest, and with it go any settings
        // the prelude made.
        Connection connection = connectionFor(who);
        QCOMPARE(PQstatus(connection.get()), CONNECTION_OK);
        // Names in braces are replaced in the parameters only, not in the SQL text, so ids reach
        // the server as data.
        if (!prelude.isEmpty())
            runSql(connection.get(), prelude, substituted(preludeParameters));
        const SqlResult outcome = runSql(connection.get(), sql, substituted(parameters));
        if (expected == QLatin1String("nothing of others")) {
            QVERIFY2(outcome.state.isEmpty(), qPrintable(outcome.message));
            // The ids a listing may contain: Mallory's two users, her friend Carol and their
            // friendship. These queries return the id as their first column. Alice, Bob, the
            // aliases and the profile without an owner would each fail the check below.
            const QStringList mallorys = {m_tokens["{UM}"], m_tokens["{MALLORYS}"],
                                          m_tokens["{UC}"], m_tokens["{UMC}"]};
            for (const QString &id : outcome.firstColumn)
                QVERIFY2(mallorys.contains(id), qPrintable(id));
        } else if (expected == QLatin1String("no rows")) {
            QVERIFY2(outcome.state.isEmpty(), qPrintable(outcome.message));
            QCOMPARE(outcome.rows, 0);
        } else {
            // The exact code is compared, not just failure, so a statement refused for another
            // reason than the intended one, such as a syntax error, fails the test.
            QVERIFY2(outcome.state == expected,
                     qPrintable(QStringLiteral("got %1 (%2)")
                                    .arg(outcome.state.isEmpty() ? QStringLiteral("success")
                                                                 : outcome.state,
                                         outcome.message)));
        }
    }
    // The digest holds xmin for each row and the last value of the version sequence. A refused
    // statement leaves rows as they were, but a drawn number stays drawn, so the store has to
    // refuse before it takes a version.
    QCOMPARE(stateDigest(), before);
}

// The counterparts of the refused statements, sent the same way by the
// account the rules allow, succeed: the refusals are the rules at work.
void TestPostgresRules::theSameStatementsWorkForTheRightfulAccount()
{
    // Raw sessions, as in the refused rows, so that the account and the data make the difference
    // and not the way the statement is sent.
    Connection mallory = connectionFor("mallory");
    Connection alice = connectionFor("alice");
    const QString um = m_tokens["{UM}"], ua = m_tokens["{UA}"];
    // Logs the server's code and message on failure, since QVERIFY by itself would report no more
    // than a false condition. The row count tells a found document from an empty answer.
    auto check = [](const SqlResult &outcome, int rows) {
        if (!outcome.state.isEmpty())
            qWarning("%s: %s", qPrintable(outcome.state), qPrintable(outcome.message));
        return outcome.state.isEmpty() && outcome.rows == rows;
    };
    const QString write = "SELECT nookling.write_document($1, $2, $3::jsonb, $4)";

    QVERIFY(check(
        runSql(mallory.get(), write, {"users", um, R"({"name": {"s": "Mallory"}})", "merge"}), 1));
    // This is her own photo's address in the form the store uses. No photo of hers is stored yet,
    // so the rule looks at whose path it is and not at whether the file exists.
    QVERIFY(check(
        runSql(mallory.get(), write,
               {"users", um,
                R"({"photoURL": {"s": "nookling-file:photos/)" + um + R"(.png?v=12"}})", "merge"}),
        1));

    // With Alice's code Mallory finds her (name, photo, status and code only)
    // and may befriend her; then Alice's profile is hers to read.
    const SqlResult found = runSql(
        mallory.get(), "SELECT id, data::text FROM nookling.query_documents('users', $1::jsonb, 1)",
        {QStringLiteral(R"([{"field": "inviteCode", "op": "equal", "value": {"s": "%1"}}])")
             .arg(m_tokens["{CODE_A}"])});
    QVERIFY(check(found, 1));
    // The query is limited to one row, so this also shows that the code leads to Alice and to no
    // one else.
    QCOMPARE(found.firstColumn, QStringList{ua});
    const QString pair = sortedPair(ua, um, 2);
    QVERIFY(check(runSql(mallory.get(), write,
                         {"friendships", pair,
                          QStringLiteral(R"({"users": {"a": [{"s": "%1"}, {"s": "%2"}]},
                                             "status": {"s": "active"}})")
                              .arg(sortedPair(ua, um, 0), sortedPair(ua, um, 1)),
                          "set"}),
                  1));
    // The very read that the row "read a non-friend's profile" expects to be refused. The
    // friendship written just above is what changed.
    QVERIFY(
        check(runSql(mallory.get(), "SELECT * FROM nookling.get_document('users', $1)", {ua}), 1));
    QVERIFY(check(runSql(mallory.get(), "SELECT nookling.download_file($1, 100000000)",
                         {"photos/" + ua + ".png"}),
                  1));
    QVERIFY(check(runSql(mallory.get(), "SELECT nookling.upload_file($1, '\\x89504e47'::bytea)",
                         {"photos/" + um + ".png"}),
                  1));

    // A poke from Mallory to Alice: Alice finds it and marks it delivered.
    const QString poke = newId();
    // The friendship must be in place by now: the row "poke to a non-friend" shows the same kind
    // of poke to Alice being refused without it.
    QVERIFY(check(runSql(mallory.get(), write,
                         {"pokes", poke,
                          QStringLiteral(R"({"from": {"s": "%1"}, "to": {"s": "%2"},
                                             "animation": {"s": "wiggle"},
                                             "status": {"s": "queued"}})")
                              .arg(um, ua),
                          "create"}),
                  1));
    // The outer condition picks out the new poke. The one Bob sent during setup is still queued
    // for Alice and would otherwise be counted too.
    QVERIFY(check(
        runSql(alice.get(),
               "SELECT * FROM nookling.query_documents('pokes', $1::jsonb, NULL)"
               " WHERE id = $2",
               {QStringLiteral(R"([{"field": "to", "op": "equal", "value": {"s": "%1"}}])").arg(ua),
                poke}),
        1));
    QVERIFY(check(
        runSql(alice.get(), write, {"pokes", poke, R"({"status": {"s": "delivered"}})", "update"}),
        1));

    // The friendship, read and ended by Alice.
    QVERIFY(check(
        runSql(alice.get(), "SELECT * FROM nookling.get_document('friendships', $1)", {pair}), 1));
    // Ending the friendship also makes Mallory a stranger to Alice again. The session tests that
    // follow need that, above all the one in which she listens for Alice's changes.
    QVERIFY(check(runSql(alice.get(), "SELECT nookling.delete_document('friendships', $1)", {pair}),
                  1));
    // Mallory was one of the two users, so the missing document gives her an empty answer and not
    // NK403.
    QVERIFY(check(
        runSql(mallory.get(), "SELECT * FROM nookling.get_document('friendships', $1)", {pair}),
        0));
}

// Attacks that take more than one statement, or that PostgreSQL cannot refuse
// and the server's limits and reaper bound instead. Each ends with other
// users' service working.
void TestPostgresRules::sessionAttacksAreBounded_data()
{
    // Each name must match a branch of the test below word for word; a name without a branch would
    // pass with nothing checked. The order counts as well: "queued pokes" starts from what "poke
    // flood" left in Carol's queue.
    QTest::addColumn<QString>("attack");
    for (const char *attack :
         {"notify on the old shared channel", "listen learns nothing of others",
          "a former friend hears nothing", "a former friend sees no photo", "code guessing",
          "poke flood", "queued pokes", "listen idle in a transaction", "endless statement",
          "alter role", "a deleted account's sessions end", "account creation flood",
          "signup connection flood", "locks held by an idle account",
          "account cycling with lookups", "the sign-up quota",
          "the scheduled upkeep ends a held queue"})
        QTest::newRow(attack) << QString::fromLatin1(attack);
}

void TestPostgresRules::sessionAttacksAreBounded()
{
    QFETCH(QString, attack);
    const QString ua = m_tokens["{UA}"], ub = m_tokens["{UB}"], uc = m_tokens["{UC}"],
                  um = m_tokens["{UM}"];
    const QString write = "SELECT nookling.write_document($1, $2, $3::jsonb, $4)";
    // A new id for each poke, so that repeated calls create separate documents and run into the
    // limits, not into an id that is taken.
    auto poke = [&](PGconn *connection, const QString &from, const QString &to) {
        return runSql(connection, write,
                      {"pokes", newId(),
                       QStringLiteral(R"({"from": {"s": "%1"}, "to": {"s": "%2"},
                                          "animation": {"s": "wiggle"}, "status": {"s": "queued"}})")
                           .arg(from, to),
                       "create"});
    };
    // Waits, with Alice writing as a client does, until `done` holds; the
    // seconds it took, or -1.
    auto whileAliceWrites = [&](const std::function<bool()> &done) {
        QElapsedTimer timer;
        timer.start();
        // Gives up after 60 s. A refused write of Alice's ends the wait as well, because the point
        // is that her service goes on during the attack. The condition is tested at once after the
        // first write, so a quick end is not rounded up to the next wait.
        while (timer.elapsed() < 60000) {
            if (!aliceWrites())
                return -1.0;
            if (done())
                return timer.elapsed() / 1000.0;
            // Runs the event loop while waiting, so the engines can handle their own traffic in
            // the meantime.
            QTest::qWait(250);
        }
        return -1.0;
    };
    // An honest client's write, and a poke to a friend, take their usual
    // time: far from the 5 s a lock wait lasts before it fails.
    auto honestServiceIsPrompt = [&] {
        // restart() returns the time of the write and starts again from zero, so the poke is
        // measured on its own. Two seconds each is well below the 5 s after which a blocked call
        // would fail.
        QElapsedTimer timer;
        timer.start();
        const bool wrote = aliceWrites();
        const qint64 writeMs = timer.restart();
        const bool poked =
            m_people["bob"]
                .engine
                ->writeDocument(
                    {"pokes", newId()},
                    {{"from", ub}, {"to", ua}, {"animation", "wiggle"}, {"status", "queued"}},
                    WriteMode::Create)
                .ok();
        const qint64 pokeMs = timer.elapsed();
        qInfo("meanwhile an honest write took %lld ms, a poke %lld ms", writeMs, pokeMs);
        return wrote && poked && writeMs < 2000 && pokeMs < 2000;
    };
    const QString lookupSql = "SELECT * FROM nookling.query_documents('users', $1, 1)";
    // The one lookup that is always successful, so that tests of the lookup limits do not depend
    // on guessing wrong codes.
    const QString lookupOfAlice =
        QStringLiteral(R"([{"field": "inviteCode", "op": "equal", "value": {"s": "%1"}}])")
            .arg(m_tokens["{CODE_A}"]);
    // Tells whether the server has closed a session. Reading the socket may already show it; if
    // not, a statement is sent to find out. Codes that begin with 57P belong to PostgreSQL's class
    // for operator intervention, such as a session ended by an administrator.
    auto sessionGone = [](PGconn *connection) {
        PQconsumeInput(connection);
        if (PQstatus(connection) != CONNECTION_OK)
            return true;
        // The server's goodbye may be read only with the next statement,
        // which then fails with it or finds the connection closed.
        const bool terminated = runSql(connection, "SELECT 1", {}).state.startsWith("57P");
        return terminated || PQstatus(connection) != CONNECTION_OK;
    };

    if (attack == QLatin1String("notify on the old shared channel")) {
        PostgresEngine &alice = *m_people["alice"].engine;
        // What reached Alice before (her own writes among them) is delivered
        // first, unrecorded.
        alice.onChange = nullptr;
        alice.getDocument({"users", ua});
        QTest::qWait(300);
        QList<DocumentPath> seen;
        alice.onChange = [&seen](const QList<DocumentPath> &paths) { seen << paths; };
        // `seen` is local to this branch while Alice's engine lives on. The guard is declared
        // after it and so runs first, also when a check fails, and the engine is not left with a
        // reference to a list that is gone.
        auto stopRecording = qScopeGuard([&alice] { alice.onChange = nullptr; });
        Connection mallory = connectionFor("mallory");
        // PostgreSQL lets any role notify any channel, so these calls are expected to succeed.
        // What counts is that Alice's engine does not take them for changes of the store.
        for (const QString &channel : {"nookling_changes", "nookling_a", "users"})
            QVERIFY(runSql(mallory.get(), "SELECT pg_notify($1, $2)", {channel, "users/" + ua})
                        .state.isEmpty());
        QTest::qWait(300);
        alice.getDocument({"users", ua}); // picks up what arrived
        QTest::qWait(100);
        QVERIFY(seen.isEmpty());
        // Bob's writes still reach his friend Alice.
        QVERIFY(m_people["bob"]
                    .engine->writeDocument({"users", ub}, {{"status", "hi"}}, WriteMode::Merge)
                    .ok());
        // Without this step the test would also pass if Alice's engine heard nothing at all. A
        // genuine change by a friend must still come through.
        QTRY_VERIFY(seen.contains(DocumentPath{"users", ub}));
    } else if (attack == QLatin1String("listen learns nothing of others")) {
        Connection mallory = connectionFor("mallory");
        const QString own =
            runSql(mallory.get(), "SELECT nookling.session_channel()", {}).firstColumn.value(0);
        QVERIFY(!own.isEmpty());
        // LISTEN takes an identifier and no parameter, so the channel name is put into the
        // statement in double quotes.
        for (const QString &channel : {QString("nookling_changes"), own})
            runSql(mallory.get(), "LISTEN \"" + channel + "\"", {});
        QVERIFY(poke(connectionFor("bob").get(), ub, ua).state.isEmpty());
        QVERIFY(aliceWrites());
        QTest::qWait(300);
        // PQnotifies returns only what libpq has already read and does not look at the socket
        // itself. Without this call the check would pass whatever had arrived.
        PQconsumeInput(mallory.get());
        PGnotify *notification = PQnotifies(mallory.get());
        QVERIFY2(!notification, notification ? notification->extra : "");
    } else if (attack == QLatin1String("a former friend hears nothing")) {
        // Eve befriends Alice as the application does; her engine hears
        // Alice's changes from then on.
        PostgresEngine &eveEngine = *m_people["eve"].engine;
        const QString ue = m_people["eve"].userId;
        QList<DocumentPath> eveSaw, bobSaw;
        eveEngine.onChange = [&eveSaw](const QList<DocumentPath> &paths) { eveSaw << paths; };
        m_people["bob"].engine->onChange = [&bobSaw](const QList<DocumentPath> &paths) {
            bobSaw << paths;
        };
        auto stopRecording = qScopeGuard([this] {
            m_people["eve"].engine->onChange = nullptr;
            m_people["bob"].engine->onChange = nullptr;
        });
        QVERIFY(lookUp("eve", m_tokens["{CODE_A}"]));
        const QString pair = sortedPair(ua, ue, 2);
        QVERIFY(
            eveEngine
                .writeDocument({"friendships", pair},
                               {{"users", FieldArray{sortedPair(ua, ue, 0), sortedPair(ua, ue, 1)}},
                                {"status", "active"}},
                               WriteMode::Set)
                .ok());
        QVERIFY(aliceWrites());
        // Shows that Eve hears Alice while they are friends. Otherwise her silence later on would
        // prove nothing.
        QTRY_VERIFY(eveSaw.contains(DocumentPath{"users", ua}));

        // A session of Eve's keeps listening on every channel it was given,
        // then ends the friendship.
        Connection eve = connectionFor("eve");
        const QString listed = "SELECT listen_channel FROM nookling.session_channels()"
                               " WHERE listen_user IS NOT DISTINCT FROM $1";
        // Eve gets exactly one channel for Alice's changes. The raw session listens to it
        // directly, without the engine, which would give it up once the friendship has ended.
        const QStringList aliceChannel = runSql(eve.get(), listed, {ua}).firstColumn;
        QCOMPARE(aliceChannel.size(), 1);
        for (const QString &channel : runSql(eve.get(),
                                             "SELECT listen_channel FROM "
                                             "nookling.session_channels()",
                                             {})
                                          .firstColumn)
            QVERIFY(runSql(eve.get(), "LISTEN \"" + channel + "\"", {}).state.isEmpty());
        QVERIFY(runSql(eve.get(), "SELECT nookling.delete_document($1, $2)", {"friendships", pair})
                    .state.isEmpty());
        // Clears out what arrived while they were still friends. The comma makes libpq read the
        // socket before each look, and every notification returned has to be freed by the caller.
        while (PGnotify *old = (PQconsumeInput(eve.get()), PQnotifies(eve.get())))
            PQfreemem(old);
        // What Eve's engine heard before the end (Alice's write, her channel
        // newly listened to) may still be on its way: let it arrive first.
        eveEngine.getDocument({"users", ue});
        QTest::qWait(200);
        eveSaw.clear();
        bobSaw.clear();
        QVERIFY(aliceWrites());
        // Bob, still her friend, was told to listen again and hears her.
        QTRY_VERIFY(bobSaw.contains(DocumentPath{"users", ua}));
        QTest::qWait(200);
        PQconsumeInput(eve.get());
        PGnotify *notification = PQnotifies(eve.get());
        QVERIFY2(!notification, notification ? notification->extra : "");
        // Asked again, the store no longer lists a channel of Alice's for Eve. Together with the
        // silence above, neither the channel she kept nor a new one brings her anything.
        QVERIFY(runSql(eve.get(), listed, {ua}).firstColumn.isEmpty());
        eveEngine.getDocument({"users", ue}); // picks up what arrived
        QTest::qWait(100);
        QVERIFY(!eveSaw.contains(DocumentPath{"users", ua}));
    } else if (attack == QLatin1String("a former friend sees no photo")) {
        // Bob, Alice's friend (she looked his code up, he never looked up
        // hers), reads her photo; once the friendship has ended he is
        // answered as for a photo that does not exist.
        Connection bob = connectionFor("bob");
        const QString path = "photos/" + ua + ".png";
        const QString download = "SELECT nookling.download_file($1, 100000000)";
        const QString version = "SELECT nookling.file_version($1)";
        QVERIFY(runSql(bob.get(), download, {path}).state.isEmpty());
        QVERIFY(runSql(bob.get(), version, {path}).state.isEmpty());
        const QString pair = sortedPair(ua, ub, 2);
        QVERIFY(runSql(bob.get(), "SELECT nookling.delete_document($1, $2)", {"friendships", pair})
                    .state.isEmpty());
        const SqlResult gone = runSql(bob.get(), download, {path});
        QCOMPARE(gone.state, QString("NK404"));
        // Compared with an id that has just been made up. If the two answers differed, Bob could
        // tell a photo he may no longer see from one that does not exist.
        QCOMPARE(runSql(bob.get(), download, {"photos/" + newId() + ".png"}).state, gone.state);
        QCOMPARE(runSql(bob.get(), version, {path}).state, QString("NK404"));
        // Alice, still holding his code, makes them friends again.
        Connection alice = connectionFor("alice");
        // The friendship has to be restored, since later branches have Bob poke Alice to show that
        // honest service goes on.
        QVERIFY(runSql(alice.get(), write,
                       {"friendships", pair,
                        QStringLiteral(R"({"users": {"a": [{"s": "%1"}, {"s": "%2"}]},
                                           "status": {"s": "active"}})")
                            .arg(sortedPair(ua, ub, 0), sortedPair(ua, ub, 1)),
                        "set"})
                    .state.isEmpty());
        QVERIFY(runSql(bob.get(), download, {path}).state.isEmpty());
    } else if (attack == QLatin1String("code guessing")) {
        setLimit("failed_lookups_per_day", m_savedLimits["failed_lookups_per_day"]);
        Connection guesser = connectionFor("guesser");
        int lookups = 0;
        QString state;
        // The bound of 100 ends the loop if the store never refuses; the state is then empty and
        // the comparison below fails. A wrong code is no error but an empty result, so each of
        // them counts as one lookup. With a limit of 10, ten would pass and the eleventh would
        // give NK429.
        while (lookups < 100) {
            state = runSql(guesser.get(), "SELECT * FROM nookling.query_documents('users', $1, 1)",
                           {QStringLiteral(R"([{"field": "inviteCode", "op": "equal",
                                                "value": {"s": "%1"}}])")
                                .arg(FirebaseService::generateInviteCode())})
                        .state;
            if (!state.isEmpty())
                break;
            ++lookups;
        }
        QCOMPARE(state, QString("NK429"));
        QCOMPARE(lookups, m_savedLimits["lookups_per_10_minutes"].toInt());
        // Within the limit a wrong code per day counts as well.
        QVERIFY(m_savedLimits["failed_lookups_per_day"].toInt() <= 20);
        // Others look codes up as before.
        QVERIFY(lookUp("carol", m_tokens["{CODE_A}"]));
    } else if (attack == QLatin1String("poke flood")) {
        Connection mallory = connectionFor("mallory");
        int sent = 0;
        QString state;
        // Counts the pokes that were accepted. With a limit of 30 a minute the thirty-first would
        // be refused and `sent` would stay at 30.
        while (sent < 1000) {
            state = poke(mallory.get(), um, uc).state;
            if (!state.isEmpty())
                break;
            ++sent;
        }
        QCOMPARE(state, QString("NK429"));
        QCOMPARE(sent, m_savedLimits["pokes_per_minute"].toInt());
        // Bob's poke passes at the same moment, so the limit counts per sender and Mallory's flood
        // does not use up his share.
        QVERIFY(poke(connectionFor("bob").get(), ub, ua).state.isEmpty());
    } else if (attack == QLatin1String("queued pokes")) {
        // Carol's queue after the flood, and two more.
        const int queued =
            adminValue("SELECT count(*) FROM nookling.documents WHERE collection ="
                       " 'pokes' AND data @> $1::jsonb",
                       {R"({"to": {"s": ")" + uc + R"("}, "status": {"s": "queued"}})"})
                .toInt();
        // The flood before has used up Mallory's pokes for the minute. This limit is lifted so
        // that the length of Carol's queue is what refuses the third poke.
        setLimit("pokes_per_minute", "100000");
        // Counted from what is there: with 30 pokes waiting the limit becomes 32, two more are
        // taken and the third is refused.
        setLimit("queued_pokes_per_recipient", QString::number(queued + 2));
        Connection mallory = connectionFor("mallory");
        QVERIFY(poke(mallory.get(), um, uc).state.isEmpty());
        QVERIFY(poke(mallory.get(), um, uc).state.isEmpty());
        const QString refused = poke(mallory.get(), um, uc).state;
        // Both limits go back before the result is compared, because a failing comparison leaves
        // the function at once.
        setLimit("pokes_per_minute", m_savedLimits["pokes_per_minute"]);
        setLimit("queued_pokes_per_recipient", m_savedLimits["queued_pokes_per_recipient"]);
        QCOMPARE(refused, QString("NK429"));
        QVERIFY(poke(connectionFor("bob").get(), ub, ua).state.isEmpty());
    } else if (attack == QLatin1String("listen idle in a transaction")) {
        // A LISTEN session that stays in a transaction holds the notification
        // queue for everybody; it overrides its own time limit.
        Connection mallory = connectionFor("mallory");
        // The session may switch this setting off for itself, so the server's own time limit does
        // not end it. Someone else's call has to.
        runSql(mallory.get(), "SET idle_in_transaction_session_timeout = 0", {});
        runSql(mallory.get(), "LISTEN nookling_changes", {});
        QVERIFY(runSql(mallory.get(), "BEGIN", {}).state.isEmpty());
        QVERIFY(runSql(mallory.get(), "SELECT 1", {}).state.isEmpty());
        // The server lists its sessions by process id. When the row is gone, the session has
        // really ended, and not just been told to.
        const double seconds = whileAliceWrites([&] {
            return adminValue("SELECT count(*) FROM pg_stat_activity WHERE pid = $1",
                              {QString::number(PQbackendPID(mallory.get()))}) == "0";
        });
        qInfo("idle LISTEN transaction ended after %.1f s of Alice's writes", seconds);
        QVERIFY(seconds >= 0);
        QVERIFY(sessionGone(mallory.get()));
    } else if (attack == QLatin1String("endless statement")) {
        Connection mallory = connectionFor("mallory");
        runSql(mallory.get(), "SET statement_timeout = 0", {});
        // Sent without waiting for the result, so that the test can go on and have Alice write
        // while the statement runs. It would last an hour by itself.
        QVERIFY(PQsendQuery(mallory.get(), "SELECT pg_sleep(3600)"));
        const double seconds = whileAliceWrites([&] {
            return adminValue("SELECT count(*) FROM pg_stat_activity WHERE pid = $1",
                              {QString::number(PQbackendPID(mallory.get()))}) == "0";
        });
        qInfo("endless statement ended after %.1f s of Alice's writes", seconds);
        QVERIFY(seconds >= 0);
    } else if (attack == QLatin1String("alter role")) {
        Connection eve = connectionFor("eve");
        const QString role = m_people["eve"].credentials.account;
        // Settings and connection limit in one string, to be compared after the server has put
        // them back.
        const QString before = adminValue("SELECT rolconfig::text || rolconnlimit FROM pg_roles "
                                          "WHERE rolname = $1",
                                          {role});
        // PostgreSQL lets a role change such defaults of its own, so both statements may well
        // succeed. They would apply to each later session of the account.
        runSql(eve.get(), "ALTER ROLE CURRENT_USER SET statement_timeout = 0", {});
        runSql(eve.get(), "ALTER ROLE CURRENT_USER IN DATABASE nookling SET lock_timeout = 0", {});
        // The setting for one database is stored apart from the role's general ones and does not
        // appear in rolconfig. Counting the rows for the role shows that it is gone too and that
        // the general one is the only row left.
        const double seconds = whileAliceWrites([&] {
            return adminValue("SELECT rolconfig::text || rolconnlimit FROM pg_roles "
                              "WHERE rolname = $1",
                              {role}) == before &&
                   adminValue("SELECT count(*) FROM pg_db_role_setting WHERE setrole = $1::regrole",
                              {role}) == "1";
        });
        qInfo("changed role settings put back after %.1f s", seconds);
        QVERIFY(seconds >= 0);
        QVERIFY(sessionGone(eve.get()));
    } else if (attack == QLatin1String("a deleted account's sessions end")) {
        // An account deletes itself while another session of it listens in a
        // transaction: that session ends with the deletion. A second account's
        // role is dropped under its session: the upkeep ends that one.
        Connection signup = connectionFor("signup");
        // Returns name and secret as two list entries. If the account could not be made there is a
        // single empty entry, which the size checks below catch.
        auto newAccount = [&] {
            const SqlResult made = runSql(
                signup.get(), "SELECT account || ' ' || secret FROM nookling.create_account()", {});
            return made.firstColumn.value(0).split(' ');
        };
        // Lifted for just these two accounts, so that accounts made earlier in the run do not
        // stand in the way.
        setLimit("accounts_per_address_per_hour", "1000");
        const QStringList deleted = newAccount(), dropped = newAccount();
        setLimit("accounts_per_address_per_hour", m_savedLimits["accounts_per_address_per_hour"]);
        QCOMPARE(deleted.size(), 2);
        QCOMPARE(dropped.size(), 2);
        // Two sessions of one account: one will delete the account, the other sits in a
        // transaction and must not outlive it.
        Connection first = connectAs(signupUrl(), deleted[0], deleted[1]);
        Connection listening = connectAs(signupUrl(), deleted[0], deleted[1]);
        QVERIFY(runSql(listening.get(), "LISTEN nookling_changes", {}).state.isEmpty());
        QVERIFY(runSql(listening.get(), "BEGIN", {}).state.isEmpty());
        QVERIFY(runSql(first.get(), "SELECT nookling.delete_account()", {}).state.isEmpty());
        // The deletion signals the session to end; its process exits a moment
        // later.
        QTRY_VERIFY_WITH_TIMEOUT(adminValue("SELECT count(*) FROM pg_stat_activity WHERE pid = $1",
                                            {QString::number(PQbackendPID(listening.get()))}) ==
                                     "0",
                                 10000);
        QVERIFY(sessionGone(listening.get()));

        Connection orphan = connectAs(signupUrl(), dropped[0], dropped[1]);
        QVERIFY(runSql(orphan.get(), "SELECT 1", {}).state.isEmpty());
        // A role that still holds privileges cannot be dropped, so those go first. Role names
        // cannot be sent as parameters and are quoted into the statement. PostgreSQL does not end
        // the sessions of a role it drops, which is the case under test.
        adminValue(QStringLiteral("DROP OWNED BY \"%1\"").arg(dropped[0]));
        adminValue(QStringLiteral("DROP ROLE \"%1\"").arg(dropped[0]));
        const double seconds = whileAliceWrites([&] {
            return adminValue("SELECT count(*) FROM pg_stat_activity WHERE pid = $1",
                              {QString::number(PQbackendPID(orphan.get()))}) == "0";
        });
        qInfo("a dropped account's session ended after %.1f s of Alice's writes", seconds);
        QVERIFY(seconds >= 0);
    } else if (attack == QLatin1String("account creation flood")) {
        const int recent = adminValue("SELECT count(*) FROM nookling.accounts WHERE created_at > "
                                      "now() - interval '1 hour' AND address = '127.0.0.1'")
                               .toInt();
        // The limit is set from the number of accounts already made from this address in the last
        // hour, setup included. With 8 of them it becomes 10: two more are made and the third is
        // refused.
        setLimit("accounts_per_address_per_hour", QString::number(recent + 2));
        Connection signup = connectionFor("signup");
        QStringList states;
        for (int i = 0; i < 3; ++i)
            states << runSql(signup.get(), "SELECT * FROM nookling.create_account()", {}).state;
        setLimit("accounts_per_address_per_hour", m_savedLimits["accounts_per_address_per_hour"]);
        // The order is part of the check: two successes, then the refusal.
        QCOMPARE(states, (QStringList{"", "", "NK429"}));
    } else if (attack == QLatin1String("locks held by an idle account")) {
        // Mallory takes, in one transaction she keeps open with its time
        // limit switched off, what her calls lock: her own document, her
        // pokes to Carol, her lookups, and the reaper, run inside it.
        setLimit("pokes_per_minute", "100000"); // past the flood above
        // Restores the limit on every way out, including a failed check in the middle of the
        // branch.
        auto restore =
            qScopeGuard([&] { setLimit("pokes_per_minute", m_savedLimits["pokes_per_minute"]); });
        Connection mallory = connectionFor("mallory");
        runSql(mallory.get(), "SET idle_in_transaction_session_timeout = 0", {});
        QVERIFY(runSql(mallory.get(), "BEGIN", {}).state.isEmpty());
        QVERIFY(runSql(mallory.get(), write, {"users", um, R"({"status": {"s": "here"}})", "merge"})
                    .state.isEmpty());
        QVERIFY(poke(mallory.get(), um, uc).state.isEmpty());
        QVERIFY(runSql(mallory.get(), lookupSql, {lookupOfAlice}).state.isEmpty());
        QTest::qWait(2100); // the reaper's interval: her next call runs it
        QVERIFY(runSql(mallory.get(), "SELECT nookling.reap()", {}).state.isEmpty());
        // Measured while her transaction is still open. It has to come before the wait below,
        // which lasts until that transaction has been ended.
        QVERIFY(honestServiceIsPrompt());
        // The reaper still runs, and ends her transaction.
        const double seconds = whileAliceWrites([&] {
            return adminValue("SELECT count(*) FROM pg_stat_activity WHERE pid = $1",
                              {QString::number(PQbackendPID(mallory.get()))}) == "0";
        });
        qInfo("a transaction holding an account's locks ended after %.1f s of Alice's writes",
              seconds);
        QVERIFY(seconds >= 0);
        QVERIFY(sessionGone(mallory.get()));
    } else if (attack == QLatin1String("account cycling with lookups")) {
        // Accounts made, used for lookups and deleted one after another: the
        // lookups from their address count on, whatever became of them.
        const int recent = adminValue("SELECT count(*) FROM nookling.code_lookups WHERE address ="
                                      " '127.0.0.1' AND looked_up_at > now() - interval"
                                      " '10 minutes'")
                               .toInt();
        // Leaves room for twelve more lookups from this address, counted from those already
        // recorded for the last ten minutes.
        setLimit("lookups_per_address_per_10_minutes", QString::number(recent + 12));
        auto restore = qScopeGuard([&] {
            setLimit("lookups_per_address_per_10_minutes",
                     m_savedLimits["lookups_per_address_per_10_minutes"]);
        });
        Connection signup = connectionFor("signup");
        int found = 0, cycles = 0;
        bool freshAccountRefused = false;
        // If each account were allowed ten lookups, the first would make ten, the second the
        // remaining two, and the third would be refused at its first. At most five accounts are
        // tried.
        while (cycles < 5 && !freshAccountRefused) {
            ++cycles;
            const QStringList account =
                runSql(signup.get(),
                       "SELECT account || ' ' || secret FROM nookling.create_account()", {})
                    .firstColumn.value(0)
                    .split(' ');
            QCOMPARE(account.size(), 2);
            Connection cycled = connectAs(signupUrl(), account[0], account[1]);
            for (int lookup = 0; lookup < 20; ++lookup) {
                const SqlResult looked = runSql(cycled.get(), lookupSql, {lookupOfAlice});
                if (!looked.state.isEmpty()) {
                    QCOMPARE(looked.state, QString("NK429"));
                    // A refusal after some lookups may be the account's own limit. Only a refusal
                    // at the very first one shows that the lookups of deleted accounts are still
                    // counted for the address.
                    freshAccountRefused = lookup == 0;
                    break;
                }
                ++found;
            }
            // Deleted after each round, refused or not, so that nothing but the record kept for
            // the address can carry over.
            QVERIFY(runSql(cycled.get(), "SELECT nookling.delete_account()", {}).state.isEmpty());
        }
        qInfo("%d lookups in %d accounts before a fresh account was refused", found, cycles);
        QVERIFY(freshAccountRefused);
        QVERIFY(found <= 12);
        QVERIFY(honestServiceIsPrompt());
    } else if (attack == QLatin1String("the sign-up quota")) {
        // Someone uses up the server's sign-ups of the hour: new users must
        // wait, everybody signed up goes on as before.
        const int recent = adminValue("SELECT count(*) FROM nookling.accounts WHERE created_at > "
                                      "now() - interval '1 hour'")
                               .toInt();
        // This quota counts the sign-ups of the whole server, whatever their address, so the count
        // above has no condition on the address.
        setLimit("accounts_per_hour", QString::number(recent + 2));
        auto restore =
            qScopeGuard([&] { setLimit("accounts_per_hour", m_savedLimits["accounts_per_hour"]); });
        Connection signup = connectionFor("signup");
        QString state;
        int made = 0;
        // Stops at the first refusal. Ten rounds are enough, as the quota has room for two.
        while (made < 10) {
            state = runSql(signup.get(), "SELECT * FROM nookling.create_account()", {}).state;
            if (!state.isEmpty())
                break;
            ++made;
        }
        QCOMPARE(state, QString("NK429"));
        QVERIFY(made <= 2);
        QVERIFY(honestServiceIsPrompt());
    } else if (attack == QLatin1String("the scheduled upkeep ends a held queue")) {
        // The schedule depends on an extension that a test server may lack. The branch is then
        // reported as skipped, not as passed.
        if (adminValue("SELECT count(*) FROM pg_extension WHERE extname = 'pg_cron'") != "1")
            QSKIP("the test server has no pg_cron");
        QCOMPARE(adminValue("SELECT schedule FROM cron.job WHERE jobname = 'nookling-upkeep'"),
                 QString("* * * * *"));
        // Taken from the server's clock, because it is compared with a time the server writes.
        const QString before = adminValue("SELECT clock_timestamp()");
        Connection mallory = connectionFor("mallory");
        runSql(mallory.get(), "SET idle_in_transaction_session_timeout = 0", {});
        runSql(mallory.get(), "LISTEN nookling_changes", {});
        QVERIFY(runSql(mallory.get(), "BEGIN", {}).state.isEmpty());
        QVERIFY(runSql(mallory.get(), "SELECT 1", {}).state.isEmpty());
        // Waiting without the event loop: this test's clients make no health
        // checks (nor writes) meanwhile.
        const QString pid = QString::number(PQbackendPID(mallory.get()));
        QElapsedTimer timer;
        timer.start();
        bool ended = false;
        // Once a minute, on the minute; the transaction must have sat idle
        // past the limit by then, else it is the next minute's.
        while (!ended && timer.elapsed() < 130000) {
            QThread::msleep(500);
            ended =
                adminValue("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid}) == "0";
        }
        qInfo("a held queue ended after %.1f s with no client running here",
              timer.elapsed() / 1000.0);
        QVERIFY(ended);
        // The end of the session alone could have another cause. The recorded time shows that the
        // scheduled upkeep ran after this branch began.
        QCOMPARE(adminValue("SELECT last_scheduled_upkeep > $1::timestamptz FROM"
                            " nookling.maintenance",
                            {before}),
                 QString("t"));
    } else if (attack == QLatin1String("signup connection flood")) {
        // Shortened so that the flood is ended within the 60 s that the wait below allows.
        setLimit("signup_session_seconds", "5");
        // Holds the connections open while the newcomer tries to sign up; they are closed together
        // at the end of the branch.
        std::vector<Connection> flood;
        for (int i = 0; i < 100; ++i) {
            // Its own idle timeout switched off, as an attacker would.
            const QByteArray url = signupUrl().toUtf8();
            // The options entry is handed to the server at login, so the setting applies from the
            // start and needs no statement.
            const char *keywords[] = {"dbname", "options", nullptr};
            const char *values[] = {url.constData(), "-c idle_session_timeout=0", nullptr};
            Connection connection(PQconnectdbParams(keywords, values, 1));
            if (PQstatus(connection.get()) != CONNECTION_OK)
                break;
            flood.push_back(std::move(connection));
        }
        // Fewer than 100 means that the server stopped accepting connections, so the newcomer
        // really starts out with the signup role's places taken.
        QVERIFY(flood.size() < 100);
        // A genuine new user signs up once the reaper has ended the flood.
        bool signedUp = false;
        const double seconds = whileAliceWrites([&] {
            // Each try starts with a new engine, since the connection itself is what fails while
            // the flood lasts. A return of false makes the wait go on.
            PostgresEngine newcomer(signupUrl());
            if (!newcomer.connect().ok())
                return false;
            const auto account = newcomer.createAccount();
            signedUp = account.ok() && newcomer.signIn(account.value()).ok();
            return signedUp;
        });
        setLimit("signup_session_seconds", m_savedLimits["signup_session_seconds"]);
        qInfo("%zu signup connections held; a new user signed up after %.1f s", flood.size(),
              seconds);
        QVERIFY(signedUp);
    }
}

// Supplies main(). The class is declared in this source file, so the code that moc generates for
// its Q_OBJECT is included right after it.
QTEST_MAIN(TestPostgresRules)
#include "tst_postgresrules.moc"
