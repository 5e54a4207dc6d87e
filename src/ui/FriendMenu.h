#pragma once

#include <QImage>

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

class FriendMenuHandler;
class QAction;
class QMenu;
class QObject;
class QWidget;
struct Friend;

// What a poke or gift entry is about: the friend and the animation to send.
struct PokePayload
{
    QUuid friendId;
    QString animation;

    bool operator==(const PokePayload &) const = default;
};
Q_DECLARE_METATYPE(PokePayload)

// What a colour dot is about: the friend, the dot's colour name and the
// friend's colour tag when the menu was built.
struct ColorDotPayload
{
    QUuid friendId;
    QString color;
    QString currentColor;

    bool operator==(const ColorDotPayload &) const = default;
};

// The menus a friend's tray item opens. Built afresh on every click; the
// caller owns the returned menu (for example deleteLater() once it has hidden
// and its action has run). Every entry refers to the friend by id only.
//
// Payloads: poke and gift actions hold a PokePayload in QAction::data(); the
// remove action holds the friend id (QUuid) in data(); the "Leave a note"
// button holds the friend id in its "itemPayload" property; each colour dot
// holds a QVariantMap {"friendId": QUuid, "color": QString, "currentColor":
// QString} in its "itemPayload" property.
class FriendMenu
{
public:
    FriendMenu() = delete;

    static constexpr const char *payloadProperty = "itemPayload";
    static constexpr QSize headerSize{250, 44}; // device-independent pixels
    static constexpr QSize colorRowSize{250, 30};
    static constexpr int statusWidth = 250;

    // The left-click menu: header (photo, name, presence, "Leave a note" for
    // an absent friend with a backend id), the status when there is one, the
    // "👉 Poke" and "🎁 Gift" submenus and the row of colour dots. `now` is
    // the moment the presence and status times are measured against. `photo`
    // is the friend's photo decoded already (null: none); without it the
    // header reads f.imageData, bounded in size.
    static QMenu *build(const Friend &f, const QDateTime &now, FriendMenuHandler &handler,
                        QWidget *parent = nullptr,
                        const std::optional<QImage> &photo = std::nullopt);
    // The right-click menu: the one entry "Remove <name>...".
    static QMenu *buildRemoveMenu(const Friend &f, FriendMenuHandler &handler,
                                  QWidget *parent = nullptr);

    // (title, animation name) of the poke entries, in menu order.
    static QList<QPair<QString, QString>> pokeEntries();
    // The gift emojis, in menu order; each is sent as "gift_" + emoji.
    static QStringList giftEmojis();
    // The colour dots' names, in menu order.
    static QStringList colorNames();

    // Payload readers; nothing when the sender carries no payload of that
    // form (missing, or a value of another type).
    static std::optional<PokePayload> pokePayload(const QAction *action);
    // From an action's data, or else from the "itemPayload" property.
    static std::optional<QUuid> friendIdPayload(const QObject *sender);
    // Fails when any of the three keys is missing or not of its type.
    static std::optional<ColorDotPayload> colorDotPayload(const QObject *sender);
};
