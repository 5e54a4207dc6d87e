#pragma once

#include "backend/BackendConfig.h"
#include "backend/BackendTypes.h"
#include "backend/PendingWriteQueue.h"
#include "backend/StorageEngine.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

// Lives on the backend's own thread and does everything that touches the
// store there: operations, the queue of unawaited writes, the live
// listeners, and reconnecting after a lost connection. Results and listener
// callbacks leave it through the delivery functions, which the main-thread
// side queues onto the main thread.
class BackendWorker : public QObject
{
    Q_OBJECT

public:
    using EngineFactory = std::function<std::unique_ptr<StorageEngine>()>;
    using QueryDelivery = std::function<void(quint64 listenerId, const QuerySnapshot &)>;
    using DocumentDelivery = std::function<void(quint64 listenerId, const DocumentSnapshot &)>;

    BackendWorker(EngineFactory factory, QString accountFile, QString queueFile,
                  QString storeIdentity);
    ~BackendWorker() override;

    // Runs once on the worker thread before anything else.
    // `queueChanged` reports the queue's length and how many unawaited writes
    // this worker has received so far.
    void start(QueryDelivery queryDelivery, DocumentDelivery documentDelivery,
               std::function<void(qsizetype, quint64)> queueChanged);
    // Told (on the worker's thread) when the store no longer knew the stored
    // account and a new one replaced it: the lost account's id, the new one's.
    void setAccountReplacedDelivery(std::function<void(QString, QString)> delivery)
    {
        m_accountReplaced = std::move(delivery);
    }

    // Told (on the worker's thread) when the store can no longer be used,
    // each time the reason changes, and with nothing once it answers again.
    void setStoreProblemDelivery(std::function<void(std::optional<BackendError>)> delivery)
    {
        m_storeProblemChanged = std::move(delivery);
    }
    // Told (on the worker's thread) when an account made later than asked
    // for (the store could not be reached then) signs in.
    void setSignedUpDelivery(std::function<void(QString)> delivery)
    {
        m_signedUp = std::move(delivery);
    }

    std::optional<AccountCredentials> storedCredentials() const { return m_credentials; }

    Outcome<QString> signInAnonymously();
    Completion deleteUser();

    Outcome<DocumentSnapshot> getDocument(const DocumentPath &path);
    Completion writeDocument(const DocumentPath &path, const FieldMap &fields,
                             StorageEngine::WriteMode mode);
    Completion deleteDocument(const DocumentPath &path);
    Outcome<QList<DocumentSnapshot>> runQuery(const Query &query);
    void enqueueWrite(const DocumentPath &path, const FieldMap &fields,
                      StorageEngine::WriteMode mode);

    void addQueryListener(quint64 id, const Query &query);
    void addDocumentListener(quint64 id, const DocumentPath &path);
    void removeListener(quint64 id);

    Completion uploadFile(const QString &path, const QByteArray &bytes);
    Outcome<QString> downloadUrl(const QString &path);
    Outcome<QByteArray> downloadFile(const QString &url, qint64 maximumSize);

    // Delay before the next reconnection attempt: doubling from half a
    // second up to thirty.
    static int backoffMs(int attempt);
    // A change reaches the listeners at once: it starts a pass over them as
    // soon as it is noticed, unless a pass ended less than passIntervalMs
    // before; then the changes noticed meanwhile are taken together when
    // that time is up. In a flood (a pass found more than floodChanges
    // changes waiting) the interval doubles with each such pass, up to
    // floodPassIntervalMs; a pass that found fewer sets it back. (A poke and
    // its being marked delivered are two changes that often come together.)
    static constexpr int passIntervalMs = 10;
    static constexpr int floodPassIntervalMs = 200;
    static constexpr int floodChanges = 3;
    // After a new account replaced a lost one, queued writes wait this long
    // at most for the profile to be published again (resumeQueuedWrites).
    static constexpr int queueHoldAfterNewAccountMs = 30000;

    // Lets queued writes go again after an account replacement.
    void resumeQueuedWrites();
    // Reads the live listeners have made so far, on any thread (tests).
    quint64 listenerReadCount() const { return m_listenerReads.load(); }

private:
    struct Listener
    {
        bool isQuery = true;
        Query query;
        DocumentPath path;
        bool delivered = false;
        QHash<QString, DocumentSnapshot> lastDocuments; // query listeners, by id
        DocumentSnapshot lastDocument;                  // document listeners
    };

    // Connects and signs in as needed. Any error it gives is the caller's.
    Completion ensureReady();
    // Records a lost connection when `error` says so and schedules a retry.
    template <typename T> T checked(T outcome);
    // The stored account was refused by a store that can be reached: the
    // store has lost it. Signs up as a new anonymous account in its place.
    Completion replaceLostAccount(const BackendError &refusal);
    // Makes the account an earlier signInAnonymously could not.
    Completion signUp();
    void noteStoreProblem(const std::optional<BackendError> &problem);
    void handleConnectionLost();
    void scheduleReconnect();
    void reconnect();
    void drainQueue();
    void scheduleWriteRetry();
    void noteChanges(const QList<DocumentPath> &paths);
    void processChanges();
    void refresh(quint64 id, Listener &listener);
    bool saveCredentials(const std::optional<AccountCredentials> &credentials);
    void loadCredentials();

    EngineFactory m_factory;
    std::unique_ptr<StorageEngine> m_engine;
    QString m_accountFile;
    QString m_queueFile;
    QString m_storeIdentity;
    std::optional<AccountCredentials> m_credentials;
    bool m_signedIn = false;
    PendingWriteQueue m_queue;
    QHash<quint64, Listener> m_listeners;
    QSet<DocumentPath> m_changedPaths;
    bool m_everythingChanged = false;
    bool m_processScheduled = false;
    QElapsedTimer m_lastPass;           // since the end of the last pass over the listeners
    int m_passPauseMs = passIntervalMs; // after the last pass, before the next one
    qsizetype m_changesSincePass = 0;
    QTimer m_reconnectTimer{this}; // a child, so that it moves to the worker's thread
    int m_reconnectAttempt = 0;
    QTimer m_writeRetryTimer{this}; // queued writes refused for a while
    int m_writeRetryAttempt = 0;
    QueryDelivery m_deliverQuery;
    DocumentDelivery m_deliverDocument;
    std::function<void(qsizetype, quint64)> m_queueChanged;
    quint64 m_receivedWrites = 0;
    std::function<void(QString, QString)> m_accountReplaced;
    std::function<void(std::optional<BackendError>)> m_storeProblemChanged;
    std::optional<BackendError> m_storeProblem;
    std::function<void(QString)> m_signedUp;
    bool m_signUpWanted = false;   // signInAnonymously failed: sign up on the next use
    QTimer m_queueHoldTimer{this}; // queued writes wait for the profile after a new account
    std::atomic<quint64> m_listenerReads{0};
};
