/*
 * Builds queries, tests a document's fields against them in memory, and puts backend errors into
 * words. The builder methods work on a copy and return it, so calls can be chained and a query
 * kept as a base stays unchanged. For errors, fullDescription joins the number, the name from
 * codeName and the description into one line for logs.
 */
#include "backend/BackendTypes.h"

#include <QRegularExpression>

Query Query::whereEqualTo(const QString &field, const FieldValue &value) const
{
    Query query = *this;
    // Filters add up: a second one on the same field narrows the query and does not replace the
    // first.
    query.filters.append({field, QueryFilter::Op::Equal, value});
    return query;
}

Query Query::whereArrayContains(const QString &field, const FieldValue &value) const
{
    Query query = *this;
    query.filters.append({field, QueryFilter::Op::ArrayContains, value});
    return query;
}

Query Query::limitedTo(int count) const
{
    Query query = *this;
    // Unlike a filter, a later limit replaces an earlier one.
    query.limit = count;
    return query;
}

// Looks at the filters alone: the collection and the limit are left to the caller, and a query
// without filters matches any fields.
bool Query::matches(const FieldMap &fields) const
{
    for (const QueryFilter &filter : filters) {
        const auto it = fields.find(filter.field);
        // A missing field fails the filter, whatever value it asks for.
        if (it == fields.end())
            return false;
        if (filter.op == QueryFilter::Op::Equal) {
            if (!(it.value() == filter.value))
                return false;
        } else {
            // A field that holds no array gives null here and counts as no match, not as an error.
            const FieldArray *items = it.value().array();
            if (!items || !items->contains(filter.value))
                return false;
        }
    }
    return true;
}

bool Query::isValidFieldName(const QString &field)
{
    // Static, so the pattern is compiled once. An empty name fails, and so does one of 129
    // letters.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_]{1,128}$"));
    return pattern.match(field).hasMatch();
}

QString BackendError::codeName(int code)
{
    switch (code) {
    case Cancelled:
        return QStringLiteral("CANCELLED");
    case Unknown:
        return QStringLiteral("UNKNOWN");
    case InvalidArgument:
        return QStringLiteral("INVALID_ARGUMENT");
    case DeadlineExceeded:
        return QStringLiteral("DEADLINE_EXCEEDED");
    case NotFound:
        return QStringLiteral("NOT_FOUND");
    case AlreadyExists:
        return QStringLiteral("ALREADY_EXISTS");
    case PermissionDenied:
        return QStringLiteral("PERMISSION_DENIED");
    case ResourceExhausted:
        return QStringLiteral("RESOURCE_EXHAUSTED");
    case FailedPrecondition:
        return QStringLiteral("FAILED_PRECONDITION");
    case Aborted:
        return QStringLiteral("ABORTED");
    case Internal:
        return QStringLiteral("INTERNAL");
    case Unavailable:
        return QStringLiteral("UNAVAILABLE");
    case Unauthenticated:
        return QStringLiteral("UNAUTHENTICATED");
    default:
        // The code is a plain int and the enum has gaps, so 11 comes out as "CODE_11".
        return QStringLiteral("CODE_%1").arg(code);
    }
}

QString BackendError::fullDescription() const
{
    return QStringLiteral("BackendError(code: %1 %2, description: \"%3\")")
        .arg(code)
        .arg(codeName(code), description);
}
