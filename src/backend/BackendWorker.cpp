#include "backend/BackendWorker.h"

#include "diagnostics/DebugLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSaveFile>

BackendWorker::BackendWorker(EngineFactory factory, QString accountFile, QString queueFile,
                             QString storeIdentity)
    : m_factory(std::move(factory)), m_accountFile(std::move(accountFile)),
      m_queueFile(std::move(queueFile)), m_storeIdentity(std::move(storeIdentity))
{
    // Reading the account here, on the creating thread, lets the main thread
    // know the current user at once.
    loadCredentials();
}

BackendWorker::~BackendWorker() = default;

void BackendWorker::start(QueryDelivery queryDelivery, DocumentDelivery documentDelivery,
                          std::function<void(qsizetype, quint64)> queueChanged)
{
    m_deliverQuery = std::move(queryDelivery);
    m_deliverDocument = std::move(documentDelivery);
    m_queueChanged = std::move(queueChanged);
    m_engine = m_factory();
    m_engine->onChange = [this](const QList<DocumentPath> &paths) { noteChanges(paths); };
    m_engine->onConnectionLost = [this] {
        // Called from inside an engine call: act once it has returned.
        QMetaObject::invokeMethod(this, &BackendWorker::handleConnectionLost, Qt::QueuedConnection);
    };
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &BackendWorker::reconnect);
    m_writeRetryTimer.setSingleShot(true);
    connect(&m_writeRetryTimer, &QTimer::timeout, this, &BackendWorker::drainQueue);
    m_queueHoldTimer.setSingleShot(true);
    connect(&m_queueHoldTimer, &QTimer::timeout, this, &BackendWorker::drainQueue);
    m_queue.open(m_queueFile);
    if (!m_queue.isEmpty()) {
        m_queueChanged(m_queue.size(), m_receivedWrites);
        drainQueue();
    }
}

int BackendWorker::backoffMs(int attempt)
{
    const int base = 500 << qMin(attempt, 6); // 0.5 s … 32 s
    return qMin(base, 30000);
}

void BackendWorker::loadCredentials()
{
    QFile file(m_accountFile);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonObject stores = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonObject entry = stores.value(m_storeIdentity).toObject();
    const QString account = entry.value(QStringLiteral("account")).toString();
    const QString secret = entry.value(QStringLiteral("secret")).toString();
    if (!account.isEmpty() && !secret.isEmpty())
        m_credentials = AccountCredentials{account, secret};
}

bool BackendWorker::saveCredentials(const std::optional<AccountCredentials> &credentials)
{
    QJsonObject stores;
    {
        QFile existing(m_accountFile);
        if (existing.open(QIODevice::ReadOnly))
            stores = QJsonDocument::fromJson(existing.readAll()).object();
    }
    if (credentials) {
        stores.insert(m_storeIdentity,
                      QJsonObject{{QStringLiteral("account"), credentials->account},
                                  {QStringLiteral("secret"), credentials->secret}});
    } else {
        stores.remove(m_storeIdentity);
    }
    QDir().mkpath(QFileInfo(m_accountFile).absolutePath());
    QSaveFile file(m_accountFile);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Owner-only before any secret is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(stores).toJson(QJsonDocument::Indented));
    return file.commit();
}

template <typename T> T BackendWorker::checked(T outcome)
{
    // A lost connection is noted as the store's problem there.
    if (!outcome.ok() && outcome.error().isTransient())
        handleConnectionLost();
    return outcome;
}

void BackendWorker::noteStoreProblem(const std::optional<BackendError> &problem)
{
    const auto same = [](const std::optional<BackendError> &a,
                         const std::optional<BackendError> &b) {
        return a.has_value() == b.has_value() &&
               (!a || (a->code == b->code && a->cause == b->cause));
    };
    if (same(problem, m_storeProblem))
        return;
    m_storeProblem = problem;
    if (m_storeProblemChanged)
        m_storeProblemChanged(problem);
}

Completion BackendWorker::ensureReady()
{
    if (!m_engine->isConnected()) {
        m_signedIn = false;
        const Completion connected = m_engine->connect();
        if (!connected.ok()) {
            noteStoreProblem(connected.error());
            scheduleReconnect();
            return connected;
        }
    }
    if (!m_signedIn && m_credentials) {
        const Completion signedIn = m_engine->signIn(*m_credentials);
        if (!signedIn.ok()) {
            if (signedIn.error().isTransient())
                scheduleReconnect();
            // Stored credentials were taken by this store once (they are kept
            // only after a sign-in); a store that answers and refuses them now
            // has lost the account, and waiting would never bring it back.
            else if (signedIn.error().code == BackendError::Unauthenticated &&
                     m_engine->isConnected())
                return replaceLostAccount(signedIn.error());
            noteStoreProblem(signedIn.error());
            return signedIn;
        }
        m_signedIn = true;
    } else if (!m_signedIn && m_signUpWanted) {
        if (Completion signedUp = signUp(); !signedUp.ok())
            return signedUp;
    }
    noteStoreProblem(std::nullopt);
    return succeeded();
}

Completion BackendWorker::signUp()
{
    const Outcome<AccountCredentials> created = m_engine->createAccount();
    Completion signedIn = created.ok() ? m_engine->signIn(created.value()) : created.error();
    if (!signedIn.ok()) {
        if (signedIn.error().isTransient() && !m_engine->isConnected())
            scheduleReconnect();
        noteStoreProblem(signedIn.error());
        return signedIn;
    }
    m_credentials = created.value();
    m_signedIn = true;
    m_signUpWanted = false;
    const bool saved = saveCredentials(m_credentials);
    if (m_signedUp)
        m_signedUp(m_credentials->account);
    // Listeners started before signing in could see nothing; now they can.
    noteChanges({});
    if (!saved)
        return BackendError{BackendError::Internal,
                            QStringLiteral("Could not keep the new account in the profile")};
    return succeeded();
}

Completion BackendWorker::replaceLostAccount(const BackendError &refusal)
{
    const QString lost = m_credentials->account;
    // The old credentials stay in the profile until new ones replace them, so
    // a failure here is tried again with the next use.
    const Outcome<AccountCredentials> created = m_engine->createAccount();
    if (!created.ok()) {
        scheduleReconnect();
        return created.error();
    }
    const Completion signedIn = m_engine->signIn(created.value());
    if (!signedIn.ok()) {
        scheduleReconnect();
        return signedIn;
    }
    m_credentials = created.value();
    m_signedIn = true;
    if (!saveCredentials(m_credentials))
        DebugLog::log(QStringLiteral("Backend: could not keep the new account in the profile"));
    DebugLog::log(QStringLiteral("Backend: the store no longer knows account %1 (%2); signed up "
                                 "again as %3")
                      .arg(lost, BackendError::codeName(refusal.code), m_credentials->account));
    // Queued writes wait until the user's profile is there again (an update
    // of it would find no document), for a while at most.
    m_queueHoldTimer.start(queueHoldAfterNewAccountMs);
    if (m_accountReplaced)
        m_accountReplaced(lost, m_credentials->account);
    // What the listeners saw was the old account's view of a store that has
    // lost it: start each one afresh, so that documents the store no longer
    // has (friendships, say) are not reported as removed by anyone.
    for (Listener &listener : m_listeners) {
        listener.delivered = false;
        listener.lastDocuments.clear();
        listener.lastDocument = {};
    }
    noteChanges({});
    return succeeded();
}

void BackendWorker::resumeQueuedWrites()
{
    if (!m_queueHoldTimer.isActive())
        return;
    m_queueHoldTimer.stop();
    drainQueue();
}

Outcome<QString> BackendWorker::signInAnonymously()
{
    // Whatever stops it now, the account is made on a later use of the store.
    m_signUpWanted = true;
    // Signs up unless signed in already.
    const Completion ready = ensureReady();
    if (!ready.ok())
        return ready.error();
    if (m_signUpWanted) {
        if (const Completion signedUp = signUp(); !signedUp.ok())
            return signedUp.error();
    }
    return m_credentials->account;
}

Completion BackendWorker::deleteUser()
{
    const Completion ready = ensureReady();
    if (!ready.ok())
        return ready;
    const Completion deleted = checked(m_engine->deleteAccount());
    if (deleted.ok()) {
        m_signUpWanted = false;
        m_credentials.reset();
        m_signedIn = false;
        saveCredentials(std::nullopt);
    }
    return deleted;
}

Outcome<DocumentSnapshot> BackendWorker::getDocument(const DocumentPath &path)
{
    const Completion ready = ensureReady();
    if (!ready.ok())
        return ready.error();
    return checked(m_engine->getDocument(path));
}

Completion BackendWorker::writeDocument(const DocumentPath &path, const FieldMap &fields,
                                        StorageEngine::WriteMode mode)
{
    const Completion ready = ensureReady();
    if (!ready.ok())
        return ready;
    return checked(m_engine->writeDocument(path, fields, mode));
}

Completion BackendWorker::deleteDocument(const DocumentPath &path)
{
    const Completion ready = ensureReady();
    if (!ready.ok())
        return ready;
    return checked(m_engine->deleteDocument(path));
}

Outcome<QList<DocumentSnapshot>> BackendWorker::runQuery(const Query &query)
{
    const Completion ready = ensureReady();
    if (!ready.ok())
        return ready.error();
    return checked(m_engine->runQuery(query));
}

Completion BackendWorker::uploadFile(const QString &path, const QByteArray &bytes)
{
    const Completion ready = ensureReady();
    if (!ready.ok())
        return ready;
    return checked(m_engine->uploadFile(path, bytes));
}

Outcome<QString> BackendWorker::downloadUrl(const QString &path)
{
    const Completion ready = ensureReady();
    if (!ready.ok())
        return ready.error();
    return checked(m_engine->downloadUrl(path));
}

Outcome<QByteArray> BackendWorker::downloadFile(const QString &url, qint64 maximumSize)
{
    const Completion ready = ensureReady();
    if (!ready.ok())
        return ready.error();
    return checked(m_engine->downloadFile(url, maximumSize));
}

void BackendWorker::enqueueWrite(const DocumentPath &path, const FieldMap &fields,
                                 StorageEngine::WriteMode mode)
{
    m_queue.append(path, mode, fields);
    ++m_receivedWrites;
    m_queueChanged(m_queue.size(), m_receivedWrites);
    drainQueue();
}

void BackendWorker::drainQueue()
{
    if (m_queueHoldTimer.isActive())
        return;
    bool changed = false;
    while (const std::optional<PendingWriteQueue::Entry> entry = m_queue.front()) {
        // A new account replacing a lost one holds the queue (ensureReady
        // may have made one just now).
        if (!ensureReady().ok() || m_queueHoldTimer.isActive())
            break;
        const Completion written = checked(
            m_engine->writeDocument(entry->path, entry->fields, entry->mode, entry->mutationId));
        if (!written.ok() && !written.error().isPermanent()) {
            // Kept, in order. A lost connection is retried when it is back;
            // anything else that may pass later (a rate limit, a full
            // notification queue, a busy store) after a growing pause.
            if (!written.error().isTransient())
                scheduleWriteRetry();
            break;
        }
        // Written, or refused for good (a rule, a missing document for an
        // update, an invalid or too large write): either way it leaves the
        // queue.
        if (!written.ok())
            DebugLog::log(QStringLiteral("Backend: queued write to %1 dropped: %2")
                              .arg(entry->path.toString(), written.error().fullDescription()));
        m_writeRetryAttempt = 0;
        m_queue.remove(entry->sequence);
        changed = true;
    }
    if (changed)
        m_queueChanged(m_queue.size(), m_receivedWrites);
}

void BackendWorker::handleConnectionLost()
{
    if (m_engine && m_engine->isConnected())
        return;
    noteStoreProblem(BackendError{BackendError::Unavailable,
                                  QStringLiteral("the connection to the store was lost")});
    m_signedIn = false;
    scheduleReconnect();
}

void BackendWorker::scheduleReconnect()
{
    if (m_reconnectTimer.isActive())
        return;
    // Nothing waits for the store: connect again on the next use.
    if (m_listeners.isEmpty() && m_queue.isEmpty())
        return;
    const int delay = backoffMs(m_reconnectAttempt++);
    // Up to a fifth more, so that many clients do not come back in step.
    m_reconnectTimer.start(delay + int(QRandomGenerator::global()->bounded(delay / 5 + 1)));
}

void BackendWorker::scheduleWriteRetry()
{
    if (m_writeRetryTimer.isActive())
        return;
    const int delay = backoffMs(m_writeRetryAttempt++);
    m_writeRetryTimer.start(delay + int(QRandomGenerator::global()->bounded(delay / 5 + 1)));
}

void BackendWorker::reconnect()
{
    if (!ensureReady().ok())
        return; // ensureReady scheduled the next attempt
    m_reconnectAttempt = 0;
    drainQueue();
    // Changes made while away were not announced: look at everything again.
    noteChanges({});
}

void BackendWorker::addQueryListener(quint64 id, const Query &query)
{
    Listener listener;
    listener.query = query;
    refresh(id, m_listeners.insert(id, listener).value());
}

void BackendWorker::addDocumentListener(quint64 id, const DocumentPath &path)
{
    Listener listener;
    listener.isQuery = false;
    listener.path = path;
    refresh(id, m_listeners.insert(id, listener).value());
}

void BackendWorker::removeListener(quint64 id)
{
    m_listeners.remove(id);
}

void BackendWorker::noteChanges(const QList<DocumentPath> &paths)
{
    if (paths.isEmpty())
        m_everythingChanged = true;
    for (const DocumentPath &path : paths)
        m_changedPaths.insert(path);
    // "Everything" from an engine means more changes than it lists.
    m_changesSincePass += paths.isEmpty() ? floodChanges + 1 : paths.size();
    if (!m_processScheduled) {
        // Change notifications are hints: one after a quiet moment is taken
        // at once, and in a flood of them passes come at most every
        // floodPassIntervalMs, so a flood costs a bounded number of
        // re-queries.
        m_processScheduled = true;
        const qint64 since = m_lastPass.isValid() ? m_lastPass.elapsed() : qint64(m_passPauseMs);
        const int wait = since >= m_passPauseMs ? 0 : int(m_passPauseMs - since);
        QTimer::singleShot(wait, this, &BackendWorker::processChanges);
    }
}

void BackendWorker::processChanges()
{
    m_processScheduled = false;
    const qsizetype noticed = std::exchange(m_changesSincePass, 0);
    m_passPauseMs =
        noticed > floodChanges ? qMin(m_passPauseMs * 2, floodPassIntervalMs) : passIntervalMs;
    const bool everything = m_everythingChanged;
    const QSet<DocumentPath> paths = std::exchange(m_changedPaths, {});
    m_everythingChanged = false;
    QSet<QString> collections;
    for (const DocumentPath &path : paths)
        collections.insert(path.collection);

    const QList<quint64> ids = m_listeners.keys();
    for (quint64 id : ids) {
        auto it = m_listeners.find(id);
        if (it == m_listeners.end())
            continue;
        const bool affected =
            everything || !it->delivered ||
            (it->isQuery ? collections.contains(it->query.collection) : paths.contains(it->path));
        if (affected)
            refresh(id, it.value());
    }
    m_lastPass.start();
}

void BackendWorker::refresh(quint64 id, Listener &listener)
{
    if (!ensureReady().ok())
        return; // the reconnect looks at every listener again
    ++m_listenerReads;
    if (!listener.isQuery) {
        const Outcome<DocumentSnapshot> read = checked(m_engine->getDocument(listener.path));
        if (!read.ok())
            return; // listener errors are dropped
        const DocumentSnapshot &snapshot = read.value();
        const bool changed = !listener.delivered ||
                             snapshot.exists != listener.lastDocument.exists ||
                             snapshot.version != listener.lastDocument.version;
        if (!changed)
            return;
        listener.delivered = true;
        listener.lastDocument = snapshot;
        m_deliverDocument(id, snapshot);
        return;
    }

    const Outcome<QList<DocumentSnapshot>> result = checked(m_engine->runQuery(listener.query));
    if (!result.ok())
        return;
    QuerySnapshot snapshot;
    snapshot.documents = result.value();
    QHash<QString, DocumentSnapshot> current;
    for (const DocumentSnapshot &document : snapshot.documents) {
        current.insert(document.path.id, document);
        const auto previous = listener.lastDocuments.constFind(document.path.id);
        if (previous == listener.lastDocuments.cend())
            snapshot.changes.append({DocumentChangeType::Added, document});
        else if (previous->version != document.version)
            snapshot.changes.append({DocumentChangeType::Modified, document});
    }
    for (auto it = listener.lastDocuments.cbegin(); it != listener.lastDocuments.cend(); ++it) {
        if (!current.contains(it.key()))
            snapshot.changes.append({DocumentChangeType::Removed, it.value()});
    }
    if (listener.delivered && snapshot.changes.isEmpty())
        return;
    listener.delivered = true;
    listener.lastDocuments = std::move(current);
    m_deliverQuery(id, snapshot);
}
