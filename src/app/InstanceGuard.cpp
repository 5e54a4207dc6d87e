/*
 * Finds, stops and replaces the process that holds the lock file. The calls build on each other:
 * otherInstances reads the holder's pid from the lock, terminate ends it, and acquire then takes
 * the lock, clearing it first if the dead holder left it behind. With an empty path there is no
 * lock object, so nothing is found and acquire fails.
 */
#include "app/InstanceGuard.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

// For a link to "/opt/tool (deleted)" this gives "tool". A link that cannot be read gives an empty
// name.
QString executableName(const QString &procExeLink)
{
    QString target = QFile::symLinkTarget(procExeLink);
    // The kernel marks a replaced or removed executable this way.
    const QString deleted = QStringLiteral(" (deleted)");
    if (target.endsWith(deleted))
        target.chop(deleted.size());
    return QFileInfo(target).fileName();
}

bool isAlive(qint64 pid)
{
    // Signal 0 delivers nothing and only tests the pid. Zero and negative values are refused
    // because kill would address process groups with them.
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

} // namespace

InstanceGuard::InstanceGuard(const QString &lockFilePath)
{
    if (!lockFilePath.isEmpty()) {
        m_lock = std::make_unique<QLockFile>(lockFilePath);
        // A lock is stale only when its holder is gone, never by age.
        m_lock->setStaleLockTime(0);
    }
}

bool InstanceGuard::isSameExecutable(qint64 pid)
{
    if (!isAlive(pid))
        return false;
    const QString own = executableName(QStringLiteral("/proc/self/exe"));
    const QString other = executableName(QStringLiteral("/proc/%1/exe").arg(pid));
    // The empty check keeps two unreadable links from counting as a match.
    return !own.isEmpty() && own == other;
}

QList<qint64> InstanceGuard::otherInstances() const
{
    if (!m_lock || m_lock->isLocked())
        return {};
    qint64 pid = 0;
    QString hostname;
    QString appname;
    if (!m_lock->getLockInfo(&pid, &hostname, &appname))
        return {};
    // The pid in the lock file may since have passed to an unrelated program, hence the comparison
    // of executables.
    if (pid == QCoreApplication::applicationPid() || !isSameExecutable(pid))
        return {};
    return {pid};
}

void InstanceGuard::terminate(const QList<qint64> &pids, std::chrono::milliseconds grace)
{
    for (qint64 pid : pids)
        ::kill(pid_t(pid), SIGTERM);
    // The full grace period is spent here, even if the processes end sooner.
    QThread::msleep(grace.count());
    for (qint64 pid : pids) {
        // Checked again because a pid may have ended, or been reused by another program, during
        // the wait.
        if (isSameExecutable(pid))
            ::kill(pid_t(pid), SIGKILL);
    }
}

bool InstanceGuard::acquire()
{
    if (!m_lock)
        return false;
    if (m_lock->isLocked())
        return true;
    if (m_lock->tryLock(0))
        return true;
    // The holder may have just been killed: its lock is then stale.
    qint64 pid = 0;
    QString hostname;
    QString appname;
    if (m_lock->getLockInfo(&pid, &hostname, &appname) && !isAlive(pid))
        m_lock->removeStaleLockFile();
    // Waits up to 200 ms for a lock that is just being released.
    return m_lock->tryLock(200);
}
