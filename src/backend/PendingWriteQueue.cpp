/*
 * Keeps document writes in first-in, first-out order until the caller removes them, in an SQLite
 * table when a database is open and in a memory list otherwise. A write enters through append;
 * front hands out the oldest without taking it off, and remove deletes it by its sequence number,
 * so a write not yet removed is handed out again. Rows on disk survive a restart, while entries in
 * memory are lost with the object. Call open before the first append if the writes are to reach
 * the disk.
 */
#include "backend/PendingWriteQueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <sqlite3.h>

namespace {

// These names are stored in the mode column and outlive the process. modeFromName must accept each
// of them, because front deletes a row whose mode it cannot read.
QString modeName(StorageEngine::WriteMode mode)
{
    switch (mode) {
    case StorageEngine::WriteMode::Set:
        return QStringLiteral("set");
    case StorageEngine::WriteMode::Merge:
        return QStringLiteral("merge");
    case StorageEngine::WriteMode::Update:
        return QStringLiteral("update");
    case StorageEngine::WriteMode::Create:
        return QStringLiteral("create");
    }
    return {};
}

std::optional<StorageEngine::WriteMode> modeFromName(const QString &name)
{
    if (name == QLatin1String("set"))
        return StorageEngine::WriteMode::Set;
    if (name == QLatin1String("merge"))
        return StorageEngine::WriteMode::Merge;
    if (name == QLatin1String("update"))
        return StorageEngine::WriteMode::Update;
    if (name == QLatin1String("create"))
        return StorageEngine::WriteMode::Create;
    return std::nullopt;
}

// A prepared statement that finalises itself.
class Statement
{
public:
    // A failed prepare leaves m_stmt null. SQLite then answers a step with an error code and
    // finalises null as a no-op, so append notices the failure at its step.
    Statement(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    ~Statement() { sqlite3_finalize(m_stmt); }
    sqlite3_stmt *get() const { return m_stmt; }
    explicit operator bool() const { return m_stmt != nullptr; }
    void bind(int index, const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because utf8 is destroyed
        // when this method returns, before the statement is stepped.
        sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    QString text(int column) const
    {
        return QString::fromUtf8(
            reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column)),
            sqlite3_column_bytes(m_stmt, column));
    }

private:
    sqlite3_stmt *m_stmt = nullptr;
};

} // namespace

PendingWriteQueue::~PendingWriteQueue()
{
    if (m_db)
        sqlite3_close(m_db);
}

// On failure m_db is null again, so the queue still works, but in memory alone.
bool PendingWriteQueue::open(const QString &path, QString *error)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray native = QFile::encodeName(path);
    if (sqlite3_open_v2(native.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        if (error)
            *error = QString::fromUtf8(sqlite3_errmsg(m_db));
        // SQLite usually hands back a handle even when opening fails. It holds the error text, so
        // it is closed only after that has been read.
        sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    sqlite3_busy_timeout(m_db, 5000);
    char *message = nullptr;
    // AUTOINCREMENT never gives a removed row's number to a later one, so an old sequence cannot
    // delete a newer write.
    const int rc = sqlite3_exec(m_db,
                                "PRAGMA journal_mode=WAL;"
                                "CREATE TABLE IF NOT EXISTS pending("
                                " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                                " mutation_id TEXT NOT NULL,"
                                " collection TEXT NOT NULL,"
                                " id TEXT NOT NULL,"
                                " mode TEXT NOT NULL,"
                                " fields TEXT NOT NULL)",
                                nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        if (error)
            *error = QString::fromUtf8(message);
        sqlite3_free(message);
        sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    return true;
}

void PendingWriteQueue::append(const DocumentPath &path, StorageEngine::WriteMode mode,
                               const FieldMap &fields)
{
    const QString mutationId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!m_db) {
        m_memory.append({m_nextMemorySequence++, mutationId, path, mode, fields});
        return;
    }
    Statement insert(m_db, "INSERT INTO pending(mutation_id, collection, id, mode, fields) "
                           "VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, mutationId);
    insert.bind(2, path.collection);
    insert.bind(3, path.id);
    insert.bind(4, modeName(mode));
    insert.bind(
        5, QString::fromUtf8(QJsonDocument(fieldsToJson(fields)).toJson(QJsonDocument::Compact)));
    // A failed insert falls back to memory. The negated number stays apart from the positive ones
    // SQLite assigns: with the counter at 7, the entry gets -7 and the counter moves to 8.
    if (sqlite3_step(insert.get()) != SQLITE_DONE)
        m_memory.append({-m_nextMemorySequence++, mutationId, path, mode, fields});
}

std::optional<PendingWriteQueue::Entry> PendingWriteQueue::front() const
{
    // Entries that could not be written to disk stay in memory; the disk ones
    // are older whenever both exist, since a failing disk stays failing.
    if (m_db) {
        Statement select(m_db, "SELECT seq, mutation_id, collection, id, mode, fields "
                               "FROM pending ORDER BY seq LIMIT 1");
        // Every path through the body returns, so this runs at most once per call; after dropping
        // an unreadable row, the next one is found by calling front again.
        while (select && sqlite3_step(select.get()) == SQLITE_ROW) {
            Entry entry;
            entry.sequence = sqlite3_column_int64(select.get(), 0);
            entry.mutationId = select.text(1);
            entry.path = {select.text(2), select.text(3)};
            const auto mode = modeFromName(select.text(4));
            const auto fields =
                fieldsFromJson(QJsonDocument::fromJson(select.text(5).toUtf8()).object());
            if (!mode || !fields) {
                // Unreadable: it can never be sent, so it must not block the rest.
                const_cast<PendingWriteQueue *>(this)->remove(entry.sequence);
                return front();
            }
            entry.mode = *mode;
            entry.fields = *fields;
            return entry;
        }
    }
    if (!m_memory.isEmpty())
        return m_memory.first();
    return std::nullopt;
}

// Memory is searched first, and a match there leaves the table untouched. An unknown sequence
// changes nothing.
void PendingWriteQueue::remove(qint64 sequence)
{
    for (qsizetype i = 0; i < m_memory.size(); ++i) {
        if (m_memory[i].sequence == sequence) {
            m_memory.removeAt(i);
            return;
        }
    }
    if (!m_db)
        return;
    Statement erase(m_db, "DELETE FROM pending WHERE seq = ?");
    sqlite3_bind_int64(erase.get(), 1, sequence);
    sqlite3_step(erase.get());
}

// Adds both stores: three rows and one entry in memory give 4. Unreadable rows count until front
// drops them.
qsizetype PendingWriteQueue::size() const
{
    qsizetype count = m_memory.size();
    if (m_db) {
        Statement select(m_db, "SELECT count(*) FROM pending");
        if (select && sqlite3_step(select.get()) == SQLITE_ROW)
            count += sqlite3_column_int64(select.get(), 0);
    }
    return count;
}
