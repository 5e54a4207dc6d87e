#pragma once

#include "backend/StorageEngine.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QObject>

#include <memory>
#include <optional>

struct pg_conn;
struct pg_result;
class QSocketNotifier;
class QTimer;

// The networked document store: a PostgreSQL server (libpq) that every
// installation of a circle of friends talks to directly.
//
// Setting a server up, once, as a superuser (or a role with CREATEROLE and
// CREATE on the database that is a member of nookling_owner):
//   PostgresEngine::installSchema("postgresql://admin:pw@host/nookling", signupPassword, &error)
// (or the nookling-backend-setup tool, which calls it) creates the roles, the
// schema "nookling" and its functions (src/backend/postgres/schema.sql), and
// gives the role nookling_signup its password. Connecting this engine with a
// superuser URL installs or migrates the same way. Clients are then configured
// with postgresql://nookling_signup:<password>@host:port/nookling.
//
// Clients are not trusted: the server enforces every access rule. The signup
// role can only create accounts (one login role per anonymous account);
// signIn() reconnects as the account's own login role, whose identity
// (session_user) the server's functions use for every check.
//
// Change feed: the server's write functions NOTIFY "<collection>/<id>" after
// each change: a profile's on its user's channel, a friendship's or a poke's
// on the channel of each account concerned. An account learns the random
// names of its own channel and of its users' and friends' user channels from
// nookling.session_channels(), and asks again whenever a friendship changes
// or the server says "channels". The engine LISTENs on its one connection,
// watched by a QSocketNotifier on the engine's thread, and reports its own
// writes itself. Its health check
// runs nookling.reap(), which lets the server end sessions that break its
// limits (see schema.sql).
// A dead connection is noticed through TCP keepalives, a "SELECT 1" every few
// idle seconds, and the state of the connection after any failed call; then
// onConnectionLost() is called and calls fail with Unavailable until
// connect() succeeds again (which reports "anything may have changed").
class PostgresEngine : public StorageEngine
{
public:
    // The version of the schema this build installs and expects.
    static constexpr int schemaVersion = 3;
    // Seconds without traffic after which an idle connection is checked.
    static constexpr int healthCheckSeconds = 5;

    // `connectionUrl`: a libpq URL or key=value string; it names the signup
    // role (or, for setting up, a superuser).
    explicit PostgresEngine(const QString &connectionUrl);
    ~PostgresEngine() override;

    // Installs or migrates the schema as the superuser of `adminUrl`; sets the
    // signup role's password when `signupPassword` is not empty, and the
    // server's limits named in `settings` (keys of nookling.settings).
    // Idempotent.
    static bool installSchema(const QString &adminUrl, const QString &signupPassword,
                              QString *error, const QMap<QString, double> &settings = {});

    // The server's own upkeep (nookling.upkeep(), every minute), scheduled
    // with the pg_cron extension where the server loads it for this
    // database. `said` tells what was done or what the host must do.
    enum class UpkeepSchedule { Scheduled, NeedsExtension, NeedsConfiguration };
    static Outcome<UpkeepSchedule> scheduleUpkeep(const QString &adminUrl, QString *said);
    // "item: value" lines describing the store: schema version, accounts,
    // documents by collection, storage used, the oldest retained poke, the
    // upkeep's last runs and schedule.
    static Outcome<QStringList> serverStatus(const QString &adminUrl);

    QString kind() const override { return QStringLiteral("postgresql"); }
    QString storeIdentity() const override;

    Completion connect() override;
    bool isConnected() const override;

    Outcome<AccountCredentials> createAccount() override;
    Completion signIn(const AccountCredentials &credentials) override;
    Completion deleteAccount() override;

    Outcome<DocumentSnapshot> getDocument(const DocumentPath &path) override;
    Completion writeDocument(const DocumentPath &path, const FieldMap &fields, WriteMode mode,
                             const QString &mutationId = {}) override;
    Completion deleteDocument(const DocumentPath &path, const QString &mutationId = {}) override;
    Outcome<QList<DocumentSnapshot>> runQuery(const Query &query) override;

    Completion uploadFile(const QString &path, const QByteArray &bytes) override;
    Outcome<QString> downloadUrl(const QString &path) override;
    Outcome<QByteArray> downloadFile(const QString &url, qint64 maximumSize) override;

private:
    struct ResultDeleter
    {
        void operator()(pg_result *result) const;
    };
    using Result = std::unique_ptr<pg_result, ResultDeleter>;
    struct Parameter
    {
        QByteArray value;
        bool isNull = false;
        bool isBinary = false;
    };

    static Outcome<pg_conn *> openConnection(const QString &url,
                                             const std::optional<AccountCredentials> &account);
    static Outcome<Result> run(pg_conn *connection, const char *sql,
                               const QList<Parameter> &parameters, bool binaryResult = false);
    static bool installOn(pg_conn *connection, const QString &signupPassword, QString *errorText,
                          const QMap<QString, double> &settings = {});
    // Change channel name -> the user id whose profile it announces (empty
    // for the account's own channel).
    using Channels = QHash<QByteArray, QString>;

    // Installs or checks the schema and starts listening; `asAccount`: the
    // connection must be an account's.
    static Completion prepare(pg_conn *connection, bool asAccount, Channels *channels);
    // Listens on the channels the server names now and on no others;
    // `channels` holds those listened on. The users whose channel is new
    // are added to `newlyHeard` (when given).
    static Completion listen(pg_conn *connection, Channels *channels,
                             QList<DocumentPath> *newlyHeard);
    void adopt(pg_conn *connection);
    void closeConnection();
    void connectionLost();
    // run() on the engine's connection, noticing a lost connection and
    // picking up the notifications that arrived meanwhile.
    Outcome<Result> execute(const char *sql, const QList<Parameter> &parameters,
                            bool binaryResult = false);
    void readNotifications();
    void reportChanges(const QList<DocumentPath> &paths, bool anything);
    void checkHealth();

    QString m_url;
    std::optional<AccountCredentials> m_credentials;
    pg_conn *m_connection = nullptr;
    bool m_reconnecting = false;
    // Lives on the engine's thread: parent of the notifier and the timer, and
    // the context of queued callbacks.
    std::unique_ptr<QObject> m_context;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_healthTimer = nullptr;
    QElapsedTimer m_lastTraffic;
    Channels m_channels;
    // Listening anew after a friendship changed failed; the health check
    // tries again.
    bool m_channelsStale = false;
    QList<DocumentPath> m_pendingPaths;
    bool m_pendingAnything = false;
    bool m_deliveryQueued = false;
};
