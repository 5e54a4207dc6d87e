/*
 * Gives the application's thread an asynchronous front to a BackendWorker that lives on a thread
 * of its own. Calls travel to the worker as queued jobs, and answers, snapshots and status changes
 * travel back as queued calls on this object, so its callbacks, counters and current user change
 * only on its own thread and need no lock. Awaited calls go through call() and post(); unawaited
 * writes and listeners post a job and return at once. The constructor posts the worker's start
 * before any other job can be queued.
 */
#include "backend/Backend.h"

#include "backend/BackendWorker.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTimer>

// Set to finish the wait of one call on the calling thread.
class PendingCall : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    // Emitted by the job that post() sends back, on the Backend's thread. A Q_OBJECT class inside
    // a .cpp file needs the include of Backend.moc at the end.
    void finished();
};

namespace {

// The files a Backend keeps in the profile's folder.
const QLatin1String accountFileName("account.json");
// forgetStoredAccount() deletes the files by these names, so a further file kept in the profile
// has to be added there.
const QLatin1String queueFileName("pending-writes.sqlite3");

} // namespace

Backend::Backend(EngineFactory factory, const QString &storeIdentity,
                 const QString &profileDirectory, QObject *parent)
    : QObject(parent)
{
    // Created without a parent, since an object with a parent cannot be moved to another thread.
    m_worker = new BackendWorker(std::move(factory), profileDirectory + u'/' + accountFileName,
                                 profileDirectory + u'/' + queueFileName, storeIdentity);
    // Called directly, which is possible only because the worker has not moved to its thread yet.
    // A stored account is thus known as soon as the constructor returns, before the event loop
    // runs.
    if (const auto credentials = m_worker->storedCredentials())
        m_currentUserId = credentials->account;
    m_worker->moveToThread(&m_thread);
    // Qt still carries out deferred deletions as a thread finishes, so the worker is destroyed on
    // its own thread.
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.setObjectName(QStringLiteral("backend"));
    m_thread.start();

    // This and the following lambdas are handed to the worker and called from its thread. They
    // touch no member there: each only queues an inner lambda that runs on this object's thread.
    auto deliverQuery = [this](quint64 id, const QuerySnapshot &snapshot) {
        QMetaObject::invokeMethod(
            this,
            [this, id, snapshot] {
                // A listener removed meanwhile gets nothing more.
                if (auto it = m_queryCallbacks.constFind(id); it != m_queryCallbacks.cend())
                    it.value()(snapshot);
            },
            Qt::QueuedConnection);
    };
    auto deliverDocument = [this](quint64 id, const DocumentSnapshot &snapshot) {
        QMetaObject::invokeMethod(
            this,
            [this, id, snapshot] {
                if (auto it = m_documentCallbacks.constFind(id); it != m_documentCallbacks.cend())
                    it.value()(snapshot);
            },
            Qt::QueuedConnection);
    };
    // The worker reports its queue length and how many writes it has received so far. With 2
    // queued, 5 sent and 4 received, one write is still on its way, and the count is 2 + 1 = 3.
    auto pendingChanged = [this](qsizetype queued, quint64 received) {
        QMetaObject::invokeMethod(
            this,
            [this, queued, received] {
                // Writes sent but not yet received by the worker are pending too.
                m_pendingWrites = queued + qsizetype(m_sentWrites - received);
                emit pendingWriteCountChanged(m_pendingWrites);
            },
            Qt::QueuedConnection);
    };
    auto replacedAccount = [this](const QString &lost, const QString &replacement) {
        QMetaObject::invokeMethod(
            this,
            [this, lost, replacement] {
                // Changed before the signal, so that a slot asking for the current user already
                // gets the replacement.
                m_currentUserId = replacement;
                emit accountReplaced(lost, replacement);
            },
            Qt::QueuedConnection);
    };
    auto storeProblem = [this](const std::optional<BackendError> &problem) {
        QMetaObject::invokeMethod(
            this,
            [this, problem] {
                // An empty optional clears the stored problem.
                m_storeProblem = problem;
                emit storeProblemChanged();
            },
            Qt::QueuedConnection);
    };
    auto signedUp = [this](const QString &account) {
        QMetaObject::invokeMethod(
            this, [this, account] { m_currentUserId = account; }, Qt::QueuedConnection);
    };
    // The deliveries are set in the same job as start() and ahead of it, so they are in place when
    // the worker begins. Jobs run in the order they are posted, so later calls find a started
    // worker.
    QMetaObject::invokeMethod(
        m_worker,
        [worker = m_worker, deliverQuery, deliverDocument, pendingChanged, replacedAccount,
         storeProblem, signedUp] {
            worker->setAccountReplacedDelivery(replacedAccount);
            worker->setStoreProblemDelivery(storeProblem);
            worker->setSignedUpDelivery(signedUp);
            worker->start(deliverQuery, deliverDocument, pendingChanged);
        },
        Qt::QueuedConnection);
}

Backend::~Backend()
{
    // The worker and its engine are destroyed on their own thread, and no
    // delivery can reach this object once the thread has ended.
    m_thread.quit();
    // Blocks until a job already running on the worker has ended. Deliveries still queued for this
    // object are dropped when it is destroyed.
    m_thread.wait();
}

// Runs `job` on the worker's thread and returns at once with the object that signals its end and
// the place for its value. The value is made on the worker's thread but stored on this one, just
// before finished() is emitted, so the shared result is never touched by two threads at once. T
// needs a default constructor for the empty result.
template <typename T>
std::pair<PendingCall *, std::shared_ptr<T>> Backend::post(std::function<T(BackendWorker &)> job)
{
    auto *pending = new PendingCall(this);
    auto result = std::make_shared<T>();
    QMetaObject::invokeMethod(
        m_worker,
        [this, worker = m_worker, job = std::move(job), result, pending] {
            T value = job(*worker);
            QMetaObject::invokeMethod(
                this,
                [result, pending, value = std::move(value)]() mutable {
                    *result = std::move(value);
                    emit pending->finished();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return {pending, result};
}

template <typename T> QCoro::Task<T> Backend::call(std::function<T(BackendWorker &)> job)
{
    // The job is posted by a plain function: GCC 12 miscompiles lambdas that
    // capture a coroutine's parameters inside the coroutine body, so no
    // coroutine here captures its parameters in a lambda.
    const auto [pending, result] = post<T>(std::move(job));
    // The signal cannot be missed: it is emitted from a queued call, and control does not return
    // to the event loop between post() and this wait.
    co_await qCoro(pending, &PendingCall::finished);
    // Only now: the awaiter resumes through a queued event tied to `pending`,
    // so deleting it earlier (a deferred delete run by a nested event loop)
    // could leave this coroutine waiting for ever.
    pending->deleteLater();
    co_return std::move(*result);
}

QCoro::Task<Outcome<QString>> Backend::signInAnonymously()
{
    const Outcome<QString> result =
        co_await call<Outcome<QString>>([](BackendWorker &w) { return w.signInAnonymously(); });
    // On failure the current user stays as it was. The coroutine resumes on this object's thread,
    // where the worker's own account deliveries change the same member.
    if (result.ok())
        m_currentUserId = result.value();
    co_return result;
}

QCoro::Task<Completion> Backend::deleteUser()
{
    const Completion result =
        co_await call<Completion>([](BackendWorker &w) { return w.deleteUser(); });
    // Only a successful deletion clears the user; after an error the account still counts as
    // signed in.
    if (result.ok())
        m_currentUserId.reset();
    co_return result;
}

// Not a coroutine itself: it returns the task of call(), so its lambda may capture the parameters.
// The other calls that take parameters and return call() directly work the same way. The captures
// are copies, because the job runs after this function has returned.
QCoro::Task<Outcome<DocumentSnapshot>> Backend::getDocument(DocumentPath path)
{
    return call<Outcome<DocumentSnapshot>>(
        [path](BackendWorker &w) { return w.getDocument(path); });
}

QCoro::Task<Completion> Backend::setDocument(DocumentPath path, FieldMap fields, bool merge)
{
    const auto mode = merge ? StorageEngine::WriteMode::Merge : StorageEngine::WriteMode::Set;
    return call<Completion>(
        [path, fields, mode](BackendWorker &w) { return w.writeDocument(path, fields, mode); });
}

QCoro::Task<Completion> Backend::updateDocument(DocumentPath path, FieldMap fields)
{
    return call<Completion>([path, fields](BackendWorker &w) {
        return w.writeDocument(path, fields, StorageEngine::WriteMode::Update);
    });
}

QCoro::Task<Completion> Backend::deleteDocument(DocumentPath path)
{
    return call<Completion>([path](BackendWorker &w) { return w.deleteDocument(path); });
}

QCoro::Task<Outcome<DocumentPath>> Backend::addDocument(QString collection, FieldMap fields)
{
    // The id is chosen here, without asking the worker, and the same path is written and returned.
    // The Create mode sets this write apart from the Set, Merge and Update writes of the other
    // methods.
    const DocumentPath path{collection, generateDocumentId()};
    return call<Outcome<DocumentPath>>([path, fields](BackendWorker &w) -> Outcome<DocumentPath> {
        const Completion written = w.writeDocument(path, fields, StorageEngine::WriteMode::Create);
        if (!written.ok())
            return written.error();
        return path;
    });
}

void Backend::setDocumentUnawaited(const DocumentPath &path, const FieldMap &fields, bool merge)
{
    const auto mode = merge ? StorageEngine::WriteMode::Merge : StorageEngine::WriteMode::Set;
    // Counted at once, so waitForPendingWrites() sees the write before the worker has reported it.
    // The worker's next report replaces this count, and m_sentWrites lets that report include
    // writes it has not received yet. Both counters must go up for each job that calls
    // enqueueWrite().
    ++m_pendingWrites;
    ++m_sentWrites;
    QMetaObject::invokeMethod(
        m_worker,
        [worker = m_worker, path, fields, mode] { worker->enqueueWrite(path, fields, mode); },
        Qt::QueuedConnection);
}

void Backend::updateDocumentUnawaited(const DocumentPath &path, const FieldMap &fields)
{
    ++m_pendingWrites;
    ++m_sentWrites;
    QMetaObject::invokeMethod(
        m_worker,
        [worker = m_worker, path, fields] {
            worker->enqueueWrite(path, fields, StorageEngine::WriteMode::Update);
        },
        Qt::QueuedConnection);
}

// Polls the count until it reaches zero or the time is up, and tells which. Each short wait
// returns to the event loop, which is what lets the worker's reports lower the count. With 50 ms
// the waits are about 20, 20 and 10 ms. With nothing pending it returns true without waiting. The
// Backend must outlive the wait, since the count is read again after each one.
QCoro::Task<bool> Backend::waitForPendingWrites(int timeoutMs)
{
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(timeoutMs);
    while (m_pendingWrites > 0 && deadline.isActive()) {
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(qMin(20, deadline.remainingTime()));
        co_await qCoro(tick).waitForTimeout();
    }
    co_return m_pendingWrites == 0;
}

QCoro::Task<Outcome<QList<DocumentSnapshot>>> Backend::runQuery(Query query)
{
    return call<Outcome<QList<DocumentSnapshot>>>(
        [query](BackendWorker &w) { return w.runQuery(query); });
}

ListenerRegistration Backend::addQueryListener(const Query &query,
                                               std::function<void(const QuerySnapshot &)> callback)
{
    // Query and document listeners draw their ids from one counter, so an id is in at most one of
    // the two maps. The callback stays on this side and the worker only gets the id, which it
    // sends back with each snapshot.
    const quint64 id = m_nextListenerId++;
    m_queryCallbacks.insert(id, std::move(callback));
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker, id, query] { worker->addQueryListener(id, query); },
        Qt::QueuedConnection);
    return {id};
}

ListenerRegistration
Backend::addDocumentListener(const DocumentPath &path,
                             std::function<void(const DocumentSnapshot &)> callback)
{
    const quint64 id = m_nextListenerId++;
    m_documentCallbacks.insert(id, std::move(callback));
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker, id, path] { worker->addDocumentListener(id, path); },
        Qt::QueuedConnection);
    return {id};
}

void Backend::removeListener(ListenerRegistration registration)
{
    // The callback goes at once, so a snapshot already queued finds no entry and is dropped, even
    // before the worker has handled the removal. Since ids are shared, removing from both maps
    // cannot hit another listener.
    m_queryCallbacks.remove(registration.id);
    m_documentCallbacks.remove(registration.id);
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker, id = registration.id] { worker->removeListener(id); },
        Qt::QueuedConnection);
}

QCoro::Task<Completion> Backend::uploadFile(QString path, QByteArray bytes)
{
    return call<Completion>([path, bytes](BackendWorker &w) { return w.uploadFile(path, bytes); });
}

QCoro::Task<Outcome<QString>> Backend::downloadUrl(QString path)
{
    return call<Outcome<QString>>([path](BackendWorker &w) { return w.downloadUrl(path); });
}

QCoro::Task<Outcome<QByteArray>> Backend::downloadFile(QString url, qint64 maximumSize)
{
    return call<Outcome<QByteArray>>(
        [url, maximumSize](BackendWorker &w) { return w.downloadFile(url, maximumSize); });
}

void Backend::resumeQueuedWrites()
{
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker] { worker->resumeQueuedWrites(); }, Qt::QueuedConnection);
}

void Backend::forgetStoredAccount(const QString &profileDirectory)
{
    // With an empty directory the paths would start at the root, as in "/account.json".
    if (profileDirectory.isEmpty())
        return;
    // SQLite keeps unfinished work in files beside the database. Left behind, they could be
    // applied to a new queue of the same name, so they go with it. A file that does not exist is
    // simply passed over.
    const QString queue = profileDirectory + u'/' + queueFileName;
    for (const QString &path :
         {profileDirectory + u'/' + accountFileName, queue, queue + QStringLiteral("-wal"),
          queue + QStringLiteral("-shm"), queue + QStringLiteral("-journal")})
        QFile::remove(path);
}

quint64 Backend::listenerReadCount() const
{
    // Calls the worker directly instead of posting a job, so it runs on the caller's thread while
    // the worker may be busy. The worker's count has to allow reading from another thread.
    return m_worker->listenerReadCount();
}

// Draws 20 characters from 26 + 26 + 10 = 62, which gives about 7 × 10^35 possible ids, so clashes
// need no check here. bounded(62) yields 0 to 61 and so never picks the string's closing zero at
// index 62; a changed alphabet needs a changed bound.
QString Backend::generateDocumentId()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString id;
    id.reserve(20);
    for (int i = 0; i < 20; ++i)
        id.append(QLatin1Char(alphabet[QRandomGenerator::system()->bounded(62)]));
    return id;
}

#include "Backend.moc"
