#pragma once

#include "backend/FirebaseService.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class FriendStore;

// Keeps the stored friends list in step with the backend's friend events:
// creates a friend (with the downloaded photo) for a new friendship, removes
// the friends of an ended one, and merges profile changes into the records.
//
// The handlers run on the main thread. Fetches and downloads run as tasks that
// nobody awaits; other events may be handled while one waits, so each task
// looks the store up again before it writes.
class FriendListUpdater : public QObject
{
    Q_OBJECT

public:
    // Photos beyond this (5 MiB) count as failed downloads.
    static constexpr qint64 maximumPhotoBytes = 5 * 1024 * 1024;

    // Both must outlive the handlers' calls; a task still running when either
    // is destroyed ends without writing.
    FriendListUpdater(FriendStore &store, FirebaseService &service, QObject *parent = nullptr);

    void handleFriendAdded(const QString &userId, const QString &name);
    void handleFriendRemoved(const QString &userId);
    void handleFriendProfileUpdated(const FriendProfileUpdate &update);

    // The stand-in picture of a friend without a photo: a grey disc filling a
    // transparent 64 × 64 square, as PNG bytes; empty when encoding fails.
    static QByteArray makePlaceholderPhoto();

    // Tasks started by the handlers that have not ended yet.
    int runningTasks() const { return m_runningTasks; }

signals:
    // A task started by a handler has ended, whether it wrote or not.
    void taskFinished();

private:
    static QCoro::Task<> addFriend(QPointer<FriendListUpdater> updater, QString userId,
                                   QString name);
    static QCoro::Task<> addFriendTask(QPointer<FriendListUpdater> updater, QString userId,
                                       QString name);
    static QCoro::Task<> updatePhoto(QPointer<FriendListUpdater> updater,
                                     FriendProfileUpdate update);
    static QCoro::Task<> updatePhotoTask(QPointer<FriendListUpdater> updater,
                                         FriendProfileUpdate update);
    // The photo at `url`, or nothing when it cannot be had: a failed or
    // oversized download, or bytes that do not decode as a picture.
    static QCoro::Task<std::optional<QByteArray>> downloadPhoto(QPointer<FirebaseService> service,
                                                                QString url);

    bool isUsable() const { return m_store && m_service; }
    quint64 removalsOf(const QString &userId) const { return m_removals.value(userId); }
    void appendFriend(const QString &userId, const QString &name, quint64 removalsAtStart,
                      const std::optional<QByteArray> &photo, const std::optional<QString> &url);
    void applyUpdate(const FriendProfileUpdate &update, bool photoUpdate,
                     const std::optional<QByteArray> &photo);
    void taskStarted() { ++m_runningTasks; }
    void taskEnded();

    QPointer<FriendStore> m_store;
    QPointer<FirebaseService> m_service;
    int m_runningTasks = 0;
    // friendRemoved events handled per user id: an added friend whose
    // friendship ended while its task waited is not created.
    QHash<QString, quint64> m_removals;
    // The latest profile update that found no friend, per user id: a new
    // friend's profile listener reports before the friend has been created,
    // and its first report would otherwise be lost until the profile changes.
    QHash<QString, FriendProfileUpdate> m_unmatchedUpdates;
};
