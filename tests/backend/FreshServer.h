#pragma once

#include "BackendTestEnvironment.h"

#include "backend/PostgresEngine.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>

#include <libpq-fe.h>

// The test server's fixture as a server that lost its data, for the tests of
// clients that must recover: run as the fixture's superuser.
namespace FreshServer {

// Runs `sql` as the fixture's superuser: its first value, or nothing
// (printed) on failure.
inline std::optional<QByteArray> adminRun(const QByteArray &sql)
{
    PGconn *conn = PQconnectdb(
        BackendTestEnvironment::postgresValue(QStringLiteral("NOOKLING_TEST_POSTGRES_ADMIN_URL"))
            .toUtf8());
    PQsetNoticeProcessor(
        conn, [](void *, const char *) {}, nullptr);
    std::optional<QByteArray> value;
    if (PQstatus(conn) == CONNECTION_OK) {
        PGresult *result = PQexec(conn, sql.constData());
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK && PQntuples(result) > 0)
            value = QByteArray(PQgetvalue(result, 0, 0));
        else if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            value = QByteArray();
        PQclear(result);
    }
    if (!value)
        qWarning("admin SQL failed: %s", PQerrorMessage(conn));
    PQfinish(conn);
    return value;
}

// The limits the fixture sets for test suites, which make many accounts and
// look up many codes from one address.
inline QMap<QString, double> fixtureSettings()
{
    return {{QStringLiteral("accounts_per_hour"), 100000},
            {QStringLiteral("accounts_per_address_per_hour"), 100000},
            {QStringLiteral("lookups_per_address_per_10_minutes"), 100000},
            {QStringLiteral("failed_lookups_per_address_per_day"), 100000},
            {QStringLiteral("lookups_per_hour"), 100000}};
}

// The server as after a restart with its data gone: every session of the
// store's roles ended, the schema and every account role dropped, the schema
// made anew by the setup with the fixture's sign-up password and limits.
inline bool loseEverything()
{
    if (!adminRun("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                  "WHERE usename LIKE 'nookling\\_a\\_%' OR usename = 'nookling_signup'") ||
        !adminRun("DROP SCHEMA nookling CASCADE") ||
        !adminRun("DO $$ DECLARE r name; BEGIN FOR r IN SELECT rolname FROM pg_roles "
                  "WHERE rolname LIKE 'nookling\\_a\\_%' LOOP "
                  "EXECUTE format('DROP OWNED BY %I', r); EXECUTE format('DROP ROLE %I', r); "
                  "END LOOP; END $$"))
        return false;
    const QString signupPassword =
        QUrl(BackendTestEnvironment::postgresValue(QStringLiteral("NOOKLING_TEST_POSTGRES_URL")))
            .password(QUrl::FullyDecoded);
    QString error;
    const bool installed = PostgresEngine::installSchema(
        BackendTestEnvironment::postgresValue(QStringLiteral("NOOKLING_TEST_POSTGRES_ADMIN_URL")),
        signupPassword, &error, fixtureSettings());
    if (!installed)
        qWarning("setup failed: %s", qPrintable(error));
    return installed;
}

// With `readmeLines`, the server's pg_hba.conf is the README's: the sign-up
// role and members of the account group only, to the store's database
// (without TLS, which this server does not have); otherwise the fixture's,
// which lets any role try. The superuser may always connect.
inline bool useReadmeAccessRules(bool readmeLines)
{
    const std::optional<QByteArray> file = adminRun("SHOW hba_file");
    if (!file || file->isEmpty())
        return false;
    const QByteArray lines = readmeLines
                                 ? "('host all nookling_admin 127.0.0.1/32 scram-sha-256'), "
                                   "('host nookling nookling_signup,+nookling_account 127.0.0.1/32 "
                                   "scram-sha-256')"
                                 : "('host all all 127.0.0.1/32 scram-sha-256')";
    return adminRun("COPY (VALUES " + lines + ") TO '" + *file + "'") &&
           adminRun("SELECT pg_reload_conf()");
}

} // namespace FreshServer
