// The host's side of a PostgreSQL store beyond the schema: the server's own
// scheduled upkeep (pg_cron) and a summary of what the store holds.

#include "backend/PostgresEngine.h"

#include <libpq-fe.h>

#include <QStringList>

#include <memory>

namespace {

// The job's identity in pg_cron: scheduling it, checking that it is active and reporting its
// status all go by this text. After a rename, the job under the old name would keep running beside
// the new one.
const char upkeepJob[] = "nookling-upkeep";
const char upkeepSchedule[] = "* * * * *";
const char upkeepCommand[] = "SELECT nookling.upkeep()";

// Lets the functions below return early at any point without leaving the server connection open.
struct ConnectionCloser
{
    void operator()(pg_conn *connection) const { PQfinish(connection); }
};
using OwnedConnection = std::unique_ptr<pg_conn, ConnectionCloser>;

// The first column of the first row as text. No row and an SQL NULL both give an empty string, so
// a caller that compares with "t" treats a missing row like false.
QString firstValue(const pg_result *result)
{
    return PQntuples(result) > 0 && !PQgetisnull(result, 0, 0)
               ? QString::fromUtf8(PQgetvalue(result, 0, 0))
               : QString();
}

} // namespace

// Works through the requirements in the order in which they can be met: extension installed on the
// server, library loaded, settings pointing at this database, then extension and job created. The
// first unmet one ends the call with a successful Outcome and a message for the host. A failed
// connection or statement returns its error instead and leaves `said` as it was.
Outcome<PostgresEngine::UpkeepSchedule> PostgresEngine::scheduleUpkeep(const QString &adminUrl,
                                                                       QString *said)
{
    QString ignored;
    QString &message = said ? *said : ignored;
    auto opened = openConnection(adminUrl, std::nullopt);
    if (!opened.ok())
        return opened.error();
    OwnedConnection connection(opened.value());
    pg_conn *db = connection.get();

    // A SELECT without FROM gives exactly one row, so the values are read below without counting
    // rows. Spaces are stripped before the library list is split: "pg_stat_statements, pg_cron"
    // becomes two exact names. A server_version_num of 160004 divided by 10000 gives the major
    // version 16 that the package name needs.
    auto facts = run(db,
                     "SELECT EXISTS (SELECT FROM pg_catalog.pg_available_extensions"
                     "               WHERE name = 'pg_cron'),"
                     " 'pg_cron' = ANY (pg_catalog.string_to_array(pg_catalog.replace("
                     "     pg_catalog.current_setting('shared_preload_libraries'), ' ', ''), ',')),"
                     " pg_catalog.current_database(),"
                     " pg_catalog.current_setting('server_version_num')::integer / 10000",
                     {});
    if (!facts.ok())
        return facts.error();
    const pg_result *row = facts.value().get();
    const bool available = PQgetvalue(row, 0, 0)[0] == 't';
    const bool loaded = PQgetvalue(row, 0, 1)[0] == 't';
    const QByteArray database = PQgetvalue(row, 0, 2);
    const QString major = QString::fromLatin1(PQgetvalue(row, 0, 3));

    if (!available) {
        message = QStringLiteral("the server's scheduled upkeep needs the pg_cron extension: "
                                 "install it on the server (Debian: apt-get install "
                                 "postgresql-%1-cron) and run nookling-backend-setup again; "
                                 "until then the upkeep runs with the clients' writes and "
                                 "health checks only")
                      .arg(major);
        return UpkeepSchedule::NeedsExtension;
    }
    const QString configuration =
        QStringLiteral("shared_preload_libraries = 'pg_cron' (with the libraries it names "
                       "already), cron.database_name = '%1' and cron.use_background_workers = "
                       "on")
            .arg(QString::fromUtf8(database));
    if (!loaded) {
        // Loaded at the server's start only, which this tool leaves to the
        // host (the README's upkeep configuration).
        message = QStringLiteral("the server does not load pg_cron for the scheduled upkeep: "
                                 "add %1 to its configuration, restart it and run "
                                 "nookling-backend-setup again; until then the upkeep runs with "
                                 "the clients' writes and health checks only")
                      .arg(configuration);
        return UpkeepSchedule::NeedsConfiguration;
    }
    // These settings come from the pg_cron library, and current_setting() raises an error for a
    // name the server does not know, so they are read after the check that the library is loaded.
    auto cron = run(db,
                    "SELECT pg_catalog.current_setting('cron.database_name'),"
                    " pg_catalog.current_setting('cron.use_background_workers') = 'on'",
                    {});
    if (!cron.ok())
        return cron.error();
    const QByteArray cronDatabase = PQgetvalue(cron.value().get(), 0, 0);
    const bool ownWorkers = PQgetvalue(cron.value().get(), 0, 1)[0] == 't';
    // pg_cron lets its extension be created in the database named by cron.database_name alone, so
    // a mismatch is caught before CREATE EXTENSION. Without background workers its jobs run over
    // ordinary client connections, which have to authenticate like any other.
    if (cronDatabase != database || !ownWorkers) {
        message = QStringLiteral("pg_cron runs its jobs from the database %1%2: for the scheduled "
                                 "upkeep set %3 (or, where pg_cron serves another database, "
                                 "schedule \"%4\" in %5 every minute from there with "
                                 "cron.schedule_in_database), restart the server and run "
                                 "nookling-backend-setup again")
                      .arg(QString::fromUtf8(cronDatabase),
                           ownWorkers ? QString() : QStringLiteral(" over connections of its own"),
                           configuration, QString::fromLatin1(upkeepCommand),
                           QString::fromUtf8(database));
        return UpkeepSchedule::NeedsConfiguration;
    }
    if (auto created = run(db, "CREATE EXTENSION IF NOT EXISTS pg_cron", {}); !created.ok())
        return created.error();
    // Scheduling by name replaces an earlier schedule of the same job.
    if (auto scheduled = run(db, "SELECT cron.schedule($1, $2, $3)",
                             {{upkeepJob}, {upkeepSchedule}, {upkeepCommand}});
        !scheduled.ok())
        return scheduled.error();
    // A successful cron.schedule() returns the job's id and does not tell whether the job is
    // active, so the row is read back.
    auto active = run(db, "SELECT active FROM cron.job WHERE jobname = $1", {{upkeepJob}});
    if (!active.ok())
        return active.error();
    // A job row that is missing reads as an empty string and is reported like an inactive one.
    if (firstValue(active.value().get()) != QLatin1String("t")) {
        message = QStringLiteral("the upkeep is scheduled but pg_cron holds it inactive");
        return UpkeepSchedule::NeedsConfiguration;
    }
    message = QStringLiteral("the server runs its upkeep every minute (pg_cron job %1)")
                  .arg(QString::fromLatin1(upkeepJob));
    return UpkeepSchedule::Scheduled;
}

// Gathers the lines from nookling.server_status() first and adds the schedule as the last line. An
// error in any of the queries is returned alone; the lines collected so far are dropped.
Outcome<QStringList> PostgresEngine::serverStatus(const QString &adminUrl)
{
    auto opened = openConnection(adminUrl, std::nullopt);
    if (!opened.ok())
        return opened.error();
    OwnedConnection connection(opened.value());
    pg_conn *db = connection.get();

    auto items = run(db, "SELECT item, value FROM nookling.server_status()", {});
    if (!items.ok())
        return items.error();
    QStringList lines;
    const pg_result *result = items.value().get();
    for (int row = 0; row < PQntuples(result); ++row)
        lines << QStringLiteral("%1: %2").arg(QString::fromUtf8(PQgetvalue(result, row, 0)),
                                              QString::fromUtf8(PQgetvalue(result, row, 1)));

    // The schedule, where pg_cron keeps it in this database.
    auto cron = run(db, "SELECT pg_catalog.to_regclass('cron.job') IS NOT NULL", {});
    if (!cron.ok())
        return cron.error();
    // Stays as it is when this database has no cron.job table, or when that table has no row for
    // the job.
    QString schedule = QStringLiteral("not scheduled (run nookling-backend-setup)");
    if (firstValue(cron.value().get()) == QLatin1String("t")) {
        // A query that names a missing table fails as a whole, so this one runs after
        // to_regclass() has found cron.job. The lateral subquery picks the newest run by runid,
        // and the LEFT JOIN keeps a job without runs: the columns of r are then null, which makes
        // the concatenation null and lets coalesce choose ', not run yet'.
        auto job = run(db,
                       "SELECT j.schedule || CASE WHEN j.active THEN '' ELSE ' (inactive)' END"
                       "       || coalesce(', last run ' || r.status || ' at ' || r.end_time"
                       "                   || coalesce(': ' || nullif(r.return_message, ''), ''),"
                       "                   ', not run yet')"
                       " FROM cron.job j"
                       " LEFT JOIN LATERAL (SELECT d.status, d.end_time, d.return_message"
                       "                    FROM cron.job_run_details d WHERE d.jobid = j.jobid"
                       "                    ORDER BY d.runid DESC LIMIT 1) r ON true"
                       " WHERE j.jobname = $1",
                       {{upkeepJob}});
        if (!job.ok())
            return job.error();
        if (PQntuples(job.value().get()) == 1)
            schedule = QStringLiteral("pg_cron, ") + firstValue(job.value().get());
    }
    lines << QStringLiteral("upkeep schedule: ") + schedule;
    return lines;
}
