#include "Friend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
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

bool insertFinite(QJsonObject *object, const QString &key, double number, QString *error)
{
    // QJsonValue would quietly turn NaN and the infinities into null.
    if (!std::isfinite(number))
        return fail(error, key, "is not a finite number");
    object->insert(key, number);
    return true;
}

QString elementError(qsizetype index, const QString &error)
{
    return QStringLiteral("element %1: %2").arg(index).arg(error);
}

} // namespace

bool encodeFriend(const Friend &friendRecord, QJsonObject *out, QString *error)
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
    if (friendRecord.statusUpdatedAt &&
        !insertFinite(&object, statusUpdatedAtKey,
                      friendRecord.statusUpdatedAt->secondsSinceReferenceDate, error))
        return false;
    if (friendRecord.presenceState)
        object.insert(presenceStateKey, *friendRecord.presenceState);
    if (friendRecord.lastSeenAt &&
        !insertFinite(&object, lastSeenAtKey, friendRecord.lastSeenAt->secondsSinceReferenceDate,
                      error))
        return false;
    if (friendRecord.mouseDistanceToday &&
        !insertFinite(&object, mouseDistanceTodayKey, *friendRecord.mouseDistanceToday, error))
        return false;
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

std::optional<QByteArray> encodeFriendList(const QList<Friend> &friends, QString *error)
{
    QJsonArray array;
    for (qsizetype i = 0; i < friends.size(); ++i) {
        QJsonObject object;
        QString elementProblem;
        if (!encodeFriend(friends.at(i), &object, &elementProblem)) {
            if (error)
                *error = elementError(i, elementProblem);
            return std::nullopt;
        }
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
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
