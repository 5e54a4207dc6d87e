// TLS between the PostgreSQL engine and a server on another machine: a
// throwaway cluster of its own on 127.0.0.2 (which the engine treats as not
// local) with its own certificate authority (tests/support/postgres-fixture.sh
// with NOOKLING_TEST_POSTGRES_TLS_HOST). Without sslmode in the URL the engine
// asks for verify-full there, so a server without TLS, an unknown authority
// or no trusted root at all is refused, and sslmode in the URL is honoured.
#include "backend/PostgresEngine.h"
#include "backend/PostgresTls.h"

#include "BackendTestEnvironment.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>
#include <QUrlQuery>

#include <libpq-fe.h>

#include <memory>

namespace {

// Runs the PostgreSQL engine against the TLS fixture and compares what it reports with what the
// server itself says. Some tests give PostgresTls plain strings and need no server; the others
// build a signup URL, set the server's TLS through a superuser connection and then connect an
// engine. That TLS setting is shared state which outlives a test, so the tests that connect call
// setServerTls() first. PGSSLROOTCERT and the home folder are shared in the same way and are set
// for each connecting row.
QString fixtureValue(const char *key)
{
    return BackendTestEnvironment::postgresValue(QString::fromLatin1(key));
}

// The signup URL with `options` ("a=b&c=d") as its query.
QString signupUrlWith(const QString &options)
{
    // setQuery() replaces whatever query the fixture's URL has, so the options of a row are the
    // only settings the engine finds there.
    QUrl url(fixtureValue("NOOKLING_TEST_POSTGRES_URL"));
    url.setQuery(options);
    return url.toString();
}

// A connection as the fixture's superuser, with TLS where the server offers
// it (it is turned off for some cases) and nothing verified: this one only
// sets the server up and looks at it.
std::unique_ptr<PGconn, decltype(&PQfinish)> adminConnection()
{
    // Admin connections must work while TLS is on and while it is off. With prefer, libpq tries
    // TLS first and falls back to plain text, and it checks no certificate.
    const QByteArray url =
        (fixtureValue("NOOKLING_TEST_POSTGRES_ADMIN_URL") + QStringLiteral("?sslmode=prefer"))
            .toUtf8();
    // A failed attempt still yields a connection object, which carries the error text and has to
    // be released with PQfinish like a good one. Callers therefore look at PQstatus() or at the
    // result of their query, not at the pointer.
    return {PQconnectdb(url.constData()), &PQfinish};
}

// Runs one statement on a fresh connection and gives back its single value. A command without
// rows, such as ALTER SYSTEM, gives an empty string. The failure texts are in parentheses so that
// they equal neither "on" nor "off", which is what setServerTls() compares with.
QString adminQuery(const char *sql)
{
    auto connection = adminConnection();
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        qWarning("admin connection: %s", PQerrorMessage(connection.get()));
        return QStringLiteral("(no connection)");
    }
    PGresult *result = PQexec(connection.get(), sql);
    const auto clear = qScopeGuard([&] { PQclear(result); });
    // Exactly one row is expected: SHOW ssl and SELECT pg_reload_conf() both return one. Another
    // number of rows falls through to the failure text.
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1)
        return QString::fromUtf8(PQgetvalue(result, 0, 0));
    if (PQresultStatus(result) == PGRES_COMMAND_OK)
        return {};
    qWarning("admin query failed: %s", PQresultErrorMessage(result));
    return QStringLiteral("(failed)");
}

// Turns the server's TLS on or off and waits until new connections see it.
bool setServerTls(bool on)
{
    const QString wanted = on ? QStringLiteral("on") : QStringLiteral("off");
    // When the server is already in the wanted state, the configuration is left alone and no
    // reload is waited for.
    if (adminQuery("SHOW ssl") == wanted)
        return true;
    // ALTER SYSTEM only writes the setting to the server's configuration; it takes effect with the
    // reload that the next statement asks for.
    adminQuery(on ? "ALTER SYSTEM SET ssl = on" : "ALTER SYSTEM SET ssl = off");
    adminQuery("SELECT pg_reload_conf()");
    // The postmaster rereads its files asynchronously.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // adminQuery() opens a new connection each time, so this reads the setting a new client
        // would meet. An engine connecting before the change is visible would be tested against
        // the previous TLS state.
        if (adminQuery("SHOW ssl") == wanted)
            return true;
        // A hundred rounds of 50 ms give the server about five seconds, plus the time of the
        // queries, before the caller is told that the switch failed.
        QTest::qWait(50);
    }
    return false;
}

// "on" or "off": whether the connections the server has for `account` use TLS.
QString accountConnectionTls(const QString &account)
{
    // Asks the server instead of the engine, so the answer doesn't depend on what the engine
    // believes about its own connection.
    auto connection = adminConnection();
    const QByteArray name = account.toUtf8();
    const char *values[] = {name.constData()};
    // One encrypted and one plain connection make bool_and false and bool_or true, hence "mixed".
    // Without any connection both aggregates are NULL, neither WHEN applies and the answer is
    // "mixed" as well. The account must therefore still be signed in when this is called.
    PGresult *result = PQexecParams(
        connection.get(),
        "SELECT CASE WHEN bool_and(s.ssl) THEN 'on' WHEN NOT bool_or(s.ssl) THEN 'off' "
        "ELSE 'mixed' END FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) "
        "WHERE a.usename = $1",
        1, nullptr, values, nullptr, nullptr, 0);
    const auto clear = qScopeGuard([&] { PQclear(result); });
    // A failed admin connection also ends here: libpq then returns no result, and the status of a
    // null result is an error.
    if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1)
        return QStringLiteral("(failed)");
    return QString::fromUtf8(PQgetvalue(result, 0, 0));
}

} // namespace

// Qt Test runs a slot once for each row of the slot with the same name and "_data". The slots
// share no members; what they have in common is the server's TLS setting and the process
// environment.
class TestPostgresTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void localHosts_data();
    void localHosts();
    void defaultSslMode_data();
    void defaultSslMode();
    void homeExpandedFiles_data();
    void homeExpandedFiles();
    void connectionsToAnotherMachine_data();
    void connectionsToAnotherMachine();
    void wrongPasswordSaysSo();
    void cleanupTestCase();
};

void TestPostgresTls::initTestCase()
{
    // A failure in initTestCase() makes Qt Test skip the other tests, so a missing fixture gives
    // this one message instead of a connection error for each row.
    QVERIFY2(!fixtureValue("NOOKLING_TEST_POSTGRES_CA").isEmpty(),
             "no TLS fixture: NOOKLING_TEST_POSTGRES_ENV names no file with a CA");
    QVERIFY(QUrl(fixtureValue("NOOKLING_TEST_POSTGRES_URL")).host() == "127.0.0.2");
}

void TestPostgresTls::localHosts_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("local");
    QTest::newRow("no host: the default socket") << "" << true;
    QTest::newRow("socket directory") << "/var/run/postgresql" << true;
    QTest::newRow("abstract socket") << "@pg" << true;
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("LocalHost") << "LocalHost" << true;
    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    QTest::newRow("::1") << "::1" << true;
    QTest::newRow("127.0.0.2") << "127.0.0.2" << false;
    QTest::newRow("a name") << "db.example.org" << false;
    // The name has to match as a whole; a comparison of beginnings would take this remote host for
    // the local one.
    QTest::newRow("localhost as a prefix") << "localhost.example.org" << false;
    QTest::newRow("another IPv6 address") << "fe80::1" << false;
}

void TestPostgresTls::localHosts()
{
    QFETCH(QString, host);
    QFETCH(bool, local);
    QCOMPARE(PostgresTls::isLocalHost(host), local);
}

void TestPostgresTls::defaultSslMode_data()
{
    // An empty sslmode means that the engine has nothing to add: the host is local, the connection
    // string names an sslmode itself, or it cannot be parsed.
    QTest::addColumn<QString>("conninfo");
    QTest::addColumn<QByteArray>("sslmode");
    QTest::newRow("remote URL") << "postgresql://u:p@db.example.org:5432/nookling"
                                << QByteArray("verify-full");
    QTest::newRow("remote URL with sslmode")
        << "postgresql://u:p@db.example.org/n?sslmode=require" << QByteArray();
    QTest::newRow("remote URL, sslmode=disable")
        << "postgresql://u:p@db.example.org/n?sslmode=disable" << QByteArray();
    // A root certificate says what to trust, not whether to verify, so it doesn't count as a
    // choice of sslmode and the default still applies.
    QTest::newRow("remote URL with root cert only")
        << "postgresql://u:p@db.example.org/n?sslrootcert=/ca.crt" << QByteArray("verify-full");
    QTest::newRow("127.0.0.2") << "postgresql://u:p@127.0.0.2/n" << QByteArray("verify-full");
    QTest::newRow("127.0.0.1") << "postgresql://u:p@127.0.0.1:5432/n" << QByteArray();
    QTest::newRow("localhost") << "postgresql://u:p@localhost/n" << QByteArray();
    QTest::newRow("[::1]") << "postgresql://u:p@[::1]:5432/n" << QByteArray();
    QTest::newRow("socket in the query") << "postgresql:///n?host=/run/postgresql" << QByteArray();
    QTest::newRow("key=value, remote")
        << "host=db.example.org dbname=n" << QByteArray("verify-full");
    QTest::newRow("key=value, socket") << "host=/tmp dbname=n" << QByteArray();
    // libpq connects to hostaddr when it is given and uses host for the name, so the address
    // decides whether the server is remote.
    QTest::newRow("local name, remote address")
        << "host=localhost hostaddr=192.0.2.1 dbname=n" << QByteArray("verify-full");
    // libpq tries the hosts of a list in turn and may end up at the second, so a single remote
    // host is enough for the strict default.
    QTest::newRow("one remote host of a list")
        << "postgresql://u:p@localhost,db.example.org/n" << QByteArray("verify-full");
    QTest::newRow("unparsable") << "postgresql://u:p@[::1/n" << QByteArray();
}

void TestPostgresTls::defaultSslMode()
{
    QFETCH(QString, conninfo);
    QFETCH(QByteArray, sslmode);
    QCOMPARE(PostgresTls::defaultSslMode(conninfo), sslmode);
}

void TestPostgresTls::homeExpandedFiles_data()
{
    QTest::addColumn<QString>("conninfo");
    // Only settings whose value changes are listed. In the row with several files, sslcrl has an
    // absolute path already and is therefore missing from the expected list.
    QTest::addColumn<QStringList>("expanded"); // keyword=value
    QTest::newRow("URL") << "postgresql://u@db.example.org/n?sslrootcert=~/friends.crt"
                         << QStringList{"sslrootcert=/home/ann/friends.crt"};
    QTest::newRow("key=value, several files")
        << "host=db.example.org sslcert=~/c.crt sslkey=~/k.key passfile=~/.pgpass "
           "sslcrl=/etc/x.crl"
        << QStringList{"sslcert=/home/ann/c.crt", "sslkey=/home/ann/k.key",
                       "passfile=/home/ann/.pgpass"};
    QTest::newRow("absolute path")
        << "postgresql://u@h/n?sslrootcert=/etc/ssl/ca.crt" << QStringList{};
    // "~bob" means the home of another user, and the home folder passed in says nothing about
    // where that is, so the value stays as written.
    QTest::newRow("another user's home")
        << "postgresql://u@h/n?sslrootcert=~bob/ca.crt" << QStringList{};
    QTest::newRow("not a file setting")
        << "postgresql://u@h/n?application_name=~/x" << QStringList{};
    QTest::newRow("unparsable") << "postgresql://u:p@[::1/n?sslrootcert=~/x" << QStringList{};
}

void TestPostgresTls::homeExpandedFiles()
{
    QFETCH(QString, conninfo);
    QFETCH(QStringList, expanded);
    QStringList found;
    for (const auto &[keyword, value] :
         PostgresTls::homeExpandedFiles(conninfo, QStringLiteral("/home/ann")))
        found << QString::fromUtf8(keyword + '=' + value);
    // Both lists are sorted, so the order in which the settings are returned is not part of what
    // is tested.
    found.sort();
    expanded.sort();
    QCOMPARE(found, expanded);
}

void TestPostgresTls::connectionsToAnotherMachine_data()
{
    const QString ca = fixtureValue("NOOKLING_TEST_POSTGRES_CA");
    // The second authority lies beside the first in the fixture's folder. It is a readable
    // certificate that did not sign the server's, so those rows fail in verification and not in
    // loading a file.
    const QString otherCa = QFileInfo(ca).dir().filePath(QStringLiteral("other-ca.crt"));
    QTest::addColumn<bool>("serverTls");
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("rootCertEnvironment"); // PGSSLROOTCERT
    QTest::addColumn<bool>("connects");
    QTest::addColumn<QString>("connectionTls");
    QTest::addColumn<QString>("errorText");

    QTest::newRow("TLS, default, authority in PGSSLROOTCERT") << true << "" << ca << true << "on"
                                                              << "";
    QTest::newRow("TLS, default, authority in the URL")
        << true << "sslrootcert=" + ca << "" << true << "on"
        << "";
    // libpq takes "~" literally; Nookling reads it as the home folder.
    QTest::newRow("TLS, default, authority under ~/ in the URL")
        << true << "sslrootcert=~/friends.crt"
        << "" << true << "on"
        << "";
    QTest::newRow("TLS, verify-full, authority in the URL")
        << true << "sslmode=verify-full&sslrootcert=" + ca << "" << true << "on"
        << "";
    QTest::newRow("TLS, default, no trusted root") << true << ""
                                                   << "" << false << ""
                                                   << "root certificate file";
    QTest::newRow("TLS, default, another authority")
        << true << "sslrootcert=" + otherCa << "" << false << ""
        << "certificate verify failed";
    QTest::newRow("TLS, default, another authority in PGSSLROOTCERT")
        << true << "" << otherCa << false << ""
        << "certificate verify failed";
    // With sslmode=require and no root certificate file, libpq encrypts without verifying. The row
    // shows that an sslmode in the URL is passed on and not raised to verify-full.
    QTest::newRow("TLS, sslmode=require in the URL, no trusted root") << true << "sslmode=require"
                                                                      << "" << true << "on"
                                                                      << "";
    QTest::newRow("no TLS, default") << false << "" << ca << false << ""
                                     << "server does not support SSL";
    QTest::newRow("no TLS, sslmode=disable in the URL") << false << "sslmode=disable"
                                                        << "" << true << "off"
                                                        << "";
}

void TestPostgresTls::connectionsToAnotherMachine()
{
    QFETCH(bool, serverTls);
    QFETCH(QString, options);
    QFETCH(QString, rootCertEnvironment);
    QFETCH(bool, connects);
    QFETCH(QString, connectionTls);
    QFETCH(QString, errorText);

    // ~/.postgresql/root.crt, libpq's default trusted root, is the temporary
    // home's: there is none.
    TemporaryHome home;
    // The file has to be in the temporary home before the engine connects, as "~/friends.crt" is
    // resolved against that home.
    if (options.contains(QLatin1String("~/friends.crt")))
        QVERIFY(QFile::copy(fixtureValue("NOOKLING_TEST_POSTGRES_CA"),
                            home.path() + QStringLiteral("/friends.crt")));
    QVERIFY(setServerTls(serverTls));
    // libpq reads the variable when it connects. A value inherited from the shell would supply a
    // trusted root to the rows that expect none, so an empty column removes it.
    if (rootCertEnvironment.isEmpty())
        qunsetenv("PGSSLROOTCERT");
    else
        qputenv("PGSSLROOTCERT", rootCertEnvironment.toUtf8());
    // The guard also runs when a failed check returns early; otherwise this row's authority would
    // leak into later tests.
    const auto restore = qScopeGuard([] { qunsetenv("PGSSLROOTCERT"); });

    {
        PostgresEngine engine(signupUrlWith(options));
        const Completion connected = engine.connect();
        QCOMPARE(connected.ok(), connects);
        if (!connects) {
            // A TLS refusal counts as a server that cannot be reached, not as a refused login.
            // wrongPasswordSaysSo() covers the other code.
            QCOMPARE(connected.error().code, BackendError::Unavailable);
            QVERIFY2(connected.error().description.contains(errorText),
                     qPrintable(connected.error().description));
            // What the person is told: a certificate that cannot be verified.
            QCOMPARE(connected.error().cause == BackendError::Cause::CertificateUnverified,
                     errorText.contains(QLatin1String("certificate")));
            QVERIFY(!engine.isConnected());
            return;
        }
        // The account's own connection goes the same way.
        const Outcome<AccountCredentials> account = engine.createAccount();
        QVERIFY2(account.ok(), qPrintable(account.ok() ? QString() : account.error().description));
        QVERIFY(engine.signIn(account.value()).ok());
        // This has to come before deleteAccount(), while the account's connection is still open
        // for the server to list.
        QCOMPARE(accountConnectionTls(account.value().account), connectionTls);
        QVERIFY(engine.deleteAccount().ok());
    }
}

void TestPostgresTls::wrongPasswordSaysSo()
{
    TemporaryHome home;
    // TLS is on and the right authority is in the URL, so the handshake succeeds and the password
    // is the one thing left to refuse.
    QVERIFY(setServerTls(true));
    QUrl url(
        signupUrlWith(QStringLiteral("sslrootcert=") + fixtureValue("NOOKLING_TEST_POSTGRES_CA")));
    url.setPassword(QStringLiteral("not-the-password"));
    PostgresEngine engine(url.toString());
    const Completion connected = engine.connect();
    QVERIFY(!connected.ok());
    QCOMPARE(connected.error().code, BackendError::Unauthenticated);
    // The whole text is compared, so neither the server's own message nor the password tried can
    // be part of it.
    QCOMPARE(connected.error().description,
             QStringLiteral("the store refused the user name or password of the backend URL"));
}

void TestPostgresTls::cleanupTestCase()
{
    // ALTER SYSTEM outlasts this process, and the last connection row leaves TLS off when it is
    // run on its own. The cluster is handed back with TLS on.
    setServerTls(true);
}

QTEST_MAIN(TestPostgresTls)
#include "tst_postgrestls.moc"
