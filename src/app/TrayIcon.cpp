#include "app/TrayIcon.h"

#include "app/MenuDescription.h"
#include "platform/StatusNotifierItem.h"
#include "platform/WaylandPointerProbe.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace {

// Exported menus kept alive: the newest, whose entries the host shows, and
// the one before (a click on it may arrive just after the host reopened).
constexpr int keptMenus = 2;

} // namespace

TrayIcon::TrayIcon(const QString &id, QObject *parent) : QObject(parent), m_id(id)
{
    TrayHostWatcher &watcher = TrayHostWatcher::shared();
    connect(&watcher, &TrayHostWatcher::kindChanged, this, &TrayIcon::useKind);
    connect(&watcher, &TrayHostWatcher::notifierWatcherAppeared, this, [this] {
        if (m_notifier)
            m_notifier->registerWithWatcher();
    });
    useKind(watcher.kind());
}

TrayIcon::~TrayIcon()
{
    if (m_embedded)
        m_embedded->hide();
    m_notifier.reset();
    for (const QPointer<QMenu> &menu : std::as_const(m_exportedMenus))
        delete menu;
}

void TrayIcon::useKind(TrayHostWatcher::Kind kind)
{
    if (kind == m_kind)
        return;
    if (m_embedded) {
        m_embedded->hide();
        m_embedded.reset();
    }
    m_notifier.reset();
    m_kind = kind;

    if (kind == TrayHostWatcher::Kind::Embedded) {
        // Created only while no StatusNotifierItem host runs: Qt then draws
        // it on the XEmbed tray for good.
        m_embedded = std::make_unique<QSystemTrayIcon>();
        m_embedded->setIcon(m_icon);
        m_embedded->setToolTip(m_toolTip);
        connect(m_embedded.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    switch (reason) {
                    case QSystemTrayIcon::Trigger:
                    case QSystemTrayIcon::DoubleClick:
                        // The second click of a quick pair arrives as a
                        // double click only; it is a click all the same.
                        emit clicked(false);
                        break;
                    case QSystemTrayIcon::Context:
                        emit clicked(true);
                        break;
                    default:
                        break;
                    }
                });
        m_embedded->show();
    } else if (kind == TrayHostWatcher::Kind::Notifier) {
        m_notifier = std::make_unique<StatusNotifierItem>(m_id);
        m_notifier->setIcon(m_icon);
        m_notifier->setToolTip(m_toolTip);
        m_notifier->setTitle(m_title);
        connect(m_notifier.get(), &StatusNotifierItem::activated, this,
                [this](const QPoint &where) { hostClicked(where, false); });
        connect(m_notifier.get(), &StatusNotifierItem::contextMenuRequested, this,
                [this](const QPoint &where) { hostClicked(where, true); });
        if (m_buildMenu)
            setMenuSource(m_buildMenu);
    }
    emit kindChanged(kind);
}

void TrayIcon::hostClicked(const QPoint &where, bool contextClick)
{
    // In a Wayland session the host's place may be its own (waybar passes the
    // point inside the item), and nothing else says where the pointer is:
    // the compositor is asked, and the host's place is kept if it cannot say.
    if (WaylandPointerProbe::isAvailable()) {
        WaylandPointerProbe::locate(this,
                                    [this, where, contextClick](std::optional<QPoint> pointer) {
                                        takeClick(pointer.value_or(where), contextClick);
                                    });
        return;
    }
    takeClick(where, contextClick);
}

void TrayIcon::takeClick(const QPoint &where, bool contextClick)
{
    // Some hosts pass no place (0, 0).
    if (!where.isNull())
        m_lastClickPoint = where;
    emit clicked(contextClick);
}

void TrayIcon::setIcon(const QIcon &icon)
{
    m_icon = icon;
    if (m_embedded)
        m_embedded->setIcon(icon);
    if (m_notifier)
        m_notifier->setIcon(icon);
}

void TrayIcon::setToolTip(const QString &toolTip)
{
    m_toolTip = toolTip;
    if (m_embedded)
        m_embedded->setToolTip(toolTip);
    if (m_notifier)
        m_notifier->setToolTip(toolTip);
}

void TrayIcon::setTitle(const QString &title)
{
    m_title = title;
    if (m_notifier)
        m_notifier->setTitle(title);
}

void TrayIcon::setMenuSource(std::function<QMenu *()> build)
{
    m_buildMenu = std::move(build);
    if (!m_notifier)
        return;
    m_notifier->setMenuSource([this]() -> QList<MenuEntry> {
        if (!m_buildMenu)
            return {};
        QMenu *menu = m_buildMenu();
        m_exportedMenus.removeAll(nullptr);
        m_exportedMenus.append(menu);
        // Not while a modal window is up: the entry that opened it (an
        // alert's) is still running from its menu.
        while (m_exportedMenus.size() > keptMenus && !QApplication::activeModalWidget())
            m_exportedMenus.takeFirst()->deleteLater();
        return describeMenu(menu);
    });
}

QRect TrayIcon::geometry() const
{
    return m_embedded ? m_embedded->geometry() : QRect();
}
