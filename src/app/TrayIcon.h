#pragma once

#include "platform/TrayHostWatcher.h"

#include <QIcon>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;
class StatusNotifierItem;

// One icon in whatever tray the desktop offers: an XEmbed tray
// (QSystemTrayIcon), a StatusNotifierItem host (an item of our own over
// D-Bus, with its menu exported), or none. It follows the trays as they come
// and go (TrayHostWatcher), carrying its picture, tooltip and menu over, so
// nothing above it asks which tray runs.
class TrayIcon : public QObject
{
    Q_OBJECT

public:
    // `id` names the item to StatusNotifierItem hosts.
    explicit TrayIcon(const QString &id, QObject *parent = nullptr);
    ~TrayIcon() override;

    void setIcon(const QIcon &icon);
    QIcon icon() const { return m_icon; }
    // As sent to the tray.
    void setToolTip(const QString &toolTip);
    QString toolTip() const { return m_toolTip; }
    void setTitle(const QString &title);
    QString title() const { return m_title; }

    // The menu of hosts that draw an item's menu themselves: `build` makes the
    // same menu the item's click opens, each time the host opens it.
    void setMenuSource(std::function<QMenu *()> build);

    TrayHostWatcher::Kind kind() const { return m_kind; }
    // Every icon change crosses D-Bus as images: frames are rendered ahead.
    bool sendsIconsAsImages() const { return m_kind == TrayHostWatcher::Kind::Notifier; }

    // Where the tray shows the icon, in global coordinates; empty when the
    // tray does not say (StatusNotifierItem hosts never do).
    QRect geometry() const;
    // Where the host said the last click happened, when it said.
    std::optional<QPoint> lastClickPoint() const { return m_lastClickPoint; }

    QSystemTrayIcon *embeddedIcon() const { return m_embedded.get(); }
    StatusNotifierItem *notifierItem() const { return m_notifier.get(); }

signals:
    // A click on the icon: the primary button, or the one for a menu.
    void clicked(bool contextClick);
    // The icon moved to another tray (or to none).
    void kindChanged(TrayHostWatcher::Kind kind);

private:
    void useKind(TrayHostWatcher::Kind kind);
    void hostClicked(const QPoint &where, bool contextClick);
    void takeClick(const QPoint &where, bool contextClick);

    QString m_id;
    QIcon m_icon;
    QString m_toolTip;
    QString m_title;
    std::function<QMenu *()> m_buildMenu;
    // The menus the exported entries refer to; the oldest go once a few
    // newer ones exist (an entry's work may still run from one).
    QList<QPointer<QMenu>> m_exportedMenus;
    TrayHostWatcher::Kind m_kind = TrayHostWatcher::Kind::None;
    std::unique_ptr<QSystemTrayIcon> m_embedded;
    std::unique_ptr<StatusNotifierItem> m_notifier;
    std::optional<QPoint> m_lastClickPoint;
};
