#pragma once

#include "backend/FieldValue.h"

#include <QList>
#include <QString>

#include <optional>
#include <variant>

// Where a document lives: a collection and an id within it.
struct DocumentPath
{
    QString collection;
    QString id;

    QString toString() const { return collection + QLatin1Char('/') + id; }
    bool operator==(const DocumentPath &) const = default;
};

inline size_t qHash(const DocumentPath &path, size_t seed = 0)
{
    return qHashMulti(seed, path.collection, path.id);
}

// A document as read: whether it exists, its fields, and the version the
// backend gave its last write (versions only grow).
struct DocumentSnapshot
{
    DocumentPath path;
    bool exists = false;
    FieldMap fields;
    qint64 version = 0;

    bool operator==(const DocumentSnapshot &) const = default;
};

struct QueryFilter
{
    enum class Op { Equal, ArrayContains };
    QString field;
    Op op = Op::Equal;
    FieldValue value;

    bool operator==(const QueryFilter &) const = default;
};

// A query over one collection: every filter must hold (field equals value;
// array field contains value), at most `limit` documents, in id order.
struct Query
{
    Query() = default;
    explicit Query(const QString &collectionName, const QList<QueryFilter> &queryFilters = {},
                   std::optional<int> maximumCount = std::nullopt)
        : collection(collectionName), filters(queryFilters), limit(maximumCount)
    {
    }

    QString collection;
    QList<QueryFilter> filters;
    std::optional<int> limit;

    Query whereEqualTo(const QString &field, const FieldValue &value) const;
    Query whereArrayContains(const QString &field, const FieldValue &value) const;
    Query limitedTo(int count) const;

    bool matches(const FieldMap &fields) const;
    // Field names that can be filtered on: letters, digits and "_".
    static bool isValidFieldName(const QString &field);

    bool operator==(const Query &) const = default;
};

Q_DECLARE_METATYPE(Query)

enum class DocumentChangeType { Added, Modified, Removed };

struct DocumentChange
{
    DocumentChangeType type = DocumentChangeType::Added;
    DocumentSnapshot document; // for a removal: the last state seen
};

// One callback of a query listener: every matching document, and what changed
// since the previous callback (everything "added" in the first one).
struct QuerySnapshot
{
    QList<DocumentSnapshot> documents;
    QList<DocumentChange> changes;
};

// A backend failure. The codes are the usual RPC status codes.
struct BackendError
{
    enum Code {
        Cancelled = 1,
        Unknown = 2,
        InvalidArgument = 3,
        DeadlineExceeded = 4,
        NotFound = 5,
        AlreadyExists = 6,
        PermissionDenied = 7,
        ResourceExhausted = 8,
        FailedPrecondition = 9,
        Aborted = 10,
        Internal = 13,
        Unavailable = 14,
        Unauthenticated = 16,
    };

    int code = Unknown;
    QString description;
    // Set where the code alone does not tell that the request can never
    // succeed: a document over the size limit is ResourceExhausted, like a
    // rate limit or a full disk, which pass.
    bool refusedForGood = false;
    // Why a store cannot be used at all, where the code alone does not say
    // it: what a person is told, and what they can do about it, differ.
    enum class Cause {
        Other,
        CertificateUnverified, // the server's TLS certificate is not trusted
        SchemaOutdated,        // the server's schema is missing or too old
        StoreFileUnusable,     // the embedded store's file is refused as it is
    };
    Cause cause = Cause::Other;
    // StoreFileUnusable: the file.
    QString storeFile = {};

    // Worth trying again later: the engine could not be reached.
    bool isTransient() const { return code == Unavailable || code == DeadlineExceeded; }
    // Sending the same request again can never succeed: a rule refuses it, an
    // update finds no document, an argument is invalid, a document to create
    // exists, or it is over a limit. Everything else (a lost connection, a
    // timeout, a rate limit, a full notification queue, a busy or damaged
    // store, a failed sign-in) may pass later.
    bool isPermanent() const
    {
        return refusedForGood || code == InvalidArgument || code == NotFound ||
               code == AlreadyExists || code == PermissionDenied;
    }
    QString fullDescription() const;
    static QString codeName(int code);
};

// The result of an operation: a value or an error.
template <typename T> class Outcome
{
public:
    Outcome() : m_result(BackendError{BackendError::Cancelled, QStringLiteral("No result")}) {}
    Outcome(T value) : m_result(std::move(value)) {}
    Outcome(BackendError error) : m_result(std::move(error)) {}

    bool ok() const { return m_result.index() == 0; }
    const T &value() const { return std::get<0>(m_result); }
    T &value() { return std::get<0>(m_result); }
    const BackendError &error() const { return std::get<1>(m_result); }

private:
    std::variant<T, BackendError> m_result;
};

// The result of an operation that gives nothing but success or an error.
using Completion = Outcome<std::monostate>;
inline Completion succeeded()
{
    return Completion(std::monostate{});
}
