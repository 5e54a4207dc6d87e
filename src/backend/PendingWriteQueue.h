#pragma once

#include "backend/BackendTypes.h"
#include "backend/StorageEngine.h"

#include <QString>

#include <optional>

struct sqlite3;

// Writes that nobody waits for, kept on disk in the profile until the store
// has taken them, in the order they were made; they survive a restart. Each
// carries a mutation id so that a write whose acknowledgement was lost is not
// applied twice when it is sent again.
class PendingWriteQueue
{
public:
    struct Entry
    {
        qint64 sequence = 0;
        QString mutationId;
        DocumentPath path;
        StorageEngine::WriteMode mode = StorageEngine::WriteMode::Merge;
        FieldMap fields;
    };

    PendingWriteQueue() = default;
    ~PendingWriteQueue();
    PendingWriteQueue(const PendingWriteQueue &) = delete;
    PendingWriteQueue &operator=(const PendingWriteQueue &) = delete;

    // Opens (creating) the queue file, owner-only. Without an open file the
    // queue keeps its entries in memory only.
    bool open(const QString &path, QString *error = nullptr);

    void append(const DocumentPath &path, StorageEngine::WriteMode mode, const FieldMap &fields);
    std::optional<Entry> front() const;
    void remove(qint64 sequence);
    qsizetype size() const;
    bool isEmpty() const { return size() == 0; }

private:
    sqlite3 *m_db = nullptr;
    QList<Entry> m_memory; // used when no file could be opened
    qint64 m_nextMemorySequence = 1;
};
