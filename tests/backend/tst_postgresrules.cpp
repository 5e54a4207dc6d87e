// The access rules of the PostgreSQL store, tried by hostile clients: signed
// in as an account (or only as the signup role), they send raw SQL through
// libpq, not through the engine. Every attempt must be refused by the server
// and leave the store exactly as it was, as seen by the superuser.
#include "backend/PostgresEngine.h"

#include "BackendTestEnvironment.h"
#include "TestSupport.h"

#include <QHash>
#include <QTest>
#include <QUrl>
#include <QUuid>

#include <libpq-fe.h>

#include <algorithm>
#include <map>
#include <memory>

namespace {

using WriteMode = StorageEngine::WriteMode;

QString signupUrl()
{
    return BackendTestEnvironment::postgresValue(QStringLiteral("NOOKLING_TEST_POSTGRES_URL"));
}

QString adminUrl()
{
    return BackendTestEnvironment::postgresValue(
        QStringLiteral("NOOKLING_TEST_POSTGRES_ADMIN_URL"));
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

struct ConnectionDeleter
{
    void operator()(PGconn *connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionDeleter>;

// A raw connection to the fixture's database, as `role` when given.
Connection connectAs(const QString &url, const QString &role = {}, const QString &password = {})
{
    const QByteArray urlBytes = url.toUtf8(), roleBytes = role.toUtf8(),
                     passwordBytes = password.toUtf8();
    const char *keywords[] = {"dbname", role.isEmpty() ? nullptr : "user", "password", nullptr};
    const char *values[] = {urlBytes.constData(), roleBytes.constData(), passwordBytes.constData(),
                            nullptr};
    Connection connection(PQconnectdbParams(keywords, values, 1));
    if (PQstatus(connection.get()) != CONNECTION_OK)
        qWarning("cannot connect: %s", PQerrorMessage(connection.get()));
    PQsetNoticeProcessor(
        connection.get(), [](void *, const char *) {}, nullptr);
    return connection;
}

struct SqlResult
{
    QString state; // SQLSTATE, empty on success
    int rows = 0;
    QString message;
};

SqlResult runSql(PGconn *connection, const QString &sql, const QStringList &parameters)
{
    QList<QByteArray> bytes;
    for (const QString &parameter : parameters)
        bytes.append(parameter.toUtf8());
    QList<const char *> values;
    for (const QByteArray &value : bytes)
        values.append(value.constData());
    PGresult *result = PQexecParams(connection, sql.toUtf8().constData(), int(values.size()),
                                    nullptr, values.data(), nullptr, nullptr, 0);
    SqlResult outcome;
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        outcome.rows = PQntuples(result);
    } else {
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
    std::unique_ptr<PostgresEngine> engine;
    AccountCredentials credentials;
    QString userId;
};

} // namespace

class TestPostgresRules : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void hostileStatementsAreRefused_data();
    void hostileStatementsAreRefused();
    void theSameStatementsWorkForTheRightfulAccount();

private:
    QString stateDigest();
    Connection connectionFor(const QString &who);
    QStringList substituted(const QStringList &parameters) const;
    static QString sortedPair(const QString &a, const QString &b, int part);

    TemporaryHome m_home;
    Connection m_admin;
    std::map<QString, Person> m_people; // alice, bob, carol, mallory
    QHash<QString, QString> m_tokens;
};

QString TestPostgresRules::sortedPair(const QString &a, const QString &b, int part)
{
    QStringList pair{a, b};
    std::sort(pair.begin(), pair.end()); // UUID text: byte order
    return part < 2 ? pair[part] : pair.join(QLatin1Char('_'));
}

void TestPostgresRules::initTestCase()
{
    QVERIFY2(!signupUrl().isEmpty() && !adminUrl().isEmpty(),
             "no PostgreSQL fixture: run through ctest, which starts it");
    m_admin = connectAs(adminUrl());
    QCOMPARE(PQstatus(m_admin.get()), CONNECTION_OK);

    for (const char *name : {"alice", "bob", "carol", "mallory"}) {
        Person person{std::make_unique<PostgresEngine>(signupUrl()), {}, newId()};
        QVERIFY(person.engine->connect().ok());
        const auto account = person.engine->createAccount();
        QVERIFY(account.ok());
        person.credentials = account.value();
        QVERIFY(person.engine->signIn(person.credentials).ok());
        QVERIFY(person.engine
                    ->writeDocument({"users", person.userId}, {{"name", name}}, WriteMode::Merge)
                    .ok());
        m_people.emplace(QString::fromLatin1(name), std::move(person));
    }
    const QString ua = m_people["alice"].userId, ub = m_people["bob"].userId,
                  uc = m_people["carol"].userId, um = m_people["mallory"].userId;

    // Alice's photo, Alice and Bob's friendship, a queued poke from Bob to
    // Alice, and a write of Alice's with a mutation id.
    PostgresEngine &alice = *m_people["alice"].engine;
    PostgresEngine &bob = *m_people["bob"].engine;
    QVERIFY(alice.uploadFile("photos/" + ua + ".png", readTestData("coffee.png")).ok());
    QVERIFY(alice
                .writeDocument({"friendships", sortedPair(ua, ub, 2)},
                               {{"users", FieldArray{sortedPair(ua, ub, 0), sortedPair(ua, ub, 1)}},
                                {"status", "active"},
                                {"createdAt", FieldValue::serverTimestamp()}},
                               WriteMode::Set)
                .ok());
    const QString poke = newId();
    QVERIFY(bob.writeDocument({"pokes", poke},
                              {{"from", ub},
                               {"to", ua},
                               {"animation", "wiggle"},
                               {"status", "queued"},
                               {"timestamp", FieldValue::serverTimestamp()}},
                              WriteMode::Create)
                .ok());
    const QString mutation = newId();
    QVERIFY(
        alice.writeDocument({"users", ua}, {{"status", "busy"}}, WriteMode::Merge, mutation).ok());

    // User ids with "_" make friendship ids ambiguous: "A<t>_B" and "C<t>"
    // give the same id as "A<t>" and "B_C<t>". Alice and Bob hold the first
    // pair and are friends; Mallory holds "A<t>".
    const QString tag = newId().left(8);
    const QString first = "A" + tag + "_B", second = "C" + tag, mallorys = "A" + tag;
    QVERIFY(alice.writeDocument({"users", first}, {{"name", "alias"}}, WriteMode::Merge).ok());
    QVERIFY(bob.writeDocument({"users", second}, {{"name", "alias"}}, WriteMode::Merge).ok());
    QVERIFY(m_people["mallory"]
                .engine->writeDocument({"users", mallorys}, {{"name", "alias"}}, WriteMode::Merge)
                .ok());
    QVERIFY(alice
                .writeDocument({"friendships", first + "_" + second},
                               {{"users", FieldArray{first, second}}, {"status", "active"}},
                               WriteMode::Set)
                .ok());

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
    };
}

QStringList TestPostgresRules::substituted(const QStringList &parameters) const
{
    QStringList result;
    for (QString parameter : parameters) {
        for (auto it = m_tokens.begin(); it != m_tokens.end(); ++it)
            parameter.replace(it.key(), it.value());
        result.append(parameter);
    }
    return result;
}

QString TestPostgresRules::stateDigest()
{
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
    if (who == QLatin1String("signup"))
        return connectAs(signupUrl());
    const Person &person = m_people[who];
    return connectAs(signupUrl(), person.credentials.account, person.credentials.secret);
}

void TestPostgresRules::hostileStatementsAreRefused_data()
{
    QTest::addColumn<QString>("who");
    QTest::addColumn<QString>("prelude"); // run first on the same connection, result ignored
    QTest::addColumn<QStringList>("preludeParameters");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QStringList>("parameters");
    QTest::addColumn<QString>("expected"); // a SQLSTATE, or "no rows"

    const QString write = "SELECT nookling.write_document($1, $2, $3::jsonb, $4)";
    const QString writeWithMutation = "SELECT nookling.write_document($1, $2, $3::jsonb, $4, $5)";
    const QString read = "SELECT * FROM nookling.get_document($1, $2)";
    const QString remove = "SELECT nookling.delete_document($1, $2)";
    const QString query = "SELECT * FROM nookling.query_documents($1, $2::jsonb, NULL)";
    const QString upload = "SELECT nookling.upload_file($1, $2::bytea)";
    const QString denied = "NK403", noPrivilege = "42501";
    const QString png = "\\x89504e470d0a1a0a";
    const QString friendship =
        R"({"users": {"a": [{"s": "%1"}, {"s": "%2"}]}, "status": {"s": "active"}})";
    const QString pokeFields =
        R"({"from": {"s": "%1"}, "to": {"s": "{UA}"}, "animation": {"s": "nuke"},
            "status": {"s": "queued"}})";
    auto row = [](const char *name, const QString &who, const QString &sql,
                  const QStringList &parameters, const QString &expected) {
        QTest::newRow(name) << who << QString() << QStringList() << sql << parameters << expected;
    };
    auto rowAfter = [](const char *name, const QString &prelude,
                       const QStringList &preludeParameters, const QString &sql,
                       const QStringList &parameters, const QString &expected) {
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
    row("create over another's users document", m, write,
        {"users", "{UA}", R"({"name": {"s": "pwned"}})", "create"}, "NK409");
    row("delete another's users document", m, remove, {"users", "{UA}"}, denied);
    row("overwrite another user's photo", m, upload, {"photos/{UA}.png", png}, denied);
    row("upload outside the photos", m, upload, {"avatars/{UM}.png", png}, denied);
    row("upload past a photo path", m, upload, {"photos/{UM}.png/../{UA}.png", png}, denied);
    row("oversized photo", m,
        "SELECT nookling.upload_file($1, decode(repeat('00', 5 * 1024 * 1024 + 1), 'hex'))",
        {"photos/{UM}.png"}, "NK413");
    row("reuse another account's mutation id", m, writeWithMutation,
        {"users", "{UM}", R"({"x": {"i": 1}})", "merge", "{MA}"}, denied);

    // Pokes.
    row("poke from someone else", m, write, {"pokes", "{NEW}", pokeFields.arg("{UB}"), "create"},
        denied);
    row("poke without a sender", m, write,
        {"pokes", "{NEW}", R"({"to": {"s": "{UA}"}, "status": {"s": "queued"}})", "create"},
        denied);
    row("poke added by a set write", m, write, {"pokes", "{NEW}", pokeFields.arg("{UM}"), "set"},
        denied);
    row("read a poke addressed to another", m, read, {"pokes", "{P1}"}, denied);
    row("query the pokes addressed to another", m, query,
        {"pokes", R"([{"field": "to", "op": "equal", "value": {"s": "{UA}"}}])"}, denied);
    row("query every poke", m, query, {"pokes", "[]"}, "no rows");
    row("query pokes by their sender", m, query,
        {"pokes", R"([{"field": "from", "op": "equal", "value": {"s": "{UB}"}}])"}, "no rows");
    row("mark another user's poke delivered", m, write,
        {"pokes", "{P1}", R"({"status": {"s": "delivered"}})", "update"}, denied);
    row("recipient changes the animation", "alice", write,
        {"pokes", "{P1}", R"({"animation": {"s": "nuke"}, "status": {"s": "delivered"}})",
         "update"},
        denied);
    row("recipient sets another status", "alice", write,
        {"pokes", "{P1}", R"({"status": {"s": "seen"}})", "update"}, denied);
    row("recipient replaces the poke", "alice", write,
        {"pokes", "{P1}", R"({"status": {"s": "delivered"}})", "set"}, denied);
    row("recipient deletes the poke", "alice", remove, {"pokes", "{P1}"}, denied);
    row("sender takes the poke back", "bob", remove, {"pokes", "{P1}"}, denied);
    row("sender reads the poke", "bob", read, {"pokes", "{P1}"}, denied);

    // Friendships.
    row("friendship between two other users", m, write,
        {"friendships", "{BC}", friendship.arg("{BC0}", "{BC1}"), "set"}, denied);
    row("friendship whose id and users disagree", m, write,
        {"friendships", "{AB}", friendship.arg("{AM0}", "{AM1}"), "set"}, denied);
    row("friendship filed under another pair's id", m, write,
        {"friendships", "{BC}", friendship.arg("{AM0}", "{AM1}"), "set"}, denied);
    row("friendship over others' that its id also names", m, write,
        {"friendships", "{AMBIGUOUS}", friendship.arg("{MALLORYS}", "{OTHER_HALF}"), "set"},
        denied);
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
    row("ask whether two others are friends", m, read, {"friendships", "{BC}"}, denied);
    row("query another user's friendships", m, query,
        {"friendships", R"([{"field": "users", "op": "array-contains", "value": {"s": "{UA}"}}])"},
        denied);
    row("query every friendship", m, query, {"friendships", "[]"}, "no rows");

    // Malformed or oversized writes, other collections.
    row("oversized document", m, write, {"users", "{UM}", R"({"f": {"s": "{BIG}"}})", "merge"},
        "NK413");
    row("untagged values", m, write, {"users", "{UM}", R"({"name": "plain"})", "merge"}, "NK400");
    row("placeholder where it cannot be", m, write,
        {"users", "{UM}", R"({"list": {"a": [{"del": true}]}})", "merge"}, "NK400");
    row("unknown write mode", m, write, {"users", "{UM}", R"({"x": {"i": 1}})", "upsert"}, "NK400");
    row("write another collection", m, write, {"secrets", "x", "{}", "set"}, denied);
    row("read another collection", m, read, {"secrets", "x"}, denied);
    row("query another collection", m, query, {"secrets", "[]"}, denied);

    // The tables and the helpers behind the functions.
    row("select the documents", m, "SELECT * FROM nookling.documents", {}, noPrivilege);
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
    row("draw a version", m, "SELECT nextval('nookling.versions')", {}, noPrivilege);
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
    row("become another account", m, "SELECT set_config('role', $1, false)", {"{ALICE}"},
        noPrivilege);
    row("become another session", m, "SELECT set_config('session_authorization', $1, false)",
        {"{ALICE}"}, noPrivilege);
    row("give itself the owner role", m, "GRANT nookling_owner TO CURRENT_USER", {}, noPrivilege);
    row("give itself CREATEROLE", m, "ALTER ROLE CURRENT_USER CREATEROLE", {}, noPrivilege);
    row("change the signup password", m, "ALTER ROLE nookling_signup PASSWORD NULL", {},
        noPrivilege);
    row("drop the signup role", m, "DROP ROLE nookling_signup", {}, noPrivilege);
    rowAfter("write as the account group", "SET ROLE nookling_account", {}, write,
             {"users", "{UA}", R"({"name": {"s": "pwned"}})", "merge"}, denied);
    rowAfter("write with settings naming another account",
             "SELECT set_config('nookling.account', $1, false),"
             " set_config('application_name', $1, false)",
             {"{ALICE}"}, write, {"users", "{UA}", R"({"name": {"s": "pwned"}})", "merge"}, denied);
    rowAfter("write with its own search path", "SET search_path = public, nookling", {}, write,
             {"users", "{UA}", R"({"name": {"s": "pwned"}})", "merge"}, denied);

    // Not signed in: the signup role can only make accounts.
    const QString s = "signup";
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
}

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
        Connection connection = connectionFor(who);
        QCOMPARE(PQstatus(connection.get()), CONNECTION_OK);
        if (!prelude.isEmpty())
            runSql(connection.get(), prelude, substituted(preludeParameters));
        const SqlResult outcome = runSql(connection.get(), sql, substituted(parameters));
        if (expected == QLatin1String("no rows")) {
            QVERIFY2(outcome.state.isEmpty(), qPrintable(outcome.message));
            QCOMPARE(outcome.rows, 0);
        } else {
            QVERIFY2(outcome.state == expected,
                     qPrintable(QStringLiteral("got %1 (%2)")
                                    .arg(outcome.state.isEmpty() ? QStringLiteral("success")
                                                                 : outcome.state,
                                         outcome.message)));
        }
    }
    QCOMPARE(stateDigest(), before);
}

// The counterparts of the refused statements, sent the same way by the
// account the rules allow, succeed: the refusals are the rules at work.
void TestPostgresRules::theSameStatementsWorkForTheRightfulAccount()
{
    Connection mallory = connectionFor("mallory");
    Connection alice = connectionFor("alice");
    const QString um = m_tokens["{UM}"], ua = m_tokens["{UA}"];
    auto check = [](const SqlResult &outcome, int rows) {
        if (!outcome.state.isEmpty())
            qWarning("%s: %s", qPrintable(outcome.state), qPrintable(outcome.message));
        return outcome.state.isEmpty() && outcome.rows == rows;
    };
    const QString write = "SELECT nookling.write_document($1, $2, $3::jsonb, $4)";

    QVERIFY(check(
        runSql(mallory.get(), write, {"users", um, R"({"name": {"s": "Mallory"}})", "merge"}), 1));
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
    QVERIFY(check(runSql(mallory.get(), write,
                         {"pokes", poke,
                          QStringLiteral(R"({"from": {"s": "%1"}, "to": {"s": "%2"},
                                             "animation": {"s": "wiggle"},
                                             "status": {"s": "queued"}})")
                              .arg(um, ua),
                          "create"}),
                  1));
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

    // A friendship of Mallory and Alice, read and ended by Alice.
    const QString pair = sortedPair(ua, um, 2);
    QVERIFY(check(runSql(mallory.get(), write,
                         {"friendships", pair,
                          QStringLiteral(R"({"users": {"a": [{"s": "%1"}, {"s": "%2"}]},
                                             "status": {"s": "active"}})")
                              .arg(sortedPair(ua, um, 0), sortedPair(ua, um, 1)),
                          "set"}),
                  1));
    QVERIFY(check(
        runSql(alice.get(), "SELECT * FROM nookling.get_document('friendships', $1)", {pair}), 1));
    QVERIFY(check(runSql(alice.get(), "SELECT nookling.delete_document('friendships', $1)", {pair}),
                  1));
    QVERIFY(check(
        runSql(mallory.get(), "SELECT * FROM nookling.get_document('friendships', $1)", {pair}),
        0));
}

QTEST_MAIN(TestPostgresRules)
#include "tst_postgresrules.moc"
