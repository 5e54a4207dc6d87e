#pragma once

#include "platform/MenuEntry.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>

// The com.canonical.dbusmenu wire types.
struct DBusMenuLayoutItem
{
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayoutItem> children;
};
Q_DECLARE_METATYPE(DBusMenuLayoutItem)

struct DBusMenuItem
{
    int id = 0;
    QVariantMap properties;
};
Q_DECLARE_METATYPE(DBusMenuItem)
using DBusMenuItemList = QList<DBusMenuItem>;
Q_DECLARE_METATYPE(DBusMenuItemList)

struct DBusMenuItemKeys
{
    int id = 0;
    QStringList properties;
};
Q_DECLARE_METATYPE(DBusMenuItemKeys)
using DBusMenuItemKeysList = QList<DBusMenuItemKeys>;
Q_DECLARE_METATYPE(DBusMenuItemKeysList)

struct DBusMenuEvent
{
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};
Q_DECLARE_METATYPE(DBusMenuEvent)
using DBusMenuEventList = QList<DBusMenuEvent>;
Q_DECLARE_METATYPE(DBusMenuEventList)

QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuLayoutItem &item);
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuLayoutItem &item);
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuItem &item);
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuItem &item);
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuItemKeys &keys);
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuItemKeys &keys);
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuEvent &event);
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuEvent &event);

// A menu exported as com.canonical.dbusmenu, for tray hosts that draw an
// item's menu themselves. The entries come from `source`, asked afresh each
// time the host is about to open the menu (so check marks and presence are
// read at that moment); a chosen entry runs once the host's call has been
// answered.
class DBusMenuExporter : public QObject
{
    Q_OBJECT

public:
    using Source = std::function<QList<MenuEntry>()>;

    explicit DBusMenuExporter(QObject *parent = nullptr);
    ~DBusMenuExporter() override;

    static void registerTypes();

    // Exports the menu at `path`; false when the path is taken.
    bool exportOn(QDBusConnection connection, const QString &path);
    void setSource(Source source);
    // Reads the entries again and tells the host when they changed; true
    // when they did.
    bool refresh();

    uint revision() const { return m_revision; }
    // The layout below `parentId` (0: the whole menu), as the host reads it.
    DBusMenuLayoutItem layout(int parentId) const;
    // Runs entry `id` as a click would; false for an unknown or disabled one.
    bool activate(int id);

    // D-Bus: the calls the host makes.
    uint getLayout(int parentId, int recursionDepth, const QStringList &propertyNames,
                   DBusMenuLayoutItem &layout);
    DBusMenuItemList getGroupProperties(const QList<int> &ids, const QStringList &propertyNames);
    QDBusVariant getProperty(int id, const QString &name);
    void event(int id, const QString &eventId, const QDBusVariant &data, uint timestamp);
    QList<int> eventGroup(const DBusMenuEventList &events);
    bool aboutToShow(int id);
    QList<int> aboutToShowGroup(const QList<int> &ids, QList<int> &idErrors);

signals:
    void layoutUpdated(uint revision, int parent);
    void itemsPropertiesUpdated(const DBusMenuItemList &updated,
                                const DBusMenuItemKeysList &removed);
    void itemActivationRequested(int id, uint timestamp);

private:
    struct Node
    {
        MenuEntry entry;
        QList<int> children;
    };

    // Reads the source; true when what the host sees changed.
    bool rebuild();
    int addNode(const MenuEntry &entry);
    QVariantMap properties(int id) const;
    DBusMenuLayoutItem layoutOf(int id, int depth) const;
    QString fingerprint() const;

    Source m_source;
    QHash<int, Node> m_nodes;
    uint m_revision = 1;
    bool m_built = false;
};

// The adaptor that puts DBusMenuExporter on the bus.
class DBusMenuAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    explicit DBusMenuAdaptor(DBusMenuExporter *exporter);

    uint version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

public slots:
    uint GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames,
                   DBusMenuLayoutItem &layout);
    DBusMenuItemList GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames);
    QDBusVariant GetProperty(int id, const QString &name);
    void Event(int id, const QString &eventId, const QDBusVariant &data, uint timestamp);
    QList<int> EventGroup(const DBusMenuEventList &events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors);

signals:
    void ItemsPropertiesUpdated(const DBusMenuItemList &updatedProps,
                                const DBusMenuItemKeysList &removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    DBusMenuExporter *m_exporter;
};
