#pragma once

#include "backend/StorageEngine.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;
class QFileSystemWatcher;
class QTimer;

// The embedded engine: one SQLite file shared by every Nookling process of this
// OS user, so that two profiles on one machine see each other's writes live.
// It serves one OS user, so it enforces no access rules beyond requiring a
// signed-in account. It keeps what the networked store keeps: an account owns
// the user ids whose profile or photo it writes first, and deleting it removes
// everything of those users (profile, photo, friendships, pokes to and from
// them); a friendship's end removes the pokes between its two users; delivered
// pokes and notes are removed `retention_days` (the table `settings`, 7 by
// default) after their delivery, looked for at every connection and every few
// hundred changes.
//
// Other processes' commits are noticed through inotify on the database and its
// write-ahead log, confirmed with PRAGMA data_version, and read from the
// `changes` table that every document write appends to in its transaction.
class SqliteEngine : public StorageEngine
{
public:
    // The schema this build creates and reads (PRAGMA user_version). 2: a
    // users document's "inviteCode" string is unique. 3: user owners, when a
    // document was written, and the settings table.
    static constexpr int schemaVersion = 3;
    // PRAGMA application_id: "Nook", marks the file as ours.
    static constexpr int applicationId = 0x4E6F6F6B;
    // The change feed keeps at least this many of the latest rows, and drops
    // rows older than `keptChangeSeconds`.
    static constexpr qint64 keptChanges = 10000;
    static constexpr double keptChangeSeconds = 3600;

    explicit SqliteEngine(const QString &databasePath);
    ~SqliteEngine() override;
    SqliteEngine(const SqliteEngine &) = delete;
    SqliteEngine &operator=(const SqliteEngine &) = delete;

    QString databasePath() const { return m_path; }

    QString kind() const override;
    QString storeIdentity() const override;

    Completion connect() override;
    bool isConnected() const override { return m_db != nullptr; }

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
    struct StoredDocument
    {
        FieldMap fields;
        qint64 version = 0;
    };

    Completion prepareFile();
    Completion openDatabase();
    Completion checkOwnership(bool *isNew);
    // What PRAGMA quick_check finds wrong, nothing when the file is sound.
    Outcome<std::optional<QString>> findDamage();
    Completion setDamagedFileAside(const QString &damage);
    Completion createOrMigrateSchema();
    Completion migrateToUniqueInviteCodes();
    Completion migrateToOwnersAndRetention();
    // Records the signed-in account as the owner of `userId` unless another
    // account owns it.
    Completion claimUser(const QString &userId);
    // Runs `sql`, a DELETE ... RETURNING collection, id with the texts bound
    // as ?1, ?2, ..., and records a change for each removed document (in the
    // caller's transaction): the changes' numbers and paths.
    Outcome<QList<std::pair<qint64, DocumentPath>>>
    deleteAndRecord(const QByteArray &sql, const QStringList &texts, const QString &action);
    Completion removeExpiredPokes();
    void closeDatabase();
    void startWatching();

    sqlite3_stmt *statement(const QByteArray &sql);
    BackendError sqliteError(const QString &action) const;
    Completion exec(const char *sql, const QString &action);
    std::optional<BackendError> requireAccount() const;

    // `damaged` (if given) tells a document that cannot be decoded from an
    // SQLite failure.
    Outcome<std::optional<StoredDocument>> readDocument(const DocumentPath &path,
                                                        bool *damaged = nullptr);
    Outcome<bool> mutationApplied(const QString &mutationId);
    Completion recordMutation(const QString &mutationId);
    Outcome<qint64> nextVersion();
    Outcome<qint64> appendChange(const DocumentPath &path);
    Completion trimChanges(qint64 latestSeq);
    void noteOwnChange(qint64 seq, const DocumentPath &path);

    void scheduleCheck(int delayMs);
    void checkForChanges();
    std::optional<qint64> readDataVersion();

    QString m_path;
    sqlite3 *m_db = nullptr;
    QHash<QByteArray, sqlite3_stmt *> m_statements;
    QString m_account;

    // Change feed state, all on the engine's thread.
    std::unique_ptr<QFileSystemWatcher> m_watcher;
    std::unique_ptr<QTimer> m_pollTimer;
    std::unique_ptr<QTimer> m_checkTimer;
    qint64 m_dataVersion = -1;
    qint64 m_lastSeq = 0;
    QSet<qint64> m_ownSeqs;
    QList<DocumentPath> m_pendingPaths;
    int m_rechecksLeft = 0;
};
