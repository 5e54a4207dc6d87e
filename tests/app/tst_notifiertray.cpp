// The tray items on a real StatusNotifierItem host (xfce4-panel or lxqt-panel
// under Xvfb, or waybar in a sway session with the application on Xwayland,
// as NOOKLING_TEST_TRAY says): what each item exports as a
// StatusNotifierWatcher sees it (title, tooltip, pictures, the menu over
// com.canonical.dbusmenu), and what a person's real clicks and keys on the
// panel do (DesktopInput): the popover and menus beside the item, the host's
// own drawing of the exported menu, a poke whose frames reach the host, a
// flash over the whole screen that lets clicks through.
#include "animations/ScreenFlashWindow.h"
#include "app/AppDelegate.h"
#include "app/FriendItems.h"
#include "app/StatusItem.h"
#include "backend/Backend.h"
#include "backend/BackendConfig.h"
#include "backend/StoreSession.h"
#include "model/PngData.h"
#include "model/Preferences.h"
#include "platform/DBusMenuExporter.h"
#include "platform/Notifier.h"
#include "platform/StatusNotifierItem.h"
#include "platform/SystemActivityPlatform.h"
#include "platform/WaylandLayerSurface.h"
#include "ui/FriendMenu.h"
#include "ui/InlineStatusField.h"
#include "ui/LeaveNoteAlert.h"
#include "ui/PopoverWindow.h"
#include "ui/SettingsView.h"

#include "DesktopInput.h"
#include "HostMenuRows.h"
#include "ModalSupport.h"
#include "TestSupport.h"
#include "TraySupport.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <functional>

namespace {

class SilentNotifier : public Notifier
{
public:
    void requestAuthorization() override { setAuthorization(Authorization::Authorized); }
    void post(const NotificationRequest &) override {}
};

const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QColor bobColor(20, 60, 250);
// The panels' background (both are given the same theme colour).
const QColor panelColor(0x20, 0x28, 0x30);
constexpr int panelHeight = 26;

void click(const QPoint &at, int button)
{
    DesktopInput::click(at, button);
}

void keys(const QStringList &names)
{
    QVERIFY(DesktopInput::keys(names));
}

// Answers a modal window with keys, as a person would once it is in front
// (sway gives a new window the keyboard as it shows it).
void answerModal(const QStringList &names)
{
    if (DesktopInput::isWayland())
        QTest::qWait(300);
    DesktopInput::keys(names);
}

QVariant busProperty(const QString &service, const QString &path, const QString &interface,
                     const QString &name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << interface << name;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::BlockWithGui, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
}

QVariant itemProperty(const StatusItem *item, const QString &name)
{
    return busProperty(item->trayIcon()->notifierItem()->serviceName(), "/StatusNotifierItem",
                       itemInterface, name);
}

// One line per entry of an exported menu, as the host reads it: submenu
// entries after their parent's label and " / ", separators as "--",
// disabled entries in brackets, check marks as "[x] " or "[ ] ".
void flatten(const DBusMenuLayoutItem &item, const QString &prefix, QStringList &lines)
{
    for (const DBusMenuLayoutItem &child : item.children) {
        const QVariantMap &p = child.properties;
        if (p.value("type").toString() == QLatin1String("separator")) {
            lines << prefix + QStringLiteral("--");
            continue;
        }
        // As hosts read a label: "__" is an underscore, a single "_" marks
        // the mnemonic and is not shown.
        const QString wire = p.value("label").toString();
        QString label;
        for (qsizetype i = 0; i < wire.size(); ++i) {
            if (wire.at(i) != QLatin1Char('_'))
                label += wire.at(i);
            else if (i + 1 < wire.size() && wire.at(i + 1) == QLatin1Char('_'))
                label += wire.at(++i);
        }
        if (p.contains("toggle-type"))
            label = (p.value("toggle-state").toInt() == 1 ? QStringLiteral("[x] ")
                                                          : QStringLiteral("[ ] ")) +
                    label;
        if (!p.value("enabled", true).toBool())
            label = QLatin1Char('(') + label + QLatin1Char(')');
        lines << prefix + label;
        if (p.value("children-display").toString() == QLatin1String("submenu"))
            flatten(child, prefix + label + QStringLiteral(" / "), lines);
    }
}

QStringList exportedMenu(const StatusItem *item, bool aboutToShow = true)
{
    const QString service = item->trayIcon()->notifierItem()->serviceName();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (aboutToShow) {
        QDBusMessage call = QDBusMessage::createMethodCall(service, "/MenuBar",
                                                           "com.canonical.dbusmenu", "AboutToShow");
        call << 0;
        bus.call(call, QDBus::BlockWithGui, 5000);
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout");
    call << 0 << -1 << QStringList();
    const QDBusMessage reply = bus.call(call, QDBus::BlockWithGui, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return {QStringLiteral("no layout: ") + reply.errorMessage()};
    DBusMenuLayoutItem layout;
    reply.arguments().at(1).value<QDBusArgument>() >> layout;
    QStringList lines;
    flatten(layout, QString(), lines);
    return lines;
}

// The panel as a person sees it, with the pointer away from it (no item
// under a hover frame).
QImage panelImage()
{
    DesktopInput::move(QPoint(640, 400));
    QTest::qWait(300);
    return DesktopInput::screen(QRect(0, 0, 1280, panelHeight));
}

// Where the panel shows an item whose picture is mostly `color`: the box
// around the panel's pixels nearest to it.
QRect placeOfColor(const QColor &color)
{
    const QImage panel = panelImage();
    QRect box;
    for (int y = 0; y < panel.height(); ++y)
        for (int x = 0; x < panel.width(); ++x) {
            const QColor c = panel.pixelColor(x, y);
            if (qAbs(c.red() - color.red()) + qAbs(c.green() - color.green()) +
                    qAbs(c.blue() - color.blue()) <
                40)
                box |= QRect(x, y, 1, 1);
        }
    return box;
}

// The panel's columns that are not its background and not within
// `others`, as boxes (items may stand side by side with no gap).
QList<QRect> panelItemsBesides(const QRect &others)
{
    const QImage panel = panelImage();
    QList<QRect> items;
    int start = -1;
    for (int x = 0; x <= panel.width(); ++x) {
        bool used = false;
        const bool excluded = x >= others.left() - 2 && x <= others.right() + 2;
        for (int y = 2; x < panel.width() && !excluded && y < panel.height() - 2 && !used; ++y)
            used = panel.pixelColor(x, y) != panelColor;
        if (used && start < 0)
            start = x;
        if (!used && start >= 0) {
            items << QRect(start, 2, x - start, panelHeight - 4);
            start = -1;
        }
    }
    if (items.isEmpty())
        panel.save(QDir::tempPath() + QStringLiteral("/tst_notifiertray-panel.png"));
    return items;
}

// The own item: the widest thing in the panel besides the friend's item.
QRect ownPlaceBesides(const QRect &friendPlace)
{
    QRect widest;
    for (const QRect &item : panelItemsBesides(friendPlace))
        if (item.width() > widest.width())
            widest = item;
    return widest;
}

QList<QRect> hostMenuRows(const QPoint &click)
{
    const QRect whole = QGuiApplication::primaryScreen()->geometry();
    return hostMenuRowsOn(DesktopInput::screen(whole), click, panelHeight);
}

// Opens the menu of the item at `item` with a right click and chooses its
// entry `row` (counting every entry shown, disabled ones too; negative:
// from the end): with the keys `keysToIt` and Return where the host's menu
// takes keys, with the pointer in waybar (its menus get no keyboard focus
// from sway: the bar is a layer surface that asks for none).
void chooseInHostMenu(const QPoint &item, const QStringList &keysToIt, int row)
{
    click(item, 3);
    QTest::qWait(800);
    if (!DesktopInput::isWayland()) {
        keys(keysToIt + QStringList{"Return"});
        return;
    }
    const QList<QRect> rows = hostMenuRows(item);
    const int index = row < 0 ? int(rows.size()) + row : row;
    QVERIFY2(index >= 0 && index < rows.size(), qPrintable(QString::number(rows.size())));
    DesktopInput::move(rows.at(index).center() + QPoint(0, 1));
    QTest::qWait(200);
    click(rows.at(index).center(), 1);
}

struct User
{
    std::unique_ptr<AppDelegate> app;
};

} // namespace

class TestNotifierTray : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void itemsAreRegisteredWithWhatTheyShow();
    void exportedMenusHoldTheWidgetMenusEntries();
    void hostMenuChosenByKeys();
    void clicksOpenThePopoverAndMenusBesideTheItem();
    void pokeFramesReachTheHost();
    void giftFlashesTheScreen();
    void flashCoversTheBarAndMovesNoWindow();
    // Last: it ends this desktop's host.
    void hostGoesAndAnXEmbedTrayComes();

private:
    void barQuitsAndComesBack();
    // Opens Bob's menu with a click on his item, then its submenu `name`
    // with a click on its entry, each once the screen shows it.
    void openBobsSubmenu(const QString &name, QPointer<QMenu> &submenu);
    StatusItem *own() const { return m_user.app->mainStatusItem(); }
    StatusItem *bobItem() const { return m_user.app->friendStatusItems().value(m_bob.id); }

    std::unique_ptr<TemporaryHome> m_home;
    User m_user;
    Friend m_bob;
};

void TestNotifierTray::init()
{
    m_home = std::make_unique<TemporaryHome>();
    BackendConfig config;
    config.sqlitePath = m_home->path() + QStringLiteral("/store/backend.sqlite3");
    const Profile profile(QStringLiteral("ann"));
    {
        Preferences preferences(profile.settingsFile());
        preferences.setString(QString::fromLatin1(PreferenceKey::profileName), "Ann");
        preferences.setBoolean(PreferenceKey::onboardingCompleted, true);
    }
    auto session = std::make_unique<StoreSession>(Backend::create(config, profile.backendDir()),
                                                  &systemActivityPlatform);
    m_user.app = std::make_unique<AppDelegate>(profile, std::move(session),
                                               std::make_unique<SilentNotifier>());
    QSignalSpy started(m_user.app.get(), &AppDelegate::backendStarted);
    m_user.app->applicationDidFinishLaunching();
    QVERIFY(eventually([&] { return started.size() == 1; }));

    m_bob = Friend();
    m_bob.id = QUuid::createUuid();
    m_bob.name = QStringLiteral("Bob_the_builder");
    m_bob.status = QStringLiteral("out for lunch");
    QImage photo(64, 64, QImage::Format_ARGB32);
    photo.fill(bobColor);
    m_bob.imageData = *pngData(photo);
    m_user.app->store().setFriends({m_bob});
    QVERIFY(eventually([&] { return bobItem() && isRegisteredWithWatcher(bobItem()); }));
    QVERIFY(eventually([&] { return own() && isRegisteredWithWatcher(own()); }));
    QVERIFY(eventually([&] { return !placeOfColor(bobColor).isEmpty(); }));
}

void TestNotifierTray::cleanup()
{
    m_user = {};
    m_home.reset();
}

void TestNotifierTray::itemsAreRegisteredWithWhatTheyShow()
{
    QCOMPARE(own()->trayIcon()->kind(), TrayHostWatcher::Kind::Notifier);
    QVERIFY(own()->geometry().isEmpty());

    // This user runs the profile "ann": the own item says so.
    QCOMPARE(itemProperty(own(), "Title").toString(), QStringLiteral("Nookling (profile ann)"));
    QCOMPARE(itemProperty(bobItem(), "Title").toString(),
             QStringLiteral("Bob_the_builder, Offline \u2014 out for lunch"));
    const NotifierToolTip toolTip =
        qdbus_cast<NotifierToolTip>(itemProperty(bobItem(), "ToolTip").value<QDBusArgument>());
    QCOMPARE(toolTip.title, QStringLiteral("Bob_the_builder \u2014 out for lunch"));
    QCOMPARE(itemProperty(bobItem(), "ItemIsMenu").toBool(), false);
    QCOMPARE(qvariant_cast<QDBusObjectPath>(itemProperty(bobItem(), "Menu")).path(),
             QStringLiteral("/MenuBar"));

    // The pictures as sent: ARGB32 in network byte order, the friend's
    // colour in the middle.
    const NotifierPixmapList pixmaps = qdbus_cast<NotifierPixmapList>(
        itemProperty(bobItem(), "IconPixmap").value<QDBusArgument>());
    QVERIFY(!pixmaps.isEmpty());
    for (const NotifierPixmap &pixmap : pixmaps) {
        QCOMPARE(pixmap.bytes.size(), pixmap.width * pixmap.height * 4);
        const int middle = (pixmap.height / 2 * pixmap.width + pixmap.width / 2) * 4;
        const auto *argb = reinterpret_cast<const uchar *>(pixmap.bytes.constData()) + middle;
        QCOMPARE(QColor(argb[1], argb[2], argb[3], argb[0]), bobColor);
    }

    // A friend's new status and presence reach the host, told once.
    QSignalSpy newTitles(bobItem()->trayIcon()->notifierItem(), &StatusNotifierItem::newTitle);
    Friend changed = m_bob;
    changed.status = QStringLiteral("back at <b>work</b>");
    changed.presenceState = QStringLiteral("active");
    m_user.app->store().setFriends({changed});
    QVERIFY(eventually([&] {
        return itemProperty(bobItem(), "Title").toString() ==
               QStringLiteral("Bob_the_builder, Online \u2014 back at <b>work</b>");
    }));
    QCOMPARE(newTitles.size(), 1);
    // A list in which the friend is unchanged tells the host nothing.
    m_user.app->refreshFriendItems({changed});
    QCOMPARE(newTitles.size(), 1);
}

void TestNotifierTray::exportedMenusHoldTheWidgetMenusEntries()
{
    QCOMPARE(
        exportedMenu(own()),
        QStringList({"[ ] Launch at Login", "[ ] Poke Notifications", "--", "Check for Updates...",
                     "--", "Reset Onboarding...", "Reset Entire App...",
                     "Debug: Add Photo Friend Manually...", "--", "Quit"}));
    // Check marks read when the host opens the menu.
    m_user.app->preferences().setBoolean(PreferenceKey::pokeNotifications, true);
    QCOMPARE(exportedMenu(own()).at(1), QStringLiteral("[x] Poke Notifications"));

    // The friend's menu as text: the header's texts, the status, both
    // submenus with every entry, the colours and the entry that removes.
    const QStringList friendMenu = exportedMenu(bobItem());
    QStringList expected = {"(Bob_the_builder)"};
    QVERIFY2(friendMenu.size() > 3, qPrintable(friendMenu.join('\n')));
    QCOMPARE(friendMenu.at(0), expected.at(0));
    QVERIFY(friendMenu.at(1).startsWith('('));              // presence
    QVERIFY(friendMenu.at(2).startsWith("(out for lunch")); // status
    QCOMPARE(friendMenu.at(3), QStringLiteral("--"));
    int line = 4;
    QCOMPARE(friendMenu.at(line++), QStringLiteral("👉 Poke"));
    for (const auto &[title, animation] : FriendMenu::pokeEntries())
        QCOMPARE(friendMenu.at(line++), QStringLiteral("👉 Poke / ") + title);
    QCOMPARE(friendMenu.at(line++), QStringLiteral("🎁 Gift"));
    for (const QString &emoji : FriendMenu::giftEmojis())
        QCOMPARE(friendMenu.at(line++), QStringLiteral("🎁 Gift / ") + emoji);
    QCOMPARE(friendMenu.at(line++), QStringLiteral("--"));
    for (const QString &colour : FriendMenu::colorNames())
        QCOMPARE(friendMenu.at(line++),
                 QStringLiteral("[ ] ") + colour.left(1).toUpper() + colour.mid(1));
    QCOMPARE(friendMenu.at(line++), QStringLiteral("--"));
    QCOMPARE(friendMenu.at(line++), QStringLiteral("Remove Bob_the_builder..."));
    QCOMPARE(friendMenu.size(), line);

    // Away, with an account in the store: the header's "Leave a note" is an
    // entry of its own, right after the presence; choosing it asks for the
    // note as the button does.
    Friend away = m_bob;
    away.remoteUserId = QStringLiteral("bob-account");
    away.presenceState = QStringLiteral("away");
    m_user.app->store().setFriends({away});
    QVERIFY(eventually([&] { return exportedMenu(bobItem()).value(2) == "Leave a note"; }));
    // Chosen in the host's own menu (the first entry that can be chosen):
    // the note alert comes up; Escape leaves it unsent.
    bool asked = false;
    whenModal([&asked](QWidget *modal) {
        asked = qobject_cast<LeaveNoteAlert *>(modal) != nullptr;
        answerModal({"Escape"});
    });
    chooseInHostMenu(placeOfColor(bobColor).center(), {"Down"}, 2);
    QVERIFY(eventually([&] { return asked; }));
}

void TestNotifierTray::hostMenuChosenByKeys()
{
    // A right click: the host draws the exported menu itself; an entry
    // chosen as a person would.
    const QRect ownPlace = ownPlaceBesides(placeOfColor(bobColor));
    QVERIFY(!ownPlace.isEmpty());
    Preferences &preferences = m_user.app->preferences();
    QVERIFY(!preferences.boolean(PreferenceKey::pokeNotifications));
    chooseInHostMenu(ownPlace.center(), {"Down", "Down"}, 1);
    QVERIFY(eventually([&] { return preferences.boolean(PreferenceKey::pokeNotifications); }));
    // The widget menu was not opened: the host showed its own.
    QVERIFY(!m_user.app->applicationMenu() || !m_user.app->applicationMenu()->isVisible());

    // The friend's item: "Remove …" is the last entry; its alert is
    // answered with Return (its default button is "Remove").
    QString alertText;
    whenModal([&alertText](QWidget *modal) {
        if (auto *box = qobject_cast<QMessageBox *>(modal))
            alertText = box->text();
        answerModal({"Return"});
    });
    chooseInHostMenu(placeOfColor(bobColor).center(), {"Up"}, -1);
    QVERIFY(eventually([&] { return m_user.app->store().friends().isEmpty(); }));
    QVERIFY(alertText.contains(QStringLiteral("Bob_the_builder")));
    QVERIFY(eventually([&] { return placeOfColor(bobColor).isEmpty(); }));
}

void TestNotifierTray::clicksOpenThePopoverAndMenusBesideTheItem()
{
    const QRect bob = placeOfColor(bobColor);
    const QRect ownPlace = ownPlaceBesides(bob);
    QVERIFY(!ownPlace.isEmpty());

    // The own item: the popover opens just below where the click was.
    click(ownPlace.center(), 1);
    PopoverWindow &popover = m_user.app->popover();
    QVERIFY(eventually([&] { return popover.isVisible(); }));
    QVERIFY2(qAbs(popover.geometry().center().x() - ownPlace.center().x()) <
                     popover.width() / 2 + 30 &&
                 popover.geometry().top() >= panelHeight - 5 &&
                 popover.geometry().top() < panelHeight + 40,
             qPrintable(QStringLiteral("popover at %1,%2")
                            .arg(popover.geometry().x())
                            .arg(popover.geometry().y())));
    // Neither the popover nor the log window is one of the user's documents:
    // no taskbar or pager shows them. (sway's window manager for Xwayland
    // keeps a window state of its own and has no taskbar.)
    int toolWindows = DesktopInput::isWayland() ? 2 : 0;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || window->windowType() != Qt::Tool || DesktopInput::isWayland())
            continue;
        ++toolWindows;
        QProcess xprop;
        xprop.start("xprop", {"-id", QString::number(window->winId()), "_NET_WM_STATE"});
        QVERIFY(xprop.waitForFinished());
        const QByteArray state = xprop.readAllStandardOutput();
        QVERIFY2(state.contains("_NET_WM_STATE_SKIP_TASKBAR") &&
                     state.contains("_NET_WM_STATE_SKIP_PAGER"),
                 state.constData());
    }
    QVERIFY(toolWindows >= 2); // the popover and at least one log window
    // Its fields take typing from the keyboard.
    auto *panel = popover.findChild<SettingsView *>();
    QVERIFY(panel);
    InlineStatusField *status = panel->statusField();
    QVERIFY(status->isVisible());
    QVERIFY(DesktopInput::waitUntilShown(&popover));
    click(status->mapToGlobal(status->rect().center()), 1);
    QVERIFY(DesktopInput::type(QStringLiteral("hi")));
    QVERIFY(eventually([&] { return status->text().endsWith(QStringLiteral("hi")); }));
    keys({"Escape"});
    // A second click on the item closes it.
    click(ownPlace.center(), 1);
    QVERIFY(eventually([&] { return !popover.isVisible(); }));

    // A friend's item, a moment later: the friend's own menu, below the
    // click (beginning there, or ending there near the screen's edge).
    QTest::qWait(500);
    click(bob.center(), 1);
    QVERIFY(eventually(
        [&] { return m_user.app->friendMenu() && m_user.app->friendMenu()->isVisible(); }));
    const QRect menu = m_user.app->friendMenu()->geometry();
    const bool besideClick =
        qAbs(menu.left() - bob.center().x()) < 40 ||
        (menu.right() >= QGuiApplication::primaryScreen()->geometry().right() &&
         menu.left() <= bob.center().x());
    QVERIFY2(besideClick && menu.top() >= panelHeight - 5 && menu.top() < panelHeight + 40,
             qPrintable(QStringLiteral("menu at %1,%2").arg(menu.x()).arg(menu.y())));
    // Closed by Escape; in sway by a click on another window of Xwayland's
    // (its keys go to the window sway has focused, not to the menu's grab,
    // and clicks on Wayland's own windows never reach the menu).
    if (DesktopInput::isWayland()) {
        QWidget *log = nullptr;
        for (QWidget *window : QApplication::topLevelWidgets())
            if (window->isVisible() && window->windowTitle().contains("Debug Log"))
                log = window;
        QVERIFY(log);
        click(log->geometry().center(), 1);
    } else {
        keys({"Escape"});
    }
    QVERIFY(eventually(
        [&] { return !m_user.app->friendMenu() || !m_user.app->friendMenu()->isVisible(); }));
}

void TestNotifierTray::openBobsSubmenu(const QString &name, QPointer<QMenu> &submenu)
{
    click(placeOfColor(bobColor).center(), 1);
    QVERIFY(eventually(
        [&] { return m_user.app->friendMenu() && m_user.app->friendMenu()->isVisible(); }));
    QMenu *menu = m_user.app->friendMenu();
    QVERIFY(DesktopInput::waitUntilShown(menu));
    QPointer<QMenu> found = menu->findChild<QMenu *>(name);
    QVERIFY(found);
    click(menu->mapToGlobal(menu->actionGeometry(found->menuAction()).center()), 1);
    QVERIFY(eventually([&] { return found && found->isVisible(); }));
    QVERIFY(DesktopInput::waitUntilShown(found));
    submenu = found;
}

void TestNotifierTray::pokeFramesReachTheHost()
{
    const QRect bob = placeOfColor(bobColor);
    // "Wiggle" chosen in Bob's menu with the pointer.
    QPointer<QMenu> pokes;
    openBobsSubmenu(QStringLiteral("pokeMenu"), pokes);
    QVERIFY(pokes);
    QAction *wiggle = nullptr;
    for (QAction *action : pokes->actions())
        if (action->text() == QStringLiteral("Wiggle"))
            wiggle = action;
    QVERIFY(wiggle);
    // The icon the host shows changes as the frames arrive.
    QSignalSpy newIcons(bobItem()->trayIcon()->notifierItem(), &StatusNotifierItem::newIcon);
    const QImage before = DesktopInput::screen(bob);
    click(pokes->mapToGlobal(pokes->actionGeometry(wiggle).center()), 1);
    QVERIFY(eventually([&] { return bobItem()->animationPlayer().framesDrawn() > 5; }));
    QVERIFY(newIcons.size() > 5);
    bool changedOnScreen = false;
    for (int i = 0; i < 20 && !changedOnScreen; ++i) {
        QTest::qWait(50);
        changedOnScreen = DesktopInput::screen(bob) != before;
    }
    QVERIFY(changedOnScreen);
}

void TestNotifierTray::giftFlashesTheScreen()
{
    QPointer<QMenu> gifts;
    openBobsSubmenu(QStringLiteral("giftMenu"), gifts);
    QVERIFY(gifts);
    QSignalSpy flashes(m_user.app.get(), &AppDelegate::screenFlashShown);
    click(gifts->mapToGlobal(gifts->actionGeometry(gifts->actions().constFirst()).center()), 1);
    QVERIFY(eventually([&] { return !flashes.isEmpty(); }));
    ScreenFlashWindow *flash = flashes.constFirst().constFirst().value<ScreenFlashWindow *>();
    QVERIFY(flash);
    if (DesktopInput::isWayland()) {
        // On the compositor's overlay layer (flashCoversTheBarAndMovesNoWindow
        // looks at the screen).
        QVERIFY(flash->isOnLayerShell() && flash->hasImage());
        QVERIFY(eventually([&] { return flash->layerSurface()->framesShown() > 1; }));
        return;
    }
    // Over the whole screen, panel included, and never taking a click.
    QCOMPARE(flash->geometry(), QGuiApplication::primaryScreen()->geometry());
    QVERIFY(flash->windowFlags().testFlag(Qt::WindowTransparentForInput));
}

void TestNotifierTray::flashCoversTheBarAndMovesNoWindow()
{
    if (!DesktopInput::isWayland())
        QSKIP("the X11 flash windows are checked by giftFlashesTheScreen");
    // Someone else's window, which sway tiles over the whole workspace.
    QProcess other;
    other.start("xmessage", {"-name", "otherwindow", "someone else's window"});
    QVERIFY(other.waitForStarted());
    const auto otherGeometry = [] {
        QProcess info;
        info.start("xwininfo", {"-name", "otherwindow"});
        info.waitForFinished();
        QString geometry;
        for (const QString &line : QString::fromUtf8(info.readAllStandardOutput()).split('\n'))
            if (line.contains("-geometry"))
                geometry = line.trimmed();
        return geometry;
    };
    QVERIFY(eventually([&] { return !otherGeometry().isEmpty(); }));
    QTest::qWait(500);
    const QString before = otherGeometry();

    const QRect ownPlace = ownPlaceBesides(placeOfColor(bobColor));
    QVERIFY(!ownPlace.isEmpty());
    QSignalSpy flashes(m_user.app.get(), &AppDelegate::screenFlashShown);
    m_user.app->showScreenFlash(QColor(0, 0, 0, 77), 1, std::nullopt, 1.5);
    QCOMPARE(flashes.size(), 1);
    ScreenFlashWindow *flash = flashes.constFirst().constFirst().value<ScreenFlashWindow *>();
    QVERIFY(flash->isOnLayerShell());
    // The bar darkens under it: it is drawn above the bar.
    bool barTinted = false;
    for (int i = 0; i < 20 && !barTinted; ++i) {
        barTinted = DesktopInput::screen(QRect(4, 4, 4, 4)).pixelColor(1, 1) != panelColor;
        if (!barTinted)
            QTest::qWait(40);
    }
    QVERIFY(barTinted);
    QVERIFY(flash->layerSurface()->framesShown() > 1);
    // The other window stays where it was, and a click while the flash lasts
    // reaches the bar below it: the own item opens the popover.
    QCOMPARE(otherGeometry(), before);
    click(ownPlace.center(), 1);
    QVERIFY(eventually([&] { return m_user.app->popover().isVisible(); }));
    QVERIFY(flash->pulsesDone() == 0 || flash->isVisible());
    m_user.app->popover().hide();
    other.kill();
    other.waitForFinished();
}

void TestNotifierTray::hostGoesAndAnXEmbedTrayComes()
{
    if (DesktopInput::isWayland()) {
        barQuitsAndComesBack();
        return;
    }
    // The panel of this desktop (found by the display it draws on) quits.
    const QByteArray display = "DISPLAY=" + qgetenv("DISPLAY");
    QList<qint64> host;
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        QFile comm("/proc/" + pid + "/comm");
        QFile environ("/proc/" + pid + "/environ");
        if (!pid.toLongLong() || !comm.open(QIODevice::ReadOnly) ||
            !environ.open(QIODevice::ReadOnly))
            continue;
        const QByteArray name = comm.readAll().trimmed();
        if ((name == "xfce4-panel" || name == "lxqt-panel" || name.startsWith("panel-")) &&
            environ.readAll().split('\0').contains(display))
            host << pid.toLongLong();
    }
    QVERIFY(!host.isEmpty());
    for (qint64 pid : host)
        QCOMPARE(QProcess::execute("kill", {QString::number(pid)}), 0);
    QVERIFY(eventually([&] { return own()->trayIcon()->kind() == TrayHostWatcher::Kind::None; }));

    // An XEmbed tray starts: the items move into it, and a click on the own
    // item there opens the popover below it.
    QProcess trayer;
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                            "--height", "24", "--transparent", "false"});
    QVERIFY(trayer.waitForStarted());
    QVERIFY(eventually([&] {
        return own()->trayIcon()->kind() == TrayHostWatcher::Kind::Embedded &&
               bobItem()->trayIcon()->kind() == TrayHostWatcher::Kind::Embedded;
    }));
    const QRect place = settledGeometry(own());
    QVERIFY(!place.isEmpty());
    QVERIFY(!settledGeometry(bobItem()).isEmpty());
    click(place.center(), 1);
    QVERIFY(eventually([&] { return m_user.app->popover().isVisible(); }));
    QVERIFY(m_user.app->popover().geometry().top() >= place.bottom());
    m_user.app->popover().hide();
    trayer.terminate();
    trayer.waitForFinished();
}

void TestNotifierTray::barQuitsAndComesBack()
{
    // This session's waybar (found by the Wayland display it draws on) quits:
    // the items leave it. Started again as it was, it shows them again.
    const QByteArray display = "WAYLAND_DISPLAY=" + qgetenv("WAYLAND_DISPLAY");
    qint64 bar = 0;
    QStringList command;
    QProcessEnvironment environment;
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        QFile comm("/proc/" + pid + "/comm");
        QFile environ("/proc/" + pid + "/environ");
        QFile cmdline("/proc/" + pid + "/cmdline");
        if (!pid.toLongLong() || !comm.open(QIODevice::ReadOnly) ||
            comm.readAll().trimmed() != "waybar" || !environ.open(QIODevice::ReadOnly) ||
            !cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> variables = environ.readAll().split('\0');
        if (!variables.contains(display))
            continue;
        bar = pid.toLongLong();
        for (const QByteArray &argument : cmdline.readAll().split('\0'))
            if (!argument.isEmpty())
                command << QString::fromLocal8Bit(argument);
        for (const QByteArray &variable : variables) {
            const qsizetype equals = variable.indexOf('=');
            if (equals > 0)
                environment.insert(QString::fromLocal8Bit(variable.left(equals)),
                                   QString::fromLocal8Bit(variable.mid(equals + 1)));
        }
    }
    QVERIFY(bar);
    QCOMPARE(QProcess::execute("kill", {QString::number(bar)}), 0);
    QVERIFY(eventually([&] { return own()->trayIcon()->kind() == TrayHostWatcher::Kind::None; }));

    QProcess waybar;
    waybar.setProcessEnvironment(environment);
    waybar.setStandardOutputFile(QProcess::nullDevice());
    waybar.setStandardErrorFile(QProcess::nullDevice());
    waybar.start(command.takeFirst(), command);
    QVERIFY(waybar.waitForStarted());
    QVERIFY(eventually([&] {
        return own()->trayIcon()->kind() == TrayHostWatcher::Kind::Notifier &&
               isRegisteredWithWatcher(own()) && isRegisteredWithWatcher(bobItem());
    }));
    QVERIFY(eventually([&] { return !placeOfColor(bobColor).isEmpty(); }));
    // A click on the own item there opens the popover below it.
    click(ownPlaceBesides(placeOfColor(bobColor)).center(), 1);
    QVERIFY(eventually([&] { return m_user.app->popover().isVisible(); }));
    QVERIFY(m_user.app->popover().geometry().top() >= panelHeight - 5);
    m_user.app->popover().hide();
    waybar.terminate();
    waybar.waitForFinished();
}

QTEST_MAIN(TestNotifierTray)
#include "tst_notifiertray.moc"
