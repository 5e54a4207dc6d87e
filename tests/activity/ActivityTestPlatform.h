#pragma once

#include "activity/ActivityPlatform.h"
#include "backend/Backend.h"
#include "backend/BackendConfig.h"

#include <QCoroTask>
#include <QDir>
#include <QTimeZone>
#include <QUuid>

#include <memory>

// A clock the test sets and steps; the local day is taken in `zone`.
class TestClock : public ActivityClock
{
public:
    explicit TestClock(QDateTime now) : m_now(std::move(now)) {}

    QDateTime now() const override { return m_now; }
    QString today() const override
    {
        return m_now.toTimeZone(m_zone).date().toString(QStringLiteral("yyyy-MM-dd"));
    }
    void set(const QDateTime &now) { m_now = now; }
    void advance(qint64 ms) { m_now = m_now.addMSecs(ms); }
    void setZone(const QTimeZone &zone) { m_zone = zone; }

private:
    QDateTime m_now;
    QTimeZone m_zone = QTimeZone::systemTimeZone();
};

// The user's hands: how long nothing was touched, where the pointer is.
class ScriptedIdleSource : public IdleSource
{
public:
    void idleSeconds(QObject *, std::function<void(double)> reply) override { reply(seconds); }
    double seconds = 0.0;
};

class ScriptedPointer : public PointerSource
{
public:
    std::optional<QPointF> position() override { return point; }
    std::optional<QPointF> point = QPointF(0, 0);
};

// Replays the desktop's announcements as the D-Bus sources would deliver them.
class RecordedSessionEvents : public SessionEvents
{
public:
    void start() override { ++starts; }
    int starts = 0;

    void send(const QString &event)
    {
        if (event == QLatin1String("lock"))
            emit locked();
        else if (event == QLatin1String("unlock"))
            emit unlocked();
        else if (event == QLatin1String("screensaverStart"))
            emit screensaverStarted();
        else if (event == QLatin1String("screensaverStop"))
            emit screensaverStopped();
        else if (event == QLatin1String("sleep"))
            emit willSleep();
        else if (event == QLatin1String("wake"))
            emit didWake();
        else
            qFatal("unknown session event %s", qPrintable(event));
    }
};

// A signed-in client of a real embedded store in `home`.
inline std::unique_ptr<Backend> openStore(const QString &home, const QString &profile)
{
    BackendConfig config;
    config.sqlitePath = home + QStringLiteral("/store/backend.sqlite3");
    const QString directory = home + QStringLiteral("/profiles/") + profile;
    QDir().mkpath(directory);
    auto backend = std::make_unique<Backend>(Backend::engineFactory(config), config.storeIdentity(),
                                             directory);
    if (!backend->currentUserId())
        QCoro::waitFor(backend->signInAnonymously());
    return backend;
}

// The "users" document as the store has it once every queued write arrived.
inline DocumentSnapshot storedUser(Backend &backend, const QString &userId)
{
    QCoro::waitFor(backend.waitForPendingWrites(10000));
    const Outcome<DocumentSnapshot> read =
        QCoro::waitFor(backend.getDocument({QStringLiteral("users"), userId}));
    return read.ok() ? read.value() : DocumentSnapshot{};
}

inline QString newUserId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}
