/*
 * Builds the application menu and carries out its entries. All entries but Quit are queued to
 * slots that reach the application's state through the AppDelegate reference, so this class itself
 * keeps just the last menu, the update check and a flag for a pending full reset. Both resets ask
 * first, clear stored keys and schedule the arrow; the full one also runs a backend clean-up and
 * ends in a restart. Adding a friend goes from file to worker thread, crop window, worker again
 * and name dialog, with a QPointer checked on each asynchronous return.
 */
#include "app/ApplicationMenu.h"

#include "BuildInfo.h"
#include "app/AppDelegate.h"
#include "app/Autostart.h"
#include "app/FriendItems.h"
#include "app/StatusItem.h"
#include "backend/BackendConfig.h"
#include "backend/FirebaseService.h"
#include "diagnostics/DebugLog.h"
#include "model/PngData.h"
#include "photo/ManualCropView.h"
#include "photo/PhotoFile.h"
#include "photo/PhotoModule.h"
#include "photo/PhotoProcessing.h"
#include "ui/PanelWidgets.h"
#include "ui/PopoverWindow.h"
#include "ui/SystemColors.h"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace {

// Keys "Reset Onboarding..." removes; "Reset Entire App..." removes these and
// the user id and the day's activity counters as well.
const char *const onboardingKeys[] = {
    PreferenceKey::onboardingCompleted, PreferenceKey::onboardingStep, PreferenceKey::isOnline,
    PreferenceKey::profileName,         PreferenceKey::inviteCode,
};
const char *const identityKeys[] = {
    PreferenceKey::userId,
    PreferenceKey::mouseDistanceToday,
    PreferenceKey::activeMinutesToday,
    PreferenceKey::activityDate,
};

// A modal alert whose texts are shown as plain text; the affirmative button
// first and default.
struct Alert
{
    QMessageBox box;
    QPushButton *affirmative = nullptr;

    Alert(QMessageBox::Icon icon, const QString &text, const QString &informative,
          const QString &affirmativeTitle)
    {
        box.setIcon(icon);
        box.setTextFormat(Qt::PlainText);
        box.setText(text);
        box.setInformativeText(informative);
        // Qt creates this label when the informative text is first set, so the lookup has to come
        // after that call. It goes by Qt's internal object name; were the label not found, it
        // would keep guessing the format of its text.
        if (auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextFormat(Qt::PlainText);
        affirmative = box.addButton(affirmativeTitle, QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        box.setDefaultButton(affirmative);
    }

    bool confirmed()
    {
        box.exec();
        // Escape and closing the box count as Cancel, since nothing but the affirmative button
        // gives true.
        return box.clickedButton() == affirmative;
    }
};

// The background clean-up of "Reset Entire App...": ends each friendship,
// then deletes the account, one after the other so that the friendships are
// still the account's to end. Failures are ignored.
QCoro::Task<> cleanUpBackend(QPointer<FirebaseService> service, QStringList friendUserIds,
                             bool deleteAccount, std::function<void()> done)
{
    // The arguments are taken by value because the coroutine goes on after its caller has
    // returned. The service can be deleted during any of the waits, so its QPointer is tested
    // again before each further call.
    for (const QString &friendUserId : friendUserIds) {
        if (!service)
            break;
        co_await service->removeFriendship(friendUserId);
    }
    if (service && deleteAccount)
        co_await service->backend().deleteUser();
    // Reached as well when the service has gone or there was nothing to delete, so the caller
    // always hears of the end if the awaited calls return.
    done();
}

} // namespace

// The check runs asynchronously and reports through this one connection; checkForUpdates() starts
// it and returns without a result.
ApplicationMenu::ApplicationMenu(AppDelegate &delegate, QObject *parent)
    : QObject(parent), m_delegate(delegate)
{
    connect(&m_updateCheck, &UpdateCheck::finished, this, &ApplicationMenu::showUpdateResult);
}

// The menu was created without a parent, so nothing else in this class would delete it. The
// QPointer is null if it has already gone, and deleting null does nothing.
ApplicationMenu::~ApplicationMenu()
{
    delete m_menu;
}

// The old menu is closed at once but deleted only when control is back in the event loop, so a
// rebuild that starts while one of its handlers is still running does not destroy it underneath
// that handler.
QMenu *ApplicationMenu::buildAppMenu()
{
    if (m_menu) {
        m_menu->close();
        m_menu->deleteLater();
    }
    m_menu = createMenu();
    return m_menu;
}

QMenu *ApplicationMenu::createMenu()
{
    auto *menu = new QMenu;
    // Dark, as the friends' menus are.
    menu->setPalette(SystemColors::darkPalette());
    // The entries' work runs once the menu has closed.
    const auto add = [this, menu](const QString &title, void (ApplicationMenu::*slot)()) {
        QAction *action = menu->addAction(title);
        // With this object as the receiver, a queued call is dropped if the ApplicationMenu is
        // destroyed first. The slot does not use the menu or the action, which may be gone by the
        // time it runs.
        connect(action, &QAction::triggered, this, slot, Qt::QueuedConnection);
        return action;
    };

    QAction *launch = add(QStringLiteral("Launch at Login"), &ApplicationMenu::toggleLaunchAtLogin);
    launch->setCheckable(true);
    // The mark is a snapshot taken while building. Clicking flips the action's own mark, but the
    // toggle slots ignore that and work out the new value from the stored state.
    launch->setChecked(launchAtLoginChecked());
    QAction *notifications =
        add(QStringLiteral("Poke Notifications"), &ApplicationMenu::togglePokeNotifications);
    notifications->setCheckable(true);
    notifications->setChecked(m_delegate.preferences().boolean(PreferenceKey::pokeNotifications));
    menu->addSeparator();
    add(QStringLiteral("Check for Updates..."), &ApplicationMenu::checkForUpdates);
    menu->addSeparator();
    add(QStringLiteral("Reset Onboarding..."), &ApplicationMenu::resetOnboarding);
    add(QStringLiteral("Reset Entire App..."), &ApplicationMenu::resetEntireApp);
    add(QStringLiteral("Debug: Add Photo Friend Manually..."), &ApplicationMenu::pickAndAddFriend);
    menu->addSeparator();
    // Quit does not go through the helper above because its receiver is the application object,
    // not this class.
    QAction *quit = menu->addAction(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    return menu;
}

// popup() returns at once and the menu stays open afterwards, held by m_menu. Without a status
// item there is no position to ask for, so it opens at the mouse pointer.
void ApplicationMenu::showApplicationMenu()
{
    QMenu *menu = buildAppMenu();
    StatusItem *item = m_delegate.mainStatusItem();
    menu->popup(item ? item->menuPosition() : QCursor::pos());
}

// Both conditions count: if the autostart entry was deleted by hand while the preference is still
// true, this gives false, and the next toggle writes the entry again instead of trying to remove
// it.
bool ApplicationMenu::launchAtLoginChecked() const
{
    return m_delegate.preferences().boolean(PreferenceKey::launchAtLogin) &&
           Autostart(m_delegate.profile().name()).isInstalled();
}

void ApplicationMenu::toggleLaunchAtLogin()
{
    setLaunchAtLogin(!launchAtLoginChecked());
}

// The entry on disk is changed before the preference. On failure the method returns early with the
// preference as it was, so the stored value does not claim a change that did not happen.
void ApplicationMenu::setLaunchAtLogin(bool enable)
{
    const Autostart autostart(m_delegate.profile().name());
    QString error;
    const bool done = enable ? autostart.install(&error) : autostart.remove(&error);
    if (!done) {
        DebugLog::log(QStringLiteral("Launch at Login: could not %1 %2: %3")
                          .arg(enable ? QStringLiteral("write") : QStringLiteral("remove"),
                               autostart.entryPath(), error));
        return;
    }
    m_delegate.preferences().setBoolean(PreferenceKey::launchAtLogin, enable);
}

void ApplicationMenu::togglePokeNotifications()
{
    Preferences &preferences = m_delegate.preferences();
    preferences.setBoolean(PreferenceKey::pokeNotifications,
                           !preferences.boolean(PreferenceKey::pokeNotifications));
}

void ApplicationMenu::checkForUpdates()
{
    // QVersionNumber reads only the leading numeric part of a string, so a version such as
    // "1.4.2-beta" would be compared as 1.4.2.
    m_updateCheck.start(BackendConfig::updateUrl(QProcessEnvironment::systemEnvironment()),
                        QVersionNumber::fromString(QString::fromUtf8(BuildInfo::version)));
}

// Runs when the update check has finished. The signal goes out first because exec() then blocks
// here, in an event loop of its own, until the user closes the box.
void ApplicationMenu::showUpdateResult(const UpdateCheck::Result &result)
{
    emit updateCheckFinished(result);
    const QString current = QString::fromUtf8(BuildInfo::version);
    QMessageBox box;
    box.setTextFormat(Qt::PlainText);
    // What the feed's server sent stands in the informative text: plain
    // text, never markup (the box makes that label with the first text and
    // would guess the format of every text set on it).
    box.setInformativeText(QStringLiteral(" "));
    if (auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
    // Stays null unless a newer version is offered. clickedButton() can be null too, so the test
    // after exec() checks this pointer first; comparing alone could take two nulls for a click on
    // Download.
    QPushButton *download = nullptr;
    switch (result.outcome) {
    case UpdateCheck::Outcome::UpToDate:
        box.setIcon(QMessageBox::Information);
        box.setText(QStringLiteral("You're up to date!"));
        box.setInformativeText(
            QStringLiteral("Nookling %1 is the newest version available.").arg(current));
        box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        break;
    case UpdateCheck::Outcome::NewerVersion: {
        box.setIcon(QMessageBox::Information);
        box.setText(QStringLiteral("A new version of Nookling is available!"));
        QString text =
            QStringLiteral("Nookling %1 is available. You have %2.").arg(result.version, current);
        // The notes are appended after arg() has filled in the versions, so a "%1" inside them is
        // shown as written and not taken for a placeholder.
        if (!result.notes.isEmpty())
            text += QStringLiteral("\n\n") + result.notes;
        box.setInformativeText(text);
        download = box.addButton(QStringLiteral("Download"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
        box.setDefaultButton(download);
        break;
    }
    case UpdateCheck::Outcome::NotConfigured:
        box.setIcon(QMessageBox::Information);
        box.setText(QStringLiteral("No update feed is configured"));
        box.setInformativeText(
            QStringLiteral("Set update_url in %1 or NOOKLING_UPDATE_URL to check for updates.")
                .arg(BackendConfig::configFilePath()));
        box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        break;
    case UpdateCheck::Outcome::Unreachable:
    case UpdateCheck::Outcome::Unreadable:
        box.setIcon(QMessageBox::Warning);
        box.setText(QStringLiteral("Update check failed"));
        box.setInformativeText((result.outcome == UpdateCheck::Outcome::Unreachable
                                    ? QStringLiteral("The update feed could not be reached. ")
                                    : QStringLiteral("The update feed could not be read. ")) +
                               result.reason);
        box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        break;
    }
    box.exec();
    if (download && box.clickedButton() == download)
        QDesktopServices::openUrl(result.downloadUrl);
}

// Shared by both resets, which hide the popover before calling it. The signal and the overlay
// follow 300 ms later from the event loop, the signal first.
void ApplicationMenu::scheduleArrow()
{
    // Owned by the delegate: the timer goes with it.
    QTimer::singleShot(arrowDelayMs, this, [this] {
        emit arrowOverlayRequested();
        m_delegate.showArrowOverlay();
    });
}

// Leaves the friends, the photo and the user id alone, but the profile name and invite code are
// among the removed keys. The stored keys go first, then the live onboarding state is set back to
// incomplete at step 0.
void ApplicationMenu::resetOnboarding()
{
    Alert alert(QMessageBox::Warning, QStringLiteral("Reset Onboarding?"),
                QStringLiteral("This will restart the first-launch setup flow."),
                QStringLiteral("Reset"));
    if (!alert.confirmed())
        return;

    Preferences &preferences = m_delegate.preferences();
    for (const char *key : onboardingKeys)
        preferences.remove(QString::fromLatin1(key));
    m_delegate.onboardingState().setIsCompleted(false);
    m_delegate.onboardingState().setCurrentStep(0);
    m_delegate.popover().hide();
    scheduleArrow();
}

// Does the local part at once and the backend part in the background. The friends' remote ids and
// the presence of an account are read before the store and preferences are cleared, because the
// clean-up needs them afterwards. Whichever comes first, the end of the clean-up or the grace
// period, then triggers a single restart.
void ApplicationMenu::resetEntireApp()
{
    // The flag is not cleared again in this class: after one confirmed reset, further calls do
    // nothing until the restart.
    if (m_freshStartPending)
        return;
    Alert alert(QMessageBox::Critical, QStringLiteral("Reset Entire App?"),
                QStringLiteral("This will delete all friends, clear your profile, generate a new "
                               "user ID, and restart the onboarding flow. This cannot be undone."),
                QStringLiteral("Reset Everything"));
    if (!alert.confirmed())
        return;
    m_freshStartPending = true;

    m_delegate.m_friendItems->refresh({});

    FriendStore &store = m_delegate.store();
    FirebaseService *service = m_delegate.firebaseService();
    QStringList friendUserIds;
    for (const Friend &f : store.friends()) {
        // Friends added from a photo file are created without a remote id, so they have neither a
        // listener to remove nor a friendship to end.
        if (!f.remoteUserId)
            continue;
        friendUserIds << *f.remoteUserId;
        if (service && service->profileListeners().contains(*f.remoteUserId))
            service->removeProfileListener(*f.remoteUserId);
    }
    const bool deleteAccount = service && service->backend().currentUserId().has_value();

    store.setFriends({});
    store.save();
    store.setUserPhoto(std::nullopt);
    store.setUserStatus(std::nullopt);

    Preferences &preferences = m_delegate.preferences();
    for (const char *key : onboardingKeys)
        preferences.remove(QString::fromLatin1(key));
    for (const char *key : identityKeys)
        preferences.remove(QString::fromLatin1(key));
    m_delegate.onboardingState().setIsCompleted(false);
    m_delegate.onboardingState().setCurrentStep(0);
    m_delegate.popover().hide();
    scheduleArrow();

    // The running copy must not go on with the account it is deleting: once
    // the clean-up is over (or has had its time), it starts afresh.
    QPointer<ApplicationMenu> self(this);
    // The flag is shared because each copy of the lambda below would otherwise carry its own. If
    // the clean-up ends after 1200 ms, that call restarts the application and the timer at 3000 ms
    // finds the flag set; if the backend needs 5 seconds, the timer wins and the later call
    // returns early.
    auto startAfresh = std::make_shared<bool>(false);
    const auto done = [self, startAfresh] {
        if (!self || *startAfresh)
            return;
        *startAfresh = true;
        emit self->freshStartRequested();
        self->m_delegate.restartAsFreshInstallation();
    };
    QTimer::singleShot(cleanUpGraceMs, this, done);
    if (service && (!friendUserIds.isEmpty() || deleteAccount)) {
        // The returned task is dropped on purpose of the design: a QCoro task starts at once and
        // runs on without being awaited. Its end goes through a zero timer, so the restart begins
        // from the event loop and not inside the coroutine.
        cleanUpBackend(service, friendUserIds, deleteAccount, [self, done] {
            if (self)
                QTimer::singleShot(0, self.data(), done);
        });
    } else {
        // With nothing to clean up, the restart still waits for the event loop, so this method has
        // returned before it begins.
        QTimer::singleShot(0, this, done);
    }
}

// First step of adding a local friend; cancelling leaves everything unchanged. The chosen path
// goes to addFriendFromFile(), whose crop window leads to addPhotoFriend() and from there to
// addNamedPhotoFriend(), where the friend is stored.
void ApplicationMenu::pickAndAddFriend()
{
    QFileDialog dialog(nullptr, QStringLiteral("Choose a photo of your friend"),
                       QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
                       PhotoFile::nameFilter());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().size() != 1)
        return;
    addFriendFromFile(dialog.selectedFiles().constFirst());
}

void ApplicationMenu::addFriendFromFile(const QString &path)
{
    if (!QFileInfo(path).isFile())
        return;
    QPointer<ApplicationMenu> self(this);
    // The worker captures only the path and so touches no member from its thread. Passing this
    // object to then() brings the image back to the object's own thread, where widgets may be
    // created.
    QtConcurrent::run([path] {
        return PhotoFile::read(path).image;
    }).then(this, [self](const QImage &image) {
        if (!self || image.isNull())
            return;
        showCropWindow(
            image,
            [self, image](const QRectF &rect) {
                if (self)
                    self->addPhotoFriend(image, rect);
            },
            [] {});
    });
}

// Does the slow work on a worker thread: face detection, cropping and PNG encoding. A missing
// photo module and a failed crop both come back as an empty optional, on which
// addNamedPhotoFriend() stops before asking for a name.
void ApplicationMenu::addPhotoFriend(const QImage &image, const QRectF &cropRect)
{
    QPointer<ApplicationMenu> self(this);
    QtConcurrent::run([image, cropRect]() -> std::optional<QByteArray> {
        const PhotoModule *module = photoModule();
        if (!module)
            return std::nullopt;
        // Faces are looked for in the working copy, while the crop itself is given the full image,
        // whose pixels cropRect is measured in.
        const std::optional<QImage> sticker = module->processManualCrop(
            image, cropRect, module->detectFaceRect(PhotoProcessing::workingCopy(image)));
        if (!sticker)
            return std::nullopt;
        return pngData(*sticker);
    }).then(this, [self](const std::optional<QByteArray> &png) {
        if (self)
            self->addNamedPhotoFriend(png);
    });
}

void ApplicationMenu::addNamedPhotoFriend(const std::optional<QByteArray> &png)
{
    if (!png)
        return;
    const std::optional<QString> name = askFriendName();
    if (!name)
        return;
    Friend added;
    added.id = QUuid::createUuid();
    added.name = *name;
    added.imageData = *png;
    added.bgColor = QStringLiteral("none");
    // The list is read only after the name dialog has closed. The dialog runs an event loop in
    // which friends may change, and setFriends() is given the whole list, so an earlier copy could
    // undo such a change.
    FriendStore &store = m_delegate.store();
    QList<Friend> friends = store.friends();
    friends.append(added);
    store.setFriends(friends);
    store.save();
}

// Narrows a half-open range from both ends. For a space, a tab, "Ann" and a space, start stops at
// 2 and end at 5, giving the three letters. For text of blanks alone, start meets end and the
// result is empty.
QString ApplicationMenu::trimSpacesAndTabs(const QString &text)
{
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && blank(text.at(start)))
        ++start;
    while (end > start && blank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

// Blocks in a modal dialog and gives nothing both when it is cancelled and when the name is blank
// after trimming, so clicking Add with only spaces adds no friend. The dialog lives on the stack
// and owns its widgets, which is why the text is read before returning.
std::optional<QString> ApplicationMenu::askFriendName()
{
    QDialog dialog;
    dialog.setModal(true);
    dialog.setObjectName(QStringLiteral("nameYourFriend"));
    auto *message = new QLabel(QStringLiteral("Name Your Friend"), &dialog);
    message->setObjectName(QStringLiteral("message"));
    message->setTextFormat(Qt::PlainText);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    auto *informative = new QLabel(QStringLiteral("Enter a name for this friend:"), &dialog);
    informative->setObjectName(QStringLiteral("informative"));
    informative->setTextFormat(Qt::PlainText);
    auto *field = new QLineEdit(&dialog);
    // 200 × 24 points at the design's text size; larger text makes it larger.
    field->setFixedSize(PanelStyle::scaled(200), PanelStyle::scaled(24));
    field->setPlaceholderText(QStringLiteral("Friend's name"));
    field->setAccessibleName(QStringLiteral("Friend's name"));
    auto *buttons = new QDialogButtonBox(&dialog);
    QPushButton *add = buttons->addButton(QStringLiteral("Add"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    add->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(message);
    layout->addWidget(informative);
    layout->addWidget(field);
    layout->addWidget(buttons);
    // Ties the dialog to the size its contents need, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    field->setFocus();

    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QString name = trimSpacesAndTabs(field->text());
    if (name.isEmpty())
        return std::nullopt;
    return name;
}
