#include "backend/UnavailableBackend.h"

QCoro::Task<BackendSession::SignInResult> UnavailableBackend::signInAnonymously()
{
    Error error;
    error.code = errorCode;
    error.description = m_reason;
    error.fullDescription = QStringLiteral("UnavailableBackend(code: %1, description: \"%2\")")
                                .arg(errorCode)
                                .arg(error.description);
    co_return SignInResult{std::nullopt, error};
}

QCoro::Task<> UnavailableBackend::publishProfile(QString, QByteArray)
{
    co_return;
}
