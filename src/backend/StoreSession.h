#pragma once

#include "backend/BackendSession.h"

#include <memory>

class Backend;

// The start-up session on the application's document store: sign-in goes to
// the store; listeners, the activity monitor and profile publishing join as
// they are built.
class StoreSession : public BackendSession
{
public:
    explicit StoreSession(std::unique_ptr<Backend> backend);
    ~StoreSession() override;

    Backend &backend() { return *m_backend; }

    bool hasCurrentUser() const override;
    std::optional<QString> currentUserId() const override;
    QCoro::Task<SignInResult> signInAnonymously() override;
    void startListeners() override {}
    void startActivityMonitor() override {}
    QCoro::Task<> publishProfile(QString name, QByteArray photo) override;
    void goOffline() override {}

private:
    std::unique_ptr<Backend> m_backend;
};
