#pragma once

#include "Friend.h"

#include <QList>
#include <QString>

#include <memory>

// Writes friends.json on a thread of its own, so that encoding and writing a
// list with many pictures never holds up the interface. One write runs at a
// time, in the order asked; of the lists that wait meanwhile only the latest
// is written. Failures are printed to standard output, as the store's load
// failures are, and leave the file as it was.
class FriendFileWriter
{
public:
    // `keepUnreadableCopy`: the file could not be loaded; the first write
    // keeps a copy of it (path + ".unreadable") before replacing it.
    FriendFileWriter(const QString &path, bool keepUnreadableCopy);
    // Waits for a running write, at most `shutdownTimeoutMs`; a write that
    // takes longer finishes on its own, and a list still waiting is dropped.
    ~FriendFileWriter();
    FriendFileWriter(const FriendFileWriter &) = delete;
    FriendFileWriter &operator=(const FriendFileWriter &) = delete;

    // Returns at once: the list (implicitly shared, so not copied) is written
    // after the writes asked before it, unless a later list replaces it first.
    void write(const QList<Friend> &friends);

    // Waits until every list asked for is written or replaced, at most
    // `timeoutMs`. True when that happened in time and the last write
    // succeeded.
    bool waitForWrites(int timeoutMs);

    static constexpr int shutdownTimeoutMs = 1000;

    struct State;

private:
    std::shared_ptr<State> m_state;
};
