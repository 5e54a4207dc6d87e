/*
 * Turns friend events into edits of the stored list. Each edit copies the list from the store,
 * changes the copy, sets it back and saves. Removals and updates without a new photo are written
 * at once; additions and photo changes first wait in a coroutine for the backend and for a trial
 * decode on a worker thread. After such a wait the updater, the store and the service may be gone
 * and the list may have changed, so the code checks the pointers again and searches the list anew
 * before it writes.
 */
#include "app/FriendListUpdater.h"

#include "app/FriendItemImage.h"
#include "model/FriendStore.h"
#include "model/PngData.h"
#include "ui/SystemColors.h"

#include <QCoro/QCoroFuture>
#include <QImage>
#include <QPainter>
#include <QThreadPool>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Side of the placeholder picture, in pixels at a device pixel ratio of 1.
constexpr int placeholderSide = 64;

// Gives the position of the first friend with this backend id, or -1 when there is none, so
// callers must test the sign before indexing.
int indexOfRemoteUser(const QList<Friend> &friends, const QString &userId)
{
    for (qsizetype i = 0; i < friends.size(); ++i) {
        if (friends.at(i).remoteUserId == userId)
            return int(i);
    }
    return -1;
}

// A picture the tray can draw: anything Qt decodes within the photo's bounds.
// Read on a worker thread, as a large photo takes a while; one at a time and
// in order, so that tasks end in the order their downloads did.
QFuture<bool> decodesAsImage(const QByteArray &bytes)
{
    // Kept to the end of the process, like the tasks that may wait on it.
    static QThreadPool *const pool = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(1);
        return created;
    }();
    // The lambda holds its own QByteArray, so the data stays valid on the worker even if the
    // waiting task ends first.
    return QtConcurrent::run(pool, [bytes] { return !decodeFriendPhoto(bytes).isNull(); });
}

} // namespace

FriendListUpdater::FriendListUpdater(FriendStore &store, FirebaseService &service, QObject *parent)
    : QObject(parent), m_store(&store), m_service(&service)
{
}

QByteArray FriendListUpdater::makePlaceholderPhoto()
{
    QImage image(placeholderSide, placeholderSide, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so without this fill the corners around the disc
    // would show garbage.
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the image is encoded.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(SystemColors::gray());
        painter.drawEllipse(QRectF(0, 0, placeholderSide, placeholderSide));
    }
    return pngData(image).value_or(QByteArray());
}

// A user already in the store is ignored here. Two events arriving before the first task has
// finished both start a task, and appendFriend then lets only the first one create a record.
void FriendListUpdater::handleFriendAdded(const QString &userId, const QString &name)
{
    if (!isUsable() || m_store->friendWithRemoteUserId(userId))
        return;
    // The listener starts before the record exists; a report that comes in meanwhile is held by
    // applyUpdate and replayed by appendFriend.
    m_service->startProfileListener(userId);
    taskStarted();
    // Runs on by itself; the task object may go.
    addFriendTask(QPointer<FriendListUpdater>(this), userId, name);
}

void FriendListUpdater::handleFriendRemoved(const QString &userId)
{
    if (!m_store)
        return;
    // Counted even when no such friend is stored yet, because an addition may be waiting. With a
    // count of 0 at its start, that task finds 1 after this event and gives up, while a task for a
    // renewed friendship starts at 1 and still succeeds.
    ++m_removals[userId];
    // A held update belongs to the ended friendship and must not be replayed onto a later record
    // of the same user.
    m_unmatchedUpdates.remove(userId);
    QList<Friend> friends = m_store->friends();
    friends.removeIf(
        [&userId](const Friend &friendRecord) { return friendRecord.remoteUserId == userId; });
    m_store->setFriends(friends);
    m_store->save();
}

// Downloads only when the update carries a photo URL that differs from the stored one; the whole
// update then waits for the download, other fields included. An update for an unknown friend also
// takes that path, and applyUpdate holds it if the friend is still missing afterwards.
void FriendListUpdater::handleFriendProfileUpdated(const FriendProfileUpdate &update)
{
    if (!isUsable())
        return;
    if (update.photoURL) {
        const std::optional<Friend> current = m_store->friendWithRemoteUserId(update.userId);
        if (!current || current->photoURL != update.photoURL) {
            taskStarted();
            updatePhotoTask(QPointer<FriendListUpdater>(this), update);
            return;
        }
    }
    // With the flag false, both the stored picture and its URL stay untouched.
    applyUpdate(update, false, std::nullopt);
}

// Wraps addFriend so that each of its early returns still reaches taskEnded. Arguments are taken
// by value because the coroutine outlives the references its caller was given.
QCoro::Task<> FriendListUpdater::addFriendTask(QPointer<FriendListUpdater> updater, QString userId,
                                               QString name)
{
    co_await addFriend(updater, std::move(userId), std::move(name));
    if (updater)
        updater->taskEnded();
}

QCoro::Task<> FriendListUpdater::addFriend(QPointer<FriendListUpdater> updater, QString userId,
                                           QString name)
{
    const QPointer<FirebaseService> service = updater->m_service;
    // Must be read before the first wait, or a removal handled during the fetch would go
    // unnoticed.
    const quint64 removalsAtStart = updater->removalsOf(userId);
    const Outcome<std::optional<FirebaseService::Profile>> profile =
        co_await service->fetchProfile(userId);
    if (!updater || !updater->isUsable())
        co_return;

    // A failed fetch, a missing profile or a profile without a photo leaves both empty, and the
    // friend is still created, with the placeholder.
    std::optional<QByteArray> photo;
    std::optional<QString> url;
    if (profile.ok() && profile.value() && profile.value()->photoURL) {
        url = profile.value()->photoURL;
        photo = co_await downloadPhoto(service, *url);
        if (!updater || !updater->isUsable())
            co_return;
    }
    // The URL is passed on only together with its photo. After a failed download the record has no
    // URL, so the next update that carries one differs from it and tries again.
    updater->appendFriend(userId, name, removalsAtStart, photo, photo ? url : std::nullopt);
}

QCoro::Task<> FriendListUpdater::updatePhotoTask(QPointer<FriendListUpdater> updater,
                                                 FriendProfileUpdate update)
{
    co_await updatePhoto(updater, std::move(update));
    if (updater)
        updater->taskEnded();
}

// Needs update.photoURL to be set, which handleFriendProfileUpdated checks before it starts the
// task.
QCoro::Task<> FriendListUpdater::updatePhoto(QPointer<FriendListUpdater> updater,
                                             FriendProfileUpdate update)
{
    const std::optional<QByteArray> photo =
        co_await downloadPhoto(updater->m_service, *update.photoURL);
    if (!updater || !updater->isUsable())
        co_return;
    updater->applyUpdate(update, true, photo);
}

QCoro::Task<std::optional<QByteArray>>
FriendListUpdater::downloadPhoto(QPointer<FirebaseService> service, QString url)
{
    if (!service)
        co_return std::nullopt;
    const Outcome<QByteArray> downloaded =
        co_await service->backend().downloadFile(url, maximumPhotoBytes);
    // The decode check is skipped for a failed download. Bytes that do not decode are treated the
    // same way, so the caller never stores a picture that cannot be drawn.
    if (!downloaded.ok() || !co_await decodesAsImage(downloaded.value()))
        co_return std::nullopt;
    co_return downloaded.value();
}

void FriendListUpdater::appendFriend(const QString &userId, const QString &name,
                                     quint64 removalsAtStart,
                                     const std::optional<QByteArray> &photo,
                                     const std::optional<QString> &url)
{
    // Another event may have added the friend, or ended the friendship, while
    // the task waited.
    if (m_store->friendWithRemoteUserId(userId) || removalsOf(userId) != removalsAtStart)
        return;
    Friend created;
    created.id = QUuid::createUuid();
    created.name = name;
    created.imageData = photo ? *photo : makePlaceholderPhoto();
    created.remoteUserId = userId;
    created.photoURL = url;
    QList<Friend> friends = m_store->friends();
    friends.append(created);
    m_store->setFriends(friends);
    m_store->save();
    // Replayed only after the record is stored, so that the update now finds its friend.
    if (const auto held = m_unmatchedUpdates.find(userId); held != m_unmatchedUpdates.end()) {
        // Copied and erased before the call, since handling the update may insert into the same
        // hash and invalidate the iterator.
        const FriendProfileUpdate update = *held;
        m_unmatchedUpdates.erase(held);
        handleFriendProfileUpdated(update);
    }
}

void FriendListUpdater::applyUpdate(const FriendProfileUpdate &update, bool photoUpdate,
                                    const std::optional<QByteArray> &photo)
{
    QList<Friend> friends = m_store->friends();
    const int index = indexOfRemoteUser(friends, update.userId);
    if (index < 0) {
        // Replaces an update held earlier for this user, so only the latest one is replayed.
        m_unmatchedUpdates.insert(update.userId, update);
        return;
    }
    Friend &target = friends[index];
    target.name = update.name;
    if (photoUpdate) {
        if (photo)
            target.imageData = *photo;
        // Kept also after a failed download, so that the same URL is not
        // fetched again with every profile change.
        target.photoURL = update.photoURL;
    }
    // The status is overwritten unconditionally, whereas each field below keeps its stored value
    // when the update does not carry it.
    target.status = update.status;
    if (update.statusUpdatedAt)
        target.statusUpdatedAt = update.statusUpdatedAt;
    if (update.presenceState)
        target.presenceState = update.presenceState;
    if (update.lastSeenAt)
        target.lastSeenAt = update.lastSeenAt;
    if (update.mouseDistanceToday)
        target.mouseDistanceToday = update.mouseDistanceToday;
    if (update.activeMinutesToday)
        target.activeMinutesToday = update.activeMinutesToday;
    m_store->setFriends(friends);
    m_store->save();
}

void FriendListUpdater::taskEnded()
{
    // Lowered before the signal, so a slot that reads runningTasks no longer counts this task.
    --m_runningTasks;
    emit taskFinished();
}
