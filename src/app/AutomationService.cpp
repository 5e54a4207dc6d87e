/*
 * Lets another process on the session bus read the running application's state as JSON text and
 * drive parts of its interface. The free functions turn widgets, menus and dialogs into JSON, with
 * zero rectangles, nulls or empty strings standing for what is not on screen. Animation data
 * arrives separately: watchItems() connects to the players of the tray items, frameDrawn() keeps
 * one record a friend, and Friends() reports that record. Actions that could open an alert are
 * queued on the event loop, so the call returns before they run. An instance answers calls only
 * after registerOn() succeeds, which createIfEnabled() takes care of.
 */
#include "app/AutomationService.h"

#include "app/AppDelegate.h"
#include "app/ArrowOverlay.h"
#include "app/StatusItem.h"
#include "backend/FirebaseService.h"
#include "model/PngData.h"
#include "photo/ManualCropView.h"
#include "platform/StatusNotifierItem.h"
#include "ui/InviteSection.h"
#include "ui/LeaveNoteAlert.h"
#include "ui/OnboardingView.h"
#include "ui/PanelWidgets.h"
#include "ui/PopoverWindow.h"
#include "ui/PresenceLine.h"
#include "ui/RootPopoverView.h"
#include "ui/SettingsView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidgetAction>

#include <chrono>
#include <cstdio>

namespace {

// Compared exactly with the button's text in leaveNoteButton(). If the header's label changes
// without this string, State() reports "leaveNote" as false and ClickLeaveNote() returns false.
const QString leaveNoteTitle = QStringLiteral("Leave a note");

// Microseconds on CLOCK_MONOTONIC (libstdc++'s steady clock).
qint64 monotonicMicroseconds()
{
    // The values have no relation to the time of day and are useful only as differences. Both
    // "lastTriggerAt" and "firstFrameAt" come from here, so subtracting the first from the second
    // gives the delay from a menu entry's trigger to an animation's first frame.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The order is x, y, width, height. A rectangle with no width or no height is invalid in Qt and
// loses its position too: QRect(10, 20, 0, 5) gives [0, 0, 0, 0], so a caller needs to test for
// one empty value only.
QJsonArray geometryJson(const QRect &rect)
{
    if (!rect.isValid())
        return {0, 0, 0, 0};
    return {rect.x(), rect.y(), rect.width(), rect.height()};
}

// The onboarding flow while it is shown: the step, its state, and where each
// of the step's controls is on screen ([0, 0, 0, 0] while hidden).
QJsonValue onboardingJson(const OnboardingView *view)
{
    if (!view)
        return QJsonValue(QJsonValue::Null);
    QJsonObject parts;
    // Each name adds two keys, for example "next" with the rectangle and "nextEnabled" with a
    // boolean. A name for which part() returns null keeps both keys, as zeros and false, so the
    // set of keys is the same at every step.
    for (const char *name :
         {"getStarted", "nameField", "next", "openCamera", "choosePhoto", "photo", "codeButton",
          "copiedBadge", "sendToFriend", "friendCodeField", "add", "addFriendError", "skip",
          "enableNotifications", "launchAtLogin", "done"}) {
        const QWidget *widget = view->part(QLatin1String(name));
        parts.insert(QLatin1String(name),
                     geometryJson(widget && widget->isVisible()
                                      ? QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size())
                                      : QRect()));
        // A control that is enabled but hidden counts as false here, because it could not be
        // clicked.
        parts.insert(QLatin1String(name) + QStringLiteral("Enabled"),
                     widget && widget->isVisible() && widget->isEnabled());
    }
    const std::optional<QString> error = view->addFriendError();
    return QJsonObject{
        {QStringLiteral("step"), view->shownStep()},
        {QStringLiteral("profileName"), view->profileName()},
        {QStringLiteral("inviteCode"), view->inviteCode()},
        {QStringLiteral("friendCode"), view->friendCode()},
        {QStringLiteral("isGoingOnline"), view->isGoingOnline()},
        {QStringLiteral("isAddingFriend"), view->isAddingFriend()},
        {QStringLiteral("addFriendError"), error ? QJsonValue(*error) : QJsonValue()},
        {QStringLiteral("showCopied"), view->showCopied()},
        {QStringLiteral("launchAtLogin"), view->launchAtLogin()},
        {QStringLiteral("parts"), parts}};
}

// A widget's place on screen, [0, 0, 0, 0] while it is hidden.
QJsonArray placeJson(const QWidget *widget)
{
    // Accepts null, which gives the same zeros as a hidden widget. Qt calls a widget visible only
    // when its ancestors are shown too, but one covered by another window still counts as visible.
    return geometryJson(widget && widget->isVisible()
                            ? QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size())
                            : QRect());
}

// The open crop window: its frame, its title and its two buttons.
QJsonValue cropWindowJson()
{
    const QWidget *window = cropWindow();
    const auto *view = window ? window->findChild<const ManualCropView *>() : nullptr;
    // The buttons are read from the ManualCropView inside the window, so without that child the
    // window is reported as null, just as when it is closed.
    if (!window || !window->isVisible() || !view)
        return QJsonValue(QJsonValue::Null);
    return QJsonObject{{QStringLiteral("geometry"), placeJson(window)},
                       {QStringLiteral("title"), window->windowTitle()},
                       {QStringLiteral("active"), window->isActiveWindow()},
                       {QStringLiteral("useButton"), placeJson(view->useButton())},
                       {QStringLiteral("retakeButton"), placeJson(view->retakeButton())}};
}

// The open file dialog (Qt's own, not a desktop's), with its file name field,
// the text in it, the folder it shows and its accept button.
QJsonValue fileDialogJson()
{
    const QFileDialog *dialog = nullptr;
    // The loop does not stop at the first match: with several file dialogs visible, the last one
    // in Qt's list is reported.
    for (const QWidget *widget : QApplication::topLevelWidgets()) {
        const auto *candidate = qobject_cast<const QFileDialog *>(widget);
        if (candidate && candidate->isVisible())
            dialog = candidate;
    }
    if (!dialog)
        return QJsonValue(QJsonValue::Null);
    // These object names belong to the widgets inside Qt's own file dialog and are not public API.
    // If a lookup fails, the dialog is still reported, with zeros, an empty string or false for
    // the parts that were not found.
    const auto *field = dialog->findChild<const QLineEdit *>(QStringLiteral("fileNameEdit"));
    const auto *buttons = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    const QAbstractButton *accept = nullptr;
    if (buttons) {
        for (QAbstractButton *button : buttons->buttons()) {
            // The accept button is chosen by its role, not its text, so the result does not depend
            // on the language or on whether the dialog opens or saves.
            if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole)
                accept = button;
        }
    }
    return QJsonObject{{QStringLiteral("geometry"), placeJson(dialog)},
                       {QStringLiteral("title"), dialog->windowTitle()},
                       {QStringLiteral("active"), dialog->isActiveWindow()},
                       {QStringLiteral("directory"), dialog->directory().absolutePath()},
                       {QStringLiteral("fileNameField"), placeJson(field)},
                       {QStringLiteral("fileName"), field ? field->text() : QString()},
                       {QStringLiteral("fileNameFocused"), field && field->hasFocus()},
                       {QStringLiteral("acceptButton"), placeJson(accept)},
                       {QStringLiteral("acceptEnabled"), accept && accept->isEnabled()}};
}

// Keeps a missing value apart from an empty one: no value becomes null, while an empty string
// stays "".
QJsonValue optionalJson(const std::optional<QString> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

// An entry's title as shown: "&&" in a title stands for one "&".
QString shownTitle(const QAction *action)
{
    // text() returns a copy, so the replacement leaves the action alone. "Salt && Pepper" becomes
    // "Salt & Pepper"; a single "&" that marks a shortcut key is kept, and a caller looking for
    // that entry has to include it.
    QString title = action->text();
    return title.replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// Searches one level only and returns the first exact, case-sensitive match, or null. Separators
// are skipped because they can carry text as well. TriggerMenuEntry() calls it once for the menu
// and again for a submenu.
QAction *entryTitled(const QMenu *menu, const QString &title)
{
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator() && shownTitle(action) == title)
            return action;
    }
    return nullptr;
}

// The header's "Leave a note" button, when the open menu has one.
QAbstractButton *leaveNoteButton(const QMenu *menu)
{
    for (QAction *action : menu->actions()) {
        const auto *view = qobject_cast<QWidgetAction *>(action);
        // Ordinary entries fail the cast, and a widget action may have no default widget; neither
        // can hold the button.
        if (!view || !view->defaultWidget())
            continue;
        const QList<QAbstractButton *> buttons =
            view->defaultWidget()->findChildren<QAbstractButton *>();
        for (QAbstractButton *button : buttons) {
            if (button->text() == leaveNoteTitle)
                return button;
        }
    }
    return nullptr;
}

// Lists entries in menu order and calls itself for submenus. Separators and embedded widgets, such
// as the header, are left out.
QJsonArray menuEntriesJson(const QMenu *menu)
{
    QJsonArray entries;
    for (QAction *action : menu->actions()) {
        if (action->isSeparator() || qobject_cast<QWidgetAction *>(action))
            continue;
        // actionGeometry() is relative to the menu, so only the corner is moved to screen
        // coordinates and the size is kept: an entry at (0, 30) in a menu at (100, 200) is
        // reported at (100, 230). In a hidden menu the position would mean nothing, so it becomes
        // zeros.
        QRect geometry = menu->actionGeometry(action);
        if (menu->isVisible())
            geometry.moveTopLeft(menu->mapToGlobal(geometry.topLeft()));
        else
            geometry = QRect();
        QJsonObject entry{{QStringLiteral("title"), shownTitle(action)},
                          {QStringLiteral("geometry"), geometryJson(geometry)}};
        // Only an entry with a submenu has the keys "open" and "entries". A closed submenu is
        // still listed in full, with zero rectangles, so its titles can be read without opening
        // it.
        if (const QMenu *submenu = action->menu()) {
            entry.insert(QStringLiteral("open"), submenu->isVisible());
            entry.insert(QStringLiteral("entries"), menuEntriesJson(submenu));
        }
        entries.append(entry);
    }
    return entries;
}

// The bus name of the StatusNotifierItem that shows `item` to the desktop's
// host; "" while the item is in an XEmbed tray or in none.
QString notifierServiceOf(const StatusItem *item)
{
    const TrayIcon *icon = item ? item->trayIcon() : nullptr;
    const StatusNotifierItem *notifier = icon ? icon->notifierItem() : nullptr;
    return notifier ? notifier->serviceName() : QString();
}

// Gives the message of the modal window in front, or "" when there is none. The two known kinds of
// alert yield their text; other windows, such as a modal dialog, yield their title.
QString modalText()
{
    const QWidget *modal = QApplication::activeModalWidget();
    if (!modal)
        return {};
    if (const auto *box = qobject_cast<const QMessageBox *>(modal))
        return box->text();
    if (const auto *note = qobject_cast<const LeaveNoteAlert *>(modal))
        return note->messageText();
    return modal->windowTitle();
}

} // namespace

AutomationService::AutomationService(AppDelegate &delegate, QObject *parent)
    : QObject(parent), m_delegate(delegate)
{
    // Items follow the friend list one queued step after it changes.
    connect(
        &m_delegate.store(), &FriendStore::friendsChanged, this,
        [this] { QTimer::singleShot(0, this, &AutomationService::watchItems); },
        Qt::QueuedConnection);
    // This is the only place in these methods where the flag is set, and it is not read back from
    // the delegate. The service therefore has to exist before backendStarted is emitted, or
    // State() keeps reporting false.
    connect(&m_delegate, &AppDelegate::backendStarted, this, [this] {
        m_backendStarted = true;
        watchItems();
    });
    // The first pass waits for the event loop, so it also sees items that are created later in the
    // same turn.
    QTimer::singleShot(0, this, &AutomationService::watchItems);
}

AutomationService::~AutomationService() = default;

// On failure fills `error`, which must not be null, and returns false with nothing left registered
// by this call.
bool AutomationService::registerOn(QDBusConnection bus, QString *error)
{
    if (!bus.isConnected()) {
        *error = QStringLiteral("no session bus");
        return false;
    }
    // The object is registered before the service name, so a client that waits for the name to
    // appear finds the object already in place. Every public slot of the class becomes callable
    // over the bus, so adding one extends the interface.
    if (!bus.registerObject(QString::fromLatin1(objectPath), this,
                            QDBusConnection::ExportAllSlots)) {
        *error = bus.lastError().message();
        return false;
    }
    if (!bus.registerService(QString::fromLatin1(serviceName))) {
        *error = bus.lastError().message();
        // The name could not be acquired, for instance because another process owns it. The object
        // is taken back so that it does not stay reachable under the connection's unique name.
        bus.unregisterObject(QString::fromLatin1(objectPath));
        return false;
    }
    return true;
}

// Returns null unless the variable is exactly "1"; "true" or "yes" do not count. A failed
// registration also gives null after a message on stderr, so the application runs on without the
// service and callers must accept null.
std::unique_ptr<AutomationService> AutomationService::createIfEnabled(AppDelegate &delegate)
{
    if (QProcessEnvironment::systemEnvironment().value(QString::fromLatin1(environmentSwitch)) !=
        QLatin1String("1"))
        return nullptr;
    auto service = std::make_unique<AutomationService>(delegate);
    QString error;
    if (!service->registerOn(QDBusConnection::sessionBus(), &error)) {
        std::fprintf(stderr, "nookling: automation not available: %s\n", qPrintable(error));
        return nullptr;
    }
    return service;
}

// Brings m_watched into line with the delegate's current items. It can be called at any time and
// repeatedly, since an item already watched is not connected a second time.
void AutomationService::watchItems()
{
    const QHash<QUuid, StatusItem *> &items = m_delegate.friendStatusItems();
    for (auto it = items.begin(); it != items.end(); ++it) {
        // The item is compared as well as the friend's id: when a friend gets a new item, the
        // pointers differ and the new player is connected. Testing the id alone would lose the new
        // item's frames.
        if (m_watched.value(it.key()) == it.value())
            continue;
        m_watched.insert(it.key(), it.value());
        const QUuid friendId = it.key();
        const ItemAnimationPlayer *player = &it.value()->animationPlayer();
        // The lambda takes the id by value because the iterator is gone when a frame is drawn. The
        // player pointer is valid there, as the lambda runs only when that player emits.
        connect(player, &ItemAnimationPlayer::frameDrawn, this,
                [this, friendId, player] { frameDrawn(friendId, player); });
    }
    // Forgets items that were destroyed or whose friend has left the table. erase() returns the
    // next position, so the iterator advances only in the other branch.
    for (auto it = m_watched.begin(); it != m_watched.end();) {
        if (!it.value() || !items.contains(it.key()))
            it = m_watched.erase(it);
        else
            ++it;
    }
}

// Runs for each frame and starts a new record when the player's generation changes. If generation
// 4 draws three frames and generation 5 then draws one, the record holds count 2, frames 1 and the
// time of generation 5's first frame.
void AutomationService::frameDrawn(const QUuid &friendId, const ItemAnimationPlayer *player)
{
    AnimationRecord &record = m_animations[friendId];
    // The test for count 0 is needed for a record just created by operator[]: its generation could
    // happen to equal the player's, and the first animation would then have no key or start time.
    if (record.count == 0 || record.generation != player->generation()) {
        record.generation = player->generation();
        record.key = player->animationKey().value_or(QString());
        ++record.count;
        record.frames = 0;
        record.firstFrameAt = monotonicMicroseconds();
    }
    ++record.frames;
}

QString AutomationService::Friends()
{
    // Connects items that appeared since the last queued pass, so that their next frames are
    // counted.
    watchItems();
    // Taken once, so the presence lines of all friends are worked out for the same moment.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QJsonArray list;
    for (const Friend &f : m_delegate.store().friends()) {
        // Null when the friend has no tray item. The friend is still listed, with the tooltip
        // computed from its data and with zeros or empty strings for the item's other values.
        StatusItem *item = m_delegate.friendStatusItems().value(f.id);
        QJsonObject entry{
            {QStringLiteral("name"), f.name},
            {QStringLiteral("id"), f.id.toString(QUuid::WithoutBraces).toUpper()},
            {QStringLiteral("remoteUserId"), optionalJson(f.remoteUserId)},
            {QStringLiteral("tooltip"), item ? item->toolTip() : AppDelegate::friendToolTip(f)},
            {QStringLiteral("presenceState"), optionalJson(f.presenceState)},
            {QStringLiteral("presenceLine"), presenceLine(f, now)},
            {QStringLiteral("bgColor"), f.bgColor},
            {QStringLiteral("photoURL"), optionalJson(f.photoURL)},
            {QStringLiteral("imageSha1"),
             QString::fromLatin1(
                 QCryptographicHash::hash(f.imageData, QCryptographicHash::Sha1).toHex())},
            {QStringLiteral("geometry"), geometryJson(item ? item->geometry() : QRect())},
            {QStringLiteral("service"), notifierServiceOf(item)},
            {QStringLiteral("animationKey"),
             item ? item->animationPlayer().animationKey().value_or(QString()) : QString()},
            {QStringLiteral("framesDrawn"), item ? item->animationPlayer().framesDrawn() : 0},
        };
        // "animationKey" above is what the player reports now, whereas this is the last animation
        // that drew a frame. It stays available after that animation ends, and is null until a
        // first frame has been seen.
        const auto record = m_animations.constFind(f.id);
        if (record == m_animations.constEnd()) {
            entry.insert(QStringLiteral("lastAnimation"), QJsonValue(QJsonValue::Null));
        } else {
            entry.insert(QStringLiteral("lastAnimation"),
                         QJsonObject{{QStringLiteral("key"), record->key},
                                     {QStringLiteral("count"), record->count},
                                     {QStringLiteral("frames"), record->frames},
                                     {QStringLiteral("firstFrameAt"), record->firstFrameAt}});
        }
        list.append(entry);
    }
    return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

QString AutomationService::UserId()
{
    return m_delegate.store().userId();
}

// A snapshot of the interface at the time of the call. It changes nothing, so a client can poll it
// to wait for a window or menu to appear.
QString AutomationService::State()
{
    QJsonObject state{
        {QStringLiteral("userId"), m_delegate.store().userId()},
        {QStringLiteral("mainItem"),
         geometryJson(m_delegate.mainStatusItem() ? m_delegate.mainStatusItem()->geometry()
                                                  : QRect())},
        {QStringLiteral("mainItemService"), notifierServiceOf(m_delegate.mainStatusItem())},
        {QStringLiteral("mainItemAnimation"),
         m_delegate.mainStatusItem()
             ? m_delegate.mainStatusItem()->animationPlayer().animationKey().value_or(QString())
             : QString()},
        {QStringLiteral("backendStarted"), m_backendStarted},
        {QStringLiteral("modal"), modalText()},
        {QStringLiteral("lastTriggerAt"), m_lastTriggerAt},
    };
    // The menu object can exist while hidden; only a visible one is reported, and otherwise "menu"
    // is null.
    const QMenu *menu = m_delegate.friendMenu();
    if (menu && menu->isVisible()) {
        const QAbstractButton *note = leaveNoteButton(menu);
        state.insert(QStringLiteral("menu"),
                     QJsonObject{{QStringLiteral("geometry"), geometryJson(menu->geometry())},
                                 {QStringLiteral("leaveNote"), note && note->isVisible()},
                                 {QStringLiteral("entries"), menuEntriesJson(menu)}});
    } else {
        state.insert(QStringLiteral("menu"), QJsonValue(QJsonValue::Null));
    }
    state.insert(QStringLiteral("popover"), popoverJson());
    const ArrowOverlay &overlay = m_delegate.arrowOverlay();
    state.insert(QStringLiteral("arrowOverlay"),
                 QJsonObject{{QStringLiteral("arrow"), placeJson(overlay.arrowWindow())},
                             {QStringLiteral("dimWindows"), int(overlay.dimWindows().size())}});
    state.insert(QStringLiteral("cropWindow"), cropWindowJson());
    state.insert(QStringLiteral("fileDialog"), fileDialogJson());
    return QString::fromUtf8(QJsonDocument(state).toJson(QJsonDocument::Compact));
}

// Reports the onboarding flow and the settings panel independently, each as null when its view
// does not exist. If the content is not a RootPopoverView, both are null.
QJsonObject AutomationService::popoverJson() const
{
    PopoverWindow &popover = m_delegate.popover();
    QJsonObject result{{QStringLiteral("visible"), popover.isVisible()},
                       {QStringLiteral("geometry"), geometryJson(popover.geometry())}};
    const auto *root = qobject_cast<RootPopoverView *>(popover.contentView());
    result.insert(QStringLiteral("onboarding"),
                  onboardingJson(root ? root->onboardingView() : nullptr));
    const SettingsView *panel = root ? root->settingsView() : nullptr;
    // Returning here keeps the code below from using a null panel.
    if (!panel) {
        result.insert(QStringLiteral("panel"), QJsonValue(QJsonValue::Null));
        return result;
    }
    const InviteSection *invite = panel->inviteSection();
    // Unlike placeJson(), this does not accept null, so a control that may not exist has to go
    // through placeJson() instead.
    const auto place = [](const QWidget *widget) {
        return geometryJson(widget->isVisible()
                                ? QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size())
                                : QRect());
    };
    const auto optionalText = [](const std::optional<QString> &text) {
        return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
    };
    result.insert(
        QStringLiteral("panel"),
        QJsonObject{{QStringLiteral("isOnline"), panel->isOnline()},
                    {QStringLiteral("isGoingOnline"), panel->isGoingOnline()},
                    {QStringLiteral("inviteCode"), panel->inviteCode()},
                    {QStringLiteral("showCopied"), invite->showCopied()},
                    {QStringLiteral("friendCode"), invite->friendCode()},
                    {QStringLiteral("addFriendError"), optionalText(invite->addFriendError())},
                    {QStringLiteral("addFriendSuccess"), optionalText(invite->addFriendSuccess())},
                    {QStringLiteral("nameField"), place(panel->nameField())},
                    {QStringLiteral("profileName"), panel->profileName()},
                    {QStringLiteral("nameLabel"), place(panel->nameLabel())},
                    {QStringLiteral("editingName"), panel->isEditingName()},
                    {QStringLiteral("storeNote"), panel->storeNote()->isVisible()
                                                      ? QJsonValue(panel->storeNote()->text())
                                                      : QJsonValue(QJsonValue::Null)},
                    {QStringLiteral("goOnlineButton"), place(panel->goOnlineButton())},
                    {QStringLiteral("codeButton"), place(invite->codeButton())},
                    {QStringLiteral("codeEntryToggle"), place(invite->toggleButton())},
                    {QStringLiteral("codeField"), place(invite->codeField())},
                    {QStringLiteral("addButton"), place(invite->addButton())},
                    {QStringLiteral("shareMenu"),
                     invite->shareMenu() && invite->shareMenu()->isVisible()}});
    return result;
}

// Returns true once the picture has been handed to the store. The path must be absolute, since a
// relative one would be resolved against this process's working directory and not the caller's.
bool AutomationService::SetUserPhoto(const QString &path)
{
    QFile file(path);
    if (!QDir::isAbsolutePath(path) || !file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    // The file is decoded even when its bytes will be stored as they are, so that a file that is
    // not an image, or has only a PNG's first bytes, is refused. The format is found from the
    // content, not the file's extension.
    const QImage image = QImage::fromData(bytes);
    if (image.isNull())
        return false;
    static const QByteArray pngSignature("\x89PNG\r\n\x1a\n", 8);
    // A PNG is stored byte for byte, which keeps its hash the same as the file's. Another format,
    // such as JPEG, is encoded as PNG first, and a failed encoding leaves the current photo alone.
    if (bytes.startsWith(pngSignature)) {
        m_delegate.store().setUserPhoto(bytes);
        return true;
    }
    const std::optional<QByteArray> png = pngData(image);
    if (!png)
        return false;
    m_delegate.store().setUserPhoto(*png);
    return true;
}

// Goes through the same handler with the delegate that takes an item and a button, `right`
// choosing the button. With several friends of one name only the first is reached; the result is
// false if that one has no tray item, even when a later one does.
bool AutomationService::OpenFriendMenu(const QString &friendName, bool right)
{
    for (const Friend &f : m_delegate.store().friends()) {
        if (f.name != friendName)
            continue;
        StatusItem *item = m_delegate.friendStatusItems().value(f.id);
        if (!item)
            return false;
        m_delegate.friendItemClicked(item, right);
        return m_delegate.friendMenu() != nullptr;
    }
    return false;
}

// An empty `subTitle` means the entry in the menu itself; otherwise `title` names the entry that
// holds the submenu. True says that the entry was found and its trigger queued, not that its
// action has run.
bool AutomationService::TriggerMenuEntry(const QString &title, const QString &subTitle)
{
    QMenu *menu = m_delegate.friendMenu();
    if (!menu)
        return false;
    QAction *entry = entryTitled(menu, title);
    if (!entry)
        return false;
    QPointer<QMenu> submenu;
    if (!subTitle.isEmpty()) {
        submenu = entry->menu();
        entry = submenu ? entryTitled(submenu, subTitle) : nullptr;
        if (!entry)
            return false;
    }
    // As a click does: the menus close, then the entry triggers. The alerts
    // some entries open must not run inside this D-Bus call.
    const QPointer<QMenu> top(menu);
    const QPointer<QAction> target(entry);
    // Between this call and the event loop's next turn the menus may be deleted, so the lambda
    // holds guarded pointers and tests each one. The submenu is hidden before its parent.
    QTimer::singleShot(0, this, [this, top, submenu, target] {
        if (submenu)
            submenu->hide();
        if (top)
            top->hide();
        // Tested after the menus are hidden, in case hiding them has destroyed the entry.
        if (!target)
            return;
        // Recorded before trigger(), because the action may open an alert and not return until it
        // is closed.
        m_lastTriggerAt = monotonicMicroseconds();
        target->trigger();
    });
    return true;
}

bool AutomationService::ClickLeaveNote()
{
    const QMenu *menu = m_delegate.friendMenu();
    QAbstractButton *button = menu ? leaveNoteButton(menu) : nullptr;
    if (!button || !button->isVisible())
        return false;
    // The click is queued so that an alert it opens does not hold up the reply. With the button as
    // context, the click is dropped if the button is destroyed first.
    QTimer::singleShot(0, button, &QAbstractButton::click);
    return true;
}

// Returns true whenever a menu exists, even one already hidden, and false when there is none.
bool AutomationService::CloseMenu()
{
    QMenu *menu = m_delegate.friendMenu();
    if (!menu)
        return false;
    // Open submenus are hidden first so that none stays on screen without its parent. Only the
    // first level is visited.
    for (QAction *action : menu->actions()) {
        if (action->menu() && action->menu()->isVisible())
            action->menu()->hide();
    }
    menu->close();
    return true;
}

// Saves a picture of the primary screen only, and replaces a file already at `path`. The format is
// PNG whatever the extension.
bool AutomationService::Grab(const QString &path)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen || !QDir::isAbsolutePath(path))
        return false;
    // Window 0 stands for the whole screen. Where the platform refuses the capture the pixmap is
    // null, and save() then returns false.
    return screen->grabWindow(0).save(path, "PNG");
}
