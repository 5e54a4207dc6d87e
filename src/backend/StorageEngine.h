#pragma once

#include "backend/BackendTypes.h"

#include <QByteArray>
#include <QString>

#include <functional>

// The credentials of an anonymous account, kept in the profile so that the
// same installation is the same account at the next start. Secret: never log.
struct AccountCredentials
{
    QString account; // the account's id (shown as the user id after sign-in)
    QString secret;

    bool operator==(const AccountCredentials &) const = default;
};

// One document store: the embedded SQLite engine or the networked PostgreSQL
// one. Everything here is synchronous and runs on the backend's own thread
// (the thread that created the engine), never on the main thread; the engine
// may use that thread's event loop for its change feed.
class StorageEngine
{
public:
    enum class WriteMode {
        Set,    // replace the document, creating it if needed
        Merge,  // merge into the document, creating it if needed
        Update, // merge into the document; NotFound when it is missing
        Create, // create the document; AlreadyExists when it exists
    };

    // The largest document (its stored JSON form) and file the engine keeps.
    static constexpr qint64 maximumDocumentBytes = 1024 * 1024;
    static constexpr qint64 maximumFileBytes = 5 * 1024 * 1024;

    virtual ~StorageEngine() = default;

    // "sqlite" or "postgresql".
    virtual QString kind() const = 0;
    // Which store this is (for keeping one account per store), without secrets.
    virtual QString storeIdentity() const = 0;

    // Connects, creating or migrating the schema where needed. Unavailable when
    // the store cannot be reached (try again later).
    virtual Completion connect() = 0;
    virtual bool isConnected() const = 0;

    // Makes a new anonymous account; does not sign in.
    virtual Outcome<AccountCredentials> createAccount() = 0;
    // Acts as the account from now on. Unauthenticated for unknown credentials.
    virtual Completion signIn(const AccountCredentials &credentials) = 0;
    // Deletes the signed-in account; afterwards nobody is signed in.
    virtual Completion deleteAccount() = 0;

    virtual Outcome<DocumentSnapshot> getDocument(const DocumentPath &path) = 0;
    // Applies `fields` (placeholders included) atomically with the engine's
    // clock as the server time. A write with a `mutationId` the store has
    // already applied succeeds without applying it again.
    virtual Completion writeDocument(const DocumentPath &path, const FieldMap &fields,
                                     WriteMode mode, const QString &mutationId = {}) = 0;
    // Succeeds also when the document does not exist.
    virtual Completion deleteDocument(const DocumentPath &path, const QString &mutationId = {}) = 0;
    virtual Outcome<QList<DocumentSnapshot>> runQuery(const Query &query) = 0;

    virtual Completion uploadFile(const QString &path, const QByteArray &bytes) = 0;
    // A URL that any client of the same store can download the file from, as
    // it is after the latest upload.
    virtual Outcome<QString> downloadUrl(const QString &path) = 0;
    // ResourceExhausted when the file is larger than `maximumSize`.
    virtual Outcome<QByteArray> downloadFile(const QString &url, qint64 maximumSize) = 0;

    // Called on the engine's thread when documents may have changed, here or
    // in another process or machine: with their paths, a path once for each
    // change (so that a flood shows as one), or an empty list when anything
    // may have changed (after a reconnect, say).
    std::function<void(const QList<DocumentPath> &paths)> onChange;
    // Called on the engine's thread when a connection was lost.
    std::function<void()> onConnectionLost;
};
