#pragma once

#include "activity/ActivityPlatform.h"
#include "backend/BackendSession.h"

#include <memory>

class ActivityMonitorService;
class Backend;
class FirebaseService;

// The start-up session on the application's document store: sign-in goes to
// the store, the activity monitor writes the local user's presence into it;
// listeners and profile publishing join as they are built.
class StoreSession : public BackendSession
{
public:
    // `platform` builds what the activity monitor asks of the desktop.
    StoreSession(std::unique_ptr<Backend> backend, ActivityPlatformFactory platform);
    ~StoreSession() override;

    Backend &backend() { return *m_backend; }
    // Created on first use on the platform the session was given; nothing
    // until the local user is known.
    ActivityMonitorService *activityMonitor();

    void setLocalUser(const QString &userId, Preferences &preferences) override;
    bool hasCurrentUser() const override;
    std::optional<QString> currentUserId() const override;
    QCoro::Task<SignInResult> signInAnonymously() override;
    void setAccountReplacedHandler(AccountReplacedHandler handler) override;
    void startActivityMonitor() override;
    QCoro::Task<> publishProfile(QString name, QByteArray photo) override;
    // Writes "offline" and gives that write up to one second to reach the
    // store; a write still queued then is delivered by the next start.
    void goOffline() override;
    // Created on first use, once the local user is known.
    FirebaseService *firebaseService() override;

private:
    QCoro::Task<> handleAccountReplaced(QString lostAccount, QString newAccount);

    std::unique_ptr<Backend> m_backend;
    AccountReplacedHandler m_accountReplacedHandler;
    ActivityPlatformFactory m_platform;
    QString m_localUserId;
    Preferences *m_preferences = nullptr;
    std::unique_ptr<FirebaseService> m_firebaseService;        // refers to m_backend
    std::unique_ptr<ActivityMonitorService> m_activityMonitor; // refers to m_backend
};
