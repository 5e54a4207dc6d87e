// Longer than the usual file on purpose: this is the whole networked engine
// (connection and reconnection, schema checks, calls of the server's
// functions, the change feed), and its parts share one connection's state.

#include "backend/PostgresEngine.h"

#include "backend/PostgresTls.h"
#include "diagnostics/DebugLog.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QVarLengthArray>

#include <libpq-fe.h>

namespace {

// A file URL joins this scheme, the percent-encoded path and fileUrlVersion with a number, so path
// "pics/a b.png" at version 3 becomes "nookling-file:pics/a%20b.png?v=3". downloadUrl builds it
// and filePathFromUrl takes it apart, so a change of form has to reach both.
const QString fileUrlScheme = QStringLiteral("nookling-file:");
// The most paths reportChanges holds for one delivery: 1000 are still passed on one by one, while
// the 1001st turns the whole batch into "anything may have changed".
constexpr qsizetype maximumPendingChanges = 1000;
const QString fileUrlVersion = QStringLiteral("?v=");

BackendError error(int code, const QString &description)
{
    return BackendError{code, description};
}

BackendError schemaError(const QString &description)
{
    // The cause is what lets a caller tell a schema problem from another failed precondition, such
    // as deleteAccount without a signed-in account, which has the same code.
    BackendError failure = error(BackendError::FailedPrecondition, description);
    failure.cause = BackendError::Cause::SchemaOutdated;
    return failure;
}

// Our functions raise NKnnn; the rest are PostgreSQL's own SQLSTATEs.
int codeForState(const QByteArray &state)
{
    // Whole states are looked up first and the two-character classes below only catch the rest:
    // "57P01" is found here, "08006" falls through to Unavailable and "28P01" to Unauthenticated.
    static const QHash<QByteArray, int> exact = {
        {"NK400", BackendError::InvalidArgument},
        {"NK403", BackendError::PermissionDenied},
        {"NK404", BackendError::NotFound},
        {"NK409", BackendError::AlreadyExists},
        {"NK413", BackendError::ResourceExhausted},
        {"NK429", BackendError::ResourceExhausted},  // a rate limit or quota
        {"23505", BackendError::AlreadyExists},      // unique_violation: a taken invite code
        {"42501", BackendError::PermissionDenied},   // insufficient_privilege
        {"3F000", BackendError::FailedPrecondition}, // invalid_schema_name
        {"42883", BackendError::FailedPrecondition}, // undefined_function
        {"40001", BackendError::Aborted},            // serialization_failure
        {"40P01", BackendError::Aborted},            // deadlock_detected
        {"53300", BackendError::Unavailable},        // too_many_connections
        {"57P01", BackendError::Unavailable},        // admin_shutdown
        {"57P02", BackendError::Unavailable},        // crash_shutdown
        {"57P03", BackendError::Unavailable},        // cannot_connect_now
    };
    if (const auto it = exact.find(state); it != exact.end())
        return it.value();
    if (state.startsWith("08"))
        return BackendError::Unavailable;
    if (state.startsWith("28"))
        return BackendError::Unauthenticated;
    if (state.startsWith("22"))
        return BackendError::InvalidArgument;
    if (state.startsWith("54"))
        return BackendError::ResourceExhausted;
    // An empty state ends here too; errorFromResult passes one when the result carries no
    // SQLSTATE.
    return BackendError::Internal;
}

BackendError errorFromResult(const PGresult *result)
{
    // Both fields are null when the result lacks them, and their text belongs to the result, so it
    // is copied into Qt strings before the caller frees the result.
    const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char *primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const QByteArray stateText(state ? state : "");
    const int code = codeForState(stateText);
    // The table gives this code to a missing schema (3F000) and a missing function (42883) alone,
    // so the server's own wording is replaced by what it means here.
    if (code == BackendError::FailedPrecondition)
        return schemaError(QStringLiteral("backend schema not installed"));
    BackendError failure =
        error(code, primary ? QString::fromUtf8(primary)
                            : QString::fromUtf8(PQresultErrorMessage(result)).trimmed());
    // Too large stays too large; a rate limit (NK429) or a full notification
    // queue (54000), also ResourceExhausted, pass.
    failure.refusedForGood = stateText == "NK413";
    return failure;
}

const char *modeName(StorageEngine::WriteMode mode)
{
    switch (mode) {
    case StorageEngine::WriteMode::Set:
        return "set";
    case StorageEngine::WriteMode::Merge:
        return "merge";
    case StorageEngine::WriteMode::Update:
        return "update";
    case StorageEngine::WriteMode::Create:
        return "create";
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new mode is not handled above.
    return "";
}

QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Gives nothing for text that is not a JSON object, arrays and invalid JSON included; getDocument
// and runQuery then report a malformed document instead of an empty one.
std::optional<FieldMap> decodeFields(const char *text)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text));
    if (!document.isObject())
        return std::nullopt;
    return fieldsFromJson(document.object());
}

// The file path of "nookling-file:<percent-encoded path>?v=<version>"; the
// URL must be exactly what downloadUrl gives for that path and some version.
std::optional<QString> filePathFromUrl(const QString &url)
{
    if (!url.startsWith(fileUrlScheme))
        return std::nullopt;
    const qsizetype versionAt = url.lastIndexOf(fileUrlVersion);
    // Also covers -1, when there is no version marker. In a genuine URL the marker cannot occur
    // inside the path, because "?" is encoded there as "%3F".
    if (versionAt < fileUrlScheme.size())
        return std::nullopt;
    const QString version = url.mid(versionAt + fileUrlVersion.size());
    // At most 18 digits stay below the limit of a signed 64-bit integer; "0" and "007" do not
    // match.
    static const QRegularExpression versionPattern(QStringLiteral("^[1-9][0-9]{0,17}$"));
    if (!versionPattern.match(version).hasMatch())
        return std::nullopt;
    const QString encoded = url.mid(fileUrlScheme.size(), versionAt - fileUrlScheme.size());
    const QString path = QUrl::fromPercentEncoding(encoded.toLatin1());
    // Encoding the decoded path again admits one spelling per path: "%61.png" decodes to "a.png",
    // which encodes as "a.png" and so is refused. Characters outside Latin-1 became "?" in
    // toLatin1 and fail here as well.
    if (path.isEmpty() || QString::fromLatin1(QUrl::toPercentEncoding(path, "/")) != encoded)
        return std::nullopt;
    // The version is checked for its form and then dropped; downloadFile asks for the file by path
    // alone.
    return path;
}

} // namespace

void PostgresEngine::ResultDeleter::operator()(pg_result *result) const
{
    PQclear(result);
}

PostgresEngine::PostgresEngine(const QString &connectionUrl)
    : m_url(connectionUrl), m_context(std::make_unique<QObject>())
{
}

PostgresEngine::~PostgresEngine()
{
    // Has to come before the context goes: the notifier and the health timer are children of
    // m_context, so closeConnection would otherwise touch deleted objects.
    closeConnection();
    // Drops callbacks still queued on the context.
    m_context.reset();
}

QString PostgresEngine::storeIdentity() const
{
    const QByteArray url = m_url.toUtf8();
    PQconninfoOption *options = PQconninfoParse(url.constData(), nullptr);
    if (!options)
        return QStringLiteral("postgresql:unparsable");
    QString host, port, database;
    for (PQconninfoOption *option = options; option->keyword; ++option) {
        if (!option->val)
            continue;
        const QString value = QString::fromUtf8(option->val);
        if (qstrcmp(option->keyword, "host") == 0)
            host = value;
        else if (qstrcmp(option->keyword, "port") == 0)
            port = value;
        else if (qstrcmp(option->keyword, "dbname") == 0)
            database = value;
    }
    PQconninfoFree(options);
    // The form of arg with three strings replaces all places in one pass, so a "%2" inside a host
    // name is not taken for a place to fill.
    return QStringLiteral("postgresql://%1:%2/%3").arg(host, port, database);
}

// Blocks until the connection stands or has failed. On success the caller owns the connection and
// must end it with PQfinish or hand it to adopt; a failed one is finished here.
Outcome<pg_conn *> PostgresEngine::openConnection(const QString &url,
                                                  const std::optional<AccountCredentials> &account)
{
    // The URL comes first so that the account and the connection settings
    // after it override what it says.
    QList<QByteArray> keywords{"dbname"};
    QList<QByteArray> values{url.toUtf8()};
    // A server elsewhere is reached over verified TLS unless the URL says otherwise.
    if (const QByteArray sslmode = PostgresTls::defaultSslMode(url); !sslmode.isEmpty()) {
        keywords << "sslmode";
        values << sslmode;
    }
    // "sslrootcert=~/friends.crt", as a guide may write it.
    for (const auto &[keyword, path] : PostgresTls::homeExpandedFiles(url, QDir::homePath())) {
        keywords << keyword;
        values << path;
    }
    if (account) {
        keywords << "user"
                 << "password";
        values << account->account.toUtf8() << account->secret.toUtf8();
    }
    // A silent peer is given up after about 9 s idle (5 + 2 × 2) or 10 s of
    // unacknowledged data.
    const std::pair<const char *, const char *> settings[] = {
        {"keepalives", "1"},
        {"keepalives_idle", "5"},
        {"keepalives_interval", "2"},
        {"keepalives_count", "2"},
        {"tcp_user_timeout", "10000"},
        {"connect_timeout", "10"},
        {"application_name", "nookling"},
        {"client_encoding", "UTF8"},
    };
    for (const auto &[keyword, value] : settings) {
        keywords << keyword;
        values << value;
    }
    // These arrays only borrow the text held by the two lists, which therefore must stay alive and
    // unchanged until PQconnectdbParams returns.
    QVarLengthArray<const char *, 16> keywordPointers, valuePointers;
    for (qsizetype i = 0; i < keywords.size(); ++i) {
        keywordPointers.append(keywords[i].constData());
        valuePointers.append(values[i].constData());
    }
    // libpq reads the arrays up to the first null keyword, not by a count.
    keywordPointers.append(nullptr);
    valuePointers.append(nullptr);

    // The last argument makes libpq expand the dbname value as a connection string. With 0 the
    // whole URL would be taken for the name of a database.
    PGconn *connection = PQconnectdbParams(keywordPointers.data(), valuePointers.data(), 1);
    // Null means that no connection object could be allocated. Every other failure comes back as
    // an object with a bad status, which still has to be finished.
    if (!connection)
        return error(BackendError::Internal, QStringLiteral("out of memory"));
    if (PQstatus(connection) != CONNECTION_OK) {
        // Copied now, because the text belongs to the connection and is gone after PQfinish.
        const QString message = QString::fromUtf8(PQerrorMessage(connection)).trimmed();
        // An account's role the server no longer has is refused as an
        // unknown password, or, with pg_hba.conf lines that admit the account
        // group only (+nookling_account), before any password is asked.
        const bool refusedLogin =
            PQconnectionNeedsPassword(connection) ||
            (PQconnectionUsedPassword(connection) &&
             (message.contains(QLatin1String("authentication failed")) ||
              message.contains(QLatin1String("not permitted to log in")))) ||
            (account && message.contains(QLatin1String("no pg_hba.conf entry")));
        PQfinish(connection);
        // A refused login must not come out as Unavailable: connect() falls back to the URL's own
        // role on Unauthenticated only, and would otherwise treat a lost account as an unreachable
        // server.
        if (refusedLogin)
            return error(BackendError::Unauthenticated,
                         account ? QStringLiteral("the store refused the account's credentials")
                                 : QStringLiteral("the store refused the user name or password "
                                                  "of the backend URL"));
        BackendError failure = error(BackendError::Unavailable, message);
        // libpq names the certificate in every failure to verify one (no
        // root certificate file, an unknown issuer, a host name that does
        // not match).
        if (message.contains(QLatin1String("certificate"), Qt::CaseInsensitive))
            failure.cause = BackendError::Cause::CertificateUnverified;
        return failure;
    }
    // Notices (and a server's goodbye while idle) would otherwise go to stderr.
    PQsetNoticeProcessor(
        connection, [](void *, const char *) {}, nullptr);
    return connection;
}

// Runs one statement and waits for its result. It neither notices a lost connection nor reads
// notifications; calls on the engine's own connection go through execute, which adds both, while
// connections not yet adopted use this directly.
Outcome<PostgresEngine::Result> PostgresEngine::run(pg_conn *connection, const char *sql,
                                                    const QList<Parameter> &parameters,
                                                    bool binaryResult)
{
    QVarLengthArray<const char *, 8> values;
    QVarLengthArray<int, 8> lengths, formats;
    for (const Parameter &parameter : parameters) {
        // A null pointer sends SQL NULL, which is not the same as an empty string. Text values are
        // read up to their terminating zero, so the length counts only for binary ones, where zero
        // bytes may occur.
        values.append(parameter.isNull ? nullptr : parameter.value.constData());
        lengths.append(int(parameter.value.size()));
        formats.append(parameter.isBinary ? 1 : 0);
    }
    // No parameter types are given, so the server infers them from the statement; that is why some
    // statements carry casts such as $3::jsonb.
    Result result(PQexecParams(connection, sql, int(parameters.size()), nullptr, values.data(),
                               lengths.data(), formats.data(), binaryResult ? 1 : 0));
    // There is no result at all when the command could not be sent or memory ran out; the reason
    // is then found on the connection.
    if (!result)
        return error(BackendError::Unavailable,
                     QString::fromUtf8(PQerrorMessage(connection)).trimmed());
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        return errorFromResult(result.get());
    return Outcome<Result>(std::move(result));
}

// Installs or migrates in a single transaction, so that a failing script, an unknown setting or a
// refused password leaves the database as it was. The script therefore must not commit by itself.
// errorText is written without a check and must not be null.
bool PostgresEngine::installOn(pg_conn *connection, const QString &signupPassword,
                               QString *errorText, const QMap<QString, double> &settings)
{
    QFile script(QStringLiteral(":/postgres/schema.sql"));
    if (!script.open(QIODevice::ReadOnly)) {
        *errorText = QStringLiteral("the schema script is missing from this build");
        return false;
    }
    // The script has to be repeatable over an existing installation: it runs a second time below
    // when settings are given, and prepare runs it on each connection made without an account by a
    // role that may install.
    const QByteArray sql = script.readAll();

    // The message is a finished copy by the time ROLLBACK runs, which replaces the error text kept
    // on the connection. If BEGIN itself failed, the rollback has nothing to undo and does no
    // harm.
    auto fail = [&](const QString &message) {
        *errorText = message;
        PQclear(PQexec(connection, "ROLLBACK"));
        return false;
    };
    if (auto begun = run(connection, "BEGIN", {}); !begun.ok())
        return fail(begun.error().description);
    // Several statements in one simple query; the result is the last one's or
    // the first error.
    Result installed(PQexec(connection, sql.constData()));
    if (!installed || (PQresultStatus(installed.get()) != PGRES_COMMAND_OK &&
                       PQresultStatus(installed.get()) != PGRES_TUPLES_OK))
        return fail(installed ? errorFromResult(installed.get()).description
                              : QString::fromUtf8(PQerrorMessage(connection)).trimmed());
    if (!settings.isEmpty()) {
        for (auto it = settings.begin(); it != settings.end(); ++it) {
            // Seventeen significant digits are enough for any double to be read back unchanged;
            // 0.1 is sent as 0.10000000000000001.
            auto set =
                run(connection, "UPDATE nookling.settings SET value = $2::numeric WHERE key = $1",
                    {{it.key().toUtf8()}, {QByteArray::number(it.value(), 'g', 17)}});
            if (!set.ok())
                return fail(set.error().description);
            // An UPDATE that matches no row still succeeds, so the row count is what reveals a
            // misspelt key; it undoes the whole installation.
            if (QByteArray(PQcmdTuples(set.value().get())) != "1")
                return fail(QStringLiteral("unknown setting ") + it.key());
        }
        // Once more, so that the role settings follow the new values.
        Result again(PQexec(connection, sql.constData()));
        if (!again || (PQresultStatus(again.get()) != PGRES_COMMAND_OK &&
                       PQresultStatus(again.get()) != PGRES_TUPLES_OK))
            return fail(again ? errorFromResult(again.get()).description
                              : QString::fromUtf8(PQerrorMessage(connection)).trimmed());
    }
    // An empty password means "leave it alone". prepare passes none, so an ordinary connection
    // that migrates the schema makes no call to set it.
    if (!signupPassword.isEmpty()) {
        auto set =
            run(connection, "SELECT nookling.set_signup_password($1)", {{signupPassword.toUtf8()}});
        if (!set.ok())
            return fail(set.error().description);
    }
    // PostgreSQL answers the COMMIT of a failed transaction by rolling back without raising an
    // error, so each step above must have been checked before this point.
    if (auto committed = run(connection, "COMMIT", {}); !committed.ok())
        return fail(committed.error().description);
    return true;
}

bool PostgresEngine::installSchema(const QString &adminUrl, const QString &signupPassword,
                                   QString *errorText, const QMap<QString, double> &settings)
{
    QString ignored;
    // Gives installOn the non-null target it needs even when the caller wants no message.
    QString &message = errorText ? *errorText : ignored;
    auto opened = openConnection(adminUrl, std::nullopt);
    if (!opened.ok()) {
        message = opened.error().description;
        return false;
    }
    const bool installed = installOn(opened.value(), signupPassword, &message, settings);
    PQfinish(opened.value());
    return installed;
}

// Readies a fresh connection before adopt takes it: installs or checks the schema and, for an
// account, checks its membership and starts listening. The connection stays the caller's, who must
// finish it on failure. channels is used only with asAccount and must not be null then.
Completion PostgresEngine::prepare(pg_conn *connection, bool asAccount, Channels *channels)
{
    // A superuser, or a role that may create roles and acts for the owner,
    // installs or migrates; everybody else only checks.
    auto mayInstall = run(connection,
                          "SELECT r.rolsuper OR (r.rolcreaterole AND EXISTS ("
                          "  SELECT FROM pg_catalog.pg_roles o WHERE o.rolname = 'nookling_owner'"
                          "  AND pg_catalog.pg_has_role(r.oid, o.oid, 'MEMBER')))"
                          " FROM pg_catalog.pg_roles r WHERE r.rolname = current_user",
                          {});
    if (!mayInstall.ok())
        return mayInstall.error();
    // An account's connection never installs, whatever its role may do. After an installation no
    // version check is needed, since the script just run is the one this application carries.
    if (!asAccount && PQntuples(mayInstall.value().get()) == 1 &&
        PQgetvalue(mayInstall.value().get(), 0, 0)[0] == 't') {
        QString message;
        if (!installOn(connection, {}, &message))
            return schemaError(QStringLiteral("backend schema installation failed: ") + message);
    } else {
        auto version = run(connection, "SELECT nookling.schema_version()", {});
        if (!version.ok()) {
            // A role without rights on the schema cannot tell whether it is there, so the refusal
            // is reported like a missing schema, which errorFromResult has already turned into a
            // schema error.
            if (version.error().code == BackendError::PermissionDenied)
                return schemaError(QStringLiteral("backend schema not installed"));
            return version.error();
        }
        const int serverVersion = QByteArray(PQgetvalue(version.value().get(), 0, 0)).toInt();
        // Only an older schema is refused: if version 7 were needed, 6 would fail while 7 and 8
        // pass. Text that is no number reads as 0.
        if (serverVersion < schemaVersion) {
            DebugLog::log(QStringLiteral("PostgreSQL store refused: its schema version %1 is "
                                         "older than the version %2 this application needs; "
                                         "the store's host must run nookling-backend-setup")
                              .arg(serverVersion)
                              .arg(schemaVersion));
            return schemaError(QStringLiteral("backend schema is older than this application"));
        }
    }
    if (asAccount) {
        // Logging in proves only that such a role exists; the membership sets an account apart
        // from, say, the URL's signup role.
        auto member =
            run(connection, "SELECT pg_catalog.pg_has_role('nookling_account', 'MEMBER')", {});
        if (!member.ok())
            return member.error();
        if (PQgetvalue(member.value().get(), 0, 0)[0] != 't')
            return error(BackendError::Unauthenticated,
                         QStringLiteral("these credentials are not an account's"));
    }
    if (!asAccount)
        return succeeded();
    // LISTEN belongs to the server session, so a new connection hears nothing yet. Clearing the
    // set makes listen ask for every channel instead of skipping those of the previous connection.
    channels->clear();
    return listen(connection, channels, nullptr);
}

// Moves the connection from the set in channels to the set the server names now: with {a, b}
// before and {b, c} wanted it sends LISTEN "c" and UNLISTEN "a". channels changes only once the
// server has agreed, so a failed call can simply be repeated. newlyHeard may be null; it is filled
// before the statements run, so after a failure it can name users not yet heard.
Completion PostgresEngine::listen(pg_conn *connection, Channels *channels,
                                  QList<DocumentPath> *newlyHeard)
{
    // The account's own channel and one per user it owns or is a friend of;
    // their names are random and no other account can learn them.
    auto listed =
        run(connection, "SELECT listen_channel, listen_user FROM nookling.session_channels()", {});
    if (!listed.ok())
        return listed.error();
    const PGresult *result = listed.value().get();
    Channels wanted;
    // The row of the account's own channel has no user. It is stored with an empty string, which
    // keeps it out of newlyHeard below.
    for (int row = 0; row < PQntuples(result); ++row)
        wanted.insert(QByteArray(PQgetvalue(result, row, 0)),
                      PQgetisnull(result, row, 1) ? QString()
                                                  : QString::fromUtf8(PQgetvalue(result, row, 1)));
    QByteArray statements;
    auto add = [&](const char *verb, const QByteArray &channel) {
        // LISTEN takes an identifier and no parameters, so the name has to go into the text.
        // Quoting keeps its upper-case letters, which the server would otherwise fold to lower
        // case. The quoted copy is libpq's and is freed with PQfreemem.
        char *quoted = PQescapeIdentifier(connection, channel.constData(), channel.size());
        if (!quoted)
            return false;
        statements += verb;
        statements += quoted;
        statements += ';';
        PQfreemem(quoted);
        return true;
    };
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        if (channels->contains(it.key()))
            continue;
        if (!add("LISTEN ", it.key()))
            return error(BackendError::Internal, QStringLiteral("unusable change channel"));
        // A friend's changes made before we listened were not heard.
        if (newlyHeard && !it.value().isEmpty())
            newlyHeard->append({QStringLiteral("users"), it.value()});
    }
    for (auto it = channels->cbegin(); it != channels->cend(); ++it)
        if (!wanted.contains(it.key()) && !add("UNLISTEN ", it.key()))
            return error(BackendError::Internal, QStringLiteral("unusable change channel"));
    if (!statements.isEmpty()) {
        // Several statements in one round trip: PQexec, not the extended
        // protocol, which takes one.
        const Result listening(PQexec(connection, statements.constData()));
        if (!listening)
            return error(BackendError::Unavailable,
                         QString::fromUtf8(PQerrorMessage(connection)).trimmed());
        if (PQresultStatus(listening.get()) != PGRES_COMMAND_OK)
            return errorFromResult(listening.get());
    }
    *channels = std::move(wanted);
    return succeeded();
}

// Takes ownership of a connection that prepare has accepted and makes it the engine's own, ending
// the one before.
void PostgresEngine::adopt(pg_conn *connection)
{
    closeConnection();
    m_connection = connection;
    // prepare has just listened to every channel on this connection, so a failure left from the
    // old one no longer counts.
    m_channelsStale = false;
    m_lastTraffic.start();
    m_notifier = new QSocketNotifier(PQsocket(connection), QSocketNotifier::Read, m_context.get());
    QObject::connect(m_notifier, &QSocketNotifier::activated, m_context.get(), [this] {
        // closeConnection deletes the notifier later, not at once, so the connection may already
        // be gone here.
        if (!m_connection)
            return;
        // Input must be consumed before PQnotifies can find anything in it. A server that closes
        // an idle connection also makes the socket readable, so the loss is noticed here without
        // waiting for a call.
        if (!PQconsumeInput(m_connection) || PQstatus(m_connection) != CONNECTION_OK) {
            connectionLost();
            return;
        }
        readNotifications();
    });
    if (!m_healthTimer) {
        m_healthTimer = new QTimer(m_context.get());
        m_healthTimer->setInterval(healthCheckSeconds * 1000);
        QObject::connect(m_healthTimer, &QTimer::timeout, m_context.get(),
                         [this] { checkHealth(); });
    }
    m_healthTimer->start();
}

// May be called with nothing open. The credentials stay, so that connect() can later return as the
// same account; dropping them is left to deleteAccount and connect().
void PostgresEngine::closeConnection()
{
    // The notifier stops watching before PQfinish closes its socket; it may
    // be the sender of the signal being handled, so it is deleted later.
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
    }
    m_notifier = nullptr;
    if (m_healthTimer)
        m_healthTimer->stop();
    if (m_connection)
        PQfinish(m_connection);
    m_connection = nullptr;
}

void PostgresEngine::connectionLost()
{
    // execute and the notifier can both meet the same loss; the first closes the connection, so
    // the second ends here and onConnectionLost is queued once.
    if (!m_connection)
        return;
    closeConnection();
    // Makes the next successful connect() report that anything may have changed, since nothing was
    // heard in between.
    m_reconnecting = true;
    QMetaObject::invokeMethod(
        m_context.get(),
        [this] {
            if (onConnectionLost)
                onConnectionLost();
        },
        Qt::QueuedConnection);
}

void PostgresEngine::checkHealth()
{
    // An account's check also lets the server end the sessions that hold it
    // up (nookling.reap() does its work at most every few seconds).
    if (m_connection && m_credentials && m_channelsStale) {
        QList<DocumentPath> heard;
        // Repeats a listen that failed in readNotifications. The flag stays set while it keeps
        // failing, so each tick of the timer tries again.
        m_channelsStale = !listen(m_connection, &m_channels, &heard).ok();
        if (!heard.isEmpty())
            reportChanges(heard, false);
    }
    // A call within the last half interval has already shown that the connection works: with a
    // check every 10 seconds, one made 4 seconds ago spares the query and one made 5 seconds ago
    // does not. The result is ignored because execute itself handles a loss.
    if (m_connection && m_lastTraffic.elapsed() >= healthCheckSeconds * 1000 / 2)
        execute(m_credentials ? "SELECT nookling.reap()" : "SELECT 1", {});
}

// Every statement on the adopted connection that belongs to a store operation comes through here,
// so that a loss and any notifications are dealt with in one place.
Outcome<PostgresEngine::Result>
PostgresEngine::execute(const char *sql, const QList<Parameter> &parameters, bool binaryResult)
{
    if (!m_connection)
        return error(BackendError::Unavailable,
                     QStringLiteral("not connected to the document store"));
    auto outcome = run(m_connection, sql, parameters, binaryResult);
    m_lastTraffic.restart();
    // A loss during the call can arrive as a result without an SQLSTATE, which run reports as
    // Internal; here it becomes Unavailable. The server may have carried out a write before the
    // loss, so one sent again needs the same mutation id.
    if (PQstatus(m_connection) != CONNECTION_OK) {
        connectionLost();
        return error(BackendError::Unavailable,
                     QStringLiteral("the connection to the document store was lost"));
    }
    // Notifications that came in with the reply have already been taken off the socket, so the
    // notifier would not fire for them; unread, they would wait for the next traffic.
    readNotifications();
    return outcome;
}

void PostgresEngine::readNotifications()
{
    QList<DocumentPath> paths;
    bool anything = false;
    // The process id of this session at the server, which PostgreSQL puts into each notification
    // as its sender; comparing the two shows which changes are our own.
    const int ownProcess = PQbackendPID(m_connection);
    for (;;) {
        bool friendshipsChanged = false;
        while (PGnotify *notification = PQnotifies(m_connection)) {
            const QByteArray payload(notification->extra);
            // Whose profiles may be heard changes with the friendships, our
            // own writes of them included.
            if (payload == "channels" || payload.startsWith("friendships/"))
                friendshipsChanged = true;
            // Our own writes were reported when they were made.
            if (notification->be_pid != ownProcess && payload != "channels") {
                // "users/abc" becomes collection "users" with id "abc", and "a/b/c" gives id
                // "b/c". Without a text on both sides of the first slash, as in "users/", the
                // change cannot be placed and counts as "anything".
                const qsizetype slash = payload.indexOf('/');
                if (slash > 0 && slash + 1 < payload.size())
                    paths.append({QString::fromUtf8(payload.left(slash)),
                                  QString::fromUtf8(payload.mid(slash + 1))});
                else
                    anything = true;
            }
            PQfreemem(notification);
        }
        // Ends the loop after a round that brought no change of friendships. Without an account
        // there are no channels to adjust.
        if (!friendshipsChanged || !m_credentials)
            break;
        // Listening anew may bring more notifications. A failure is tried
        // again by the health check, not by every call.
        m_channelsStale = !listen(m_connection, &m_channels, &paths).ok();
        if (m_channelsStale)
            break;
    }
    if (anything || !paths.isEmpty())
        reportChanges(paths, anything);
}

void PostgresEngine::reportChanges(const QList<DocumentPath> &paths, bool anything)
{
    // One entry per change, repeats included: how many came tells a flood
    // (the backend takes each path once). Past a thousand, "anything" says it.
    m_pendingPaths.append(paths);
    // Checked after the whole batch is added, so a single large batch can pass the limit by
    // itself.
    if (m_pendingPaths.size() > maximumPendingChanges) {
        m_pendingPaths.clear();
        anything = true;
    }
    m_pendingAnything = m_pendingAnything || anything;
    // While a delivery is queued, further changes only join the pending ones, so any number of
    // them in one turn of the event loop makes one call of onChange.
    if (m_deliveryQueued)
        return;
    m_deliveryQueued = true;
    // Delivered from the event loop, so that a callback that reads the store
    // never runs inside one of the engine's own calls.
    QMetaObject::invokeMethod(
        m_context.get(),
        [this] {
            // An empty list is how onChange learns that anything may have changed; known paths are
            // left out then, as they would suggest that the rest is unchanged.
            const QList<DocumentPath> changed =
                m_pendingAnything ? QList<DocumentPath>() : m_pendingPaths;
            // Reset before the callback runs: a write made inside it calls reportChanges again and
            // must be able to queue a new delivery.
            m_pendingPaths.clear();
            m_pendingAnything = false;
            m_deliveryQueued = false;
            if (onChange)
                onChange(changed);
        },
        Qt::QueuedConnection);
}

// Blocks while connecting and does nothing if connected. It serves the first connection and every
// later one, and uses the credentials of the last sign-in, so an account returns as itself after a
// loss.
Completion PostgresEngine::connect()
{
    if (isConnected())
        return succeeded();
    auto opened = openConnection(m_url, m_credentials);
    if (!opened.ok() && m_credentials && opened.error().code == BackendError::Unauthenticated) {
        // The server refuses the account it took before (it lost it, with
        // its data): connected as the URL's role, the caller's sign-in finds
        // the refusal and may sign up again. A server that refuses the URL's
        // role too is the refusal it was.
        auto asUrlRole = openConnection(m_url, std::nullopt);
        if (!asUrlRole.ok())
            return opened.error();
        // Given up only now that the server has accepted the URL's role; until then the failure
        // may lie with the server and the account is kept.
        m_credentials.reset();
        opened = std::move(asUrlRole);
    }
    if (!opened.ok())
        return opened.error();
    // Prepared before it is adopted, so a connection with an unusable schema never becomes the
    // engine's own and is finished here.
    if (Completion prepared = prepare(opened.value(), m_credentials.has_value(), &m_channels);
        !prepared.ok()) {
        PQfinish(opened.value());
        return prepared;
    }
    adopt(opened.value());
    // The flag is cleared only after success, so failed attempts in between do not lose the
    // report.
    if (m_reconnecting) {
        m_reconnecting = false;
        reportChanges({}, true);
    }
    return succeeded();
}

bool PostgresEngine::isConnected() const
{
    // PQstatus tells the last known state and sends nothing, so a peer that vanished silently
    // still counts as connected until a call, the health check or the notifier meets the failure.
    return m_connection && PQstatus(m_connection) == CONNECTION_OK;
}

Outcome<AccountCredentials> PostgresEngine::createAccount()
{
    static const char sql[] = "SELECT account, secret FROM nookling.create_account()";
    std::optional<Outcome<Result>> created;
    // Without credentials the open connection already acts as the URL's role, so no second one is
    // needed.
    if (!m_credentials && isConnected()) {
        created = execute(sql, {});
    } else {
        // Signed in, an account cannot make accounts: ask as the signup role.
        auto opened = openConnection(m_url, std::nullopt);
        if (!opened.ok())
            return opened.error();
        created = run(opened.value(), sql, {});
        // A result does not depend on its connection and can still be read below. The extra
        // connection is never adopted, so a signed-in session goes on undisturbed.
        PQfinish(opened.value());
    }
    if (!created->ok())
        return created->error();
    const PGresult *result = created->value().get();
    if (PQntuples(result) != 1)
        return error(BackendError::Internal, QStringLiteral("no account was made"));
    return AccountCredentials{QString::fromUtf8(PQgetvalue(result, 0, 0)),
                              QString::fromUtf8(PQgetvalue(result, 0, 1))};
}

// The new connection is opened and checked beside the old one. Credentials and connection are
// replaced only when both steps succeed, so a refused sign-in leaves the present session
// connected.
Completion PostgresEngine::signIn(const AccountCredentials &credentials)
{
    // libpq passes over empty parameters, so the user or password of the URL would be used in
    // place of the account's.
    if (credentials.account.isEmpty() || credentials.secret.isEmpty())
        return error(BackendError::Unauthenticated, QStringLiteral("no account credentials"));
    auto opened = openConnection(m_url, credentials);
    if (!opened.ok())
        return opened.error();
    if (Completion prepared = prepare(opened.value(), true, &m_channels); !prepared.ok()) {
        PQfinish(opened.value());
        return prepared;
    }
    m_credentials = credentials;
    m_reconnecting = false;
    adopt(opened.value());
    return succeeded();
}

Completion PostgresEngine::deleteAccount()
{
    if (!m_credentials)
        return error(BackendError::FailedPrecondition, QStringLiteral("no account signed in"));
    auto deleted = execute("SELECT nookling.delete_account()", {});
    if (!deleted.ok())
        return deleted.error();
    // The account's role cannot log in any more; go on as the configured role.
    m_credentials.reset();
    // Needed even though the connection still works: connect() returns at once while one is open,
    // and the session would go on as the deleted role.
    closeConnection();
    // Its outcome does not change the answer, because the account is gone either way; a failure
    // shows in isConnected().
    connect();
    return succeeded();
}

Outcome<DocumentSnapshot> PostgresEngine::getDocument(const DocumentPath &path)
{
    auto read = execute("SELECT data::text, version FROM nookling.get_document($1, $2)",
                        {{path.collection.toUtf8()}, {path.id.toUtf8()}});
    if (!read.ok())
        return read.error();
    const PGresult *result = read.value().get();
    // A missing document is not an error: the caller gets this snapshot with exists false, no
    // fields and version 0.
    DocumentSnapshot snapshot{path, false, {}, 0};
    if (PQntuples(result) == 0)
        return snapshot;
    // PQgetvalue gives an empty string for SQL NULL, which is no JSON object and so is reported as
    // malformed too.
    auto fields = decodeFields(PQgetvalue(result, 0, 0));
    if (!fields)
        return error(BackendError::Internal, QStringLiteral("stored document is malformed"));
    snapshot.exists = true;
    snapshot.fields = *fields;
    snapshot.version = QByteArray(PQgetvalue(result, 0, 1)).toLongLong();
    return snapshot;
}

Completion PostgresEngine::writeDocument(const DocumentPath &path, const FieldMap &fields,
                                         WriteMode mode, const QString &mutationId)
{
    // An empty mutation id is sent as NULL, not as an empty string, so writes without an id do not
    // all seem to share one.
    auto written = execute("SELECT nookling.write_document($1, $2, $3::jsonb, $4, $5)",
                           {{path.collection.toUtf8()},
                            {path.id.toUtf8()},
                            {compactJson(fieldsToJson(fields))},
                            {modeName(mode)},
                            {mutationId.toUtf8(), mutationId.isEmpty()}});
    if (!written.ok())
        return written.error();
    // readNotifications skips what our own session sent, so without this line the application
    // would not hear of its own write. A failed write has returned above and reports nothing.
    reportChanges({path}, false);
    return succeeded();
}

Completion PostgresEngine::deleteDocument(const DocumentPath &path, const QString &mutationId)
{
    auto deleted = execute("SELECT nookling.delete_document($1, $2, $3)",
                           {{path.collection.toUtf8()},
                            {path.id.toUtf8()},
                            {mutationId.toUtf8(), mutationId.isEmpty()}});
    if (!deleted.ok())
        return deleted.error();
    // As in writeDocument, our own notification of this is skipped, so the deletion is reported
    // here.
    reportChanges({path}, false);
    return succeeded();
}

Outcome<QList<DocumentSnapshot>> PostgresEngine::runQuery(const Query &query)
{
    // The filters travel as one JSON array of objects with "field", "op" and "value", so that any
    // number of them fits a single parameter; no filters give "[]".
    QJsonArray filters;
    for (const QueryFilter &filter : query.filters) {
        if (!Query::isValidFieldName(filter.field))
            return error(BackendError::InvalidArgument,
                         QStringLiteral("invalid field name in query: ") + filter.field);
        filters.append(QJsonObject{
            {QStringLiteral("field"), filter.field},
            {QStringLiteral("op"), filter.op == QueryFilter::Op::Equal
                                       ? QStringLiteral("equal")
                                       : QStringLiteral("array-contains")},
            {QStringLiteral("value"), filter.value.toJson()},
        });
    }
    // No limit goes to the server as NULL below, while 0 is a real limit and is sent as such.
    if (query.limit && *query.limit < 0)
        return error(BackendError::InvalidArgument, QStringLiteral("negative query limit"));
    auto ran = execute(
        "SELECT id, data::text, version FROM nookling.query_documents($1, $2::jsonb, $3::integer)",
        {{query.collection.toUtf8()},
         {QJsonDocument(filters).toJson(QJsonDocument::Compact)},
         {query.limit ? QByteArray::number(*query.limit) : QByteArray(), !query.limit}});
    if (!ran.ok())
        return ran.error();
    const PGresult *result = ran.value().get();
    QList<DocumentSnapshot> documents;
    for (int row = 0; row < PQntuples(result); ++row) {
        auto fields = decodeFields(PQgetvalue(result, row, 1));
        // One unreadable document fails the whole query, so the caller never takes a shortened
        // list for the full one.
        if (!fields)
            return error(BackendError::Internal, QStringLiteral("stored document is malformed"));
        // The client's own matching has the last word on what the server found. The limit has gone
        // to the server, so a row dropped here is not replaced and fewer may come back.
        if (!query.matches(*fields))
            continue;
        documents.append({{query.collection, QString::fromUtf8(PQgetvalue(result, row, 0))},
                          true,
                          *fields,
                          QByteArray(PQgetvalue(result, row, 2)).toLongLong()});
    }
    return documents;
}

Completion PostgresEngine::uploadFile(const QString &path, const QByteArray &bytes)
{
    // Checked before anything is sent; a file of exactly maximumFileBytes still passes.
    if (bytes.size() > maximumFileBytes)
        return error(BackendError::ResourceExhausted, QStringLiteral("file larger than 5 MiB"));
    // The last flag sends the bytes in binary format. As text they would end at the first zero
    // byte.
    auto uploaded = execute("SELECT nookling.upload_file($1, $2::bytea)",
                            {{path.toUtf8()}, {bytes, false, true}});
    if (!uploaded.ok())
        return uploaded.error();
    return succeeded();
}

Outcome<QString> PostgresEngine::downloadUrl(const QString &path)
{
    auto found = execute("SELECT nookling.file_version($1)", {{path.toUtf8()}});
    if (!found.ok())
        return found.error();
    // The slash is exempt from encoding here and in filePathFromUrl; if the two differed, the
    // comparison there would refuse every URL of a file in a folder.
    return fileUrlScheme + QString::fromLatin1(QUrl::toPercentEncoding(path, "/")) +
           fileUrlVersion + QString::fromLatin1(PQgetvalue(found.value().get(), 0, 0));
}

Outcome<QByteArray> PostgresEngine::downloadFile(const QString &url, qint64 maximumSize)
{
    const std::optional<QString> path = filePathFromUrl(url);
    if (!path)
        return error(BackendError::InvalidArgument, QStringLiteral("not a file URL of this store"));
    // The result is asked for in binary, which spares decoding PostgreSQL's text form of bytea.
    // The size limit goes along as a parameter, so the server can apply it before sending the
    // file.
    auto downloaded = execute("SELECT nookling.download_file($1, $2::bigint)",
                              {{path->toUtf8()}, {QByteArray::number(maximumSize)}}, true);
    if (!downloaded.ok())
        return downloaded.error();
    const PGresult *result = downloaded.value().get();
    // The length has to come from PQgetlength because the content may hold zero bytes. The bytes
    // are copied, as the result is freed on return.
    return QByteArray(PQgetvalue(result, 0, 0), PQgetlength(result, 0, 0));
}
