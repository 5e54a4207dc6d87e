#pragma once

#include "backend/Backend.h"
#include "backend/BackendTypes.h"
#include "model/Timestamp.h"

#include <QByteArray>
#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <cmath>
#include <optional>

// A friend's profile as the profile listener reads it: the whole current
// document, each value absent when missing or of an unreadable type.
struct FriendProfileUpdate
{
    QString userId; // the friend being followed, not a field of the document
    QString name;   // "Unknown" when the document has no string "name"
    std::optional<QString> photoURL;
    std::optional<QString> status;
    std::optional<Timestamp> statusUpdatedAt;
    std::optional<QString> presenceState;
    std::optional<Timestamp> lastSeenAt;
    std::optional<double> mouseDistanceToday; // screen points
    std::optional<qint64> activeMinutesToday;

    bool operator==(const FriendProfileUpdate &) const = default;
};

Q_DECLARE_METATYPE(FriendProfileUpdate)

// The application's gateway to the shared documents for everything but
// sign-in: the user's profile, photo, status and invite code, friendships,
// pokes, and the live listeners that turn other users' writes into the four
// event streams below.
//
// Operations pass the backend's error on unchanged and never retry; the one
// exception is a freshly generated invite code that the store refuses because
// another user holds it (publishProfile then tries a new code).
//
// Listener callbacks arrive on the main thread. `backend` must outlive the
// service, which removes its listener registrations when destroyed.
class FirebaseService : public QObject
{
    Q_OBJECT

public:
    struct FoundUser
    {
        QString userId;
        QString name;
        std::optional<QString> photoURL;
        std::optional<QString> status;

        bool operator==(const FoundUser &) const = default;
    };

    struct Profile
    {
        QString name;
        std::optional<QString> photoURL;
        std::optional<QString> status;

        bool operator==(const Profile &) const = default;
    };

    // Upper-case letters without I and O, digits without 0 and 1.
    static constexpr char inviteAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    static constexpr int inviteCodeLength = 6;
    // Queued pokes are taken this many at a time: each one handled is marked
    // delivered and leaves the query, which then brings the next ones. A start
    // with thousands waiting never holds them all at once: while batches keep
    // coming full, only the latest poke of each sender is kept (its sender
    // and animation), and those play once a batch comes back short.
    static constexpr int pokeBatchSize = 50;
    // Incoming note messages are cut to this many characters as they are read.
    static constexpr int maximumIncomingMessageLength = 2000;
    // How many freshly generated codes publishProfile tries before giving up.
    static constexpr int maximumPublishAttempts = 5;
    // Longer texts are cut to these many characters before they are sent,
    // with a line in the debug log; the networked store refuses longer ones.
    static constexpr int maximumNameLength = 100;
    static constexpr int maximumStatusLength = 500;
    static constexpr int maximumMessageLength = 2000;

    FirebaseService(Backend &backend, const QString &userId, QObject *parent = nullptr);
    ~FirebaseService() override;

    const QString &userId() const { return m_userId; }
    Backend &backend() const { return *m_backend; }

    // Going online: merge-writes "name", "inviteCode" (the stored one, else a
    // new one) and "updatedAt" into the user's document, with "photoURL" after
    // uploading `photo` when it is given.
    QCoro::Task<Completion> publishProfile(QString name, std::optional<QByteArray> photo);
    // The stored code, or a new one that nothing is written for.
    QCoro::Task<Outcome<QString>> fetchOrCreateInviteCode();
    QCoro::Task<Outcome<std::optional<FoundUser>>> findUserByInviteCode(QString code);
    // Nothing when the user's document does not exist.
    QCoro::Task<Outcome<std::optional<Profile>>> fetchProfile(QString userId);
    // Clearing (nothing) fails with NotFound while the user's document does not exist.
    QCoro::Task<Completion> updateStatus(std::optional<QString> status);
    // Uploads "photos/<user id>.png" and gives its download URL.
    QCoro::Task<Outcome<QString>> uploadPhoto(QByteArray bytes);

    QCoro::Task<Completion> createFriendship(QString otherUserId);
    QCoro::Task<Completion> removeFriendship(QString otherUserId);
    // Replaces a running friendship listener.
    void startFriendshipListener();
    // Does nothing when the friend is followed already.
    void startProfileListener(const QString &friendId);
    void removeProfileListener(const QString &friendId);

    QCoro::Task<Completion> sendPoke(QString to, QString animation, std::optional<QString> message);
    // Replaces a running poke listener.
    void startPokeListener();

    const std::optional<ListenerRegistration> &friendshipListener() const
    {
        return m_friendshipListener;
    }
    const std::optional<ListenerRegistration> &pokeListener() const { return m_pokeListener; }
    const QHash<QString, ListenerRegistration> &profileListeners() const
    {
        return m_profileListeners;
    }

    // Six characters, each drawn uniformly from inviteAlphabet with the
    // system's secure random generator.
    static QString generateInviteCode();
    // The two ids in ascending code point order, joined by "_".
    static QString friendshipId(const QString &a, const QString &b);

signals:
    // Sent after the friend's profile has been read; a failed read sends nothing.
    void friendAdded(const QString &userId, const QString &name);
    void friendRemoved(const QString &userId);
    void friendProfileUpdated(const FriendProfileUpdate &update);
    void incomingPoke(const QString &from, const QString &animation,
                      const std::optional<QString> &message);

protected:
    // A code for a user who has none stored yet (generateInviteCode).
    virtual QString newInviteCode();

private:
    struct InviteCode
    {
        QString code;
        bool fresh = false; // not stored in the user's document yet
    };

    QCoro::Task<Outcome<InviteCode>> readInviteCode();
    void handleFriendshipSnapshot(const QuerySnapshot &snapshot);
    void handleProfileSnapshot(const QString &friendId, const DocumentSnapshot &snapshot);
    void handlePokeSnapshot(const QuerySnapshot &snapshot);
    // The latest poke seen from one sender while the queue is being paged.
    struct HeldPoke
    {
        QString animation;
        double time = -INFINITY; // seconds; unknown times count as the oldest
        quint64 order = 0;       // arrival order, for equal times
    };
    // The friend's document read once; a missing document still gives a
    // profile, named "Unknown".
    static QCoro::Task<Outcome<Profile>> loadAddedFriendProfile(Backend *backend, QString friendId);
    // Sends friendAdded after loadAddedFriendProfile, unless the read fails or
    // the service is gone by then.
    static QCoro::Task<> announceAddedFriend(QPointer<FirebaseService> service, Backend *backend,
                                             QString friendId);

    Backend *m_backend;
    QString m_userId;
    std::optional<ListenerRegistration> m_friendshipListener;
    std::optional<ListenerRegistration> m_pokeListener;
    QHash<QString, ListenerRegistration> m_profileListeners;
    QHash<QString, HeldPoke> m_heldPokes; // by sender
    QStringList m_heldPokeSenders;        // in the order first seen
    quint64 m_pokeArrivals = 0;
};
