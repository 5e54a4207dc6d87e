#pragma once

#include "Friend.h"
#include "FriendFileWriter.h"

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>

class Preferences;

// The friends list, the user's own id, photo and status, kept between runs in
// <applicationSupportDir>/Perchly (friends.json, userPhoto.png) and in the
// preferences. Each observable property signals every assignment, also one
// that does not change the value.
class FriendStore : public QObject
{
    Q_OBJECT

public:
    enum class Loading {
        Now,
        // friends.json is read and decoded on a thread of its own (with large
        // pictures that takes a while): the first use of the list waits for
        // it, whenLoaded() does not.
        InBackground,
        // As InBackground, but the reading starts with startLoading() (or
        // the first use of the list), not before: a start-up puts its own
        // icon up first, with nothing else running.
        OnRequest,
    };

    // Runs the start sequence: creates the folder, makes or reads the user id
    // and loads the files. Problems with friends.json are printed to standard
    // output (once it has been read); the store then starts empty and keeps
    // the file until the next successful save.
    FriendStore(const QString &applicationSupportDir, Preferences &preferences,
                QObject *parent = nullptr, Loading loading = Loading::Now);
    // Waits for a save still being written, at most
    // FriendFileWriter::shutdownTimeoutMs.
    ~FriendStore() override;

    QList<Friend> friends() const;
    // Calls `then` on the main thread (unless `context` is gone first) once
    // friends.json has been read, without waiting for it; queued also when
    // it has been read already.
    void whenLoaded(QObject *context, std::function<void()> then);
    // Starts reading friends.json in the background, unless it has started.
    void startLoading();
    // Only assigns; callers call save() when the change should persist.
    void setFriends(const QList<Friend> &friends);

    std::optional<QByteArray> userPhoto() const { return m_userPhoto; } // PNG bytes
    std::optional<QString> userStatus() const { return m_userStatus; }
    std::optional<QDateTime> userStatusUpdatedAt() const { return m_userStatusUpdatedAt; }

    QString userId() const { return m_userId; }   // canonical upper-case UUID text
    QString fileURL() const { return m_fileURL; } // path of friends.json
    QString folder() const { return m_folder; }

    // Writes the whole list, as it is now, to friends.json, replacing it
    // atomically. Returns at once: the encoding and the write happen on a
    // thread of their own, one save after the other, and a save overtaken by
    // a later one before it started is skipped. A failure prints its reason
    // and leaves the file as it was.
    void save();

    // Waits until every save asked for so far has been written (or skipped
    // for a later one), and every photo set so far, at most `timeoutMs`
    // each. True when that happened in time and the last write of the list
    // succeeded. The quit path waits here.
    bool waitForSaves(int timeoutMs);
    static constexpr int quitSaveTimeoutMs = 1000;

    // The first friend, in list order, whose remoteUserId is exactly this text.
    std::optional<Friend> friendWithRemoteUserId(const QString &remoteUserId) const;

    // Sets the colour tag of the first friend with this id and saves; an
    // unknown id changes nothing and writes nothing.
    void setColor(const QString &tag, const QUuid &friendId);

    // Writes userPhoto.png, or deletes it for nothing; file errors are ignored.
    void setUserPhoto(const std::optional<QByteArray> &photo);

    // Text (empty included) is stored with the current time as its update
    // time; nothing removes both preferences.
    void setUserStatus(const std::optional<QString> &status);

signals:
    void friendsChanged(const QList<Friend> &friends);
    void userPhotoChanged(const std::optional<QByteArray> &photo);
    void userStatusChanged(const std::optional<QString> &status);
    void userStatusUpdatedAtChanged(const std::optional<QDateTime> &updatedAt);

private:
    struct LoadedFriends
    {
        std::optional<QList<Friend>> friends; // nothing: unreadable
        QString error;
    };
    static LoadedFriends loadFriends(const QString &path);
    // Takes the list read on the loading thread, waiting for it if needed.
    void ensureLoaded() const;
    void takeLoaded(LoadedFriends loaded) const;
    void loadUserPhoto();
    QString photoPath() const;

    Preferences &m_preferences;
    // Until ensureLoaded() has run: the list being read, then the list.
    mutable QFuture<LoadedFriends> m_loading;
    // The reading, until it has been started (OnRequest).
    mutable std::function<void()> m_startLoading;
    mutable QList<Friend> m_friends;
    std::optional<QByteArray> m_userPhoto;
    std::optional<QString> m_userStatus;
    std::optional<QDateTime> m_userStatusUpdatedAt;
    QString m_userId;
    QString m_folder;
    QString m_fileURL;
    // friends.json existed but could not be loaded: the first save keeps a
    // copy of it before replacing it.
    mutable bool m_keepUnreadableFile = false;
    // Made with the list, as it needs to know the above.
    mutable std::unique_ptr<FriendFileWriter> m_writer;
    // One thread: the user's photo is written (or removed) off the main
    // thread, in the order set.
    QThreadPool m_photoWrites;
};
