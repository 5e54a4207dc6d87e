#pragma once

#include "activity/SessionEvents.h"

#include <QDBusConnection>
#include <QVariantMap>

#include <optional>

// systemd-logind on the system bus: lock and unlock from the LockedHint
// property of this process's login session, will-sleep and did-wake from the
// manager's PrepareForSleep(bool). The session is found by
// XDG_SESSION_ID, else by this process's id, else as "auto".
class Login1SessionEvents : public SessionEvents
{
    Q_OBJECT

public:
    explicit Login1SessionEvents(QDBusConnection systemBus = QDBusConnection::systemBus(),
                                 QObject *parent = nullptr);

    void start() override;

    // The session object whose LockedHint is followed; empty until found.
    QString sessionPath() const { return m_sessionPath; }

signals:
    // The session object is known and its LockedHint is followed.
    void sessionFound(const QString &path);

private slots:
    void onPrepareForSleep(bool start);
    void onPropertiesChanged(const QString &interface, const QVariantMap &changed,
                             const QStringList &invalidated);

private:
    void findSession(int attempt);
    void followSession(const QString &path);

    QDBusConnection m_bus;
    QString m_sessionPath;
    std::optional<bool> m_locked;
    bool m_started = false;
};
