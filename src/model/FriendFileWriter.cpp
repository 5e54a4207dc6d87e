#include "FriendFileWriter.h"

#include "model/PhotoFiles.h"
#include "model/PrivateFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>

// Shared by the writer and its thread, so that a thread still writing when the
// writer goes has what it needs.
struct FriendFileWriter::State
{
    QString path;
    bool keepUnreadableCopy = false; // touched by the writing thread only

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<QList<Friend>> waiting;
    bool writing = false;
    bool threadRunning = false;
    bool stopping = false;
    bool lastSucceeded = true;
};

namespace {

using State = FriendFileWriter::State;

// Unbuffered in effect, so that the line is out even if the process ends
// right after.
void reportSaveFailure(const QString &description)
{
    const QByteArray utf8 =
        (QStringLiteral("FriendStore: failed to save \u2013 ") + description + u'\n').toUtf8();
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    std::fflush(stdout);
}

bool keepCopyOfUnreadableFile(State &state, QString *error)
{
    // Gone meanwhile, or no regular file (a directory, a pipe): no content to
    // keep. The write that follows fails on a directory anyway.
    if (!QFileInfo(state.path).isFile()) {
        state.keepUnreadableCopy = false;
        return true;
    }
    const QString copyPath = state.path + QStringLiteral(".unreadable");
    QFile::remove(copyPath);
    QFile source(state.path);
    // A file we may not read cannot be copied, but it can still be moved
    // aside; the write that follows then creates friends.json anew.
    if (!source.copy(copyPath) && !source.rename(copyPath)) {
        *error = QStringLiteral("cannot keep the unreadable %1 as %2: %3")
                     .arg(state.path, copyPath, source.errorString());
        return false;
    }
    makePrivateFile(copyPath);
    state.keepUnreadableCopy = false;
    return true;
}

bool writeFile(State &state, const QList<Friend> &friends)
{
    QString error;
    const std::optional<QByteArray> json = encodeFriendList(friends, &error);
    // Encoding read every photo: their pages leave the process again.
    PhotoFiles::evictAll();
    if (!json || (state.keepUnreadableCopy && !keepCopyOfUnreadableFile(state, &error))) {
        reportSaveFailure(error);
        return false;
    }
    QSaveFile file(state.path);
    const bool opened = file.open(QIODevice::WriteOnly);
    if (opened)
        makePrivateFile(file.handle()); // before it takes the old file's place
    if (!opened || file.write(*json) != json->size() || !file.commit()) {
        reportSaveFailure(
            QStringLiteral("cannot write %1: %2").arg(state.path, file.errorString()));
        return false;
    }
    return true;
}

void run(const std::shared_ptr<State> &state)
{
    pthread_setname_np(pthread_self(), "friends-save");
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->waiting || state->stopping; });
        if (!state->waiting)
            break; // stopping, nothing left
        const QList<Friend> friends = std::move(*state->waiting);
        state->waiting.reset();
        state->writing = true;
        lock.unlock();
        const bool succeeded = writeFile(*state, friends);
        lock.lock();
        state->writing = false;
        state->lastSucceeded = succeeded;
        state->changed.notify_all();
        if (state->stopping)
            break;
    }
    state->threadRunning = false;
    state->changed.notify_all();
}

} // namespace

FriendFileWriter::FriendFileWriter(const QString &path, bool keepUnreadableCopy)
    : m_state(std::make_shared<State>())
{
    m_state->path = path;
    m_state->keepUnreadableCopy = keepUnreadableCopy;
}

FriendFileWriter::~FriendFileWriter()
{
    waitForWrites(shutdownTimeoutMs);
    std::lock_guard lock(m_state->mutex);
    m_state->stopping = true;
    m_state->waiting.reset();
    m_state->changed.notify_all();
}

void FriendFileWriter::write(const QList<Friend> &friends)
{
    std::lock_guard lock(m_state->mutex);
    m_state->waiting = friends;
    if (!m_state->threadRunning) {
        // Started at the first write and kept, blocked while there is
        // nothing to write. Detached: it ends by itself once stopped.
        m_state->threadRunning = true;
        std::thread(run, m_state).detach();
    }
    m_state->changed.notify_all();
}

bool FriendFileWriter::waitForWrites(int timeoutMs)
{
    std::unique_lock lock(m_state->mutex);
    const bool done = m_state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return !m_state->waiting && !m_state->writing;
    });
    return done && m_state->lastSucceeded;
}
