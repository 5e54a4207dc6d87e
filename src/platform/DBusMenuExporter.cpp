/*
 * Serves a list of menu entries over D-Bus as a tree of numbered nodes. Host calls enter through
 * DBusMenuAdaptor, which forwards them to its parent exporter; that reads the source, flattens the
 * entries into m_nodes and builds replies from this snapshot. The revision rises when a rebuild
 * finds a visible difference, which refresh() announces with layoutUpdated. The stream operators
 * must write and read fields in the same order, as that order is the wire signature.
 */
#include "platform/DBusMenuExporter.h"

#include <QDBusMetaType>
#include <QTimer>

namespace {

QString kindName(MenuEntry::Kind kind)
{
    return kind == MenuEntry::Kind::Separator ? QStringLiteral("separator")
                                              : QStringLiteral("standard");
}

// dbusmenu labels mark a mnemonic with "_": a literal one is doubled.
QString wireLabel(const QString &label)
{
    // "my_file" goes out as "my__file", so the host shows one underscore instead of underlining
    // the f.
    QString escaped = label;
    return escaped.replace(QLatin1Char('_'), QStringLiteral("__"));
}

} // namespace

// A D-Bus signature cannot contain itself, so each child is wrapped in a variant, giving
// (ia{sv}av). Marshalling the child calls this operator again, through the registration made in
// registerTypes().
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuLayoutItem &item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.beginArray(qMetaTypeId<QDBusVariant>());
    for (const DBusMenuLayoutItem &child : item.children)
        argument << QDBusVariant(QVariant::fromValue(child));
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuLayoutItem &item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.beginArray();
    item.children.clear();
    while (!argument.atEnd()) {
        QDBusVariant variant;
        argument >> variant;
        // Inside a variant a structure arrives still marshalled, as a QDBusArgument; reading it
        // recurses one level down.
        const QDBusArgument child = variant.variant().value<QDBusArgument>();
        DBusMenuLayoutItem childItem;
        child >> childItem;
        item.children.append(childItem);
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuItem &item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuItem &item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuItemKeys &keys)
{
    argument.beginStructure();
    argument << keys.id << keys.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuItemKeys &keys)
{
    argument.beginStructure();
    argument >> keys.id >> keys.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuEvent &event)
{
    argument.beginStructure();
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuEvent &event)
{
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

// Qt must know the types before it can marshal them. The adaptor is a child object: Qt D-Bus finds
// it there, and it is deleted with the exporter.
DBusMenuExporter::DBusMenuExporter(QObject *parent) : QObject(parent)
{
    registerTypes();
    new DBusMenuAdaptor(this);
}

DBusMenuExporter::~DBusMenuExporter() = default;

void DBusMenuExporter::registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<DBusMenuLayoutItem>();
        qDBusRegisterMetaType<DBusMenuItem>();
        qDBusRegisterMetaType<DBusMenuItemList>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<DBusMenuItemKeysList>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<DBusMenuEventList>();
        return true;
    }();
    Q_UNUSED(registered);
}

bool DBusMenuExporter::exportOn(QDBusConnection connection, const QString &path)
{
    return connection.registerObject(path, this, QDBusConnection::ExportAdaptors);
}

void DBusMenuExporter::setSource(Source source)
{
    // Read when a host first asks: a menu nobody opens is never built.
    m_source = std::move(source);
    // Makes the next getLayout() or getGroupProperties() rebuild; until then the old nodes stay in
    // place. Parent 0 in the signal stands for the whole tree.
    m_built = false;
    ++m_revision;
    emit layoutUpdated(m_revision, 0);
}

bool DBusMenuExporter::refresh()
{
    const bool changed = rebuild();
    if (changed)
        emit layoutUpdated(m_revision, 0);
    return changed;
}

// Compares a text image of the tree before and after. The nodes are replaced even when the result
// is false, so the callbacks, which the fingerprint leaves out, are renewed too. The first build
// after setSource() counts as a change.
bool DBusMenuExporter::rebuild()
{
    const QString before = m_built ? fingerprint() : QString();
    m_nodes.clear();
    Node root;
    root.entry.kind = MenuEntry::Kind::Submenu;
    m_nodes.insert(0, root);
    if (m_source) {
        const QList<MenuEntry> entries = m_source();
        QList<int> children;
        for (const MenuEntry &entry : entries)
            children.append(addNode(entry));
        m_nodes[0].children = children;
    }
    const bool wasBuilt = m_built;
    m_built = true;
    if (wasBuilt && fingerprint() == before)
        return false;
    ++m_revision;
    return true;
}

// Ids run in preorder from 1, the root having taken 0: entries A, B (holding C) and D get 1, 2, 3
// and 4. The node goes in before its children so that size() gives the next free id.
int DBusMenuExporter::addNode(const MenuEntry &entry)
{
    const int id = m_nodes.size();
    Node node;
    node.entry = entry;
    node.entry.children.clear();
    m_nodes.insert(id, node);
    QList<int> children;
    for (const MenuEntry &child : entry.children)
        children.append(addNode(child));
    // Looked up again, because the inserts made by the recursion can move the hash's nodes.
    m_nodes[id].children = children;
    return id;
}

// Walking ids from 0 to size - 1 relies on addNode() leaving no gaps, and makes the text
// independent of hash order.
QString DBusMenuExporter::fingerprint() const
{
    QString text;
    for (int id = 0; id < m_nodes.size(); ++id) {
        const Node &node = m_nodes[id];
        const MenuEntry &entry = node.entry;
        // The label and the last three values go in through one arg() call, so a label containing
        // "%5" is not itself filled in.
        text += QStringLiteral("%1|%2|%3|%4|%5|%6|")
                    .arg(id)
                    .arg(int(entry.kind))
                    .arg(entry.label, QString::number(entry.enabled),
                         QString::number(int(entry.toggle)), QString::number(entry.checked));
        for (int child : node.children)
            text += QString::number(child) + QLatin1Char(',');
        text += QLatin1Char('\n');
    }
    return text;
}

// An unknown id yields an empty map. The root carries just its submenu mark and a separator just
// its type.
QVariantMap DBusMenuExporter::properties(int id) const
{
    QVariantMap map;
    const auto found = m_nodes.constFind(id);
    if (found == m_nodes.constEnd())
        return map;
    const MenuEntry &entry = found->entry;
    if (id == 0) {
        map.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        return map;
    }
    map.insert(QStringLiteral("type"), kindName(entry.kind));
    if (entry.kind == MenuEntry::Kind::Separator)
        return map;
    map.insert(QStringLiteral("label"), wireLabel(entry.label));
    map.insert(QStringLiteral("enabled"), entry.enabled);
    map.insert(QStringLiteral("visible"), true);
    if (entry.toggle != MenuEntry::Toggle::None) {
        map.insert(QStringLiteral("toggle-type"), entry.toggle == MenuEntry::Toggle::Radio
                                                      ? QStringLiteral("radio")
                                                      : QStringLiteral("checkmark"));
        map.insert(QStringLiteral("toggle-state"), entry.checked ? 1 : 0);
    }
    if (entry.kind == MenuEntry::Kind::Submenu)
        map.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    return map;
}

// A negative depth has no limit and stays -1 all the way down; 0 gives the item alone; 1 adds the
// direct children, which then get depth 0.
DBusMenuLayoutItem DBusMenuExporter::layoutOf(int id, int depth) const
{
    DBusMenuLayoutItem item;
    item.id = id;
    item.properties = properties(id);
    if (depth == 0)
        return item;
    for (int child : m_nodes.value(id).children)
        item.children.append(layoutOf(child, depth < 0 ? -1 : depth - 1));
    return item;
}

DBusMenuLayoutItem DBusMenuExporter::layout(int parentId) const
{
    return layoutOf(parentId, -1);
}

// Also refuses the root, separators, submenus and entries without a callback; event() refreshes
// only on true.
bool DBusMenuExporter::activate(int id)
{
    const auto found = m_nodes.constFind(id);
    if (found == m_nodes.constEnd() || id == 0)
        return false;
    const MenuEntry &entry = found->entry;
    if (!entry.enabled || !entry.activate || entry.kind != MenuEntry::Kind::Action)
        return false;
    entry.activate();
    return true;
}

// The first request after setSource() builds the tree, without a signal, as the caller gets the
// new revision right here. The property filter is ignored. An unknown parent is answered with a
// bare item bearing its id.
uint DBusMenuExporter::getLayout(int parentId, int recursionDepth, const QStringList &,
                                 DBusMenuLayoutItem &layout)
{
    if (!m_built)
        rebuild();
    layout = m_nodes.contains(parentId) ? layoutOf(parentId, recursionDepth)
                                        : DBusMenuLayoutItem{parentId, {}, {}};
    return m_revision;
}

DBusMenuItemList DBusMenuExporter::getGroupProperties(const QList<int> &ids, const QStringList &)
{
    if (!m_built)
        rebuild();
    DBusMenuItemList items;
    for (int id : ids)
        if (m_nodes.contains(id))
            items.append({id, properties(id)});
    return items;
}

QDBusVariant DBusMenuExporter::getProperty(int id, const QString &name)
{
    return QDBusVariant(properties(id).value(name));
}

void DBusMenuExporter::event(int id, const QString &eventId, const QDBusVariant &, uint)
{
    if (eventId != QLatin1String("clicked"))
        return;
    // After the reply: what an entry does may open a modal window.
    QTimer::singleShot(0, this, [this, id] {
        // The id is looked up when the timer fires, in the tree of that moment. A pending click is
        // dropped if the exporter is destroyed first. The refresh tells the host what the click
        // changed, such as a check mark.
        if (activate(id))
            refresh();
    });
}

// Known ids go through event() one by one, so each click is queued by itself; unknown ones are
// returned and do not stop the rest.
QList<int> DBusMenuExporter::eventGroup(const DBusMenuEventList &events)
{
    QList<int> errors;
    for (const DBusMenuEvent &e : events) {
        if (!m_nodes.contains(e.id))
            errors.append(e.id);
        else
            event(e.id, e.eventId, e.data, e.timestamp);
    }
    return errors;
}

bool DBusMenuExporter::aboutToShow(int id)
{
    // The whole menu is read again when the host opens it: its entries then
    // say what holds now.
    return id == 0 && refresh();
}

// Only id 0 can be reported as updated, because aboutToShow() answers false for submenus without
// reading the source. Unknown ids go to idErrors.
QList<int> DBusMenuExporter::aboutToShowGroup(const QList<int> &ids, QList<int> &idErrors)
{
    QList<int> updates;
    for (int id : ids) {
        if (!m_nodes.contains(id))
            idErrors.append(id);
        else if (aboutToShow(id))
            updates.append(id);
    }
    return updates;
}

DBusMenuAdaptor::DBusMenuAdaptor(DBusMenuExporter *exporter)
    : QDBusAbstractAdaptor(exporter), m_exporter(exporter)
{
    connect(exporter, &DBusMenuExporter::layoutUpdated, this, &DBusMenuAdaptor::LayoutUpdated);
    connect(exporter, &DBusMenuExporter::itemsPropertiesUpdated, this,
            &DBusMenuAdaptor::ItemsPropertiesUpdated);
    connect(exporter, &DBusMenuExporter::itemActivationRequested, this,
            &DBusMenuAdaptor::ItemActivationRequested);
}

// The return value is the first reply argument and the layout reference the second, so the host
// receives the revision, then the tree.
uint DBusMenuAdaptor::GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames,
                                DBusMenuLayoutItem &layout)
{
    return m_exporter->getLayout(parentId, recursionDepth, propertyNames, layout);
}

DBusMenuItemList DBusMenuAdaptor::GetGroupProperties(const QList<int> &ids,
                                                     const QStringList &propertyNames)
{
    return m_exporter->getGroupProperties(ids, propertyNames);
}

QDBusVariant DBusMenuAdaptor::GetProperty(int id, const QString &name)
{
    return m_exporter->getProperty(id, name);
}

void DBusMenuAdaptor::Event(int id, const QString &eventId, const QDBusVariant &data,
                            uint timestamp)
{
    m_exporter->event(id, eventId, data, timestamp);
}

QList<int> DBusMenuAdaptor::EventGroup(const DBusMenuEventList &events)
{
    return m_exporter->eventGroup(events);
}

bool DBusMenuAdaptor::AboutToShow(int id)
{
    return m_exporter->aboutToShow(id);
}

// Two outputs again: the updated ids, then the unknown ones.
QList<int> DBusMenuAdaptor::AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors)
{
    return m_exporter->aboutToShowGroup(ids, idErrors);
}
