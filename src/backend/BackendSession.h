#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class FirebaseService;
class Preferences;

// What the application's start-up and quit need from the backend: signing in,
// starting the live listeners and the activity monitor, publishing the user's
// profile and going offline.
class BackendSession
{
public:
    struct Error
    {
        int code = 0;
        QString description;     // the localised description
        QString fullDescription; // everything the backend says about it
    };

    struct SignInResult
    {
        std::optional<QString> userId; // set on success
        std::optional<Error> error;    // set on failure
    };

    virtual ~BackendSession() = default;

    virtual bool hasCurrentUser() const = 0;
    // The signed-in user's id; nothing when there is no user or it has none.
    virtual std::optional<QString> currentUserId() const = 0;
    virtual QCoro::Task<SignInResult> signInAnonymously() = 0;

    // Who the local user is: the id that names the user's documents and the
    // preferences that keep the day's activity counters. Given once, before
    // start-up.
    virtual void setLocalUser(const QString &userId, Preferences &preferences)
    {
        Q_UNUSED(userId);
        Q_UNUSED(preferences);
    }

    // Called on the main thread when the store no longer knew the stored
    // account (it lost its data) and a new anonymous account replaced it,
    // with both account ids. Writes queued before wait until the task the
    // handler gives has finished (it publishes the user's profile again).
    using AccountReplacedHandler =
        std::function<QCoro::Task<>(QString lostAccount, QString newAccount)>;
    virtual void setAccountReplacedHandler(AccountReplacedHandler handler) { Q_UNUSED(handler); }

    virtual void startActivityMonitor() = 0;
    virtual QCoro::Task<> publishProfile(QString name, QByteArray photo) = 0;
    // The last write of a run: the user is offline.
    virtual void goOffline() = 0;

    // The backend service for the local user; nothing when the backend cannot
    // be used at all.
    virtual FirebaseService *firebaseService() { return nullptr; }
};
