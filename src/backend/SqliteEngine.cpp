// Longer than the usual file on purpose: this is the whole embedded engine
// (schema, writes and their rules, queries on the stored JSON, files,
// accounts, and change notification across processes), and its parts share
// prepared statements and connection state that a split would have to expose.

#include "backend/SqliteEngine.h"

#include "diagnostics/DebugLog.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every statement waits this long for another process's write lock.
constexpr int busyTimeoutMs = 5000;
// The write-ahead log shrinks back to this size after a checkpoint; a 5 MiB file
// upload would otherwise leave it that large for good.
constexpr qint64 journalSizeLimitBytes = 4 * 1024 * 1024;
// Trimming of the change feed and of applied mutation ids runs once per this
// many change rows.
constexpr qint64 trimInterval = 256;
// Applied mutation ids are remembered this long (seconds); queued writes are
// replayed long before.
constexpr double keptMutationSeconds = 30 * 24 * 3600;
// A reader further behind than this many rows is told that anything may have
// changed instead of receiving every path.
constexpr int maximumChangeRows = 1000;
// Other processes' commits are noticed through file events. While the database
// or its write-ahead log is not watched (the log does not exist yet, a watch
// could not be added), they are looked for this often...
constexpr int safetyPollMs = 1000;
// ...and while both are watched, only this often, as a net for a lost event.
constexpr int watchedSafetyPollMs = 30000;
// After a file event the commit may not be visible yet (the log is written
// before its index in shared memory): checked once more after this delay.
constexpr int recheckDelayMs = 50;
// One commit can touch the files several times. The first event starts this short wait, and
// further events within it do not extend it (see scheduleCheck()), so a burst leads to one check.
constexpr int fileEventDelayMs = 5;

// downloadUrl() writes this prefix and the pattern in filePathFromUrl() spells it out again: the
// two have to change together.
const QString fileUrlScheme = QStringLiteral("nookling-file:");

// The tables of schema 1, which stays as it is: a new store is created with them and then runs the
// same migrations as an old one. AUTOINCREMENT keeps a seq from being used again after its row was
// trimmed, which readers rely on when they remember how far they have read. The counter 'version'
// numbers documents and files alike; 'changes_trimmed_through' tells a reader whether rows it has
// not read are gone.
const char schemaSql[] = R"sql(
CREATE TABLE documents (
    collection TEXT NOT NULL,
    id TEXT NOT NULL,
    data TEXT NOT NULL,
    version INTEGER NOT NULL,
    PRIMARY KEY (collection, id)
);
CREATE TABLE accounts (
    id TEXT PRIMARY KEY,
    secret_hash TEXT NOT NULL,
    created_at REAL NOT NULL
);
CREATE TABLE files (
    path TEXT PRIMARY KEY,
    bytes BLOB NOT NULL,
    version INTEGER NOT NULL,
    uploaded_at REAL NOT NULL
);
CREATE TABLE mutations (
    id TEXT PRIMARY KEY,
    applied_at REAL NOT NULL
);
CREATE INDEX mutations_by_time ON mutations (applied_at);
CREATE TABLE changes (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    collection TEXT NOT NULL,
    id TEXT NOT NULL,
    changed_at REAL NOT NULL
);
CREATE TABLE counters (
    name TEXT PRIMARY KEY,
    value INTEGER NOT NULL
);
INSERT INTO counters (name, value) VALUES ('version', 0), ('changes_trimmed_through', 0);
)sql";

// Schema 2: no two users documents hold the same "inviteCode" string (the
// stored form is tagged: {"inviteCode": {"s": "ABC234"}}). json_valid keeps a
// damaged document from failing every write of the table.
const char inviteCodeIndexSql[] = R"sql(
CREATE UNIQUE INDEX users_invite_code ON documents (json_extract(data, '$."inviteCode".s'))
    WHERE collection = 'users' AND json_valid(data);
)sql";

// Schema 3: which account owns which user id (the first to write its profile
// or photo), when each document was last written (delivered pokes are kept
// retention_days from their delivery, counted from the migration for those
// delivered before it), and the store's settings.
const char ownersAndRetentionSql[] = R"sql(
CREATE TABLE IF NOT EXISTS user_owners (
    user_id TEXT PRIMARY KEY,
    account TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS user_owners_by_account ON user_owners (account);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value REAL NOT NULL
);
INSERT OR IGNORE INTO settings (key, value) VALUES ('retention_days', 7);
)sql";

// The pokes between two users, in either direction (?1, ?2).
const char pokesBetweenSql[] =
    "DELETE FROM documents WHERE collection = 'pokes' AND json_valid(data) AND ("
    "(json_extract(data, '$.\"from\".s') = ?1 AND json_extract(data, '$.\"to\".s') = ?2) OR "
    "(json_extract(data, '$.\"from\".s') = ?2 AND json_extract(data, '$.\"to\".s') = ?1)) "
    "RETURNING collection, id";

// The photo of a user id, as the application names it.
QString photoUserId(const QString &path)
{
    // "photos/ab.png" gives "ab". A path with a further folder, such as "photos/a/b.png", does not
    // match and gives an empty string, as does any other file.
    static const QRegularExpression photo(QStringLiteral("^photos/([^/]+)\\.png$"));
    const QRegularExpressionMatch match = photo.match(path);
    return match.hasMatch() ? match.captured(1) : QString();
}

// Seconds since the Unix epoch, for the bookkeeping columns.
double unixNow()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// Borrows a cached prepared statement and resets it on leaving scope, so that
// no statement keeps a read transaction open.
class Statement
{
public:
    // The statement may be null when preparing it failed. Binding to null yields SQLITE_MISUSE,
    // which note() keeps, so callers can bind first and test isValid() once before stepping.
    explicit Statement(sqlite3_stmt *statement) : m_statement(statement) {}
    ~Statement()
    {
        if (m_statement) {
            // The statement goes back to the cache for its next borrower. Clearing the bindings
            // lets go of the copied values, which for an upload is the whole file, and keeps an
            // old value from showing up in a parameter that is not bound next time.
            sqlite3_reset(m_statement);
            sqlite3_clear_bindings(m_statement);
        }
    }
    // A copy would reset the shared statement when it goes out of scope, while the other one may
    // still be stepping through its rows.
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool isValid() const { return m_statement != nullptr; }

    void bindText(int index, const QString &text) { bindUtf8(index, text.toUtf8()); }
    void bindUtf8(int index, const QByteArray &utf8)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. bindText() depends on it:
        // its UTF-8 array is a temporary that is gone before the statement is stepped.
        note(sqlite3_bind_text64(m_statement, index, utf8.constData(), sqlite3_uint64(utf8.size()),
                                 SQLITE_TRANSIENT, SQLITE_UTF8));
    }
    void bindBlob(int index, const QByteArray &bytes)
    {
        note(sqlite3_bind_blob64(m_statement, index, bytes.constData(),
                                 sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT));
    }
    void bindInteger(int index, qint64 value)
    {
        note(sqlite3_bind_int64(m_statement, index, value));
    }
    void bindReal(int index, double value) { note(sqlite3_bind_double(m_statement, index, value)); }

    // SQLITE_ROW, SQLITE_DONE or an error (also a failed bind).
    int step()
    {
        // A parameter whose binding failed would be taken as NULL, so the statement is not run at
        // all and the caller sees the bind's error as the result of the step.
        if (m_bindResult != SQLITE_OK)
            return m_bindResult;
        return sqlite3_step(m_statement);
    }

    bool isNull(int column) const
    {
        return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
    }
    qint64 integer(int column) const { return sqlite3_column_int64(m_statement, column); }
    QByteArray bytes(int column) const
    {
        // The pointer is fetched before the size, because fetching it may convert the value and
        // change its length. An SQL NULL gives a null pointer and so an empty array.
        const void *data = sqlite3_column_blob(m_statement, column);
        const int size = sqlite3_column_bytes(m_statement, column);
        return QByteArray(static_cast<const char *>(data), data ? size : 0);
    }
    QString text(int column) const
    {
        // Asking for the text first makes the byte count below that of the UTF-8 form.
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
        const int size = sqlite3_column_bytes(m_statement, column);
        return QString::fromUtf8(data, data ? size : 0);
    }

private:
    void note(int result)
    {
        // Keeps the first failure; a later bind that succeeds does not hide it.
        if (m_bindResult == SQLITE_OK)
            m_bindResult = result;
    }

    // Borrowed: the engine's statement cache owns it, and closeDatabase() finalizes it.
    sqlite3_stmt *m_statement;
    int m_bindResult = SQLITE_OK;
};

// A transaction that rolls back unless committed. Declared before the
// statements it covers, so that they are reset before the rollback.
class Transaction
{
public:
    explicit Transaction(sqlite3 *db) : m_db(db) {}
    ~Transaction()
    {
        // Reached on each early return between begin() and a successful commit(), which is how the
        // write methods undo their earlier steps when a later one fails.
        if (m_open)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // BEGIN IMMEDIATE takes the write lock at once (waiting up to the busy
    // timeout), so that the reads inside see what the write replaces.
    int begin(bool immediate)
    {
        // The plain BEGIN takes no lock yet. Its snapshot starts with the first read and then
        // stays the same for the reads that follow, which checkForChanges() needs.
        const int result =
            sqlite3_exec(m_db, immediate ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
        m_open = result == SQLITE_OK;
        return result;
    }
    int commit()
    {
        const int result = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
        // A COMMIT that fails, for example because the store is busy, can leave the transaction
        // open. The flag then stays set and the destructor rolls back.
        if (result == SQLITE_OK)
            m_open = false;
        return result;
    }

private:
    sqlite3 *m_db;
    bool m_open = false;
};

BackendError error(int code, const QString &description)
{
    return BackendError{code, description};
}

BackendError notSignedIn()
{
    return error(BackendError::Unauthenticated, QStringLiteral("No account is signed in"));
}

std::optional<BackendError> invalidPath(const DocumentPath &path)
{
    if (path.collection.isEmpty() || path.id.isEmpty())
        return error(BackendError::InvalidArgument,
                     QStringLiteral("Invalid document path \"%1\"").arg(path.toString()));
    return std::nullopt;
}

bool containsPlaceholder(const FieldValue &value)
{
    // Wraps the one value in a map, under an empty key, so that the check for whole field maps
    // also covers single values and what is nested in them.
    return containsPlaceholders(FieldMap{{QString(), value}});
}

QByteArray compactJson(const QJsonObject &object)
{
    // The minified form matters beyond saving space: runQuery() compares values as the text SQLite
    // makes from stored JSON, which is minified too.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray compactJson(const FieldValue &value)
{
    // The tagged form is always a one-key object.
    return compactJson(value.toJson().toObject());
}

// SHA-256 of the secret as lower-case hex.
QByteArray secretHash(const QString &secret)
{
    // Always 64 characters, the length signIn() also uses when there is no account to compare
    // with.
    return QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256).toHex();
}

// Compares without returning early, so the time taken does not tell how much
// of a guessed hash was right.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    // Lengths differ only when the stored value is not a SHA-256 in hex, so this early return
    // tells nothing about how close a guess was.
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    // XOR leaves a bit set wherever two bytes differ, and OR collects those bits; the result is 0
    // exactly when all bytes are equal.
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

QString randomSecret()
{
    // Eight words of 4 bytes are 32 random bytes from the system's generator. In Base64 without
    // padding they make a secret of 43 characters, usable in a URL as it stands.
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(words), sizeof(words))
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// A JSON path that names one top-level field; the field name has been checked
// to hold only letters, digits and "_".
QString fieldJsonPath(const QString &field)
{
    return QStringLiteral("$.\"%1\"").arg(field);
}

QByteArray encodeFilePath(const QString &path)
{
    // Slashes stay readable while other reserved characters are encoded: "photos/a b.png" becomes
    // "photos/a%20b.png".
    return QUrl::toPercentEncoding(path, "/");
}

// The file path inside "nookling-file:<percent-encoded path>?v=<version>".
// Only the exact form downloadUrl makes is accepted.
Outcome<QString> filePathFromUrl(const QString &url)
{
    // The version has 1 to 18 digits and no leading zero, so it fits a qint64. The pattern is
    // anchored at both ends: text before or after the URL makes it fail.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("nookling-file:([A-Za-z0-9._~/%-]+)\\?v=[1-9][0-9]{0,17}")));
    const QRegularExpressionMatch match = pattern.match(url);
    if (!match.hasMatch())
        return error(BackendError::InvalidArgument, QStringLiteral("Not a file URL of this store"));
    const QByteArray encoded = match.captured(1).toLatin1();
    const QString path = QUrl::fromPercentEncoding(encoded);
    // Encoding the decoded path again has to give the same text. "%61.png" decodes to "a.png",
    // which encodes to "a.png" and not to what was given, so it is refused and each path has one
    // accepted spelling.
    if (encodeFilePath(path) != encoded)
        return error(BackendError::InvalidArgument,
                     QStringLiteral("The file URL's path is not encoded canonically"));
    return path;
}

// Makes an existing file of this user owner-only; creates it when `create`.
// Refuses anything but a regular file owned by this user.
std::optional<QString> makeOwnerOnly(const QString &path, bool create)
{
    // Closing an ordinary descriptor of a file drops every POSIX lock this
    // process holds on it, SQLite's included: another process would then think
    // itself alone and reset the shared index under us. A path descriptor
    // (O_PATH) holds no locks and drops none; only a file that did not exist
    // yet, which nobody can have locked, is opened for real.
    const QByteArray native = QFile::encodeName(path);
    // With O_PATH, O_NOFOLLOW does not fail on a symbolic link but opens the link itself. The
    // check for a regular file further down is what refuses it.
    int fd = ::open(native.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        // O_EXCL makes sure the file is new. If another process creates it in the meantime, the
        // EEXIST is no failure: the file is opened by path below and inspected like one that was
        // there before.
        const int created =
            ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (created >= 0)
            ::close(created);
        else if (errno != EEXIST)
            return QStringLiteral("cannot create %1: %2")
                .arg(path, QString::fromLocal8Bit(strerror(errno)));
        // Opened again without access to its contents, so that a new file goes through the same
        // checks as an existing one. If this fails, its errno is what the message below reports.
        fd = ::open(native.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        // A missing file is fine when it was not to be created: the write-ahead log and its index
        // need not exist yet.
        if (errno == ENOENT && !create)
            return std::nullopt;
        return QStringLiteral("cannot open %1: %2")
            .arg(path, QString::fromLocal8Bit(strerror(errno)));
    }
    std::optional<QString> problem;
    struct stat info
    {
    };
    // A path descriptor cannot be fchmod()ed; its /proc link names exactly the
    // file inspected here, never what a name might point to by now.
    const QByteArray viaDescriptor = "/proc/self/fd/" + QByteArray::number(fd);
    // The first problem found ends the chain, so the mode is changed only on a regular file of
    // this user. The mask 07777 includes the setuid, setgid and sticky bits: 0644 and 04600 both
    // get changed to 0600, while 0600 is left untouched.
    if (::fstat(fd, &info) != 0)
        problem = QStringLiteral("cannot inspect %1").arg(path);
    else if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid())
        problem = QStringLiteral("%1 is not a regular file of this user").arg(path);
    else if ((info.st_mode & 07777) != 0600 && ::chmod(viaDescriptor.constData(), 0600) != 0)
        problem = QStringLiteral("cannot make %1 owner-only").arg(path);
    ::close(fd);
    return problem;
}

} // namespace

// The path is made absolute once, so a later change of the working directory does not lead to
// another file, and storeIdentity() is the same for a relative and an absolute spelling.
SqliteEngine::SqliteEngine(const QString &databasePath)
    : m_path(QFileInfo(databasePath).absoluteFilePath())
{
}

SqliteEngine::~SqliteEngine()
{
    closeDatabase();
}

QString SqliteEngine::kind() const
{
    return QStringLiteral("sqlite");
}

QString SqliteEngine::storeIdentity() const
{
    return QStringLiteral("sqlite:") + m_path;
}

// Opens the store in a fixed chain: file, connection, damage check, schema, expired pokes, modes
// of the side files, then the position in the change feed. Each step runs only if the ones before
// it succeeded, and a failure closes whatever was opened. A store that is already open is left
// alone, with its signed-in account.
Completion SqliteEngine::connect()
{
    if (m_db)
        return succeeded();
    Completion result = prepareFile();
    if (result.ok())
        result = openDatabase();
    if (result.ok()) {
        // A store with a bad page would go on failing, or worse, writing
        // around the damage: it is kept aside and a new one started.
        const Outcome<std::optional<QString>> damage = findDamage();
        // Three cases: the check itself failed, damage was found, or neither. After damage the
        // connection is closed before the file is renamed. prepareFile() then creates an empty
        // file, which openDatabase() accepts as new and createOrMigrateSchema() fills.
        if (!damage.ok()) {
            result = damage.error();
        } else if (damage.value()) {
            closeDatabase();
            result = setDamagedFileAside(*damage.value());
            if (result.ok())
                result = prepareFile();
            if (result.ok())
                result = openDatabase();
        }
    }
    if (result.ok())
        result = createOrMigrateSchema();
    // Needs the settings table and the written_at column, which the migrations above add to older
    // stores.
    if (result.ok())
        result = removeExpiredPokes();
    if (result.ok()) {
        // SQLite gives its side files the database's mode; older ones are fixed.
        for (const char *suffix : {"-wal", "-shm"}) {
            // Checked this late because SQLite creates the side files while the database is being
            // used. A missing one is accepted.
            if (auto problem = makeOwnerOnly(m_path + QLatin1String(suffix), false)) {
                result = error(BackendError::Internal,
                               QStringLiteral("SQLite database: %1").arg(*problem));
                break;
            }
        }
    }
    if (result.ok()) {
        // sqlite_sequence keeps the highest seq ever given out, even after the rows themselves
        // were trimmed. It has no row before the first change, which is the SQLITE_DONE case.
        // Changes up to this position are not announced: whoever connects reads the documents
        // afresh.
        Statement last(statement("SELECT seq FROM sqlite_sequence WHERE name = 'changes'"));
        const int step = last.step();
        if (step == SQLITE_ROW)
            m_lastSeq = last.integer(0);
        else if (step != SQLITE_DONE)
            result = sqliteError(QStringLiteral("reading the change feed position"));
    }
    if (result.ok()) {
        if (auto version = readDataVersion())
            m_dataVersion = *version;
        else
            result = sqliteError(QStringLiteral("reading the data version"));
    }
    if (!result.ok()) {
        closeDatabase();
        // A busy store passes; anything else stays until the file is dealt with.
        if (result.error().isTransient())
            return result;
        // Names the cause and the file, so that the caller can tell a file somebody has to deal
        // with from a passing failure.
        BackendError refused = result.error();
        refused.cause = BackendError::Cause::StoreFileUnusable;
        refused.storeFile = m_path;
        return refused;
    }
    // Comes last because the callbacks it sets up read the feed, starting from the position and
    // data version stored above.
    startWatching();
    return succeeded();
}

Completion SqliteEngine::prepareFile()
{
    const QString folder = QFileInfo(m_path).absolutePath();
    // mkpath() also succeeds when the folder exists already.
    if (!QDir().mkpath(folder))
        return error(BackendError::Internal,
                     QStringLiteral("SQLite database: cannot create the folder %1").arg(folder));
    // Created here with mode 0600 because SQLite creates its -wal and -shm files
    // with the mode of the database file.
    if (auto problem = makeOwnerOnly(m_path, true))
        return error(BackendError::Internal, QStringLiteral("SQLite database: %1").arg(*problem));
    return succeeded();
}

Completion SqliteEngine::openDatabase()
{
    const QByteArray native = QFile::encodeName(m_path);
    // SQLITE_OPEN_CREATE is left out: prepareFile() has created the file with its owner-only mode,
    // and if it has vanished since, opening fails instead of making one with default permissions.
    // SQLITE_OPEN_NOFOLLOW refuses a symbolic link put in its place.
    const int opened = sqlite3_open_v2(native.constData(), &m_db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (opened != SQLITE_OK) {
        // SQLite usually hands out a connection even when opening fails, and the reason is read
        // from it. It stays in m_db for connect() to close. Without one there is no message to
        // read.
        const BackendError failure =
            m_db ? sqliteError(QStringLiteral("opening"))
                 : error(BackendError::Internal,
                         QStringLiteral("SQLite database %1: cannot open").arg(m_path));
        return failure;
    }
    // From here on, step() and sqlite3_errcode() can return extended codes. Comparisons with a
    // primary code therefore mask with 0xff: 267 (SQLITE_CORRUPT_VTAB) & 0xff is 11,
    // SQLITE_CORRUPT.
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, busyTimeoutMs);

    // The first statements read the file: a damaged file fails here, and a
    // foreign one is refused before anything in it changes.
    bool isNew = false;
    // Whether the file is new does not matter yet; createOrMigrateSchema() asks again under the
    // write lock and acts on that answer.
    if (Completion owned = checkOwnership(&isNew); !owned.ok())
        return owned;
    {
        // Its own block, so that the statement is reset before the settings below run.
        Statement journal(statement("PRAGMA journal_mode = WAL"));
        if (!journal.isValid())
            return sqliteError(QStringLiteral("reading the journal mode"));
        const int step = journal.step();
        if (step != SQLITE_ROW)
            return sqliteError(QStringLiteral("switching to write-ahead logging"));
        if (journal.text(0).compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
            return error(BackendError::Internal,
                         QStringLiteral("SQLite database %1: write-ahead logging is not available "
                                        "(journal mode \"%2\")")
                             .arg(m_path, journal.text(0)));
    }
    // Unlike the journal mode, which is stored in the file, both settings belong to the connection
    // and are needed at each opening. With a write-ahead log, NORMAL leaves most commits unsynced
    // until a checkpoint: a power failure may take back the latest ones but does not damage the
    // file.
    const QByteArray settings = "PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = " +
                                QByteArray::number(journalSizeLimitBytes);
    return exec(settings.constData(), QStringLiteral("configuring the connection"));
}

// Tells an empty file, a store of this application and a foreign database apart by two numbers in
// the file's header and the count of schema objects. It only reads, so it can run before anything
// is changed, and again inside the transaction that creates the schema.
Completion SqliteEngine::checkOwnership(bool *isNew)
{
    qint64 values[3] = {};
    const char *reads[3] = {"PRAGMA application_id", "PRAGMA user_version",
                            "SELECT count(*) FROM sqlite_schema"};
    for (int i = 0; i < 3; ++i) {
        Statement read(statement(reads[i]));
        if (!read.isValid() || read.step() != SQLITE_ROW)
            return sqliteError(QStringLiteral("reading the schema"));
        values[i] = read.integer(0);
    }
    // A file of zero bytes gives 0, 0, 0 and counts as new. Another program's database may also
    // have the application id 0, but it has tables or a version and is refused below. The
    // application's own id with version 0 is refused too.
    const qint64 appId = values[0], version = values[1], objects = values[2];
    *isNew = appId == 0 && version == 0 && objects == 0;
    if (!*isNew && (appId != applicationId || version == 0))
        return error(BackendError::Internal,
                     QStringLiteral("SQLite database %1 belongs to another application; move it "
                                    "away to start a new one")
                         .arg(m_path));
    // Checked after the owner, so a foreign file with a high version number is not called a newer
    // store. Refusing keeps this build from writing into a layout it does not know.
    if (version > schemaVersion)
        return error(BackendError::FailedPrecondition,
                     QStringLiteral("SQLite database %1 has schema %2, made by a newer Nookling "
                                    "(this one knows schema %3)")
                         .arg(m_path)
                         .arg(version)
                         .arg(schemaVersion));
    return succeeded();
}

// Three results: an error when the file could not be checked (a busy store, for instance), an
// empty optional for a sound file, and a text describing the damage otherwise. connect() moves the
// file aside for the last one, so a failed check must not be reported as damage.
Outcome<std::optional<QString>> SqliteEngine::findDamage()
{
    // Only a file that is ours gets here (checkOwnership): a foreign or
    // unreadable one has been refused as it is.
    Statement check(statement("PRAGMA quick_check(20)"));
    if (!check.isValid()) {
        const int code = sqlite3_errcode(m_db) & 0xff;
        if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB)
            return std::optional<QString>(QString::fromUtf8(sqlite3_errmsg(m_db)));
        return sqliteError(QStringLiteral("checking the file"));
    }
    QStringList problems;
    for (;;) {
        const int step = check.step();
        if (step == SQLITE_DONE)
            break;
        if (step != SQLITE_ROW) {
            // Damage can end the check with an error instead of a row. The problems found so far
            // are kept and the error's message is added to them.
            if ((step & 0xff) == SQLITE_CORRUPT || (step & 0xff) == SQLITE_NOTADB) {
                problems.append(QString::fromUtf8(sqlite3_errmsg(m_db)));
                break;
            }
            return sqliteError(QStringLiteral("checking the file"));
        }
        // A sound file gives the single row "ok"; otherwise each row describes one problem.
        const QString line = check.text(0);
        if (line != QLatin1String("ok"))
            problems.append(line);
    }
    if (problems.isEmpty())
        return std::optional<QString>();
    return std::optional<QString>(problems.join(QLatin1String("; ")));
}

// Renames the database and its side files together. The caller must have closed the connection: an
// open one would go on using the renamed file.
Completion SqliteEngine::setDamagedFileAside(const QString &damage)
{
    // "<name>.damaged-<time>", its side files next to it under the names
    // SQLite looks for, so that the copy can still be opened for rescue.
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = m_path + QStringLiteral(".damaged-") + stamp;
    // Two stores damaged within one second would get the same name, so the second gets "-2", the
    // third "-3". A rename silently replaces its target, which this loop avoids. A dangling
    // symbolic link does not "exist" for Qt, hence the second test.
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = m_path + QStringLiteral(".damaged-%1-%2").arg(stamp).arg(n);
    // The database goes first: when it cannot be moved, its side files are still in place and
    // nothing has changed. The new name is in the same folder, so no data is copied.
    if (::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(aside).constData()) != 0)
        return error(BackendError::Internal,
                     QStringLiteral("SQLite database %1 is damaged (%2) and cannot be moved "
                                    "aside: %3")
                         .arg(m_path, damage, QString::fromLocal8Bit(strerror(errno))));
    for (const char *suffix : {"-wal", "-shm"}) {
        const QByteArray from = QFile::encodeName(m_path + QLatin1String(suffix));
        const QByteArray to = QFile::encodeName(aside + QLatin1String(suffix));
        ::rename(from.constData(), to.constData()); // absent side files are no error
    }
    // The log gets at most 500 characters of the damage text.
    DebugLog::log(QStringLiteral("SqliteEngine: the database %1 is damaged (%2); it was kept as "
                                 "%3 and a new one started")
                      .arg(m_path, damage.left(500), aside));
    return succeeded();
}

// Brings a new or older store to the current schema in one transaction. Creation, migrations and
// version stamp take effect together; after a failure or a crash the file is as it was, and the
// next connect() starts over.
Completion SqliteEngine::createOrMigrateSchema()
{
    Transaction transaction(m_db);
    if (transaction.begin(true) != SQLITE_OK)
        return sqliteError(QStringLiteral("opening the schema"));
    // Checked again under the write lock: another process may have created it.
    bool isNew = false;
    if (Completion owned = checkOwnership(&isNew); !owned.ok())
        return owned;
    // Both numbers are part of the transaction like the tables. Another process therefore does not
    // see tables without the stamp, which checkOwnership() would take for a foreign database.
    if (isNew) {
        if (Completion created = exec(schemaSql, QStringLiteral("creating the schema"));
            !created.ok())
            return created;
        // Schema 1; the migrations below bring it up to date.
        const QByteArray stamp = "PRAGMA application_id = " + QByteArray::number(applicationId) +
                                 "; PRAGMA user_version = 1";
        if (Completion stamped = exec(stamp.constData(), QStringLiteral("stamping the schema"));
            !stamped.ok())
            return stamped;
    }
    // Migrations from older schema numbers, each in this transaction.
    qint64 version = 0;
    {
        // Read after the stamp above: a new store reports 1 here and runs through both migrations,
        // like an old store of schema 1.
        Statement read(statement("PRAGMA user_version"));
        if (!read.isValid() || read.step() != SQLITE_ROW)
            return sqliteError(QStringLiteral("reading the schema"));
        version = read.integer(0);
    }
    if (version < 2) {
        if (Completion migrated = migrateToUniqueInviteCodes(); !migrated.ok())
            return migrated;
    }
    // The tests build on each other: a store of schema 2 skips the first migration and runs this
    // one, and a store of schema 1 runs both in order.
    if (version < 3) {
        if (Completion migrated = migrateToOwnersAndRetention(); !migrated.ok())
            return migrated;
    }
    if (version < schemaVersion) {
        const QByteArray stamp = "PRAGMA user_version = " + QByteArray::number(schemaVersion);
        if (Completion stamped = exec(stamp.constData(), QStringLiteral("stamping the schema"));
            !stamped.ok())
            return stamped;
    }
    if (transaction.commit() != SQLITE_OK)
        return sqliteError(QStringLiteral("saving the schema"));
    return succeeded();
}

// Clears duplicates first and creates the unique index last: while two users documents held the
// same code, creating the index would fail.
Completion SqliteEngine::migrateToUniqueInviteCodes()
{
    // Users that share a code with a users document made before theirs (a
    // smaller rowid: rows keep theirs when rewritten) lose it, and publish a
    // new one the next time they go online.
    QStringList laterHolders;
    {
        // The ids are collected before any document is rewritten, so the query does not run over
        // rows that are changing. If the documents with rowids 3, 7 and 9 share a code, 7 and 9
        // are listed, since each has a smaller holder, and 3 keeps the code.
        Statement select(statement(
            "SELECT d.id FROM documents d WHERE d.collection = 'users' AND json_valid(d.data) "
            "AND json_extract(d.data, '$.\"inviteCode\".s') IS NOT NULL AND EXISTS ("
            "SELECT 1 FROM documents e WHERE e.collection = 'users' AND json_valid(e.data) "
            "AND json_extract(e.data, '$.\"inviteCode\".s') = "
            "json_extract(d.data, '$.\"inviteCode\".s') AND e.rowid < d.rowid)"));
        int step = select.isValid() ? select.step() : SQLITE_ERROR;
        for (; step == SQLITE_ROW; step = select.step())
            laterHolders.append(select.text(0));
        if (step != SQLITE_DONE)
            return sqliteError(QStringLiteral("looking for shared invite codes"));
    }
    for (const QString &id : std::as_const(laterHolders)) {
        const DocumentPath path{QStringLiteral("users"), id};
        const auto stored = readDocument(path);
        if (!stored.ok())
            return stored.error();
        // The document is there: its id was read in this same transaction, under the write lock.
        FieldMap fields = stored.value()->fields;
        fields.remove(QStringLiteral("inviteCode"));
        // A changed document gets a new version and a row in the change feed, as in an ordinary
        // write, so readers can tell that their copy is out of date.
        const auto version = nextVersion();
        if (!version.ok())
            return version.error();
        {
            // Leaves written_at out, since that column is added by the next migration.
            Statement update(statement(
                "UPDATE documents SET data = ?3, version = ?4 WHERE collection = ?1 AND id = ?2"));
            update.bindText(1, path.collection);
            update.bindText(2, path.id);
            update.bindUtf8(3, compactJson(fieldsToJson(fields)));
            update.bindInteger(4, version.value());
            if (!update.isValid() || update.step() != SQLITE_DONE)
                return sqliteError(QStringLiteral("clearing a shared invite code"));
        }
        if (const auto seq = appendChange(path); !seq.ok())
            return seq.error();
    }
    return exec(inviteCodeIndexSql, QStringLiteral("indexing invite codes"));
}

// Adds tables, then the written_at column, then fills it. The tables use IF NOT EXISTS; ALTER
// TABLE has no such form for a column, so the column is looked up first and the rest is skipped
// when it is there.
Completion SqliteEngine::migrateToOwnersAndRetention()
{
    if (Completion created = exec(ownersAndRetentionSql, QStringLiteral("adding user owners"));
        !created.ok())
        return created;
    bool dated = false;
    {
        Statement column(statement(
            "SELECT count(*) FROM pragma_table_info('documents') WHERE name = 'written_at'"));
        if (!column.isValid() || column.step() != SQLITE_ROW)
            return sqliteError(QStringLiteral("reading the documents' columns"));
        dated = column.integer(0) > 0;
    }
    if (dated)
        return succeeded();
    // SQLite demands a default for a NOT NULL column added to existing rows. The default 0 means
    // the start of the Unix epoch, and with it removeExpiredPokes() would drop each delivered poke
    // at once, so the rows are given the present time below.
    if (Completion added = exec("ALTER TABLE documents ADD COLUMN written_at REAL NOT NULL "
                                "DEFAULT 0",
                                QStringLiteral("dating the documents"));
        !added.ok())
        return added;
    Statement stamp(statement("UPDATE documents SET written_at = ?1"));
    stamp.bindReal(1, unixNow());
    if (!stamp.isValid() || stamp.step() != SQLITE_DONE)
        return sqliteError(QStringLiteral("dating the documents"));
    return succeeded();
}

// Records the signed-in account as owner of a user id unless the id has one. On a conflict the
// first owner stays and the call still succeeds: it records and does not refuse the write.
// deleteAccount() relies on these rows to find what belongs to the account. Runs inside the
// caller's transaction.
Completion SqliteEngine::claimUser(const QString &userId)
{
    Statement claim(statement(
        "INSERT INTO user_owners (user_id, account) VALUES (?1, ?2) ON CONFLICT DO NOTHING"));
    claim.bindText(1, userId);
    claim.bindText(2, m_account);
    if (!claim.isValid() || claim.step() != SQLITE_DONE)
        return sqliteError(QStringLiteral("recording the owner of user %1").arg(userId));
    return succeeded();
}

// Runs a DELETE that must end in RETURNING collection, id, and adds a change row for each document
// it removed. The caller holds the transaction. It gets the seq numbers back and passes them to
// noteOwnChange() after its commit, because before that the deletion may still be rolled back.
Outcome<QList<std::pair<qint64, DocumentPath>>>
SqliteEngine::deleteAndRecord(const QByteArray &sql, const QStringList &texts,
                              const QString &action)
{
    QList<DocumentPath> removed;
    {
        Statement remove(statement(sql));
        // SQL parameters count from 1: texts[0] is bound to ?1.
        for (qsizetype i = 0; i < texts.size(); ++i)
            remove.bindText(int(i + 1), texts[i]);
        int step = remove.isValid() ? remove.step() : SQLITE_ERROR;
        // Stepped to the end, and reset by leaving the block, before change rows are written.
        for (; step == SQLITE_ROW; step = remove.step())
            removed.append(DocumentPath{remove.text(0), remove.text(1)});
        if (step != SQLITE_DONE)
            return sqliteError(action);
    }
    QList<std::pair<qint64, DocumentPath>> changes;
    for (const DocumentPath &path : std::as_const(removed)) {
        const auto seq = appendChange(path);
        if (!seq.ok())
            return seq.error();
        changes.append({seq.value(), path});
    }
    return changes;
}

// Called by connect() and whenever trimChanges() runs. With the setting at 7 days the limit is 7 *
// 86400 = 604800 seconds before now; coalesce supplies 7 if the setting's row is missing. Pokes
// without the status 'delivered' stay however old they are.
Completion SqliteEngine::removeExpiredPokes()
{
    // Nobody shows a delivered poke again: none is announced as removed.
    Statement remove(statement(
        "DELETE FROM documents WHERE collection = 'pokes' AND json_valid(data) "
        "AND json_extract(data, '$.status.s') = 'delivered' AND written_at < ?1 - 86400.0 * "
        "coalesce((SELECT value FROM settings WHERE key = 'retention_days'), 7)"));
    remove.bindReal(1, unixNow());
    if (!remove.isValid() || remove.step() != SQLITE_DONE)
        return sqliteError(QStringLiteral("removing delivered pokes past their retention"));
    return succeeded();
}

// Also serves a connection that was only partly set up, or not at all. The watcher and timers go
// first so that no callback finds the connection closing, and the statements are finalized before
// the connection they belong to. The account is forgotten: after another connect(), signIn() is
// needed again.
void SqliteEngine::closeDatabase()
{
    m_watcher.reset();
    m_pollTimer.reset();
    m_checkTimer.reset();
    for (sqlite3_stmt *prepared : std::as_const(m_statements))
        sqlite3_finalize(prepared);
    m_statements.clear();
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_account.clear();
    m_ownSeqs.clear();
    m_pendingPaths.clear();
}

// Sets up three triggers that lead to checkForChanges(): events of the watched files, a repeating
// poll for events that were lost, and a one-shot timer that both file events and own writes start
// through scheduleCheck().
void SqliteEngine::startWatching()
{
    const QStringList watched{m_path, m_path + QLatin1String("-wal")};
    // Repeated at each event and poll, because the write-ahead log comes and goes: SQLite removes
    // it when the last connection closes, and a replaced file needs a new watch. Both lambdas
    // below hold their own copy of this function and of the path list.
    auto rewatch = [this, watched] {
        // A replaced or deleted file drops out of the watcher; a new one is added.
        const QStringList current = m_watcher->files();
        bool watchingAll = true;
        for (const QString &path : watched) {
            if (current.contains(path))
                continue;
            // A file that is missing or cannot be watched keeps the poll at one second. Once both
            // are watched it slows to 30 seconds.
            if (!QFileInfo::exists(path) || !m_watcher->addPath(path))
                watchingAll = false;
        }
        const int interval = watchingAll ? watchedSafetyPollMs : safetyPollMs;
        // setInterval() restarts a running timer: only on a change.
        if (m_pollTimer && m_pollTimer->interval() != interval)
            m_pollTimer->setInterval(interval);
    };

    m_watcher = std::make_unique<QFileSystemWatcher>();
    m_checkTimer = std::make_unique<QTimer>();
    m_checkTimer->setSingleShot(true);
    // The timer is also the context of its own connection, so resetting it in closeDatabase() ends
    // the callback with it.
    QObject::connect(m_checkTimer.get(), &QTimer::timeout, m_checkTimer.get(),
                     [this] { checkForChanges(); });
    QObject::connect(m_watcher.get(), &QFileSystemWatcher::fileChanged, m_watcher.get(),
                     [this, rewatch](const QString &) {
                         // The watch is renewed before the check, so that a further change to a
                         // replaced file causes an event. The counter allows one extra look, used
                         // when the first finds no new commit.
                         rewatch();
                         m_rechecksLeft = 1;
                         scheduleCheck(fileEventDelayMs);
                     });
    m_pollTimer = std::make_unique<QTimer>();
    m_pollTimer->setInterval(safetyPollMs);
    QObject::connect(m_pollTimer.get(), &QTimer::timeout, m_pollTimer.get(), [this, rewatch] {
        rewatch();
        checkForChanges();
    });
    // Run once by hand, so that watching starts now and the poll begins with the right interval.
    rewatch();
    m_pollTimer->start();
}

// Returns the cached statement for this SQL text, preparing it at first use. Null means that no
// database is open or that preparing failed; sqliteError() then tells why. Since one text has one
// statement, two Statement objects for the same text must not be alive together: they would share
// position and bindings.
sqlite3_stmt *SqliteEngine::statement(const QByteArray &sql)
{
    if (!m_db)
        return nullptr;
    if (sqlite3_stmt *cached = m_statements.value(sql))
        return cached;
    sqlite3_stmt *prepared = nullptr;
    // The flag tells SQLite that the statement will be kept for long. Only the first statement of
    // a text is prepared, so lists of statements go through exec().
    if (sqlite3_prepare_v3(m_db, sql.constData(), int(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &prepared, nullptr) != SQLITE_OK) {
        sqlite3_finalize(prepared);
        return nullptr;
    }
    m_statements.insert(sql, prepared);
    return prepared;
}

// Turns the connection's latest error into a BackendError, so it has to be called before another
// SQLite call replaces that error. In "return sqliteError(...)" this holds: the result is built
// before the local Statement and Transaction objects reset and roll back.
BackendError SqliteEngine::sqliteError(const QString &action) const
{
    if (!m_db)
        return error(BackendError::Unavailable, QStringLiteral("The SQLite database is not open"));
    const int code = sqlite3_extended_errcode(m_db);
    QString message = QString::fromUtf8(sqlite3_errmsg(m_db));
    int mapped = BackendError::Internal;
    // The low byte is the primary code, which groups the variants of one error. The full code is
    // still needed for the unique index below and is shown in the message.
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
        // Another process held the lock longer than the busy timeout.
        mapped = BackendError::Unavailable;
        break;
    case SQLITE_CONSTRAINT:
        // Documents are upserted, so only a users document taking another
        // user's invite code breaks a unique index.
        if (code == SQLITE_CONSTRAINT_UNIQUE)
            mapped = BackendError::AlreadyExists;
        break;
    // A full disk and a document over the size limit share this code; writeDocument() sets
    // refusedForGood on the latter to tell them apart.
    case SQLITE_FULL:
    case SQLITE_NOMEM:
        mapped = BackendError::ResourceExhausted;
        break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        message += QStringLiteral(" (the file is damaged or not a Nookling database; move it away "
                                  "to start a new one)");
        break;
    default:
        break;
    }
    return error(mapped, QStringLiteral("SQLite database %1: %2: %3 (code %4)")
                             .arg(m_path, action, message)
                             .arg(code));
}

// For SQL without parameters or results. The text may hold several statements; they run in order
// up to the first that fails, and undoing the earlier ones is left to the caller's transaction.
Completion SqliteEngine::exec(const char *sql, const QString &action)
{
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return sqliteError(action);
    return succeeded();
}

// A closed database is reported before a missing account: closeDatabase() clears the account, so
// the other order would blame the sign-in for a lost connection.
std::optional<BackendError> SqliteEngine::requireAccount() const
{
    if (!m_db)
        return error(BackendError::Unavailable,
                     QStringLiteral("Not connected to the SQLite database %1").arg(m_path));
    if (m_account.isEmpty())
        return notSignedIn();
    return std::nullopt;
}

// Creates the account without signing it in. The secret exists in plain form only in the returned
// credentials; the store keeps its hash, so a lost secret cannot be read back.
Outcome<AccountCredentials> SqliteEngine::createAccount()
{
    if (!m_db)
        return error(BackendError::Unavailable,
                     QStringLiteral("Not connected to the SQLite database %1").arg(m_path));
    const AccountCredentials credentials{
        QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), randomSecret()};
    Statement insert(
        statement("INSERT INTO accounts (id, secret_hash, created_at) VALUES (?1, ?2, ?3)"));
    insert.bindText(1, credentials.account);
    insert.bindUtf8(2, secretHash(credentials.secret));
    insert.bindReal(3, unixNow());
    if (!insert.isValid() || insert.step() != SQLITE_DONE)
        return sqliteError(QStringLiteral("creating an account"));
    return credentials;
}

// Checks the secret and remembers the account for the calls that follow. m_account is set at the
// very end, so a refused attempt leaves an account signed in earlier as it was.
Completion SqliteEngine::signIn(const AccountCredentials &credentials)
{
    if (!m_db)
        return error(BackendError::Unavailable,
                     QStringLiteral("Not connected to the SQLite database %1").arg(m_path));
    Statement select(statement("SELECT secret_hash FROM accounts WHERE id = ?1"));
    select.bindText(1, credentials.account);
    const int step = select.isValid() ? select.step() : SQLITE_ERROR;
    if (step != SQLITE_ROW && step != SQLITE_DONE)
        return sqliteError(QStringLiteral("signing in"));
    // An unknown account is compared against a hash of the right length, so
    // that both refusals take the same time.
    const QByteArray stored = step == SQLITE_ROW ? select.bytes(0) : QByteArray(64, '0');
    // Computed for an unknown account too, before the two cases are told apart. Both then give the
    // same message.
    const bool matches = constantTimeEquals(secretHash(credentials.secret), stored);
    if (step != SQLITE_ROW || !matches)
        return error(BackendError::Unauthenticated,
                     QStringLiteral("Unknown account or wrong secret"));
    m_account = credentials.account;
    return succeeded();
}

// Removes the account with everything its users own, in one transaction: the users are read first,
// since their ownership rows are deleted further down. Afterwards no account is signed in.
Completion SqliteEngine::deleteAccount()
{
    if (auto refused = requireAccount())
        return *refused;
    Transaction transaction(m_db);
    if (transaction.begin(true) != SQLITE_OK)
        return sqliteError(QStringLiteral("starting the deletion of the account"));
    QStringList users;
    {
        // These are the users whose profile or photo this account was the first to write.
        Statement owned(statement("SELECT user_id FROM user_owners WHERE account = ?1"));
        owned.bindText(1, m_account);
        int step = owned.isValid() ? owned.step() : SQLITE_ERROR;
        for (; step == SQLITE_ROW; step = owned.step())
            users.append(owned.text(0));
        if (step != SQLITE_DONE)
            return sqliteError(QStringLiteral("reading the account's users"));
    }
    // Everything of its users: profile, friendships, pokes to and from
    // them, photo.
    QList<std::pair<qint64, DocumentPath>> changes;
    for (const QString &user : std::as_const(users)) {
        // A friendship stores its members as {"users": {"a": [{"s": "id1"}, {"s": "id2"}]}}, so
        // json_each walks the array and each entry's "s" is compared. If both members belong to
        // this account, the first one's turn removes the friendship and the second finds it gone,
        // so it is recorded once.
        const auto removed = deleteAndRecord(
            "DELETE FROM documents WHERE (collection = 'users' AND id = ?1) OR ("
            "collection = 'friendships' AND json_valid(data) AND EXISTS (SELECT 1 FROM "
            "json_each(data, '$.users.a') AS u WHERE json_extract(u.value, '$.s') = ?1)) OR ("
            "collection = 'pokes' AND json_valid(data) AND (json_extract(data, '$.\"from\".s') "
            "= ?1 OR json_extract(data, '$.\"to\".s') = ?1)) RETURNING collection, id",
            {user}, QStringLiteral("removing the documents of user %1").arg(user));
        if (!removed.ok())
            return removed.error();
        changes += removed.value();
        // The path mirrors the pattern in photoUserId(). Files have no rows in the change feed, so
        // the photo goes without a notice of its own; the deleted profile is announced.
        Statement photo(statement("DELETE FROM files WHERE path = ?1"));
        photo.bindText(1, QStringLiteral("photos/%1.png").arg(user));
        if (!photo.isValid() || photo.step() != SQLITE_DONE)
            return sqliteError(QStringLiteral("removing the photo of user %1").arg(user));
    }
    for (const char *sql :
         {"DELETE FROM user_owners WHERE account = ?1", "DELETE FROM accounts WHERE id = ?1"}) {
        Statement remove(statement(sql));
        remove.bindText(1, m_account);
        if (!remove.isValid() || remove.step() != SQLITE_DONE)
            return sqliteError(QStringLiteral("deleting the account"));
    }
    // The account is forgotten and changes are reported only after this succeeds. If the commit
    // fails, the rollback restores the data, the user stays signed in and nobody is told of a
    // removal.
    if (transaction.commit() != SQLITE_OK)
        return sqliteError(QStringLiteral("committing the deletion of the account"));
    m_account.clear();
    for (const auto &[seq, changed] : std::as_const(changes))
        noteOwnChange(seq, changed);
    return succeeded();
}

// A missing document is a success with an empty optional. A row that cannot be read as fields is
// an error that also sets `damaged`, which lets writeDocument() tell it from a failed query and
// overwrite it.
Outcome<std::optional<SqliteEngine::StoredDocument>>
SqliteEngine::readDocument(const DocumentPath &path, bool *damaged)
{
    if (damaged)
        *damaged = false;
    Statement select(
        statement("SELECT data, version FROM documents WHERE collection = ?1 AND id = ?2"));
    select.bindText(1, path.collection);
    select.bindText(2, path.id);
    const int step = select.isValid() ? select.step() : SQLITE_ERROR;
    if (step == SQLITE_DONE)
        return std::optional<StoredDocument>();
    if (step != SQLITE_ROW)
        return sqliteError(QStringLiteral("reading %1").arg(path.toString()));
    // Text that is not JSON, JSON that is not an object and an object whose fields cannot be
    // decoded are all treated as the same damage.
    const QJsonDocument json = QJsonDocument::fromJson(select.bytes(0));
    std::optional<FieldMap> fields;
    if (json.isObject())
        fields = fieldsFromJson(json.object());
    if (!fields) {
        if (damaged)
            *damaged = true;
        return error(BackendError::Internal,
                     QStringLiteral("SQLite database %1: the stored document %2 is damaged")
                         .arg(m_path, path.toString()));
    }
    return std::optional<StoredDocument>(StoredDocument{*fields, select.integer(1)});
}

// Asked inside the write transaction. Under the write lock no other process can apply the same id
// between this look-up and recordMutation().
Outcome<bool> SqliteEngine::mutationApplied(const QString &mutationId)
{
    Statement select(statement("SELECT 1 FROM mutations WHERE id = ?1"));
    select.bindText(1, mutationId);
    const int step = select.isValid() ? select.step() : SQLITE_ERROR;
    if (step != SQLITE_ROW && step != SQLITE_DONE)
        return sqliteError(QStringLiteral("looking up a mutation id"));
    return step == SQLITE_ROW;
}

Completion SqliteEngine::recordMutation(const QString &mutationId)
{
    // An empty id marks a write that is not tracked for replays.
    if (mutationId.isEmpty())
        return succeeded();
    // A plain INSERT, which fails for an id that is there already; the callers have checked with
    // mutationApplied() in the same transaction.
    Statement insert(statement("INSERT INTO mutations (id, applied_at) VALUES (?1, ?2)"));
    insert.bindText(1, mutationId);
    insert.bindReal(2, unixNow());
    if (!insert.isValid() || insert.step() != SQLITE_DONE)
        return sqliteError(QStringLiteral("recording a mutation id"));
    return succeeded();
}

// Takes the next number from the counter that documents and files share. It is part of the
// caller's transaction: a rollback gives the number back, and the write lock keeps two processes
// from getting the same one.
Outcome<qint64> SqliteEngine::nextVersion()
{
    Statement update(
        statement("UPDATE counters SET value = value + 1 WHERE name = 'version' RETURNING value"));
    if (!update.isValid() || update.step() != SQLITE_ROW)
        return sqliteError(QStringLiteral("taking a version number"));
    const qint64 version = update.integer(0);
    // The first step gave the RETURNING row; this one brings the statement to its end, where a
    // late error would show.
    if (update.step() != SQLITE_DONE)
        return sqliteError(QStringLiteral("taking a version number"));
    return version;
}

// Adds the row by which other processes learn of a write. It shares the transaction with the write
// itself, so a change is announced exactly when it is committed.
Outcome<qint64> SqliteEngine::appendChange(const DocumentPath &path)
{
    qint64 seq = 0;
    {
        Statement insert(
            statement("INSERT INTO changes (collection, id, changed_at) VALUES (?1, ?2, ?3)"));
        insert.bindText(1, path.collection);
        insert.bindText(2, path.id);
        insert.bindReal(3, unixNow());
        if (!insert.isValid() || insert.step() != SQLITE_DONE)
            return sqliteError(QStringLiteral("recording a change"));
        // seq is the table's INTEGER PRIMARY KEY and thus its rowid. It is read at once, because
        // another insert on this connection would replace the value.
        seq = sqlite3_last_insert_rowid(m_db);
    }
    // True for 256, 512, 768 and so on, whichever process writes that row, so the work is shared
    // without a timer. A failure to trim also fails the write that caused it.
    if (seq % trimInterval == 0) {
        if (Completion trimmed = trimChanges(seq); !trimmed.ok())
            return trimmed.error();
    }
    return seq;
}

// Drops old rows of the change feed, forgets old mutation ids and removes expired pokes, all in
// the transaction of the write that triggered it.
Completion SqliteEngine::trimChanges(qint64 latestSeq)
{
    const double now = unixNow();
    qint64 through = 0;
    {
        // Either reason is enough: a row goes when too many newer ones follow it or when it is too
        // old. If keptChanges were 1000, a latest seq of 5120 would drop the rows through 4120,
        // and further ones if they had expired.
        Statement select(
            statement("SELECT max(seq) FROM changes WHERE seq <= ?1 OR changed_at < ?2"));
        select.bindInteger(1, latestSeq - keptChanges);
        select.bindReal(2, now - keptChangeSeconds);
        if (!select.isValid() || select.step() != SQLITE_ROW)
            return sqliteError(QStringLiteral("trimming the change feed"));
        // max() over no rows still gives one row, holding NULL; 0 then means that there is nothing
        // to trim.
        through = select.isNull(0) ? 0 : select.integer(0);
    }
    if (through > 0) {
        // Deletes everything up to the highest match, even a row in between whose clock time looks
        // newer. What is left is an unbroken tail, which one number can describe.
        Statement remove(statement("DELETE FROM changes WHERE seq <= ?1"));
        remove.bindInteger(1, through);
        if (!remove.isValid() || remove.step() != SQLITE_DONE)
            return sqliteError(QStringLiteral("trimming the change feed"));
        // A reader whose position lies below this mark has missed rows for good and reports that
        // anything may have changed. max() keeps the mark from moving back.
        Statement mark(statement("UPDATE counters SET value = max(value, ?1) "
                                 "WHERE name = 'changes_trimmed_through'"));
        mark.bindInteger(1, through);
        if (!mark.isValid() || mark.step() != SQLITE_DONE)
            return sqliteError(QStringLiteral("trimming the change feed"));
    }
    // The limit is 30 * 24 * 3600 = 2592000 seconds. A write replayed after that would be applied
    // a second time.
    Statement forget(statement("DELETE FROM mutations WHERE applied_at < ?1"));
    forget.bindReal(1, now - keptMutationSeconds);
    if (!forget.isValid() || forget.step() != SQLITE_DONE)
        return sqliteError(QStringLiteral("trimming applied mutation ids"));
    return removeExpiredPokes();
}

// A document that does not exist is no error: the snapshot comes back with its path and without
// fields.
Outcome<DocumentSnapshot> SqliteEngine::getDocument(const DocumentPath &path)
{
    if (auto refused = requireAccount())
        return *refused;
    if (auto invalid = invalidPath(path))
        return *invalid;
    const auto stored = readDocument(path);
    if (!stored.ok())
        return stored.error();
    DocumentSnapshot snapshot;
    snapshot.path = path;
    if (const auto &document = stored.value()) {
        snapshot.exists = true;
        snapshot.fields = document->fields;
        snapshot.version = document->version;
    }
    return snapshot;
}

// Reads the old document, works out the new one and stores it with its version, owner, mutation id
// and change row, all under one write lock. A refusal at any point rolls the whole back, and the
// change is reported after the commit.
Completion SqliteEngine::writeDocument(const DocumentPath &path, const FieldMap &fields,
                                       WriteMode mode, const QString &mutationId)
{
    if (auto refused = requireAccount())
        return *refused;
    if (auto invalid = invalidPath(path))
        return *invalid;

    Transaction transaction(m_db);
    if (transaction.begin(true) != SQLITE_OK)
        return sqliteError(QStringLiteral("starting a write of %1").arg(path.toString()));
    if (!mutationId.isEmpty()) {
        const auto applied = mutationApplied(mutationId);
        if (!applied.ok())
            return applied.error();
        // The same write was committed before, so it counts as done: nothing is written, no
        // version is taken and no change is announced.
        if (applied.value()) {
            if (transaction.commit() != SQLITE_OK)
                return sqliteError(QStringLiteral("finishing a replayed write"));
            return succeeded();
        }
    }

    bool damaged = false;
    auto stored = readDocument(path, &damaged);
    // A damaged document can be replaced, not merged into.
    if (damaged && (mode == WriteMode::Set || mode == WriteMode::Create))
        stored = std::optional<StoredDocument>(StoredDocument{});
    if (!stored.ok())
        return stored.error();
    // For a damaged row this is now an empty document: Set goes on to overwrite it, while Create
    // finds that something exists and is refused below. The other modes have already returned the
    // error.
    const std::optional<StoredDocument> &existing = stored.value();
    if (mode == WriteMode::Update && !existing)
        return error(BackendError::NotFound,
                     QStringLiteral("No document to update at %1").arg(path.toString()));
    if (mode == WriteMode::Create && existing)
        return error(BackendError::AlreadyExists,
                     QStringLiteral("A document exists already at %1").arg(path.toString()));

    // Merged under the write lock, so no other process can change the old fields between reading
    // them and storing the result.
    const FieldMap result = applyWrite(existing ? existing->fields : FieldMap(), fields,
                                       mode != WriteMode::Set, Timestamp::now());
    // Only a delete placeholder inside an array can survive applyWrite.
    if (containsPlaceholders(result))
        return error(BackendError::InvalidArgument,
                     QStringLiteral("A placeholder inside an array in the write to %1")
                         .arg(path.toString()));
    // Measured as the bytes that are stored, in UTF-8 and with the type tags, and after merging: a
    // small update can push a large document over the limit. One of exactly the allowed size still
    // passes.
    const QByteArray json = compactJson(fieldsToJson(result));
    if (json.size() > maximumDocumentBytes) {
        BackendError tooLarge =
            error(BackendError::ResourceExhausted,
                  QStringLiteral("The document %1 would take %2 bytes, more than the %3 allowed")
                      .arg(path.toString())
                      .arg(json.size())
                      .arg(maximumDocumentBytes));
        tooLarge.refusedForGood = true; // not a full disk: it will never fit
        return tooLarge;
    }

    const auto version = nextVersion();
    if (!version.ok())
        return version.error();
    {
        // DO UPDATE keeps the row and its rowid, whereas REPLACE would insert a new one;
        // migrateToUniqueInviteCodes() tells older documents by their rowid. The conflict clause
        // covers the primary key alone, so an invite code held by another user still fails and
        // becomes AlreadyExists in sqliteError().
        Statement upsert(
            statement("INSERT INTO documents (collection, id, data, version, written_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5) "
                      "ON CONFLICT (collection, id) DO UPDATE SET data = excluded.data, "
                      "version = excluded.version, written_at = excluded.written_at"));
        upsert.bindText(1, path.collection);
        upsert.bindText(2, path.id);
        upsert.bindUtf8(3, json);
        upsert.bindInteger(4, version.value());
        upsert.bindReal(5, unixNow());
        if (!upsert.isValid() || upsert.step() != SQLITE_DONE)
            return sqliteError(QStringLiteral("writing %1").arg(path.toString()));
    }
    // Part of the same transaction, so a stored profile has an owner that deleteAccount() can
    // find.
    if (path.collection == QLatin1String("users")) {
        if (Completion claimed = claimUser(path.id); !claimed.ok())
            return claimed;
    }
    // Committed together with the document: the id is on record exactly when the write took
    // effect, so a replay after a lost answer is recognized.
    if (Completion recorded = recordMutation(mutationId); !recorded.ok())
        return recorded;
    const auto seq = appendChange(path);
    if (!seq.ok())
        return seq.error();
    if (transaction.commit() != SQLITE_OK)
        return sqliteError(QStringLiteral("committing the write of %1").arg(path.toString()));
    // Waits for the commit, because a change reported earlier might still be rolled back.
    noteOwnChange(seq.value(), path);
    return succeeded();
}

// Deleting a document that does not exist succeeds and records its mutation id, but announces
// nothing. As in writeDocument(), everything happens in one transaction and is reported after it.
Completion SqliteEngine::deleteDocument(const DocumentPath &path, const QString &mutationId)
{
    if (auto refused = requireAccount())
        return *refused;
    if (auto invalid = invalidPath(path))
        return *invalid;

    Transaction transaction(m_db);
    if (transaction.begin(true) != SQLITE_OK)
        return sqliteError(QStringLiteral("starting the deletion of %1").arg(path.toString()));
    if (!mutationId.isEmpty()) {
        const auto applied = mutationApplied(mutationId);
        if (!applied.ok())
            return applied.error();
        if (applied.value()) {
            if (transaction.commit() != SQLITE_OK)
                return sqliteError(QStringLiteral("finishing a replayed deletion"));
            return succeeded();
        }
    }
    // A friendship takes the pokes between its two users with it.
    QStringList pair;
    // The two users are read now because the document that names them is about to go. If it cannot
    // be read, the pair stays empty and the friendship is deleted without touching any pokes.
    if (path.collection == QLatin1String("friendships")) {
        const auto stored = readDocument(path);
        if (stored.ok() && stored.value()) {
            const FieldValue users = stored.value()->fields.value(QStringLiteral("users"));
            const FieldArray *members = users.array();
            // The SQL for the pokes needs exactly two ids, so any other shape of the field leaves
            // the pair empty.
            if (members && members->size() == 2 && members->at(0).string() &&
                members->at(1).string())
                pair = {*members->at(0).string(), *members->at(1).string()};
        }
    }
    bool removed = false;
    {
        Statement remove(statement("DELETE FROM documents WHERE collection = ?1 AND id = ?2"));
        remove.bindText(1, path.collection);
        remove.bindText(2, path.id);
        if (!remove.isValid() || remove.step() != SQLITE_DONE)
            return sqliteError(QStringLiteral("deleting %1").arg(path.toString()));
        // Counts the rows of the statement that has just finished, so it is read before
        // recordMutation() runs its insert.
        removed = sqlite3_changes(m_db) > 0;
    }
    if (Completion recorded = recordMutation(mutationId); !recorded.ok())
        return recorded;
    QList<std::pair<qint64, DocumentPath>> changes;
    if (removed) {
        const auto appended = appendChange(path);
        if (!appended.ok())
            return appended.error();
        changes.append({appended.value(), path});
    }
    // Tied to a friendship that was really removed. Its own change row comes first and those of
    // the pokes follow.
    if (removed && !pair.isEmpty()) {
        const auto pokes = deleteAndRecord(
            pokesBetweenSql, pair, QStringLiteral("removing the pokes of %1").arg(path.toString()));
        if (!pokes.ok())
            return pokes.error();
        changes += pokes.value();
    }
    if (transaction.commit() != SQLITE_OK)
        return sqliteError(QStringLiteral("committing the deletion of %1").arg(path.toString()));
    // The list is in rising seq order, which lets noteOwnChange() move the position forward step
    // by step when no other process wrote in between.
    for (const auto &[seq, changed] : std::as_const(changes))
        noteOwnChange(seq, changed);
    return succeeded();
}

// Builds one SQL statement from the filters and reads the matches in pages ordered by id. Field
// names and values are bound as parameters, so the text depends on the number and kind of filters
// only and the statement cache can reuse it.
Outcome<QList<DocumentSnapshot>> SqliteEngine::runQuery(const Query &query)
{
    if (auto refused = requireAccount())
        return *refused;
    if (query.collection.isEmpty())
        return error(BackendError::InvalidArgument, QStringLiteral("A query needs a collection"));
    if (query.limit && *query.limit < 0)
        return error(BackendError::InvalidArgument,
                     QStringLiteral("A query limit cannot be negative"));

    // Stored fields are tagged JSON objects, compared as the minified text that
    // json_extract gives; equal values have equal tagged JSON.
    QByteArray sql = "SELECT id, data, version FROM documents WHERE collection = ?1 AND id > ?2";
    QList<QByteArray> values;
    for (const QueryFilter &filter : query.filters) {
        // The name ends up between quotes in a JSON path, where a quote of its own would change
        // the path's meaning.
        if (!Query::isValidFieldName(filter.field))
            return error(BackendError::InvalidArgument,
                         QStringLiteral("Invalid field name \"%1\" in a query").arg(filter.field));
        if (containsPlaceholder(filter.value))
            return error(BackendError::InvalidArgument,
                         QStringLiteral("A placeholder cannot be compared in a query"));
        // Parameters ?1 to ?3 are the collection, the id cursor and the limit.
        const int pathIndex = 4 + int(values.size());
        const QByteArray pathParam = "?" + QByteArray::number(pathIndex);
        const QByteArray valueParam = "?" + QByteArray::number(pathIndex + 1);
        // A stored {"s": "x"} comes out of json_extract as minified text, and json() brings the
        // bound value into the same form. A missing field gives NULL, which equals nothing, so the
        // document is left out.
        if (filter.op == QueryFilter::Op::Equal) {
            sql += " AND json_extract(data, " + pathParam + ") = json(" + valueParam + ")";
            values.append(fieldJsonPath(filter.field).toUtf8());
        } else {
            // Arrays are stored under the tag "a", so the path gets ".a" and json_each yields the
            // elements, tagged objects themselves. One equal element is enough.
            sql += " AND EXISTS (SELECT 1 FROM json_each(data, " + pathParam +
                   ") AS item WHERE item.value = json(" + valueParam + "))";
            values.append((fieldJsonPath(filter.field) + QLatin1String(".a")).toUtf8());
        }
        // Path first, value second, matching the two parameter numbers above.
        values.append(compactJson(filter.value));
    }
    sql += " ORDER BY id LIMIT ?3";

    QList<DocumentSnapshot> results;
    // Tested after the filters, so an invalid query is refused even when it asks for no rows.
    if (query.limit && *query.limit == 0)
        return results;
    // Every row is checked again in C++; should SQL ever let a row through that
    // does not match, the next page fills the limit.
    QString after;
    while (true) {
        // With a limit of 10 and 7 results so far, the next page asks for 3. SQLite takes -1 as no
        // limit.
        const qint64 wanted = query.limit ? *query.limit - results.size() : -1;
        Statement select(statement(sql));
        if (!select.isValid())
            return sqliteError(QStringLiteral("preparing a query on %1").arg(query.collection));
        // The statement is borrowed anew for each page and its bindings were cleared, so all
        // parameters are bound again. The first page starts after the empty text, which sorts
        // before any real id.
        select.bindText(1, query.collection);
        select.bindText(2, after);
        select.bindInteger(3, wanted);
        for (int i = 0; i < values.size(); ++i)
            select.bindUtf8(4 + i, values[i]);
        qint64 rows = 0;
        int step;
        while ((step = select.step()) == SQLITE_ROW) {
            ++rows;
            // Moves on for a row that is rejected below as well; otherwise the next page would
            // begin with the same row again.
            after = select.text(0);
            const QJsonDocument json = QJsonDocument::fromJson(select.bytes(1));
            std::optional<FieldMap> fields;
            if (json.isObject())
                fields = fieldsFromJson(json.object());
            // One damaged document fails the whole query, so the caller does not take an
            // incomplete list for a complete one.
            if (!fields)
                return error(BackendError::Internal,
                             QStringLiteral("SQLite database %1: the stored document %2/%3 is "
                                            "damaged")
                                 .arg(m_path, query.collection, after));
            if (!query.matches(*fields))
                continue;
            DocumentSnapshot snapshot;
            snapshot.path = {query.collection, after};
            snapshot.exists = true;
            snapshot.fields = *fields;
            snapshot.version = select.integer(2);
            results.append(snapshot);
        }
        if (step != SQLITE_DONE)
            return sqliteError(QStringLiteral("querying %1").arg(query.collection));
        // Ends when there is no limit, when a page came back short (no more rows) or when the
        // limit is reached. With a limit of 5, a full page of 5 that held one mismatch leaves 4
        // results, and the next round asks for 1 more after the last id.
        if (wanted < 0 || rows < wanted || results.size() >= *query.limit)
            break;
    }
    return results;
}

// Stores or replaces a file. There is no change row for it, so other processes are not told; a
// replacement shows in the new version number that downloadUrl() puts in the URL.
Completion SqliteEngine::uploadFile(const QString &path, const QByteArray &bytes)
{
    if (auto refused = requireAccount())
        return *refused;
    if (path.isEmpty())
        return error(BackendError::InvalidArgument, QStringLiteral("A file needs a path"));
    // Checked before the write lock is taken, so an oversized file does not hold up other
    // processes.
    if (bytes.size() > maximumFileBytes)
        return error(BackendError::ResourceExhausted,
                     QStringLiteral("The file %1 has %2 bytes, more than the %3 allowed")
                         .arg(path)
                         .arg(bytes.size())
                         .arg(maximumFileBytes));
    Transaction transaction(m_db);
    if (transaction.begin(true) != SQLITE_OK)
        return sqliteError(QStringLiteral("starting the upload of %1").arg(path));
    // A photo may be uploaded before the profile is written; whichever comes first settles the
    // owner.
    if (const QString userId = photoUserId(path); !userId.isEmpty()) {
        if (Completion claimed = claimUser(userId); !claimed.ok())
            return claimed;
    }
    const auto version = nextVersion();
    if (!version.ok())
        return version.error();
    {
        Statement upsert(statement(
            "INSERT INTO files (path, bytes, version, uploaded_at) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT (path) DO UPDATE SET bytes = excluded.bytes, "
            "version = excluded.version, uploaded_at = excluded.uploaded_at"));
        upsert.bindText(1, path);
        upsert.bindBlob(2, bytes);
        upsert.bindInteger(3, version.value());
        upsert.bindReal(4, unixNow());
        if (!upsert.isValid() || upsert.step() != SQLITE_DONE)
            return sqliteError(QStringLiteral("storing the file %1").arg(path));
    }
    if (transaction.commit() != SQLITE_OK)
        return sqliteError(QStringLiteral("committing the upload of %1").arg(path));
    return succeeded();
}

// Looks up the version without loading the file and builds the URL that downloadFile() accepts.
Outcome<QString> SqliteEngine::downloadUrl(const QString &path)
{
    if (auto refused = requireAccount())
        return *refused;
    Statement select(statement("SELECT version FROM files WHERE path = ?1"));
    select.bindText(1, path);
    const int step = select.isValid() ? select.step() : SQLITE_ERROR;
    if (step == SQLITE_DONE)
        return error(BackendError::NotFound, QStringLiteral("No file at %1").arg(path));
    if (step != SQLITE_ROW)
        return sqliteError(QStringLiteral("looking up the file %1").arg(path));
    // "photos/ab.png" at version 12 gives "nookling-file:photos/ab.png?v=12". The next upload
    // raises the number, so the URL differs from the old one.
    return fileUrlScheme + QString::fromLatin1(encodeFilePath(path)) + QStringLiteral("?v=") +
           QString::number(select.integer(0));
}

// Finds the file by the path in the URL. The version is checked for its form only: an older URL
// gives the bytes stored now.
Outcome<QByteArray> SqliteEngine::downloadFile(const QString &url, qint64 maximumSize)
{
    if (auto refused = requireAccount())
        return *refused;
    const auto path = filePathFromUrl(url);
    if (!path.ok())
        return path.error();
    // length() reads the size from the record header; an oversized file's bytes
    // are never loaded.
    Statement select(statement("SELECT length(bytes), CASE WHEN length(bytes) <= ?2 THEN bytes "
                               "END FROM files WHERE path = ?1"));
    select.bindText(1, path.value());
    select.bindInteger(2, maximumSize);
    const int step = select.isValid() ? select.step() : SQLITE_ERROR;
    if (step == SQLITE_DONE)
        return error(BackendError::NotFound, QStringLiteral("No file at %1").arg(path.value()));
    if (step != SQLITE_ROW)
        return sqliteError(QStringLiteral("reading the file %1").arg(path.value()));
    const qint64 size = select.integer(0);
    // For an oversized file the second column is NULL, which would read as an empty file, so the
    // size is tested before the bytes are taken.
    if (size > maximumSize)
        return error(BackendError::ResourceExhausted,
                     QStringLiteral("The file %1 has %2 bytes, more than the %3 wanted")
                         .arg(path.value())
                         .arg(size)
                         .arg(maximumSize));
    return select.bytes(1);
}

// Queues the path of a change this engine has committed and makes sure that the feed does not
// report it a second time. With m_lastSeq at 40, an own row 41 moves it to 41. If another process
// wrote 41 and the own row is 42, 42 is remembered in m_ownSeqs and m_lastSeq stays at 40, so that
// 41 is still read.
void SqliteEngine::noteOwnChange(qint64 seq, const DocumentPath &path)
{
    // Own rows are reported now; the feed reader skips them later.
    if (seq == m_lastSeq + 1)
        m_lastSeq = seq;
    else
        m_ownSeqs.insert(seq);
    m_pendingPaths.append(path);
    // A delay of 0 runs the check from the event loop, after the write has returned to its caller.
    // Several writes in a row are then reported together.
    scheduleCheck(0);
}

// Brings a check forward but does not push one back: with 3 ms left, a request for 50 ms changes
// nothing, while a request for 0 restarts the timer. Otherwise a steady stream of events could put
// the check off without end.
void SqliteEngine::scheduleCheck(int delayMs)
{
    if (!m_checkTimer)
        return;
    if (!m_checkTimer->isActive() || m_checkTimer->remainingTime() > delayMs)
        m_checkTimer->start(delayMs);
}

std::optional<qint64> SqliteEngine::readDataVersion()
{
    Statement pragma(statement("PRAGMA data_version"));
    if (!pragma.isValid() || pragma.step() != SQLITE_ROW)
        return std::nullopt;
    return pragma.integer(0);
}

void SqliteEngine::checkForChanges()
{
    if (!m_db)
        return;
    // Taken out before anything else, so that own changes are reported even if the feed cannot be
    // read, and changes made by the onChange handler go to a fresh list.
    QList<DocumentPath> paths = std::exchange(m_pendingPaths, {});
    bool everything = false;

    // data_version changes only when another connection committed.
    const std::optional<qint64> dataVersion = readDataVersion();
    if (dataVersion && *dataVersion != m_dataVersion) {
        // Stored before the feed is read: a commit that arrives during the reading changes the
        // number again, and the next check picks it up.
        m_dataVersion = *dataVersion;
        // One read transaction gives the reads below the same snapshot. Without it, another
        // process could trim rows between the look at the mark and the look at the feed, and the
        // gap would go unnoticed.
        Transaction transaction(m_db);
        bool failed = transaction.begin(false) != SQLITE_OK;
        qint64 trimmedThrough = 0;
        if (!failed) {
            Statement trimmed(
                statement("SELECT value FROM counters WHERE name = 'changes_trimmed_through'"));
            failed = !trimmed.isValid() || trimmed.step() != SQLITE_ROW;
            if (!failed)
                trimmedThrough = trimmed.integer(0);
        }
        QList<std::pair<qint64, DocumentPath>> rows;
        if (!failed) {
            Statement select(statement(
                "SELECT seq, collection, id FROM changes WHERE seq > ?1 ORDER BY seq LIMIT ?2"));
            select.bindInteger(1, m_lastSeq);
            // One row more than allowed: 1001 rows show that there are too many without reading
            // all of them.
            select.bindInteger(2, maximumChangeRows + 1);
            int step;
            while ((step = select.step()) == SQLITE_ROW)
                rows.append({select.integer(0), DocumentPath{select.text(1), select.text(2)}});
            failed = step != SQLITE_DONE;
        }
        qint64 latest = rows.isEmpty() ? m_lastSeq : rows.last().first;
        if (!failed && rows.size() > maximumChangeRows) {
            // The paths will not be listed, so the position jumps to the end of the feed and not
            // to the last of the 1001 rows; the rest would otherwise be reported in the next
            // round.
            Statement last(statement("SELECT seq FROM sqlite_sequence WHERE name = 'changes'"));
            failed = !last.isValid() || last.step() != SQLITE_ROW;
            if (!failed)
                latest = last.integer(0);
        }
        // The position stays where it was, so nothing is skipped. Own changes collected above are
        // still reported below.
        if (failed) {
            DebugLog::log(QStringLiteral("SqliteEngine: cannot read the change feed: %1")
                              .arg(sqliteError(QStringLiteral("reading changes")).description));
            // Tried again at the next event or poll.
            m_dataVersion = -1;
        } else {
            transaction.commit();
            // Either the unread part was trimmed or it is too long. With m_lastSeq at 100 and rows
            // trimmed through 150, changes 101 to 150 can no longer be named.
            everything = trimmedThrough > m_lastSeq || rows.size() > maximumChangeRows;
            if (!everything) {
                for (const auto &[seq, path] : std::as_const(rows)) {
                    // remove() returns true for a row of this engine, which was reported when it
                    // was written, and takes it off the list at the same time.
                    if (!m_ownSeqs.remove(seq))
                        paths.append(path);
                }
            }
            m_lastSeq = std::max(m_lastSeq, latest);
            // Rows up to the new position are not read again, so their entries have served their
            // purpose and the set does not grow.
            m_ownSeqs.removeIf([this](qint64 seq) { return seq <= m_lastSeq; });
        }
    } else if (m_rechecksLeft > 0) {
        // The file event came but no commit was visible yet. The single extra check uses up the
        // counter, so it does not repeat itself.
        --m_rechecksLeft;
        scheduleCheck(recheckDelayMs);
    }

    // Without a handler the changes are dropped: the position has moved on and they are not kept
    // for later.
    if (!onChange)
        return;
    // An empty list means that anything may have changed. It covers the own paths too, so they are
    // not sent separately.
    if (everything) {
        onChange({});
        return;
    }
    // Calling the handler with no paths would be understood as "anything may have changed", so a
    // check without news ends here.
    if (paths.isEmpty())
        return;
    // One entry per change, repeats included: how many came tells a flood.
    onChange(paths);
}
