#pragma once

#include "backend/BackendConfig.h"
#include "backend/BackendTypes.h"
#include "backend/StorageEngine.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>

class BackendWorker;
class PendingCall;

// A live listener; pass it to removeListener to stop its callbacks.
struct ListenerRegistration
{
    quint64 id = 0;
    bool isValid() const { return id != 0; }
};

// The application's one connection to the document store: anonymous
// accounts, documents, queries, live listeners and files. Every store access
// runs on the backend's own thread; completions and listener callbacks arrive
// on the thread that created this object (the main thread).
class Backend : public QObject
{
    Q_OBJECT

public:
    using EngineFactory = std::function<std::unique_ptr<StorageEngine>()>;

    // `profileDirectory`: a private folder of the profile that keeps the
    // account and the queue of unawaited writes.
    Backend(EngineFactory factory, const QString &storeIdentity, const QString &profileDirectory,
            QObject *parent = nullptr);
    // The engine the configuration names.
    static std::unique_ptr<Backend>
    create(const BackendConfig &config, const QString &profileDirectory, QObject *parent = nullptr);
    static EngineFactory engineFactory(const BackendConfig &config);
    ~Backend() override;

    // The signed-in account's id, or nothing; known at once from the profile.
    std::optional<QString> currentUserId() const { return m_currentUserId; }
    QCoro::Task<Outcome<QString>> signInAnonymously();
    QCoro::Task<Completion> deleteUser();

    QCoro::Task<Outcome<DocumentSnapshot>> getDocument(DocumentPath path);
    QCoro::Task<Completion> setDocument(DocumentPath path, FieldMap fields, bool merge = false);
    // Fails with NotFound when the document does not exist.
    QCoro::Task<Completion> updateDocument(DocumentPath path, FieldMap fields);
    // Succeeds when the document does not exist.
    QCoro::Task<Completion> deleteDocument(DocumentPath path);
    // A new document with a generated id.
    QCoro::Task<Outcome<DocumentPath>> addDocument(QString collection, FieldMap fields);

    // Unawaited writes: kept on disk in the profile and delivered in order as
    // soon as the store can be reached, also after a restart.
    void setDocumentUnawaited(const DocumentPath &path, const FieldMap &fields, bool merge);
    void updateDocumentUnawaited(const DocumentPath &path, const FieldMap &fields);
    // How many unawaited writes the store has not taken yet (as last known on
    // this thread), and a wait of at most `timeoutMs` until there are none.
    qsizetype pendingWriteCount() const { return m_pendingWrites; }
    QCoro::Task<bool> waitForPendingWrites(int timeoutMs);

    QCoro::Task<Outcome<QList<DocumentSnapshot>>> runQuery(Query query);
    // The first callback reports every matching document as added; later
    // ones what was added, modified or removed (also by no longer matching).
    ListenerRegistration addQueryListener(const Query &query,
                                          std::function<void(const QuerySnapshot &)> callback);
    ListenerRegistration
    addDocumentListener(const DocumentPath &path,
                        std::function<void(const DocumentSnapshot &)> callback);
    // No callback arrives for the registration after this.
    void removeListener(ListenerRegistration registration);

    QCoro::Task<Completion> uploadFile(QString path, QByteArray bytes);
    QCoro::Task<Outcome<QString>> downloadUrl(QString path);
    QCoro::Task<Outcome<QByteArray>> downloadFile(QString url, qint64 maximumSize);

    // A document id as the store generates them: 20 letters and digits.
    static QString generateDocumentId();

    // After accountReplaced: queued writes waited for the user's profile to
    // be published again; they go now (and after a while in any case).
    void resumeQueuedWrites();
    // Forgets the account kept in `profileDirectory` and the writes queued
    // for it; only while no Backend uses that folder.
    static void forgetStoredAccount(const QString &profileDirectory);
    // How many reads the live listeners have made (tests and benchmarks).
    quint64 listenerReadCount() const;
    // Why the store cannot be used at the moment (it cannot be reached, it
    // refuses the account, its file or schema is unusable), as last known on
    // this thread; nothing while it answers.
    std::optional<BackendError> storeProblem() const { return m_storeProblem; }

signals:
    void pendingWriteCountChanged(qsizetype count);
    // The store no longer knew the stored account (it lost its data) and a
    // new anonymous account took its place; queued writes wait for
    // resumeQueuedWrites.
    void accountReplaced(const QString &lostAccount, const QString &newAccount);
    void storeProblemChanged();

private:
    template <typename T>
    std::pair<PendingCall *, std::shared_ptr<T>> post(std::function<T(BackendWorker &)> job);
    template <typename T> QCoro::Task<T> call(std::function<T(BackendWorker &)> job);

    QThread m_thread;
    BackendWorker *m_worker = nullptr; // lives on m_thread
    std::optional<QString> m_currentUserId;
    quint64 m_nextListenerId = 1;
    QHash<quint64, std::function<void(const QuerySnapshot &)>> m_queryCallbacks;
    QHash<quint64, std::function<void(const DocumentSnapshot &)>> m_documentCallbacks;
    qsizetype m_pendingWrites = 0;
    std::optional<BackendError> m_storeProblem;
    quint64 m_sentWrites = 0; // unawaited writes handed to the worker
};
