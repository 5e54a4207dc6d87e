/*
 * Puts a tray item on the session bus and turns the host's calls back into Qt signals. The
 * constructor registers the D-Bus types, opens a connection, takes a bus name, exports the item
 * and its menu, and only then tells the watcher, so a host that looks at once finds them in place.
 * The setters keep the state that the adaptor's properties read, and the adaptor relays the item's
 * change signals to the bus. Clicks go the other way, from the adaptor's slots through a zero
 * timer to the item's signals.
 */
#include "platform/StatusNotifierItem.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QtEndian>

namespace {

// Numbers the items of this process. connectToBus() returns the existing connection when a name is
// used again, so without the number two items would share one.
QAtomicInt itemCounter;

} // namespace

// The order of the fields fixes the wire signature, here (iiay); the reading operator must take
// them in the same order.
QDBusArgument &operator<<(QDBusArgument &argument, const NotifierPixmap &pixmap)
{
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.bytes;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, NotifierPixmap &pixmap)
{
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.bytes;
    argument.endStructure();
    return argument;
}

// Sent as (sa(iiay)ss), where the inner list uses the pixmap operators above.
QDBusArgument &operator<<(QDBusArgument &argument, const NotifierToolTip &toolTip)
{
    argument.beginStructure();
    argument << toolTip.iconName << toolTip.pixmaps << toolTip.title << toolTip.description;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, NotifierToolTip &toolTip)
{
    argument.beginStructure();
    argument >> toolTip.iconName >> toolTip.pixmaps >> toolTip.title >> toolTip.description;
    argument.endStructure();
    return argument;
}

StatusNotifierItem::StatusNotifierItem(const QString &id, QObject *parent)
    : QObject(parent), m_id(id),
      // A connection of its own: every item lives at the path hosts expect,
      // under a bus name of its own.
      m_connection(QDBusConnection::connectToBus(
          QDBusConnection::SessionBus,
          QStringLiteral("nookling-item-%1").arg(itemCounter.fetchAndAddRelaxed(1))))
{
    registerTypes();
    // The adaptor becomes a child of the item, which is where ExportAdaptors finds it and what
    // deletes it.
    new StatusNotifierItemAdaptor(this, id);
    if (!m_connection.isConnected())
        return;
    // The part after the last dash of the connection's name is the item's number: nookling-item-3
    // in process 4711 gives org.kde.StatusNotifierItem-4711-3.
    const QString name = QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
                             .arg(QCoreApplication::applicationPid())
                             .arg(m_connection.name().section(QLatin1Char('-'), -1));
    // When the name is refused, m_serviceName stays empty, and later calls of
    // registerWithWatcher() return without doing anything.
    if (!m_connection.registerService(name))
        return;
    m_wellKnownName = name;
    // The watcher is given the connection's unique name: a host that also
    // follows the owner of a well-known name may drop the item when the
    // owner's answer comes after the item's properties (GNOME's extension).
    m_serviceName = m_connection.baseService();
    m_connection.registerObject(QString::fromLatin1(itemPath), this,
                                QDBusConnection::ExportAdaptors);
    m_menu.exportOn(m_connection, QString::fromLatin1(menuPath));
    registerWithWatcher();
}

StatusNotifierItem::~StatusNotifierItem()
{
    if (m_connection.isConnected()) {
        m_connection.unregisterObject(QString::fromLatin1(itemPath));
        m_connection.unregisterObject(QString::fromLatin1(menuPath));
        if (!m_wellKnownName.isEmpty())
            m_connection.unregisterService(m_wellKnownName);
    }
    // This gives up the connection's name in Qt's list; the connection itself closes once the last
    // object referring to it, m_connection included, is gone.
    QDBusConnection::disconnectFromBus(m_connection.name());
}

void StatusNotifierItem::registerTypes()
{
    // A static initializer runs once, so further items skip the registration.
    static const bool registered = [] {
        qDBusRegisterMetaType<NotifierPixmap>();
        qDBusRegisterMetaType<NotifierPixmapList>();
        qDBusRegisterMetaType<NotifierToolTip>();
        return true;
    }();
    Q_UNUSED(registered);
    DBusMenuExporter::registerTypes();
}

void StatusNotifierItem::registerWithWatcher()
{
    if (m_serviceName.isEmpty())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(watcherService), QString::fromLatin1(watcherPath),
        QString::fromLatin1(watcherService), QStringLiteral("RegisterStatusNotifierItem"));
    call << m_serviceName;
    // The reply is not awaited: with no watcher on the bus the call has no effect, and it can be
    // repeated when one appears.
    m_connection.asyncCall(call);
}

NotifierPixmapList StatusNotifierItem::pixmapsOf(const QIcon &icon)
{
    NotifierPixmapList pixmaps;
    QList<QSize> sizes = icon.availableSizes();
    // An icon that lists no sizes of its own is drawn at 22 and 44 pixels.
    if (sizes.isEmpty())
        sizes = {QSize(22, 22), QSize(44, 44)};
    for (const QSize &size : sizes) {
        const QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            continue;
        NotifierPixmap pixmap;
        // Taken from the image and not from the size asked for, since an icon may give a smaller
        // picture.
        pixmap.width = image.width();
        pixmap.height = image.height();
        // Four bytes a pixel, so 22 by 22 takes 1936 bytes; the cast makes the multiplication use
        // the wider type.
        pixmap.bytes.resize(qsizetype(image.width()) * image.height() * 4);
        auto *out = reinterpret_cast<quint32 *>(pixmap.bytes.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
            // An ARGB32 pixel is an integer in the machine's byte order; the conversion puts its
            // bytes in the order A, R, G, B on any machine.
            for (int x = 0; x < image.width(); ++x)
                *out++ = qToBigEndian(line[x]);
        }
        pixmaps.append(pixmap);
    }
    return pixmaps;
}

void StatusNotifierItem::setIcon(const QIcon &icon)
{
    // Unlike the title and the tooltip, the icon is not compared with the old one, so each call
    // makes hosts read the pictures again if they follow the signal.
    m_pixmaps = pixmapsOf(icon);
    emit newIcon();
}

void StatusNotifierItem::setTitle(const QString &title)
{
    if (title == m_title)
        return;
    m_title = title;
    emit newTitle();
}

void StatusNotifierItem::setToolTip(const QString &toolTip)
{
    if (toolTip == m_toolTip)
        return;
    m_toolTip = toolTip;
    emit newToolTip();
}

NotifierToolTip StatusNotifierItem::toolTip() const
{
    // The text travels in the title field; the icon name, pictures and description stay empty.
    return NotifierToolTip{QString(), {}, m_toolTip, QString()};
}

void StatusNotifierItem::setMenuSource(DBusMenuExporter::Source source)
{
    m_menu.setSource(std::move(source));
}

StatusNotifierItemAdaptor::StatusNotifierItemAdaptor(StatusNotifierItem *item, const QString &id)
    : QDBusAbstractAdaptor(item), m_item(item), m_id(id)
{
    // Automatic relaying matches signals by name, and newIcon and NewIcon differ in case, so the
    // three are connected by hand.
    setAutoRelaySignals(false);
    connect(item, &StatusNotifierItem::newIcon, this, &StatusNotifierItemAdaptor::NewIcon);
    connect(item, &StatusNotifierItem::newToolTip, this, &StatusNotifierItemAdaptor::NewToolTip);
    connect(item, &StatusNotifierItem::newTitle, this, &StatusNotifierItemAdaptor::NewTitle);
}

// Clicks are handled once the host's call is answered: what they open may
// wait for the user.
void StatusNotifierItemAdaptor::Activate(int x, int y)
{
    // With the item as the timer's context, a click still pending when the item is destroyed is
    // dropped.
    QTimer::singleShot(0, m_item, [item = m_item, x, y] { emit item->activated(QPoint(x, y)); });
}

void StatusNotifierItemAdaptor::SecondaryActivate(int x, int y)
{
    ContextMenu(x, y);
}

void StatusNotifierItemAdaptor::ContextMenu(int x, int y)
{
    QTimer::singleShot(0, m_item,
                       [item = m_item, x, y] { emit item->contextMenuRequested(QPoint(x, y)); });
}

// Scrolling is accepted and ignored, so the host's call still gets a normal reply.
void StatusNotifierItemAdaptor::Scroll(int, const QString &) {}
