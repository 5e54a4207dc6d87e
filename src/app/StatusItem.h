#pragma once

#include "animations/ItemAnimationPlayer.h"
#include "app/FriendItemImage.h"

#include <QIcon>
#include <QObject>
#include <QRect>
#include <QString>

#include <memory>
#include <optional>

class QSystemTrayIcon;

// One item in the desktop's tray: the user's own item or a friend's. It is
// shown from creation until destruction; its picture is either a fixed icon or
// a friend's ItemImage.
class StatusItem : public QObject
{
    Q_OBJECT

public:
    explicit StatusItem(QObject *parent = nullptr);
    ~StatusItem() override;

    // The picture, or nothing: an item without a picture stays in place as an
    // empty, still clickable slot.
    void setImage(const std::optional<ItemImage> &image);
    const std::optional<ItemImage> &image() const { return m_image; }

    // A fixed icon (the user's own item).
    void setIcon(const QIcon &icon);
    QIcon icon() const;

    // Plain text, never interpreted as markup.
    void setToolTip(const QString &toolTip);
    QString toolTip() const;

    // Where the tray shows the item, in global coordinates; empty when the
    // tray does not say.
    QRect geometry() const;

    QSystemTrayIcon *trayIcon() const { return m_trayIcon.get(); }

    // The item's animation state and renderer.
    ItemAnimationPlayer &animationPlayer() { return *m_player; }
    // The item's picture at `pixelSize` pixels (a friend's photo drawn afresh,
    // or the fixed icon); null when it has none.
    QImage picture(int pixelSize) const;

signals:
    void leftClicked();
    void rightClicked();

private:
    std::unique_ptr<QSystemTrayIcon> m_trayIcon;
    std::optional<ItemImage> m_image;
    QString m_toolTip;
    std::unique_ptr<ItemAnimationPlayer> m_player;
};
