#pragma once

#include "backend/BackendSession.h"

// The session of a build without a backend engine: nobody is signed in,
// signing in fails with a clear error, and everything else does nothing.
class UnavailableBackend : public BackendSession
{
public:
    static constexpr int errorCode = -1;

    explicit UnavailableBackend(QString reason = QStringLiteral("No backend is available"))
        : m_reason(std::move(reason))
    {
    }

    bool hasCurrentUser() const override { return false; }
    std::optional<QString> currentUserId() const override { return std::nullopt; }
    QCoro::Task<SignInResult> signInAnonymously() override;
    void startActivityMonitor() override {}
    QCoro::Task<> publishProfile(QString name, QByteArray photo) override;
    void goOffline() override {}

private:
    QString m_reason;
};
