/*
 * Holds one typed document value, turns it into tagged JSON and back, and applies writes to whole
 * field maps. The variant's index serves as the type, so equality, encoding and resolving switch
 * on type() and then read the matching alternative. Containers recurse: a map goes through
 * fieldsToJson and fieldsFromJson, which call back into FieldValue for their entries. applyWrite
 * walks the top level of a write and descends into merged maps itself, leaving other values to
 * resolved(), which settles the placeholders nested in them.
 */
#include "backend/FieldValue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

// The array is copied once into a shared const object. Copies of this FieldValue then share it, so
// copying a deep value costs one pointer, and no holder can change what another sees.
FieldValue::FieldValue(const FieldArray &value) : m_value(std::make_shared<const FieldArray>(value))
{
}

FieldValue::FieldValue(const FieldMap &value) : m_value(std::make_shared<const FieldMap>(value)) {}

FieldValue FieldValue::timestamp(Timestamp value)
{
    FieldValue result;
    result.m_value = value;
    return result;
}

FieldValue FieldValue::serverTimestamp()
{
    FieldValue result;
    result.m_value = ServerTimestampTag{};
    return result;
}

FieldValue FieldValue::deleteField()
{
    FieldValue result;
    result.m_value = DeleteFieldTag{};
    return result;
}

FieldValue::Type FieldValue::type() const
{
    // The cast relies on Storage listing its alternatives in the same order as Type: qint64 is at
    // index 2, as Integer is. Adding or moving one without the other would mislabel values.
    return Type(m_value.index());
}

std::optional<bool> FieldValue::boolean() const
{
    if (auto v = std::get_if<bool>(&m_value))
        return *v;
    return std::nullopt;
}

// A double is not converted, not even 3.0; callers that accept whole doubles must check for them.
std::optional<qint64> FieldValue::integer() const
{
    if (auto v = std::get_if<qint64>(&m_value))
        return *v;
    return std::nullopt;
}

std::optional<double> FieldValue::number() const
{
    if (auto v = std::get_if<double>(&m_value))
        return *v;
    // Integers beyond 2^53 in magnitude may be rounded here: 9007199254740993 reads as
    // 9007199254740992.
    if (auto v = std::get_if<qint64>(&m_value))
        return double(*v);
    return std::nullopt;
}

std::optional<QString> FieldValue::string() const
{
    if (auto v = std::get_if<QString>(&m_value))
        return *v;
    return std::nullopt;
}

std::optional<Timestamp> FieldValue::timestampValue() const
{
    if (auto v = std::get_if<Timestamp>(&m_value))
        return *v;
    return std::nullopt;
}

// The pointer refers to the shared contents, so it is valid only while some FieldValue still holds
// them. Keep the value alive while using it.
const FieldArray *FieldValue::array() const
{
    if (auto v = std::get_if<std::shared_ptr<const FieldArray>>(&m_value))
        return v->get();
    return nullptr;
}

const FieldMap *FieldValue::map() const
{
    if (auto v = std::get_if<std::shared_ptr<const FieldMap>>(&m_value))
        return v->get();
    return nullptr;
}

bool FieldValue::operator==(const FieldValue &other) const
{
    // Integer 1 and double 1.0 are therefore different, just as their JSON differs.
    if (type() != other.type())
        return false;
    switch (type()) {
    // Arrays and maps are compared by content; comparing the variants would compare the shared
    // pointers' addresses, and two equal arrays built separately would differ.
    case Type::Array:
        return *array() == *other.array();
    case Type::Map:
        return *map() == *other.map();
    case Type::Double: {
        // NaN equals NaN here: a stored value equals itself read back.
        const double a = std::get<double>(m_value), b = std::get<double>(other.m_value);
        return a == b || (std::isnan(a) && std::isnan(b));
    }
    default:
        return m_value == other.m_value;
    }
}

namespace {

QJsonValue doubleToJson(double value)
{
    // JSON has no NaN or infinities; they travel as text.
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    return value;
}

std::optional<double> doubleFromJson(const QJsonValue &json)
{
    if (json.isDouble())
        return json.toDouble();
    // Anything but a string gives empty text here, which matches none of the three names and ends
    // as a failure.
    const QString text = json.toString();
    if (text == QLatin1String("NaN"))
        return std::nan("");
    if (text == QLatin1String("Infinity"))
        return INFINITY;
    if (text == QLatin1String("-Infinity"))
        return -INFINITY;
    return std::nullopt;
}

QJsonObject tagged(const char *tag, const QJsonValue &value)
{
    return QJsonObject{{QLatin1String(tag), value}};
}

} // namespace

QJsonValue FieldValue::toJson() const
{
    // Each case has already fixed the type, so the accessors are dereferenced without a check.
    switch (type()) {
    case Type::Null:
        return tagged("n", QJsonValue::Null);
    case Type::Boolean:
        return tagged("b", *boolean());
    case Type::Integer:
        return tagged("i", *integer());
    case Type::Double:
        return tagged("d", doubleToJson(std::get<double>(m_value)));
    case Type::String:
        return tagged("s", *string());
    case Type::Timestamp:
        return tagged("t", doubleToJson(timestampValue()->secondsSinceReferenceDate));
    case Type::Array: {
        QJsonArray items;
        for (const FieldValue &item : *array())
            items.append(item.toJson());
        return tagged("a", items);
    }
    case Type::Map:
        return tagged("m", fieldsToJson(*map()));
    case Type::ServerTimestamp:
        return tagged("st", true);
    case Type::DeleteField:
        return tagged("del", true);
    }
    return {};
}

// Decoding is all or nothing: one bad item or field, however deep, makes the whole value fail
// instead of being dropped.
std::optional<FieldValue> FieldValue::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    const QJsonObject object = json.toObject();
    if (object.size() != 1)
        return std::nullopt;
    const QString tag = object.begin().key();
    const QJsonValue value = object.begin().value();
    // A decoded null is an optional that holds a null FieldValue, which keeps it apart from the
    // empty optional that reports a failure.
    if (tag == QLatin1String("n"))
        return value.isNull() ? std::optional<FieldValue>(FieldValue()) : std::nullopt;
    if (tag == QLatin1String("b"))
        return value.isBool() ? std::optional<FieldValue>(value.toBool()) : std::nullopt;
    if (tag == QLatin1String("i")) {
        if (!value.isDouble())
            return std::nullopt;
        // JSON has a single number type, so a fraction such as 2.5 has to be refused here. The
        // double serves only for this test: the result comes from toInteger(), which keeps all
        // digits of an integer above 2^53.
        const double d = value.toDouble();
        if (d != std::trunc(d))
            return std::nullopt;
        return FieldValue(value.toInteger());
    }
    if (tag == QLatin1String("d")) {
        if (auto d = doubleFromJson(value))
            return FieldValue(*d);
        return std::nullopt;
    }
    if (tag == QLatin1String("s"))
        return value.isString() ? std::optional<FieldValue>(value.toString()) : std::nullopt;
    if (tag == QLatin1String("t")) {
        if (auto d = doubleFromJson(value))
            return FieldValue::timestamp(Timestamp{*d});
        return std::nullopt;
    }
    if (tag == QLatin1String("a")) {
        if (!value.isArray())
            return std::nullopt;
        FieldArray items;
        for (const QJsonValue &item : value.toArray()) {
            auto decoded = fromJson(item);
            if (!decoded)
                return std::nullopt;
            items.append(*decoded);
        }
        return FieldValue(items);
    }
    if (tag == QLatin1String("m")) {
        if (!value.isObject())
            return std::nullopt;
        if (auto fields = fieldsFromJson(value.toObject()))
            return FieldValue(*fields);
        return std::nullopt;
    }
    if (tag == QLatin1String("st"))
        return serverTimestamp();
    if (tag == QLatin1String("del"))
        return deleteField();
    return std::nullopt;
}

QString FieldValue::debugString() const
{
    // The value is wrapped in an array to form a document, then the two brackets are cut off:
    // integer 5 gives [{"i":5}] and then {"i":5}.
    return QString::fromUtf8(QJsonDocument(QJsonArray{toJson()}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

QJsonObject fieldsToJson(const FieldMap &fields)
{
    QJsonObject object;
    for (auto it = fields.begin(); it != fields.end(); ++it)
        object.insert(it.key(), it.value().toJson());
    return object;
}

// An empty object gives an empty map; only a field that cannot be decoded gives nothing.
std::optional<FieldMap> fieldsFromJson(const QJsonObject &json)
{
    FieldMap fields;
    for (auto it = json.begin(); it != json.end(); ++it) {
        auto value = FieldValue::fromJson(it.value());
        if (!value)
            return std::nullopt;
        fields.insert(it.key(), *value);
    }
    return fields;
}

namespace {

// Settles placeholders in a value that is stored whole, without merging. Maps and arrays are
// rebuilt, and map entries marked for deletion are left out, since there is no older entry to
// remove.
FieldValue resolved(const FieldValue &value, std::optional<Timestamp> serverTime)
{
    switch (value.type()) {
    case FieldValue::Type::ServerTimestamp:
        return serverTime ? FieldValue::timestamp(*serverTime) : value;
    case FieldValue::Type::Map: {
        FieldMap result;
        for (auto it = value.map()->begin(); it != value.map()->end(); ++it) {
            if (it.value().type() != FieldValue::Type::DeleteField)
                result.insert(it.key(), resolved(it.value(), serverTime));
        }
        return result;
    }
    case FieldValue::Type::Array: {
        FieldArray result;
        for (const FieldValue &item : *value.array())
            result.append(resolved(item, serverTime));
        return result;
    }
    default:
        return value;
    }
}

} // namespace

// With merge, existing {a: {x: 1, y: 2}} and write {a: {y: delete, z: 3}} give {a: {x: 1, z: 3}}.
// Without merge, the same write gives {a: {z: 3}}.
FieldMap applyWrite(const FieldMap &existing, const FieldMap &write, bool merge,
                    std::optional<Timestamp> serverTime)
{
    FieldMap result = merge ? existing : FieldMap();
    for (auto it = write.begin(); it != write.end(); ++it) {
        const FieldValue &value = it.value();
        if (value.type() == FieldValue::Type::DeleteField) {
            // Removing a key that is not there does nothing, so deleting an absent field is no
            // error.
            result.remove(it.key());
        } else if (merge && value.type() == FieldValue::Type::Map) {
            // A field that is absent or not a map merges as if it were an empty map: existing {a:
            // 5} with write {a: {x: 1}} gives {a: {x: 1}}. An empty map in the write leaves the
            // entries of an existing map as they are.
            const FieldValue current = result.value(it.key());
            const FieldMap base = current.map() ? *current.map() : FieldMap();
            result.insert(it.key(), applyWrite(base, *value.map(), true, serverTime));
        } else {
            // Arrays take this path even in a merge, so a written array replaces the old one
            // instead of being combined with it.
            result.insert(it.key(), resolved(value, serverTime));
        }
    }
    return result;
}

bool containsPlaceholders(const FieldMap &fields)
{
    for (const FieldValue &value : fields) {
        if (value.isPlaceholder())
            return true;
        // map() is null for other types, which guards the recursive call.
        if (value.map() && containsPlaceholders(*value.map()))
            return true;
        if (value.array()) {
            for (const FieldValue &item : *value.array()) {
                if (item.isPlaceholder() || (item.map() && containsPlaceholders(*item.map())))
                    return true;
            }
        }
    }
    return false;
}
