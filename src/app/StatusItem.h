#pragma once

#include "animations/ItemAnimationPlayer.h"
#include "app/FriendItemImage.h"
#include "app/TrayIcon.h"

#include <QIcon>
#include <QObject>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QMenu;

// One item in the desktop's tray: the user's own item or a friend's. It is
// shown from creation until destruction; its picture is either a fixed icon or
// a friend's ItemImage.
class StatusItem : public QObject
{
    Q_OBJECT

public:
    // `id` names the item to trays that keep items apart by name.
    explicit StatusItem(QObject *parent = nullptr, const QString &id = QStringLiteral("nookling"));
    ~StatusItem() override;

    // The picture, or nothing: an item without a picture stays in place as an
    // empty, still clickable slot.
    void setImage(const std::optional<ItemImage> &image);
    const std::optional<ItemImage> &image() const { return m_image; }

    // A fixed icon (the user's own item).
    void setIcon(const QIcon &icon);
    QIcon icon() const;

    // Plain text, never interpreted as markup; also the item's title until
    // setTitle() gives another.
    void setToolTip(const QString &toolTip);
    // What StatusNotifierItem hosts take for the item's name (its Title):
    // the tooltip's text until set here.
    void setTitle(const QString &title);
    QString toolTip() const;

    // The menu a tray that draws menus itself shows for the item: `build`
    // makes the menu the item's click opens, each time the tray opens it.
    void setMenuSource(std::function<QMenu *()> build);

    // Where the tray shows the item, in global coordinates; empty when the
    // tray does not say.
    QRect geometry() const;
    // Where the item is as far as anyone knows: its geometry, else a square
    // of the item's size around the place the tray gave with its last click;
    // empty when neither is known.
    QRect anchor() const;

    // Where a menu for the item pops up: just below it, or at the pointer
    // when nothing says where it is.
    QPoint menuPosition() const;

    TrayIcon *trayIcon() const { return m_trayIcon.get(); }

    // The item's animation state and renderer.
    ItemAnimationPlayer &animationPlayer() { return *m_player; }
    // The item's picture at `pixelSize` pixels (a friend's photo drawn afresh,
    // or the fixed icon); null when it has none.
    QImage picture(int pixelSize) const;

signals:
    void leftClicked();
    void rightClicked();

private:
    std::unique_ptr<TrayIcon> m_trayIcon;
    std::optional<ItemImage> m_image;
    QString m_toolTip;
    std::optional<QString> m_title;
    std::unique_ptr<ItemAnimationPlayer> m_player;
};
