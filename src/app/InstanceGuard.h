#pragma once

#include <QList>
#include <QLockFile>
#include <QString>

#include <chrono>
#include <memory>

// Keeps one running copy per profile. Every copy holds a lock file in the
// profile's private folder; a new copy finds the holder through it, stops it
// and takes the lock over.
class InstanceGuard
{
public:
    // `lockFilePath` empty: no private folder could be had, so no copy can be
    // found and the guard holds nothing.
    explicit InstanceGuard(const QString &lockFilePath);

    // Process ids of other live copies of this executable that hold the lock.
    QList<qint64> otherInstances() const;

    // Asks each process to quit (SIGTERM), blocks for `grace`, then forces
    // (SIGKILL) those still alive.
    static void terminate(const QList<qint64> &pids, std::chrono::milliseconds grace);

    // Takes the lock for this process; false when another copy still holds it.
    bool acquire();
    bool isHeld() const { return m_lock && m_lock->isLocked(); }

    // Whether `pid` is a live process of the same executable as this one
    // (compared by executable file name, so an AppImage mounted elsewhere
    // still counts).
    static bool isSameExecutable(qint64 pid);

private:
    std::unique_ptr<QLockFile> m_lock;
};
