#pragma once

#include "Timestamp.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <optional>

// One friend as shown in the tray. Identified by `id` alone; two records are
// equal only when every field is (imageData byte for byte, the double exactly,
// absent equal to absent).
struct Friend
{
    QUuid id;
    QString name;
    QByteArray imageData;                     // encoded picture, PNG in practice
    QString bgColor = QStringLiteral("none"); // colour tag: "none", "red", "orange", ...
    std::optional<QString> remoteUserId;      // the friend's backend user id
    std::optional<QString> status;
    std::optional<Timestamp> statusUpdatedAt;
    std::optional<QString> presenceState; // raw presence text as received, not validated
    std::optional<Timestamp> lastSeenAt;
    std::optional<double> mouseDistanceToday; // screen points
    std::optional<qint64> activeMinutesToday;
    std::optional<QString> photoURL; // where imageData was last downloaded from

    bool operator==(const Friend &) const = default;
};

Q_DECLARE_METATYPE(Friend)
Q_DECLARE_METATYPE(QList<Friend>)

// The JSON object form used in friends.json. A non-finite number (which JSON
// cannot hold, and which a peer may have sent) is left out, so it reads back
// as absent; encoding never fails. The error parameter is kept for callers.
bool encodeFriend(const Friend &friendRecord, QJsonObject *out, QString *error = nullptr);

// Reads the object form back. Any missing required key or any present key of
// the wrong type makes the record undecodable; unknown keys are ignored.
std::optional<Friend> decodeFriend(const QJsonValue &value, QString *error = nullptr);

// The whole friends.json content: a compact UTF-8 JSON array of records,
// non-finite numbers left out as in encodeFriend(); always has a value.
std::optional<QByteArray> encodeFriendList(const QList<Friend> &friends, QString *error = nullptr);

// All or nothing: one undecodable record makes the whole list undecodable.
std::optional<QList<Friend>> decodeFriendList(const QByteArray &json, QString *error = nullptr);
