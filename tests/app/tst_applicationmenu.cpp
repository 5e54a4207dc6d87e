// The application menu of the user's own item on a real X server with a real
// tray host, opened with real right clicks (xdotool), on real SQLite stores.
#include "app/AppDelegate.h"
#include "app/ApplicationMenu.h"
#include "app/Autostart.h"
#include "app/StatusItem.h"
#include "backend/Backend.h"
#include "backend/BackendConfig.h"
#include "backend/FirebaseService.h"
#include "backend/StoreSession.h"
#include "model/Preferences.h"
#include "photo/ManualCropView.h"
#include "platform/Notifier.h"
#include "platform/SystemActivityPlatform.h"
#include "ui/PopoverWindow.h"

#include "ModalSupport.h"
#include "TestSupport.h"
#include "TraySupport.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <functional>

namespace {

// Reports permission as granted as soon as it is asked for and drops each notification, so the
// tests need no notification service on the desktop.
class SilentNotifier : public Notifier
{
public:
    void requestAuthorization() override { setAuthorization(Authorization::Authorized); }
    void post(const NotificationRequest &) override {}
};

// One running application with its own profile. The delegate owns the session; the pointer beside
// it is only a view into it and must not be used once `app` has been reset.
struct User
{
    std::unique_ptr<AppDelegate> app;
    StoreSession *session = nullptr;
    QString userId() const { return app->store().userId(); }
};

// QCOMPARE returns from this helper only: if xdotool is missing or fails, the test is marked as
// failed but its caller goes on.
void xdotool(const QStringList &arguments)
{
    QCOMPARE(QProcess::execute("xdotool", arguments), 0);
}

// Takes global screen coordinates and X button numbers, 1 for left and 3 for right. Move and click
// go in one xdotool command, so nothing else comes between them.
void click(const QPoint &at, int button)
{
    xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click",
             QString::number(button)});
}

// Compares the whole text, so "Reset" does not find "Reset Everything". Returns null when no
// button matches; the first match wins if several do.
QPushButton *buttonNamed(QWidget *window, const QString &text)
{
    for (QPushButton *button : window->findChildren<QPushButton *>())
        if (button->text() == text)
            return button;
    return nullptr;
}

// What an alert showed, read before it is answered.
struct SeenAlert
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Empty until an alert has been read, so the tests wait for this to fill to know that the
    // alert really came up.
    QString text;
    QString informative;
    bool informativePlain = false; // shown as plain text, never as markup
    QStringList buttons;           // in the order they stand, left to right
    QString defaultButton;
};

// Answers the next message box with the button titled `answer`.
void answerAlert(const QString &answer, SeenAlert *seen)
{
    // The callback runs later, while the box is open, so `seen` has to live until then and the
    // call has to come before the step that opens the box. With a null `seen` the box is answered
    // without being read.
    whenModal([answer, seen](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box)
            return;
        if (seen) {
            seen->icon = box->icon();
            seen->text = box->text();
            seen->informative = box->informativeText();
            // QMessageBox keeps the informative text in a child label with this object name, and
            // only that label's format tells whether markup would be interpreted. Without the
            // label the flag stays false, so a check for plain text fails rather than passes by
            // accident.
            const auto *label =
                box->findChild<const QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
            seen->informativePlain = label && label->textFormat() == Qt::PlainText;
            // The order the button box lays them out in, left to right.
            auto *buttonBox = box->findChild<QDialogButtonBox *>();
            QLayout *layout = buttonBox ? buttonBox->layout() : nullptr;
            // A button box layout also holds spacers, whose widget() is null. The cast turns those
            // into null too, so only push buttons are noted.
            for (int i = 0; layout && i < layout->count(); ++i)
                if (auto *push = qobject_cast<QPushButton *>(layout->itemAt(i)->widget()))
                    seen->buttons << push->text();
            if (box->defaultButton())
                seen->defaultButton = box->defaultButton()->text();
        }
        QTest::mouseClick(buttonNamed(box, answer), Qt::LeftButton);
    });
}

// Reads the settings through a QSettings of its own rather than through the application's
// Preferences. INI files keep values as text, so a value may come back as a string where a bool or
// number was set.
QVariantMap preferenceFile(const QString &path)
{
    QSettings settings(path, QSettings::IniFormat);
    QVariantMap values;
    for (const QString &key : settings.allKeys())
        values.insert(key, settings.value(key));
    return values;
}

// The order is part of the check, and an empty string stands for a separator. The tests also rely
// on the first two places, 0 and 1, being the entries with check marks, and on the last being
// "Quit".
const QStringList expectedEntries = {
    "Launch at Login",
    "Poke Notifications",
    "",
    "Check for Updates...",
    "",
    "Reset Onboarding...",
    "Reset Entire App...",
    "Debug: Add Photo Friend Manually...",
    "",
    "Quit",
};

} // namespace

class TestApplicationMenu : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void entriesAndCheckMarksAfterToggling();
    void launchAtLoginFollowsTheAutostartEntry();
    void resetOnboardingCancelChangesNothing();
    void resetOnboardingRemovesItsKeysAndPointsTheArrow();
    void resetEntireAppStartsAfresh();
    void photoFriendIsLocalOnly();
    void debugEntryAddsAPhotoFriend();
    void resetEntireAppWithAnUnreachableBackend();
    void askFriendName_data();
    void askFriendName();
    void trimsSpacesAndTabsNotLineBreaks_data();
    void trimsSpacesAndTabsNotLineBreaks();
    void updateCheckSaysWhatItFound();

private:
    // Chooses "Check for Updates..." against a feed answering `response` and
    // answers the dialog with `answer`, noting what it showed in `seen`.
    void checkForUpdatesAgainst(const QByteArray &response, const QString &answer, SeenAlert *seen);
    User start(const QString &profile, const QString &name);
    QMenu *openMenu();
    void choose(const QString &entry);

    // Declared before the users and, in cleanup(), reset after them, so the folder outlasts the
    // applications that keep their files in it.
    std::unique_ptr<TemporaryHome> m_home;
    // Both users are started from the same configuration, so they meet in one store: a friendship
    // made by Ann reaches Bob through it.
    BackendConfig m_config;
    User m_ann, m_bob;
};

// Starts an application on the given profile and returns once its backend has started. Calling it
// again with the same profile name acts as a restart, since the files of that profile are found
// again; the reset tests use this to see what a next launch makes of them.
User TestApplicationMenu::start(const QString &profileName, const QString &name)
{
    const Profile profile(profileName);
    {
        // The name has to be in the settings file before the delegate is built on the same
        // profile. The scope closes this Preferences first, so two objects do not work on the file
        // at once.
        Preferences preferences(profile.settingsFile());
        preferences.setString(QString::fromLatin1(PreferenceKey::profileName), name);
    }
    User user;
    auto session = std::make_unique<StoreSession>(Backend::create(m_config, profile.backendDir()),
                                                  &systemActivityPlatform);
    // Taken before the move below, after which `session` is null and the delegate is the owner.
    user.session = session.get();
    user.app = std::make_unique<AppDelegate>(profile, std::move(session),
                                             std::make_unique<SilentNotifier>());
    // A relaunch would start a real second process, so by default it does nothing. Tests that
    // expect one set a relauncher of their own.
    user.app->setRelauncher([] {});
    // The spy is connected before the launch, so a signal sent during the launch itself is counted
    // too.
    QSignalSpy started(user.app.get(), &AppDelegate::backendStarted);
    user.app->applicationDidFinishLaunching();
    // QVERIFY contains a plain `return;`, which a function returning a User cannot hold, so it
    // sits in a lambda called on the spot. If it fails, the test is marked as failed and the user
    // is still returned.
    [&] { QVERIFY(eventually([&] { return started.size() == 1; })); }();
    return user;
}

// Each test gets a new home folder with an empty store in it, so nothing carries over from the
// test before. The folder comes first because the store path and both profiles depend on it.
void TestApplicationMenu::init()
{
    m_home = std::make_unique<TemporaryHome>();
    m_config = BackendConfig();
    m_config.sqlitePath = m_home->path() + QStringLiteral("/store/backend.sqlite3");
    m_ann = start(QStringLiteral("ann"), QStringLiteral("Ann"));
    m_bob = start(QStringLiteral("bob"), QStringLiteral("Bob"));
}

void TestApplicationMenu::cleanup()
{
    m_ann = {};
    m_bob = {};
    m_home.reset();
}

// Right clicks Ann's own tray icon and returns the menu that opens, or null if the icon has no
// place on the screen or no menu appears in time. Callers check for null before using it.
QMenu *TestApplicationMenu::openMenu()
{
    StatusItem *own = m_ann.app->mainStatusItem();
    const QRect place = settledGeometry(own);
    if (place.isEmpty())
        return nullptr;
    // The application may still hold the menu of an earlier opening. Only a visible menu that
    // differs from that one counts as the answer to this click.
    QMenu *before = m_ann.app->applicationMenu();
    click(place.center(), 3);
    if (!eventually([&] {
            QMenu *menu = m_ann.app->applicationMenu();
            return menu && menu != before && menu->isVisible();
        }))
        return nullptr;
    return m_ann.app->applicationMenu();
}

// Opens the menu and clicks the entry with exactly this text, through the X server as a user
// would. It returns when the menu has closed, but the effect of the choice may come later, so
// callers wait for it themselves. An answer to a dialog must be arranged before calling this.
void TestApplicationMenu::choose(const QString &entry)
{
    QMenu *menu = openMenu();
    QVERIFY(menu);
    QAction *found = nullptr;
    for (QAction *action : menu->actions())
        if (action->text() == entry)
            found = action;
    QVERIFY(found);
    // actionGeometry() is relative to the menu, while xdotool needs a place on the screen.
    click(menu->mapToGlobal(menu->actionGeometry(found).center()), 1);
    QVERIFY(eventually([&] { return !menu->isVisible(); }));
}

void TestApplicationMenu::entriesAndCheckMarksAfterToggling()
{
    QMenu *menu = openMenu();
    QVERIFY(menu);
    // A right click must open the menu alone, without the popover.
    QVERIFY(!m_ann.app->popover().isVisible());
    QStringList entries;
    for (QAction *action : menu->actions()) {
        entries << action->text();
        // Ties the two together both ways: each separator has no text, and each entry without text
        // is a separator. That is what lets the empty strings in expectedEntries stand for
        // separators.
        QCOMPARE(action->isSeparator(), action->text().isEmpty());
        QCOMPARE(action->isChecked(), false);
    }
    QCOMPARE(entries, expectedEntries);
    QCOMPARE(menu->actions().at(0)->isCheckable(), true);
    QCOMPARE(menu->actions().at(1)->isCheckable(), true);
    QCOMPARE(menu->actions().last()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    // Drawn dark, as the friends' menus are: a dark background, light text.
    const QImage drawn = menu->grab().toImage();
    QAction *quit = menu->actions().last();
    const QRect row = menu->actionGeometry(quit);
    // Four pixels in from the right edge there is only background. qGray runs from 0 for black to
    // 255 for white, so below 90 is clearly dark.
    QVERIFY(qGray(drawn.pixel(row.right() - 4, row.center().y())) < 90);
    int lightest = 0;
    // The middle line of the row crosses the letters, but where exactly depends on the font.
    // Taking the lightest pixel along the whole line finds the text wherever it stands.
    for (int x = row.left(); x < row.right(); ++x)
        lightest = qMax(lightest, qGray(drawn.pixel(x, row.center().y())));
    QVERIFY(lightest > 170);
    menu->hide();

    Preferences &preferences = m_ann.app->preferences();
    // From here the two marks are switched one at a time, with the menu opened anew after each
    // step. As pairs of launch and poke they go from off, off to off, on, then on, on, then on,
    // off, which shows that neither switch touches the other.
    choose("Poke Notifications");
    QVERIFY(eventually([&] { return preferences.boolean(PreferenceKey::pokeNotifications); }));
    menu = openMenu();
    QVERIFY(menu);
    QCOMPARE(menu->actions().at(1)->isChecked(), true);
    QCOMPARE(menu->actions().at(0)->isChecked(), false);
    menu->hide();

    choose("Launch at Login");
    QVERIFY(eventually([&] { return preferences.boolean(PreferenceKey::launchAtLogin); }));
    menu = openMenu();
    QVERIFY(menu);
    QCOMPARE(menu->actions().at(0)->isChecked(), true);
    QCOMPARE(menu->actions().at(1)->isChecked(), true);
    menu->hide();

    choose("Poke Notifications");
    QVERIFY(eventually([&] { return !preferences.boolean(PreferenceKey::pokeNotifications); }));
    menu = openMenu();
    QVERIFY(menu);
    QCOMPARE(menu->actions().at(0)->isChecked(), true);
    QCOMPARE(menu->actions().at(1)->isChecked(), false);
    menu->hide();
}

// Calls the menu's actions directly instead of clicking. The point is how the stored preference,
// the check mark and the autostart file go together, above all when the file changes without the
// application.
void TestApplicationMenu::launchAtLoginFollowsTheAutostartEntry()
{
    ApplicationMenu &actions = m_ann.app->applicationMenuActions();
    Preferences &preferences = m_ann.app->preferences();
    // Built for the same profile name as the running application, so both look at the same entry
    // file.
    const Autostart autostart(QStringLiteral("ann"));

    actions.toggleLaunchAtLogin();
    QVERIFY(preferences.boolean(PreferenceKey::launchAtLogin));
    QVERIFY(autostart.isInstalled());
    QFile entry(autostart.entryPath());
    QVERIFY(entry.open(QIODevice::ReadOnly));
    // The entry has to start this very program with Ann's profile. The path goes through the same
    // quoting as in the application, so a path with spaces matches as well.
    QVERIFY(entry.readAll().contains(
        ("Exec=" + Autostart::quoteExecArgument(QCoreApplication::applicationFilePath()) +
         " --profile ann\n")
            .toUtf8()));
    entry.close();
    // desktop-file-validate must be installed on the machine; it exits with 0 only for a valid
    // entry.
    QCOMPARE(QProcess::execute("desktop-file-validate", {autostart.entryPath()}), 0);

    // The entry removed behind the application's back: no check mark, and
    // choosing the entry writes it again.
    QVERIFY(QFile::remove(autostart.entryPath()));
    // The preference was last set to true, yet the mark is off because the file is gone. The next
    // toggle therefore installs the entry, where going by the preference alone would have switched
    // it off.
    QVERIFY(!actions.launchAtLoginChecked());
    actions.toggleLaunchAtLogin();
    QVERIFY(autostart.isInstalled());
    QVERIFY(actions.launchAtLoginChecked());

    actions.toggleLaunchAtLogin();
    QVERIFY(!autostart.isInstalled());
    QVERIFY(!preferences.boolean(PreferenceKey::launchAtLogin));

    // A folder that cannot be written: the preference stays as it was.
    QFile::remove(m_home->configHome() + "/autostart");
    QDir(m_home->configHome() + "/autostart").removeRecursively();
    // A plain file where the folder should be makes writing the entry fail for every user. Taking
    // away write permission would not stop root, under which tests are often run.
    QFile blocker(m_home->configHome() + "/autostart");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    actions.toggleLaunchAtLogin();
    QVERIFY(!preferences.boolean(PreferenceKey::launchAtLogin));
    QVERIFY(!actions.launchAtLoginChecked());
}

void TestApplicationMenu::resetOnboardingCancelChangesNothing()
{
    m_ann.app->onboardingState().setIsCompleted(true);
    m_ann.app->onboardingState().setCurrentStep(5);
    m_ann.app->preferences().setString(PreferenceKey::inviteCode, "ABCDEF");
    const QString file = Profile("ann").settingsFile();
    // Taken after the values above are set, so the comparison at the end covers a completed
    // onboarding, its step and the invite code.
    const QVariantMap before = preferenceFile(file);
    const QList<Friend> friends = m_ann.app->store().friends();
    QSignalSpy arrow(&m_ann.app->applicationMenuActions(), &ApplicationMenu::arrowOverlayRequested);

    SeenAlert seen;
    answerAlert("Cancel", &seen);
    choose("Reset Onboarding...");
    // Two conditions: the text shows that the alert was read, and the missing modal widget shows
    // that the answer has closed it. Either alone could hold before the alert has been dealt with.
    QVERIFY(eventually([&] { return !seen.text.isEmpty() && !QApplication::activeModalWidget(); }));
    QCOMPARE(seen.icon, QMessageBox::Warning);
    QCOMPARE(seen.text, QStringLiteral("Reset Onboarding?"));
    QCOMPARE(seen.informative, QStringLiteral("This will restart the first-launch setup flow."));
    QCOMPARE(seen.buttons, QStringList({"Reset", "Cancel"}));
    QCOMPARE(seen.defaultButton, QStringLiteral("Reset"));

    // An arrow started by mistake would appear only after its delay. Waiting twice that long gives
    // it time to show up before the count is checked.
    QTest::qWait(ApplicationMenu::arrowDelayMs * 2);
    QCOMPARE(preferenceFile(file), before);
    QCOMPARE(m_ann.app->store().friends(), friends);
    QVERIFY(m_ann.app->onboardingState().isCompleted());
    QCOMPARE(arrow.size(), 0);
}

// Sets as many values as possible, works out from the file what should be left, and compares the
// whole file afterwards. This catches a key that is wrongly kept as well as one that is wrongly
// removed.
void TestApplicationMenu::resetOnboardingRemovesItsKeysAndPointsTheArrow()
{
    // A friend, and every key set.
    QVERIFY(QCoro::waitFor(m_ann.app->firebaseService()->createFriendship(m_bob.userId())).ok());
    QVERIFY(eventually([&] { return m_ann.app->store().friends().size() == 1; }));
    Preferences &preferences = m_ann.app->preferences();
    m_ann.app->onboardingState().setIsCompleted(true);
    m_ann.app->onboardingState().setCurrentStep(5);
    preferences.setBoolean(PreferenceKey::isOnline, true);
    preferences.setString(PreferenceKey::inviteCode, "ABCDEF");
    preferences.setBoolean(PreferenceKey::launchAtLogin, true);
    preferences.setBoolean(PreferenceKey::pokeNotifications, true);
    preferences.setNumber(PreferenceKey::mouseDistanceToday, 12.5);
    preferences.setInteger(PreferenceKey::activeMinutesToday, 7);
    preferences.setString(PreferenceKey::activityDate, "2026-12-16");
    m_ann.app->store().setUserStatus(QStringLiteral("busy"));
    const QString file = Profile("ann").settingsFile();
    // Starts from all that is stored now. The reset may take away three keys and set the two
    // onboarding keys back; the rest, such as the activity counters, the user id and the status,
    // must stay as it is.
    QVariantMap expected = preferenceFile(file);
    for (const char *key :
         {PreferenceKey::isOnline, PreferenceKey::profileName, PreferenceKey::inviteCode})
        expected.remove(QString::fromLatin1(key));
    expected[PreferenceKey::onboardingCompleted] = "false";
    expected[PreferenceKey::onboardingStep] = "0";
    const QList<Friend> friends = m_ann.app->store().friends();
    const QString userId = m_ann.userId();

    QSignalSpy arrow(&m_ann.app->applicationMenuActions(), &ApplicationMenu::arrowOverlayRequested);
    m_ann.app->showPopover();
    QVERIFY(m_ann.app->popover().isVisible());
    SeenAlert seen;
    // Starts as true so that the check below fails if the callback did not run. The callback sets
    // it to false only when no arrow was asked for while the alert was open.
    bool arrowBeforeAnswer = true;
    whenModal([&](QWidget *) { arrowBeforeAnswer = !arrow.isEmpty(); });
    answerAlert("Reset", &seen);
    choose("Reset Onboarding...");
    QVERIFY(eventually([&] { return !seen.text.isEmpty() && !QApplication::activeModalWidget(); }));
    QVERIFY(!arrowBeforeAnswer);
    // The arrow follows a moment later, not at once.
    QCOMPARE(arrow.size(), 0);
    QVERIFY(eventually([&] { return arrow.size() == 1; }));

    QVariantMap after = preferenceFile(file);
    // One side may hold the text read from the file and the other a typed value. As strings, a
    // bool false and the text "false" are equal, and so are the number 0 and "0".
    for (auto it = after.begin(); it != after.end(); ++it)
        it.value() = it.value().toString();
    for (auto it = expected.begin(); it != expected.end(); ++it)
        it.value() = it.value().toString();
    QCOMPARE(after, expected);
    QVERIFY(!m_ann.app->onboardingState().isCompleted());
    QCOMPARE(m_ann.app->onboardingState().currentStep(), 0);
    QCOMPARE(m_ann.app->store().friends(), friends);
    QCOMPARE(m_ann.userId(), userId);
    // The popover was opened before the reset, so this shows that the reset closed it.
    QVERIFY(!m_ann.app->popover().isVisible());
}

// Follows a full reset through its stages: the state on this machine is cleared, the friendship is
// ended in the store, the account is dropped, and the next start gets a new identity. The first
// half only fills the profile so that there is something to clear.
void TestApplicationMenu::resetEntireAppStartsAfresh()
{
    FirebaseService *service = m_ann.app->firebaseService();
    QVERIFY(QCoro::waitFor(service->createFriendship(m_bob.userId())).ok());
    // Waits for both sides, since Bob's list has to hold the friendship before its later
    // disappearance can mean anything.
    QVERIFY(eventually([&] {
        return m_ann.app->store().friends().size() == 1 && m_bob.app->store().friends().size() == 1;
    }));
    QList<Friend> friends = m_ann.app->store().friends();
    // Has no remoteUserId, so the list holds one friend known to the store and one known only
    // here. The reset must remove both kinds.
    Friend local;
    local.id = QUuid::createUuid();
    local.name = "Local";
    local.imageData = readTestData("coffee.png");
    friends << local;
    m_ann.app->store().setFriends(friends);
    m_ann.app->store().save();
    m_ann.app->store().setUserPhoto(readTestData("astronaut.png"));
    m_ann.app->store().setUserStatus(QStringLiteral("here"));
    Preferences &preferences = m_ann.app->preferences();
    m_ann.app->onboardingState().setIsCompleted(true);
    preferences.setString(PreferenceKey::inviteCode, "ABCDEF");
    preferences.setBoolean(PreferenceKey::isOnline, true);
    preferences.setNumber(PreferenceKey::mouseDistanceToday, 3.5);
    preferences.setInteger(PreferenceKey::activeMinutesToday, 2);
    preferences.setString(PreferenceKey::activityDate, "2026-12-16");
    preferences.setBoolean(PreferenceKey::pokeNotifications, true);
    QVERIFY(eventually([&] { return m_ann.app->friendStatusItems().size() == 2; }));
    // Bob's profile is being listened to at this point, which gives the later check that the
    // listener is gone its meaning.
    QVERIFY(service->profileListeners().contains(m_bob.userId()));

    // The store's user id and the session's account id are two separate values, and both have to
    // be different after the restart.
    const QString oldUserId = m_ann.userId();
    const QString oldAccount = *m_ann.session->currentUserId();
    const QString photoPath = m_ann.app->store().folder() + "/userPhoto.png";
    // Waits until the photo is on disk. Without this, the later wait for its removal could succeed
    // before it was ever written.
    QVERIFY(eventually([&] { return QFile::exists(photoPath); }));

    QSignalSpy fresh(&m_ann.app->applicationMenuActions(), &ApplicationMenu::freshStartRequested);
    SeenAlert seen;
    answerAlert("Reset Everything", &seen);
    choose("Reset Entire App...");
    QVERIFY(eventually([&] { return !seen.text.isEmpty() && !QApplication::activeModalWidget(); }));
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QCOMPARE(seen.text, QStringLiteral("Reset Entire App?"));
    QCOMPARE(seen.informative,
             QStringLiteral("This will delete all friends, clear your profile, generate a new user "
                            "ID, and restart the onboarding flow. This cannot be undone."));
    QCOMPARE(seen.buttons, QStringList({"Reset Everything", "Cancel"}));
    QCOMPARE(seen.defaultButton, QStringLiteral("Reset Everything"));

    // Locally done at once.
    QVERIFY(m_ann.app->friendStatusItems().isEmpty());
    QVERIFY(m_ann.app->store().friends().isEmpty());
    QVERIFY(eventually([&] { return !QFile::exists(photoPath); }));
    QVERIFY(!service->profileListeners().contains(m_bob.userId()));
    for (const char *key :
         {PreferenceKey::isOnline, PreferenceKey::profileName, PreferenceKey::inviteCode,
          PreferenceKey::userId, PreferenceKey::mouseDistanceToday,
          PreferenceKey::activeMinutesToday, PreferenceKey::activityDate, PreferenceKey::userStatus,
          PreferenceKey::userStatusUpdatedAt})
        QVERIFY2(!preferences.contains(QString::fromLatin1(key)), key);
    QCOMPARE(preferences.string(PreferenceKey::onboardingCompleted), QStringLiteral("false"));
    QCOMPARE(preferences.integer(PreferenceKey::onboardingStep), 0);
    // The poke setting belongs to the application rather than to the user's identity, so it
    // outlives even the full reset.
    QVERIFY(preferences.boolean(PreferenceKey::pokeNotifications));
    // Saves can still be under way, and reading the file before they end might show the old list.
    // After the wait it must hold an empty JSON array.
    QVERIFY(m_ann.app->store().waitForSaves(10000));
    QFile stored(m_ann.app->store().fileURL());
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(stored.readAll()).array().size(), 0);

    // The backend clean-up: the friendship ends on the other side too, then
    // the application starts afresh.
    QVERIFY(eventually([&] { return m_bob.app->store().friends().isEmpty(); }));
    QVERIFY(eventually([&] { return fresh.size() == 1; }));
    QVERIFY(eventually([&] { return !m_ann.session->currentUserId(); }));

    bool relaunched = false;
    m_ann.app->setRelauncher([&] { relaunched = true; });
    // The relaunch happens while the delegate is being destroyed, so the relauncher has to be set
    // before this line. The session goes with it, and m_ann.session may not be used until start()
    // has filled m_ann again.
    m_ann.app.reset();
    QVERIFY(relaunched);
    QVERIFY(!QFile::exists(Profile("ann").backendDir() + "/account.json"));

    // The next start: a new user id and a new account.
    m_ann = start(QStringLiteral("ann"), QStringLiteral("Ann"));
    QVERIFY(m_ann.userId() != oldUserId);
    // A UUID written without braces has 32 hex digits and 4 hyphens, 36 characters together.
    QCOMPARE(m_ann.userId().size(), 36);
    QVERIFY(m_ann.session->currentUserId());
    QVERIFY(*m_ann.session->currentUserId() != oldAccount);
    QVERIFY(m_ann.app->store().friends().isEmpty());
    QVERIFY(!m_ann.app->onboardingState().isCompleted());
}

// Adds a friend from a photo and shows that it exists on this machine only: it has no remote user
// id, its menu offers no note, and its pokes stay out of the store. Bob is a real friend beside it
// for comparison.
void TestApplicationMenu::photoFriendIsLocalOnly()
{
    QVERIFY(QCoro::waitFor(m_ann.app->firebaseService()->createFriendship(m_bob.userId())).ok());
    QVERIFY(eventually([&] { return m_ann.app->store().friends().size() == 1; }));

    ApplicationMenu &actions = m_ann.app->applicationMenuActions();
    const QImage photo(testDataPath("astronaut.png"));
    QVERIFY(!photo.isNull());

    // A crop that leaves nothing of the image adds nobody and asks nothing.
    bool asked = false;
    {
        // No dialog is expected here, so this looks for one every 10 ms instead of waiting for it.
        // One that does appear is noted and closed, since an open modal dialog would keep the test
        // from going on.
        QTimer watch;
        connect(&watch, &QTimer::timeout, &watch, [&] {
            if (QWidget *modal = QApplication::activeModalWidget()) {
                asked = true;
                modal->close();
            }
        });
        watch.start(10);
        // The crop starts 10 pixels beyond the right edge. With an image 100 pixels wide it would
        // cover 110 to 160, which has nothing in common with 0 to 100.
        actions.addPhotoFriend(photo, QRectF(photo.width() + 10, 0, 50, 50));
        // That nothing happens can only be shown by giving it time to happen, and the events are
        // handled meanwhile.
        QTest::qWait(1500);
    }
    QVERIFY(!asked);
    QCOMPARE(m_ann.app->store().friends().size(), 1);

    bool checked = false;
    // Set up before addPhotoFriend so that the name dialog finds its answer waiting. The findings
    // go into `checked`, which is verified once the friend has been added.
    whenModal([&](QWidget *modal) {
        auto *field = modal->findChild<QLineEdit *>();
        checked = field && field->hasFocus() && field->size() == QSize(200, 24) &&
                  field->placeholderText() == "Friend's name";
        QTest::keyClicks(field, " \tRobin\t ");
        QTest::mouseClick(buttonNamed(modal, "Add"), Qt::LeftButton);
    });
    // Half the width and half the height, the top left quarter of the photo.
    actions.addPhotoFriend(photo, QRectF(0, 0, photo.width() / 2.0, photo.height() / 2.0));
    QVERIFY(eventually([&] { return m_ann.app->store().friends().size() == 2; }));
    QVERIFY(checked);
    const Friend robin = m_ann.app->store().friends().last();
    QCOMPARE(robin.name, QStringLiteral("Robin"));
    QCOMPARE(robin.bgColor, QStringLiteral("none"));
    QVERIFY(!robin.remoteUserId);
    QVERIFY(!QImage::fromData(robin.imageData, "PNG").isNull());

    // Even when it shows as away, its menu offers no note.
    QList<Friend> friends = m_ann.app->store().friends();
    // The presence is set by hand because no other user stands behind this friend to report one.
    friends.last().presenceState = QStringLiteral("away");
    m_ann.app->store().setFriends(friends);
    QVERIFY(eventually([&] { return m_ann.app->friendStatusItems().contains(robin.id); }));
    const QRect place = settledGeometry(m_ann.app->friendStatusItems().value(robin.id));
    QVERIFY(!place.isEmpty());
    click(place.center(), 1);
    QVERIFY(eventually(
        [&] { return m_ann.app->friendMenu() && m_ann.app->friendMenu()->isVisible(); }));
    for (QPushButton *button : m_ann.app->friendMenu()->findChildren<QPushButton *>())
        QVERIFY(button->text() != QStringLiteral("Leave a note"));
    m_ann.app->friendMenu()->hide();

    // Its pokes play and are never sent: a poke to Bob sent after it is the
    // only poke from Ann that reaches the store.
    m_ann.app->playPoke(QStringLiteral("wiggle"), robin.id, true);
    // The new friend was added at the end of the list, so the first one is still Bob.
    const Friend bob = m_ann.app->store().friends().first();
    m_ann.app->playPoke(QStringLiteral("nuke"), bob.id, true);
    Backend &backend = m_ann.session->backend();
    QList<DocumentSnapshot> sent;
    // The poke reaches the store some time after playPoke returns. A query that fails counts as no
    // result and is tried again.
    QVERIFY(eventually([&] {
        const auto result = QCoro::waitFor(backend.runQuery(
            Query(QStringLiteral("pokes")).whereEqualTo(QStringLiteral("from"), m_ann.userId())));
        sent = result.ok() ? result.value() : QList<DocumentSnapshot>();
        return !sent.isEmpty();
    }));
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().fields.value(QStringLiteral("to")).string(), m_bob.userId());
}

void TestApplicationMenu::debugEntryAddsAPhotoFriend()
{
    // A file that is not an image: nothing opens, nothing is added.
    const QString notAnImage = m_home->path() + "/not-a-photo.png";
    {
        QFile file(notAnImage);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The name ends in .png but the content does not decode, so a check of the extension alone
        // would let it through.
        file.write("this is text");
    }
    // The open panel: its title and its one filter, images only.
    QString title;
    QStringList filters;
    // Notes what the open panel shows and closes it with Escape, which chooses no file. A title
    // that is no longer empty then proves that the panel was seen.
    whenModal([&](QWidget *modal) {
        if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            title = dialog->windowTitle();
            filters = dialog->nameFilters();
            QTest::keyClick(dialog, Qt::Key_Escape);
        }
    });
    choose("Debug: Add Photo Friend Manually...");
    QVERIFY(eventually([&] { return !title.isEmpty() && !QApplication::activeModalWidget(); }));
    QCOMPARE(title, QStringLiteral("Choose a photo of your friend"));
    QCOMPARE(filters.size(), 1);
    QVERIFY(filters.first().startsWith("Images (*.png *.jpg"));

    // The file chosen in it (Qt's own dialog does not take a typed path
    // reliably under Xvfb, so the choice is handed over here).
    ApplicationMenu &actions = m_ann.app->applicationMenuActions();
    actions.addFriendFromFile(notAnImage);
    // Long enough for a crop window to come up if the text file had been taken for an image.
    QTest::qWait(1500);
    QVERIFY(!cropWindow());
    QVERIFY(m_ann.app->store().friends().isEmpty());

    // A photo: the crop window, then the name, then the friend.
    const QString photo = m_home->path() + "/friend.png";
    QVERIFY(QFile::copy(testDataPath("astronaut.png"), photo));
    actions.addFriendFromFile(photo);
    QVERIFY(eventually([&] { return cropWindow() && cropWindow()->isVisible(); }));
    QCOMPARE(cropWindow()->windowTitle(), QStringLiteral("Crop Photo"));
    // The name dialog follows the click on "Use This Crop", so its answer is arranged before that
    // click.
    whenModal([](QWidget *modal) {
        QTest::keyClicks(modal->findChild<QLineEdit *>(), "Robin");
        QTest::mouseClick(buttonNamed(modal, "Add"), Qt::LeftButton);
    });
    QTest::mouseClick(buttonNamed(cropWindow(), "Use This Crop"), Qt::LeftButton);
    QVERIFY(eventually([&] { return m_ann.app->store().friends().size() == 1; }));
    const Friend robin = m_ann.app->store().friends().first();
    QCOMPARE(robin.name, QStringLiteral("Robin"));
    QVERIFY(!robin.remoteUserId);
    QVERIFY(eventually([&] { return m_ann.app->friendStatusItems().contains(robin.id); }));
}

// A full reset must work without the backend: the local state is cleared, the fresh start is still
// requested, and the next start has a new user id and no friends.
void TestApplicationMenu::resetEntireAppWithAnUnreachableBackend()
{
    // A PostgreSQL store on a loopback port where nothing listens.
    m_ann = {};
    m_config = *BackendConfig::fromUrl("postgresql://nobody:pw@127.0.0.1:1/nookling", nullptr);
    const QString folder = Profile("ann").applicationSupportDir() + "/Perchly";
    QVERIFY(QDir().mkpath(folder));
    // Since no server can supply a friend, one is written into the profile's friends.json before
    // the start. Its remoteUserId makes it a friend with a backend side, so the reset has
    // something there that it cannot clean up.
    Friend far;
    far.id = QUuid::createUuid();
    far.name = "Far";
    far.imageData = readTestData("coffee.png");
    far.remoteUserId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    {
        QFile file(folder + "/friends.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(*encodeFriendList({far}));
    }
    // start() waits for backendStarted, so this also requires that signal to come when the server
    // cannot be reached.
    m_ann = start(QStringLiteral("ann"), QStringLiteral("Ann"));
    QCOMPARE(m_ann.app->store().friends().size(), 1);
    const QString oldUserId = m_ann.userId();

    QSignalSpy fresh(&m_ann.app->applicationMenuActions(), &ApplicationMenu::freshStartRequested);
    // What the alert says is checked in resetEntireAppStartsAfresh, so it is only answered here.
    answerAlert("Reset Everything", nullptr);
    choose("Reset Entire App...");
    QVERIFY(eventually([&] { return m_ann.app->store().friends().isEmpty(); }));
    QVERIFY(m_ann.app->friendStatusItems().isEmpty());
    QVERIFY(!m_ann.app->preferences().contains(PreferenceKey::userId));
    QVERIFY(eventually([&] { return fresh.size() == 1; }));
    bool relaunched = false;
    m_ann.app->setRelauncher([&] { relaunched = true; });
    m_ann.app.reset();
    QVERIFY(relaunched);

    m_ann = start(QStringLiteral("ann"), QStringLiteral("Ann"));
    QVERIFY(m_ann.userId() != oldUserId);
    QVERIFY(m_ann.app->store().friends().isEmpty());
}

void TestApplicationMenu::askFriendName_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("button");
    // A row with an invalid value expects no name at all. Typing only spaces gives the same result
    // as "Cancel", because nothing is left after trimming.
    QTest::addColumn<QVariant>("expected"); // invalid: nothing

    QTest::newRow("name") << "Robin"
                          << "Add" << QVariant("Robin");
    QTest::newRow("spaces and tabs around") << "  \tRo bin \t"
                                            << "Add" << QVariant("Ro bin");
    QTest::newRow("spaces only") << "   "
                                 << "Add" << QVariant();
    QTest::newRow("nothing") << ""
                             << "Add" << QVariant();
    QTest::newRow("cancel") << "Robin"
                            << "Cancel" << QVariant();
    QTest::newRow("markup stays text") << "<b>Robin</b>"
                                       << "Add" << QVariant("<b>Robin</b>");
}

void TestApplicationMenu::askFriendName()
{
    QFETCH(QString, typed);
    QFETCH(QString, button);
    QFETCH(QVariant, expected);

    bool looked = false;
    // Registered before askFriendName is called, which returns only when the dialog has been
    // answered.
    whenModal([&](QWidget *modal) {
        auto *field = modal->findChild<QLineEdit *>();
        QVERIFY(field);
        QVERIFY(field->hasFocus());
        QCOMPARE(field->size(), QSize(200, 24));
        QCOMPARE(field->placeholderText(), QStringLiteral("Friend's name"));
        const QStringList texts = {modal->findChild<QLabel *>("message")->text(),
                                   modal->findChild<QLabel *>("informative")->text()};
        QCOMPARE(texts, QStringList({"Name Your Friend", "Enter a name for this friend:"}));
        QPushButton *add = buttonNamed(modal, "Add");
        QPushButton *cancel = buttonNamed(modal, "Cancel");
        QVERIFY(add && cancel && add->isDefault());
        // Different x positions mean that the buttons stand side by side and not one above the
        // other. Which comes first is left open.
        QVERIFY(add->mapToGlobal(QPoint()).x() != cancel->mapToGlobal(QPoint()).x());
        // Set after the checks, so a check that fails in the callback, or a dialog that never came
        // up, leaves it false.
        looked = true;
        QTest::keyClicks(field, typed);
        QTest::mouseClick(buttonNamed(modal, button), Qt::LeftButton);
    });
    const std::optional<QString> name = ApplicationMenu::askFriendName();
    QVERIFY(looked);
    // Turns a missing name into an invalid QVariant, the form in which the data rows express it.
    QCOMPARE(name ? QVariant(*name) : QVariant(), expected);
}

// QString::trimmed() would take line breaks off as well; here they count as text. A break also
// ends the trimming: from " \n Ann \r " only the outermost blanks go, and those between the breaks
// and the name stay.
void TestApplicationMenu::trimsSpacesAndTabsNotLineBreaks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("trimmed");
    QTest::newRow("plain") << "Ann"
                           << "Ann";
    QTest::newRow("spaces and tabs") << " \t Ann \t "
                                     << "Ann";
    QTest::newRow("inner spaces stay") << " Ann  Lee "
                                       << "Ann  Lee";
    QTest::newRow("line breaks stay") << "\nAnn\n"
                                      << "\nAnn\n";
    QTest::newRow("line break inside blanks") << " \n Ann \r "
                                              << "\n Ann \r";
    QTest::newRow("only blanks") << " \t\t "
                                 << "";
}

void TestApplicationMenu::trimsSpacesAndTabsNotLineBreaks()
{
    QFETCH(QString, text);
    QFETCH(QString, trimmed);
    QCOMPARE(ApplicationMenu::trimSpacesAndTabs(text), trimmed);
}

void TestApplicationMenu::updateCheckSaysWhatItFound()
{
    // Nothing configured.
    qunsetenv("NOOKLING_UPDATE_URL");
    ApplicationMenu &actions = m_ann.app->applicationMenuActions();
    SeenAlert seen;
    answerAlert("OK", &seen);
    choose("Check for Updates...");
    QVERIFY(eventually([&] { return !seen.text.isEmpty() && !QApplication::activeModalWidget(); }));
    QCOMPARE(seen.text, QStringLiteral("No update feed is configured"));

    // A newer version on a local feed: its notes as plain text, and a
    // download button.
    const QByteArray body =
        R"({"version":"99.0","url":"https://example.org/n.AppImage","notes":"<b>bold</b> news"})";
    // Created after the first check, so the one signal expected below belongs to the check against
    // the local feed.
    QSignalSpy finished(&actions, &ApplicationMenu::updateCheckFinished);
    // "Later" closes the dialog without going to the download address.
    checkForUpdatesAgainst("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body,
                           "Later", &seen);
    QCOMPARE(seen.text, QStringLiteral("A new version of Nookling is available!"));
    QVERIFY(seen.informative.contains("<b>bold</b> news"));
    QVERIFY(seen.informativePlain);
    QCOMPARE(seen.buttons, QStringList({"Download", "Later"}));
    QCOMPARE(seen.defaultButton, QStringLiteral("Download"));
    QCOMPARE(finished.size(), 1);

    // A failure whose reason quotes the server's reason phrase, markup and
    // an image that never ends included: plain text, and nothing is loaded.
    checkForUpdatesAgainst(
        "HTTP/1.1 500 <h1>Big</h1><img src=\"/dev/zero\"><a href=\"x\">link</a>\r\n"
        "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
        "OK", &seen);
    QCOMPARE(seen.text, QStringLiteral("Update check failed"));
    QVERIFY(seen.informative.contains(QStringLiteral("<img src=\"/dev/zero\">")));
    QVERIFY(seen.informativePlain);
}

void TestApplicationMenu::checkForUpdatesAgainst(const QByteArray &response, const QString &answer,
                                                 SeenAlert *seen)
{
    // A feed on this machine that answers every request with `response`.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket *socket = server.nextPendingConnection();
        // The request itself is read and thrown away, whatever it asks for. disconnectFromHost()
        // sends what is still waiting to be written before it closes, so the response arrives
        // whole.
        connect(socket, &QTcpSocket::readyRead, socket, [socket, response] {
            socket->readAll();
            socket->write(response);
            socket->disconnectFromHost();
        });
    });
    qputenv("NOOKLING_UPDATE_URL",
            QStringLiteral("http://127.0.0.1:%1/feed.json").arg(server.serverPort()).toUtf8());
    *seen = {};
    // The caller uses one SeenAlert for several checks, so it has just been emptied: text left
    // from the last alert would end the wait below at once.
    answerAlert(answer, seen);
    choose("Check for Updates...");
    QVERIFY(
        eventually([&] { return !seen->text.isEmpty() && !QApplication::activeModalWidget(); }));
    // The server closes when this function returns, so its address must not stay behind for a
    // later check.
    qunsetenv("NOOKLING_UPDATE_URL");
}

QTEST_MAIN(TestApplicationMenu)
#include "tst_applicationmenu.moc"
