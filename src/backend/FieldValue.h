#pragma once

#include "model/Timestamp.h"

#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

#include <memory>
#include <optional>
#include <variant>

class FieldValue;
using FieldArray = QList<FieldValue>;
using FieldMap = QMap<QString, FieldValue>;

// One value inside a backend document: null, bool, 64-bit integer, double,
// string, timestamp, array or map, or one of the two write placeholders (the
// server's time of the write; removal of the field).
class FieldValue
{
public:
    enum class Type {
        Null,
        Boolean,
        Integer,
        Double,
        String,
        Timestamp,
        Array,
        Map,
        ServerTimestamp,
        DeleteField
    };

    FieldValue() = default;
    FieldValue(std::nullptr_t) {}
    FieldValue(bool value) : m_value(value) {}
    FieldValue(int value) : m_value(qint64(value)) {}
    FieldValue(qint64 value) : m_value(value) {}
    FieldValue(double value) : m_value(value) {}
    FieldValue(const QString &value) : m_value(value) {}
    FieldValue(const char *value) : m_value(QString::fromUtf8(value)) {}
    FieldValue(const FieldArray &value);
    FieldValue(const FieldMap &value);
    static FieldValue timestamp(Timestamp value);
    static FieldValue serverTimestamp();
    static FieldValue deleteField();

    Type type() const;
    bool isNull() const { return type() == Type::Null; }
    bool isPlaceholder() const
    {
        return type() == Type::ServerTimestamp || type() == Type::DeleteField;
    }

    // Each gives nothing for a value of another type; number() reads both
    // integers and doubles.
    std::optional<bool> boolean() const;
    std::optional<qint64> integer() const;
    std::optional<double> number() const;
    std::optional<QString> string() const;
    std::optional<Timestamp> timestampValue() const;
    const FieldArray *array() const;
    const FieldMap *map() const;

    bool operator==(const FieldValue &other) const;

    // The stored form: a one-key JSON object whose key names the type
    // ("n", "b", "i", "d", "s", "t", "a", "m", and "st" / "del" for the
    // placeholders), so integers, doubles and timestamps stay apart and
    // equal values have equal JSON.
    QJsonValue toJson() const;
    static std::optional<FieldValue> fromJson(const QJsonValue &json);

    // Readable form for messages and test failures.
    QString debugString() const;

private:
    struct ServerTimestampTag
    {
        bool operator==(const ServerTimestampTag &) const = default;
    };
    struct DeleteFieldTag
    {
        bool operator==(const DeleteFieldTag &) const = default;
    };
    using Storage = std::variant<std::monostate, bool, qint64, double, QString, Timestamp,
                                 std::shared_ptr<const FieldArray>, std::shared_ptr<const FieldMap>,
                                 ServerTimestampTag, DeleteFieldTag>;
    Storage m_value;
};

Q_DECLARE_METATYPE(FieldValue)

QJsonObject fieldsToJson(const FieldMap &fields);
std::optional<FieldMap> fieldsFromJson(const QJsonObject &json);

// Applies a write to a document's fields. A merge keeps the fields the write
// does not name and merges maps key by key; without merge the write replaces
// everything. Delete placeholders remove their field; server timestamp
// placeholders become `serverTime`, or stay for the server to fill in when it
// is not given.
FieldMap applyWrite(const FieldMap &existing, const FieldMap &write, bool merge,
                    std::optional<Timestamp> serverTime);

// Whether any value, at any depth, is a placeholder.
bool containsPlaceholders(const FieldMap &fields);
