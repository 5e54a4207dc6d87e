#include "backend/StoreSession.h"

#include "backend/Backend.h"

StoreSession::StoreSession(std::unique_ptr<Backend> backend) : m_backend(std::move(backend)) {}

StoreSession::~StoreSession() = default;

bool StoreSession::hasCurrentUser() const
{
    return m_backend->currentUserId().has_value();
}

std::optional<QString> StoreSession::currentUserId() const
{
    return m_backend->currentUserId();
}

QCoro::Task<BackendSession::SignInResult> StoreSession::signInAnonymously()
{
    const Outcome<QString> result = co_await m_backend->signInAnonymously();
    if (result.ok())
        co_return SignInResult{result.value(), std::nullopt};
    co_return SignInResult{std::nullopt, Error{result.error().code, result.error().description,
                                               result.error().fullDescription()}};
}

QCoro::Task<> StoreSession::publishProfile(QString, QByteArray)
{
    co_return;
}
