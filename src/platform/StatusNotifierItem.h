#pragma once

#include "platform/DBusMenuExporter.h"
#include "platform/MenuEntry.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QString>

#include <functional>

// The org.kde.StatusNotifierItem wire types.
struct NotifierPixmap
{
    int width = 0;
    int height = 0;
    QByteArray bytes; // ARGB32, network byte order
};
Q_DECLARE_METATYPE(NotifierPixmap)
using NotifierPixmapList = QList<NotifierPixmap>;
Q_DECLARE_METATYPE(NotifierPixmapList)

struct NotifierToolTip
{
    QString iconName;
    NotifierPixmapList pixmaps;
    QString title;
    QString description;
};
Q_DECLARE_METATYPE(NotifierToolTip)

QDBusArgument &operator<<(QDBusArgument &argument, const NotifierPixmap &pixmap);
const QDBusArgument &operator>>(const QDBusArgument &argument, NotifierPixmap &pixmap);
QDBusArgument &operator<<(QDBusArgument &argument, const NotifierToolTip &toolTip);
const QDBusArgument &operator>>(const QDBusArgument &argument, NotifierToolTip &toolTip);

// One tray item shown by a StatusNotifierItem host (the tray of xfce, LXQt,
// KDE, waybar, GNOME with its AppIndicator extension): an object on a bus
// connection of its own, registered with the host's watcher, with its menu
// exported for hosts that draw it themselves. Clicks arrive with the
// coordinates the host gives.
class StatusNotifierItem : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *watcherService = "org.kde.StatusNotifierWatcher";
    static constexpr const char *watcherPath = "/StatusNotifierWatcher";
    static constexpr const char *itemPath = "/StatusNotifierItem";
    static constexpr const char *menuPath = "/MenuBar";

    // `id` names the item to the host (stable over runs).
    explicit StatusNotifierItem(const QString &id, QObject *parent = nullptr);
    ~StatusNotifierItem() override;

    static void registerTypes();

    // The bus name the item is registered with the watcher under (its
    // connection's unique name; it also owns
    // org.kde.StatusNotifierItem-PID-N), empty when the bus could not be
    // reached.
    QString serviceName() const { return m_serviceName; }

    void setIcon(const QIcon &icon);
    // Pixmaps as sent: ARGB32 in network byte order.
    const NotifierPixmapList &iconPixmaps() const { return m_pixmaps; }
    void setTitle(const QString &title);
    QString title() const { return m_title; }
    // Sent as it is: hosts that read markup in tooltips get text already made
    // safe for it.
    void setToolTip(const QString &toolTip);
    NotifierToolTip toolTip() const;

    // The entries of the menu hosts draw themselves, read when they open it.
    void setMenuSource(DBusMenuExporter::Source source);
    DBusMenuExporter &menu() { return m_menu; }

    // Registers with the host's watcher (again, after a watcher appeared).
    void registerWithWatcher();

    // How many times a host has read the pictures (for measurements).
    quint64 iconReads() const { return m_iconReads; }
    void countIconRead() { ++m_iconReads; }

    // Converts an icon's sizes to the pixmaps hosts take.
    static NotifierPixmapList pixmapsOf(const QIcon &icon);

signals:
    // Activate(x, y): a primary click; the point is where the host says.
    void activated(const QPoint &where);
    // ContextMenu(x, y) and SecondaryActivate(x, y).
    void contextMenuRequested(const QPoint &where);

    // D-Bus signals, emitted through the adaptor.
    void newIcon();
    void newToolTip();
    void newTitle();

private:
    QString m_id;
    QDBusConnection m_connection;
    QString m_serviceName;
    QString m_wellKnownName;
    NotifierPixmapList m_pixmaps;
    quint64 m_iconReads = 0;
    QString m_title;
    QString m_toolTip;
    DBusMenuExporter m_menu;
};

// The adaptor that puts a StatusNotifierItem on the bus.
class StatusNotifierItemAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(NotifierPixmapList IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ overlayIconName)
    Q_PROPERTY(NotifierPixmapList OverlayIconPixmap READ overlayIconPixmap)
    Q_PROPERTY(QString AttentionIconName READ attentionIconName)
    Q_PROPERTY(NotifierPixmapList AttentionIconPixmap READ attentionIconPixmap)
    Q_PROPERTY(QString AttentionMovieName READ attentionMovieName)
    Q_PROPERTY(NotifierToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

public:
    StatusNotifierItemAdaptor(StatusNotifierItem *item, const QString &id);

    QString category() const { return QStringLiteral("Communications"); }
    QString id() const { return m_id; }
    QString title() const { return m_item->title(); }
    QString status() const { return QStringLiteral("Active"); }
    int windowId() const { return 0; }
    QString iconThemePath() const { return {}; }
    QString iconName() const { return {}; }
    NotifierPixmapList iconPixmap() const
    {
        m_item->countIconRead();
        return m_item->iconPixmaps();
    }
    QString overlayIconName() const { return {}; }
    NotifierPixmapList overlayIconPixmap() const { return {}; }
    QString attentionIconName() const { return {}; }
    NotifierPixmapList attentionIconPixmap() const { return {}; }
    QString attentionMovieName() const { return {}; }
    NotifierToolTip toolTip() const { return m_item->toolTip(); }
    bool itemIsMenu() const { return false; }
    QDBusObjectPath menu() const
    {
        return QDBusObjectPath(QString::fromLatin1(StatusNotifierItem::menuPath));
    }

public slots:
    void Activate(int x, int y);
    void SecondaryActivate(int x, int y);
    void ContextMenu(int x, int y);
    void Scroll(int delta, const QString &orientation);

signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString &status);

private:
    StatusNotifierItem *m_item;
    QString m_id;
};
