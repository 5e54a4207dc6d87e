#include "backend/StoreSession.h"

#include "activity/ActivityMonitorService.h"
#include "backend/Backend.h"
#include "backend/FirebaseService.h"

#include <QCoroTask>
#include <QPointer>

namespace {

constexpr int offlineDeliveryTimeoutMs = 1000;

} // namespace

StoreSession::StoreSession(std::unique_ptr<Backend> backend, ActivityPlatformFactory platform)
    : m_backend(std::move(backend)), m_platform(std::move(platform))
{
    QObject::connect(m_backend.get(), &Backend::accountReplaced, m_backend.get(),
                     [this](const QString &lost, const QString &replacement) {
                         handleAccountReplaced(lost, replacement);
                     });
}

void StoreSession::setAccountReplacedHandler(AccountReplacedHandler handler)
{
    m_accountReplacedHandler = std::move(handler);
}

QCoro::Task<> StoreSession::handleAccountReplaced(QString lostAccount, QString newAccount)
{
    QPointer<Backend> backend = m_backend.get();
    if (m_accountReplacedHandler)
        co_await m_accountReplacedHandler(std::move(lostAccount), std::move(newAccount));
    if (backend)
        backend->resumeQueuedWrites();
}

StoreSession::~StoreSession() = default;

void StoreSession::setLocalUser(const QString &userId, Preferences &preferences)
{
    m_localUserId = userId;
    m_preferences = &preferences;
}

ActivityMonitorService *StoreSession::activityMonitor()
{
    if (!m_activityMonitor && m_preferences && !m_localUserId.isEmpty())
        m_activityMonitor = std::make_unique<ActivityMonitorService>(*m_backend, m_localUserId,
                                                                     *m_preferences, m_platform());
    return m_activityMonitor.get();
}

FirebaseService *StoreSession::firebaseService()
{
    if (!m_firebaseService && !m_localUserId.isEmpty())
        m_firebaseService = std::make_unique<FirebaseService>(*m_backend, m_localUserId);
    return m_firebaseService.get();
}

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

void StoreSession::startActivityMonitor()
{
    if (ActivityMonitorService *monitor = activityMonitor())
        monitor->start();
}

QCoro::Task<> StoreSession::publishProfile(QString name, QByteArray photo)
{
    FirebaseService *service = firebaseService();
    if (!service)
        co_return;
    co_await service->publishProfile(std::move(name), std::optional<QByteArray>(std::move(photo)));
}

void StoreSession::goOffline()
{
    ActivityMonitorService *monitor = activityMonitor();
    if (!monitor)
        return;
    monitor->goOffline();
    QCoro::waitFor(m_backend->waitForPendingWrites(offlineDeliveryTimeoutMs));
}
