#include "Friend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>
#include <QVariant>

#include <cmath>

namespace {

const QString idKey = QStringLiteral("id");
const QString nameKey = QStringLiteral("name");
const QString imageDataKey = QStringLiteral("imageData");
const QString bgColorKey = QStringLiteral("bgColor");
const QString remoteUserIdKey = QStringLiteral("remoteUserId");
const QString statusKey = QStringLiteral("status");
const QString statusUpdatedAtKey = QStringLiteral("statusUpdatedAt");
const QString presenceStateKey = QStringLiteral("presenceState");
const QString lastSeenAtKey = QStringLiteral("lastSeenAt");
const QString mouseDistanceTodayKey = QStringLiteral("mouseDistanceToday");
const QString activeMinutesTodayKey = QStringLiteral("activeMinutesToday");
const QString photoURLKey = QStringLiteral("photoURL");

bool fail(QString *error, const QString &key, const char *problem)
{
    if (error)
        *error = QStringLiteral("\"%1\" %2").arg(key, QLatin1String(problem));
    return false;
}

// Absent and null both mean "no value".
bool isAbsent(const QJsonValue &value)
{
    return value.isUndefined() || value.isNull();
}

// 8-4-4-4-12 hexadecimal digits, either case, nothing around them.
bool isUuidText(const QString &text)
{
    if (text.size() != 36)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') ||
                     (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

bool requiredString(const QJsonObject &object, const QString &key, QString *out, QString *error)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined())
        return fail(error, key, "is missing");
    if (!value.isString())
        return fail(error, key, "is not a string");
    *out = value.toString();
    return true;
}

bool optionalString(const QJsonObject &object, const QString &key, std::optional<QString> *out,
                    QString *error)
{
    const QJsonValue value = object.value(key);
    if (isAbsent(value))
        return true;
    if (!value.isString())
        return fail(error, key, "is not a string");
    *out = value.toString();
    return true;
}

bool optionalDouble(const QJsonObject &object, const QString &key, std::optional<double> *out,
                    QString *error)
{
    const QJsonValue value = object.value(key);
    if (isAbsent(value))
        return true;
    // isDouble() is true for every JSON number, integers included, and false
    // for booleans.
    if (!value.isDouble())
        return fail(error, key, "is not a number");
    const double number = value.toDouble();
    if (!std::isfinite(number))
        return fail(error, key, "is not a finite number");
    *out = number;
    return true;
}

bool optionalTimestamp(const QJsonObject &object, const QString &key, std::optional<Timestamp> *out,
                       QString *error)
{
    std::optional<double> seconds;
    if (!optionalDouble(object, key, &seconds, error))
        return false;
    if (seconds)
        *out = Timestamp{*seconds};
    return true;
}

bool optionalInteger(const QJsonObject &object, const QString &key, std::optional<qint64> *out,
                     QString *error)
{
    const QJsonValue value = object.value(key);
    if (isAbsent(value))
        return true;
    if (!value.isDouble())
        return fail(error, key, "is not a number");
    // The parser keeps every integer literal that fits in qint64 as an exact
    // integer; anything else arrives as a double.
    const QVariant variant = value.toVariant();
    if (variant.typeId() == QMetaType::LongLong) {
        *out = variant.toLongLong();
        return true;
    }
    const double number = value.toDouble();
    // -2^63 itself would have been parsed as an integer, so a double equal to
    // it was rounded from something smaller: the lower bound is exclusive too.
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (!(number > -limit && number < limit) || std::trunc(number) != number)
        return fail(error, key, "is not a whole number in the 64-bit range");
    *out = static_cast<qint64>(number);
    return true;
}

// JSON has no form for NaN and the infinities (QJsonValue would quietly turn
// them into null): such a value is left out, which reads back as absent.
void insertFinite(QJsonObject *object, const QString &key, double number)
{
    if (std::isfinite(number))
        object->insert(key, number);
}

bool isFinite(const std::optional<Timestamp> &time)
{
    return time && std::isfinite(time->secondsSinceReferenceDate);
}

bool isFinite(const std::optional<double> &number)
{
    return number && std::isfinite(*number);
}

QString elementError(qsizetype index, const QString &error)
{
    return QStringLiteral("element %1: %2").arg(index).arg(error);
}

// The list encoder writes the bytes that QJsonDocument::toJson(Compact) writes
// for the objects of encodeFriend(), without building the documents: keys in
// the sorted order QJsonObject keeps them in, strings escaped and numbers
// printed as Qt's JSON writer does.

char hexDigit(uint value)
{
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

void appendUnicodeEscape(QByteArray &json, char16_t unit)
{
    const char escape[6] = {'\\',
                            'u',
                            hexDigit(unit >> 12 & 0xf),
                            hexDigit(unit >> 8 & 0xf),
                            hexDigit(unit >> 4 & 0xf),
                            hexDigit(unit & 0xf)};
    json.append(escape, 6);
}

void appendString(QByteArray &json, QStringView text)
{
    json += '"';
    const char16_t *source = text.utf16();
    const char16_t *const end = source + text.size();
    while (source != end) {
        const char16_t unit = *source++;
        if (unit < 0x80) {
            switch (unit) {
            case u'"':
                json += "\\\"";
                break;
            case u'\\':
                json += "\\\\";
                break;
            case u'\b':
                json += "\\b";
                break;
            case u'\f':
                json += "\\f";
                break;
            case u'\n':
                json += "\\n";
                break;
            case u'\r':
                json += "\\r";
                break;
            case u'\t':
                json += "\\t";
                break;
            default:
                if (unit < 0x20)
                    appendUnicodeEscape(json, unit);
                else
                    json += char(unit);
            }
        } else if (unit < 0x800) {
            json += char(0xc0 | unit >> 6);
            json += char(0x80 | (unit & 0x3f));
        } else if (!QChar::isSurrogate(unit)) {
            json += char(0xe0 | unit >> 12);
            json += char(0x80 | (unit >> 6 & 0x3f));
            json += char(0x80 | (unit & 0x3f));
        } else if (QChar::isHighSurrogate(unit) && source != end &&
                   QChar::isLowSurrogate(*source)) {
            const char32_t code = QChar::surrogateToUcs4(unit, *source++);
            json += char(0xf0 | code >> 18);
            json += char(0x80 | (code >> 12 & 0x3f));
            json += char(0x80 | (code >> 6 & 0x3f));
            json += char(0x80 | (code & 0x3f));
        } else {
            // A lone surrogate has no UTF-8 form: escaped, as Qt's writer does.
            appendUnicodeEscape(json, unit);
        }
    }
    json += '"';
}

// Standard Base64 (RFC 4648) with padding, straight into the output.
void appendBase64String(QByteArray &json, const QByteArray &bytes)
{
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const qsizetype count = bytes.size();
    const qsizetype start = json.size();
    json.resize(start + 2 + (count + 2) / 3 * 4);
    char *out = json.data() + start;
    *out++ = '"';
    const auto *in = reinterpret_cast<const uchar *>(bytes.constData());
    qsizetype i = 0;
    for (; i + 3 <= count; i += 3) {
        const uint triple = uint(in[i]) << 16 | uint(in[i + 1]) << 8 | in[i + 2];
        out[0] = alphabet[triple >> 18];
        out[1] = alphabet[triple >> 12 & 0x3f];
        out[2] = alphabet[triple >> 6 & 0x3f];
        out[3] = alphabet[triple & 0x3f];
        out += 4;
    }
    if (const qsizetype rest = count - i; rest > 0) {
        const uint triple = uint(in[i]) << 16 | (rest == 2 ? uint(in[i + 1]) << 8 : 0u);
        out[0] = alphabet[triple >> 18];
        out[1] = alphabet[triple >> 12 & 0x3f];
        out[2] = rest == 2 ? alphabet[triple >> 6 & 0x3f] : '=';
        out[3] = '=';
        out += 4;
    }
    *out = '"';
}

// A finite double. QJsonValue keeps a double that holds a whole number (one
// that converts to qint64 without gaining precision) as an integer, which the
// writer prints as one; anything else is printed in the shortest form that
// reads back exactly.
void appendNumber(QByteArray &json, double number)
{
    const QJsonValue value(number);
    if (value.toVariant().typeId() == QMetaType::LongLong)
        json += QByteArray::number(value.toInteger());
    else
        json += QByteArray::number(number, 'g', QLocale::FloatingPointShortest);
}

void appendKey(QByteArray &json, bool *first, const char *key)
{
    if (!*first)
        json += ',';
    *first = false;
    json += '"';
    json += key;
    json += "\":";
}

// One record; a non-finite number is left out, as encodeFriend() does.
void appendFriendObject(QByteArray &json, const Friend &f)
{
    bool first = true;
    json += '{';
    if (f.activeMinutesToday) {
        appendKey(json, &first, "activeMinutesToday");
        json += QByteArray::number(*f.activeMinutesToday);
    }
    appendKey(json, &first, "bgColor");
    appendString(json, f.bgColor);
    appendKey(json, &first, "id");
    json += '"';
    json += f.id.toByteArray(QUuid::WithoutBraces).toUpper();
    json += '"';
    appendKey(json, &first, "imageData");
    appendBase64String(json, f.imageData);
    if (isFinite(f.lastSeenAt)) {
        appendKey(json, &first, "lastSeenAt");
        appendNumber(json, f.lastSeenAt->secondsSinceReferenceDate);
    }
    if (isFinite(f.mouseDistanceToday)) {
        appendKey(json, &first, "mouseDistanceToday");
        appendNumber(json, *f.mouseDistanceToday);
    }
    appendKey(json, &first, "name");
    appendString(json, f.name);
    if (f.photoURL) {
        appendKey(json, &first, "photoURL");
        appendString(json, *f.photoURL);
    }
    if (f.presenceState) {
        appendKey(json, &first, "presenceState");
        appendString(json, *f.presenceState);
    }
    if (f.remoteUserId) {
        appendKey(json, &first, "remoteUserId");
        appendString(json, *f.remoteUserId);
    }
    if (f.status) {
        appendKey(json, &first, "status");
        appendString(json, *f.status);
    }
    if (isFinite(f.statusUpdatedAt)) {
        appendKey(json, &first, "statusUpdatedAt");
        appendNumber(json, f.statusUpdatedAt->secondsSinceReferenceDate);
    }
    json += '}';
}

} // namespace

bool encodeFriend(const Friend &friendRecord, QJsonObject *out, QString * /*error*/)
{
    QJsonObject object;
    object.insert(idKey, friendRecord.id.toString(QUuid::WithoutBraces).toUpper());
    object.insert(nameKey, friendRecord.name);
    object.insert(imageDataKey, QString::fromLatin1(friendRecord.imageData.toBase64()));
    object.insert(bgColorKey, friendRecord.bgColor);
    if (friendRecord.remoteUserId)
        object.insert(remoteUserIdKey, *friendRecord.remoteUserId);
    if (friendRecord.status)
        object.insert(statusKey, *friendRecord.status);
    if (friendRecord.statusUpdatedAt)
        insertFinite(&object, statusUpdatedAtKey,
                     friendRecord.statusUpdatedAt->secondsSinceReferenceDate);
    if (friendRecord.presenceState)
        object.insert(presenceStateKey, *friendRecord.presenceState);
    if (friendRecord.lastSeenAt)
        insertFinite(&object, lastSeenAtKey, friendRecord.lastSeenAt->secondsSinceReferenceDate);
    if (friendRecord.mouseDistanceToday)
        insertFinite(&object, mouseDistanceTodayKey, *friendRecord.mouseDistanceToday);
    if (friendRecord.activeMinutesToday)
        object.insert(activeMinutesTodayKey, QJsonValue(*friendRecord.activeMinutesToday));
    if (friendRecord.photoURL)
        object.insert(photoURLKey, *friendRecord.photoURL);
    if (out)
        *out = object;
    return true;
}

std::optional<Friend> decodeFriend(const QJsonValue &value, QString *error)
{
    if (!value.isObject()) {
        if (error)
            *error = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    Friend result;

    QString idText;
    if (!requiredString(object, idKey, &idText, error))
        return std::nullopt;
    if (!isUuidText(idText)) {
        fail(error, idKey, "is not a valid UUID");
        return std::nullopt;
    }
    result.id = QUuid::fromString(idText);

    if (!requiredString(object, nameKey, &result.name, error))
        return std::nullopt;

    QString base64;
    if (!requiredString(object, imageDataKey, &base64, error))
        return std::nullopt;
    // Strict RFC 4648: Qt's decoder accepts missing padding, so the length is
    // checked separately; whitespace and foreign characters abort decoding
    // (toLatin1 turns anything beyond Latin-1 into '?', which aborts too).
    const auto decoded =
        QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (base64.size() % 4 != 0 || !decoded) {
        fail(error, imageDataKey, "is not valid Base64");
        return std::nullopt;
    }
    result.imageData = decoded.decoded;

    const QJsonValue bgColor = object.value(bgColorKey);
    if (!isAbsent(bgColor)) {
        if (!bgColor.isString()) {
            fail(error, bgColorKey, "is not a string");
            return std::nullopt;
        }
        result.bgColor = bgColor.toString();
    }

    if (!optionalString(object, remoteUserIdKey, &result.remoteUserId, error) ||
        !optionalString(object, statusKey, &result.status, error) ||
        !optionalTimestamp(object, statusUpdatedAtKey, &result.statusUpdatedAt, error) ||
        !optionalString(object, presenceStateKey, &result.presenceState, error) ||
        !optionalTimestamp(object, lastSeenAtKey, &result.lastSeenAt, error) ||
        !optionalDouble(object, mouseDistanceTodayKey, &result.mouseDistanceToday, error) ||
        !optionalInteger(object, activeMinutesTodayKey, &result.activeMinutesToday, error) ||
        !optionalString(object, photoURLKey, &result.photoURL, error))
        return std::nullopt;
    return result;
}

std::optional<QByteArray> encodeFriendList(const QList<Friend> &friends, QString * /*error*/)
{
    qsizetype size = 2;
    for (const Friend &f : friends)
        size += 400 + (f.imageData.size() + 2) / 3 * 4 + 3 * f.name.size() +
                3 * f.status.value_or(QString()).size() + 3 * f.photoURL.value_or(QString()).size();
    QByteArray json;
    json.reserve(size);
    json += '[';
    for (qsizetype i = 0; i < friends.size(); ++i) {
        if (i > 0)
            json += ',';
        appendFriendObject(json, friends.at(i));
    }
    json += ']';
    return json;
}

std::optional<QList<Friend>> decodeFriendList(const QByteArray &json, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("%1 at offset %2")
                         .arg(parseError.errorString())
                         .arg(parseError.offset);
        return std::nullopt;
    }
    if (!document.isArray()) {
        if (error)
            *error = QStringLiteral("the top level is not an array");
        return std::nullopt;
    }
    const QJsonArray array = document.array();
    QList<Friend> friends;
    friends.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        QString elementProblem;
        std::optional<Friend> decoded = decodeFriend(array.at(i), &elementProblem);
        if (!decoded) {
            if (error)
                *error = elementError(i, elementProblem);
            return std::nullopt;
        }
        friends.append(std::move(*decoded));
    }
    return friends;
}
