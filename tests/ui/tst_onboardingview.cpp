// The onboarding flow in the popover against a real embedded store: each test
// user has a Backend and FirebaseService on one SQLite file, a real
// FriendStore, preferences and OnboardingState, and the steps are walked with
// real mouse and key events on the rendered widgets. A backend that has not
// signed in refuses every call: it stands for an unreachable store.
// Notifications use a stand-in for the desktop's notification server.
// (One suite around one fixture of users on one store, walking every step:
// longer than the usual file on purpose.)
#include "LayoutChecks.h"
#include "TestSupport.h"

#include "app/FriendListUpdater.h"
#include "backend/Backend.h"
#include "backend/BackendConfig.h"
#include "backend/FirebaseService.h"
#include "diagnostics/DebugLog.h"
#include "model/FriendStore.h"
#include "model/OnboardingState.h"
#include "model/Preferences.h"
#include "photo/ManualCropView.h"
#include "photo/PhotoFlow.h"
#include "platform/Notifier.h"
#include "ui/OnboardingView.h"
#include "ui/PanelWidgets.h"
#include "ui/PopoverWindow.h"
#include "ui/RootPopoverView.h"
#include "ui/SchemeHandler.h"
#include "ui/SettingsView.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>

#include <memory>

namespace {

// Gives each user and folder a name of its own, so tests that share the one temporary home don't
// meet each other's accounts, settings or files.
QString uniqueId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// The service is built on *backend. Members are destroyed in reverse order of declaration, so
// backend has to stay above service for the service to go first.
struct User
{
    QString id;
    std::unique_ptr<Backend> backend;
    std::unique_ptr<FirebaseService> service;
};

// Answers as a notification server would, or as none.
class StandInNotifier : public Notifier
{
public:
    // Read at each request, so a test can change the answer between two requests on the same
    // shell.
    bool serverAnswers = true;
    int requests = 0;
    void requestAuthorization() override
    {
        ++requests;
        // The answer is set before the call returns, so a test can look at the outcome right after
        // the click without waiting for a reply.
        setAuthorization(serverAnswers ? Authorization::Authorized : Authorization::Denied);
    }
    void post(const NotificationRequest &) override {}
};

// One installation: preferences, store, onboarding state and the popover.
struct Shell
{
    // Members are initialised in the order they are declared, so folder and preferences must stay
    // above store and onboarding, which are given them here. Nothing is shown yet: between
    // construction and open() a test can still write preferences.
    Shell(const QString &folder, FirebaseService *service)
        : folder(folder), preferences(folder + "/settings.ini"), store(folder, preferences),
          onboarding(preferences), service(service)
    {
        popover.setContentSize(QSize(300, 500));
    }
    void open()
    {
        // The view starts from what the preferences and the onboarding state hold at this moment.
        // A stored step, name or code that the first screen should show must be written before
        // open().
        root = new RootPopoverView(onboarding, store, preferences, service, &notifier);
        popover.setContentView(root);
        popover.showAnchoredTo(QRect(100, 0, 22, 22));
    }
    OnboardingView *view() const { return root->onboardingView(); }
    // Looks the widget up by name on every call. The result is null both when the current step has
    // no such part and when the part is not a T, and tests use that null to check that a button is
    // absent. Needs open() first, as root is null until then.
    template <typename T = QWidget> T *part(const QString &name) const
    {
        return qobject_cast<T *>(view()->part(name));
    }
    // Reads the preference and not the view, so a test can tell the step on screen from the one
    // that a restart would find.
    int storedStep() { return int(preferences.integer(PreferenceKey::onboardingStep)); }

    QString folder;
    Preferences preferences;
    FriendStore store;
    OnboardingState onboarding;
    StandInNotifier notifier;
    PopoverWindow popover;
    RootPopoverView *root = nullptr;
    FirebaseService *service = nullptr;
};

// QDesktopServices calls a handler by the name of its slot, so this has to be a QObject with a
// slot called "open" that takes a QUrl. It keeps the address instead of starting a program.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // Emptied by cleanup(), so a test can compare the size with the number of its own clicks.
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls.append(url); }
};

// Waits instead of looking once, so a line written a little after the awaited signal still counts.
// The text may stand anywhere in the log: a beginning such as "GO ONLINE FAILED: " is enough where
// the reason after it varies.
bool logHas(const QString &line)
{
    return eventually([&] { return DebugLog::shared().text().contains(line); }, 5000);
}

// The checks come first so that a missing, hidden or disabled button is reported as such, and not
// as a click without effect. A failing QVERIFY returns only from this helper: the test is marked
// as failed, but its next lines still run.
void click(QWidget *widget)
{
    QVERIFY(widget);
    QVERIFY(widget->isVisible());
    QVERIFY(widget->isEnabled());
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

} // namespace

class TestOnboardingView : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds these three by name: the first runs once before the tests, the second once
    // after them, and cleanup() after each test function and each of its data rows, failed ones
    // included.
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void walkThroughEveryStep();
    void nameStep_data();
    void nameStep();
    void goOnlineFailureKeepsName();
    void goOnlineFailureSaysWhy_data();
    void goOnlineFailureSaysWhy();
    void codeStep_data();
    void codeStep();
    void photoStepJumpsOnceAPhotoExists();
    void unusablePhotoKeepsButtons();
    void resumeAfterRestart_data();
    void resumeAfterRestart();
    void notificationsDeniedOpensSettings();
    void invitationLinks();
    void textsKeepTheirContrast();
    void largerTextIsNotCut_data();
    void largerTextIsNotCut();
    void screenshots();

private:
    bool makeUser(User &user, bool signIn);
    bool makeUserOn(User &user, const BackendConfig &config, bool signIn);
    QString publishedCode(User &user, const QString &name);
    std::unique_ptr<Shell> makeShell(FirebaseService *service, int step);
    void chooseFileAndCrop(Shell &shell, const QString &path);

    // Declared first so that it is destroyed last: the users and the shell below keep their files
    // inside this folder.
    std::unique_ptr<TemporaryHome> m_home;
    BackendConfig m_config;
    // m_unsigned never signs in, so it serves the tests that need a failing store or no store at
    // all. m_bob is signed in and has a published profile: he is the friend whose code the others
    // enter.
    User m_unsigned, m_bob;
    QString m_bobCode;
    // A member and not a local of each test, so that cleanup() can still wait for its tasks and
    // close it when a failed check has ended the test early.
    std::unique_ptr<Shell> m_shell;
    UrlRecorder m_mail, m_sms;
};

bool TestOnboardingView::makeUser(User &user, bool signIn)
{
    return makeUserOn(user, m_config, signIn);
}

// When signing in fails, this returns false with the backend made and the service still missing.
// goOnlineFailureSaysWhy() relies on that: it expects the false and then builds the service on the
// same backend.
bool TestOnboardingView::makeUserOn(User &user, const BackendConfig &config, bool signIn)
{
    user.id = uniqueId();
    // The profile folder belongs to one user, while the config names the store. Users made from
    // the same config therefore meet in one store but share no local files.
    const QString directory = m_home->path() + "/profiles/" + user.id;
    QDir().mkpath(directory);
    user.backend = std::make_unique<Backend>(Backend::engineFactory(config), config.storeIdentity(),
                                             directory);
    // With signIn false the right-hand side is not evaluated: no request is made and the user
    // still counts as made. waitFor() runs an event loop until the task ends, which lets the tests
    // call coroutines in plain sequence.
    if (signIn && !QCoro::waitFor(user.backend->signInAnonymously()).ok())
        return false;
    user.service = std::make_unique<FirebaseService>(*user.backend, user.id);
    return true;
}

// Publishes the profile first and then asks for the code. A failure of either gives an empty
// string, so a caller notices it by the length. The user needs a service, so makeUser() must have
// succeeded before.
QString TestOnboardingView::publishedCode(User &user, const QString &name)
{
    if (!QCoro::waitFor(user.service->publishProfile(name, std::nullopt)).ok())
        return {};
    const Outcome<QString> code = QCoro::waitFor(user.service->fetchOrCreateInviteCode());
    return code.ok() ? code.value() : QString();
}

// Every call uses a new folder, so the view finds no name, code or photo from an earlier shell.
// The step is stored before open(), which makes the popover come up on it. Tests that need other
// preferences as well build the Shell by hand.
std::unique_ptr<Shell> TestOnboardingView::makeShell(FirebaseService *service, int step)
{
    auto shell = std::make_unique<Shell>(m_home->path() + "/shell-" + uniqueId(), service);
    shell->onboarding.setCurrentStep(step);
    shell->open();
    return shell;
}

// Needs a shell on the photo step, where the "choosePhoto" button is. It returns once the crop has
// been confirmed; the photo itself may reach the view later, so the caller waits for it.
void TestOnboardingView::chooseFileAndCrop(Shell &shell, const QString &path)
{
    // The file dialog is modal: it is answered from inside its own loop.
    bool answered = false;
    // Queued before the click, because click() does not return while the dialog is open. For the
    // same reason the lambda may hold locals by reference: it runs while this function is still
    // waiting.
    QTimer::singleShot(0, this, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        dialog->selectFile(path);
        // QFileDialog makes accept() protected, while it is public in QDialog. The call goes
        // through the base class and, being virtual, still runs the file dialog's own version.
        static_cast<QDialog *>(dialog)->accept();
        answered = true;
    });
    click(shell.part("choosePhoto"));
    // Stays false when the active modal widget was no file dialog, so the test stops here instead
    // of waiting for a crop window.
    QVERIFY(answered);
    QVERIFY(eventually([] { return cropWindow() && cropWindow()->isVisible(); }));
    auto *crop = cropWindow()->findChild<ManualCropView *>();
    QVERIFY(crop);
    click(crop->useButton());
}

void TestOnboardingView::initTestCase()
{
    QApplication::setEffectEnabled(Qt::UI_AnimateCombo, false);
    m_home = std::make_unique<TemporaryHome>();
    // Must be set before the first makeUser(), which builds its backend from this config. All
    // users made through makeUser() share this one store file.
    m_config.sqlitePath = m_home->path() + "/store/backend.sqlite3";
    QVERIFY(makeUser(m_unsigned, false));
    QVERIFY(makeUser(m_bob, true));
    m_bobCode = publishedCode(m_bob, QStringLiteral("Bob"));
    // publishedCode() returns an empty string on failure, so this length check also covers
    // publishing Bob's profile.
    QCOMPARE(m_bobCode.size(), 6);
    // From here on, opening a "mailto:" or "sms:" address calls the recorder's slot, and the
    // machine's own mail or message program is not started.
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &m_mail, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("sms"), &m_sms, "open");
    // No scheme has an application unless a test says so. The results then don't depend on what is
    // installed on the machine.
    SchemeHandler::setCheck([](const QString &) { return false; });
}

// The handlers point at members of this object, so they are taken back before it is destroyed.
void TestOnboardingView::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("sms"));
}

void TestOnboardingView::cleanup()
{
    if (m_shell && m_shell->root && m_shell->view()) {
        OnboardingView *view = m_shell->view();
        // A test may end while a request of the view is still under way, as after a failed check.
        // The shell is destroyed only when no task is left that could come back to it.
        QVERIFY(eventually([view] { return view->runningTasks() == 0; }));
    }
    // The crop window is found through a global function and not through the shell, so it is
    // closed by itself.
    closeCropWindow();
    m_shell.reset();
    m_mail.urls.clear();
    m_sms.urls.clear();
    // The scheme check and the settings opener are static and outlive the shell, so both are put
    // back for the next test. The opener in particular holds a local counter of its test by
    // reference and must not be called after that test.
    SchemeHandler::setCheck([](const QString &) { return false; });
    OnboardingView::setNotificationSettingsOpener({});
}

void TestOnboardingView::walkThroughEveryStep()
{
    User me;
    QVERIFY(makeUser(me, true));
    // The friend added later comes back through this listener's friendAdded signal, and from there
    // through the updater into the store. Without this chain "Next" on the code step would stay
    // hidden.
    me.service->startFriendshipListener();
    m_shell = makeShell(me.service.get(), 0);
    Shell &shell = *m_shell;
    FriendListUpdater updater(shell.store, *me.service);
    // Queued: the updater changes the store from the event loop and not in the middle of the
    // service's emit. The test therefore has to wait for the friend to appear.
    connect(me.service.get(), &FirebaseService::friendAdded, &updater,
            &FriendListUpdater::handleFriendAdded, Qt::QueuedConnection);
    OnboardingView *view = shell.view();
    QVERIFY(view);
    QCOMPARE(view->shownStep(), 0);
    QCOMPARE(view->progressDots()->current(), 0);

    click(shell.part("getStarted"));
    QCOMPARE(view->shownStep(), 1);
    // The step is stored as soon as it is shown, not at the end of the flow, so a restart can go
    // on from here.
    QCOMPARE(shell.storedStep(), 1);

    // Name: the field has the focus; "Next" waits for a name.
    auto *name = shell.part<QLineEdit>("nameField");
    QVERIFY(!shell.part("next")->isEnabled());
    QTest::keyClicks(name, QStringLiteral("Ann Lee"));
    // The spy is made before the click, so the signal is counted however quickly the attempt ends.
    QSignalSpy online(view, &OnboardingView::goOnlineFinished);
    click(shell.part("next"));
    // The click only starts the attempt. The view is busy at once, and the result comes later with
    // goOnlineFinished.
    QVERIFY(view->isGoingOnline());
    QVERIFY(eventually([&] { return online.size() == 1; }));
    QCOMPARE(online.at(0).at(0).toBool(), true);
    QCOMPARE(view->shownStep(), 2);
    QCOMPARE(shell.storedStep(), 2);
    const QString code = view->inviteCode();
    QCOMPARE(code.size(), 6);
    // Name, code and online flag are the values a restarted app picks up; resumeAfterRestart()
    // writes the same three by hand.
    QCOMPARE(shell.preferences.string(PreferenceKey::profileName), QStringLiteral("Ann Lee"));
    QCOMPARE(shell.preferences.string(PreferenceKey::inviteCode), code);
    QVERIFY(shell.preferences.boolean(PreferenceKey::isOnline));
    QVERIFY(logHas(QStringLiteral("goOnline() called, name='Ann Lee', photoData=nil")));
    QVERIFY(logHas(QStringLiteral("Creating/updating profile...")));
    QVERIFY(logHas(QStringLiteral("Profile created, fetching invite code...")));
    QVERIFY(logHas(QStringLiteral("Got invite code: ") + code));

    // Photo: a picture file, cropped.
    QVERIFY(shell.part("openCamera"));
    chooseFileAndCrop(shell, testDataPath("astronaut.png"));
    // The buttons give way to the picture only once the cropped photo has arrived, which is after
    // the click that confirmed it.
    QVERIFY(eventually([&] { return shell.part("photo") != nullptr; }));
    QVERIFY(shell.store.userPhoto().has_value());
    click(shell.part("next"));
    QCOMPARE(view->shownStep(), 3);

    // Share: the first name, the code, the copy badge.
    QCOMPARE(shell.part<QLabel>("caption")->text(),
             QStringLiteral("Ann, only share this code with friends you trust."));
    click(shell.part("codeButton"));
    QCOMPARE(QGuiApplication::clipboard()->text(), code);
    QVERIFY(view->showCopied());
    QVERIFY(shell.part("copiedBadge")->isVisible());
    // The badge goes away by itself after a while, without another click.
    QVERIFY(eventually([&] { return !view->showCopied(); }));
    // With an application for "mailto" alone, the invitation takes the e-mail route and is counted
    // in m_mail.
    SchemeHandler::setCheck([](const QString &scheme) { return scheme == "mailto"; });
    click(shell.part("sendToFriend"));
    QCOMPARE(m_mail.urls.size(), 1);
    click(shell.part("next"));
    QCOMPARE(view->shownStep(), 4);

    // Enter code: "Next" appears once the friend reaches the store.
    QVERIFY(!shell.part("next")->isVisible());
    QVERIFY(!shell.part("add")->isEnabled());
    // Typed in lower case, so the walk also shows that the case of a code does not matter.
    QTest::keyClicks(shell.part("friendCodeField"), m_bobCode.toLower());
    QSignalSpy added(view, &OnboardingView::addFriendFinished);
    click(shell.part("add"));
    QVERIFY(eventually([&] { return added.size() == 1; }));
    QCOMPARE(view->addFriendError(), std::nullopt);
    QCOMPARE(shell.part<QLineEdit>("friendCodeField")->text(), QString());
    QVERIFY(logHas(QStringLiteral("Friend added successfully")));
    // addFriendFinished only reports that the request went through. The friend enters the store by
    // way of the listener and the queued connection, so this needs a second wait before "Next" can
    // be checked.
    QVERIFY(eventually([&] { return !shell.store.friends().isEmpty(); }));
    QVERIFY(shell.part("next")->isVisible());
    click(shell.part("next"));
    QCOMPARE(view->shownStep(), 5);

    // Notifications: a server answers.
    click(shell.part("enableNotifications"));
    QVERIFY(logHas(QStringLiteral("Notification permission: granted=true, error=none")));
    QVERIFY(view->notificationsGranted());
    QCOMPARE(view->shownStep(), 6);
    QCOMPARE(view->progressDots()->current(), 6);

    // Done: the switch is kept and handed on; the panel takes over.
    QVERIFY(view->launchAtLogin());
    // The switch starts on. Turning it off makes the false handed on below the person's choice,
    // which the default could not pass for.
    click(shell.part("launchAtLogin"));
    QVERIFY(!view->launchAtLogin());
    QSignalSpy chosen(shell.root, &RootPopoverView::launchAtLoginChosen);
    click(shell.part("done"));
    QCOMPARE(chosen.size(), 1);
    QCOMPARE(chosen.at(0).at(0).toBool(), false);
    QVERIFY(shell.onboarding.isCompleted());
    // Finishing removes the stored step altogether; the completed state is what keeps the flow
    // from starting again.
    QVERIFY(!shell.preferences.contains(PreferenceKey::onboardingStep));
    QVERIFY(shell.root->settingsView());
    QVERIFY(shell.root->settingsView()->isOnline());
    QCOMPARE(shell.root->settingsView()->inviteCode(), code);
}

void TestOnboardingView::nameStep_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("canGoOn");
    QTest::newRow("spaces only") << "   " << false;
    QTest::newRow("spaces and tabs") << " \t " << false;
    QTest::newRow("a name") << "Ann" << true;
    QTest::newRow("a name with spaces around") << "  Ann  " << true;
}

void TestOnboardingView::nameStep()
{
    QFETCH(QString, typed);
    QFETCH(bool, canGoOn);
    // A backend that refuses: going online is attempted, and fails.
    m_shell = makeShell(m_unsigned.service.get(), 1);
    OnboardingView *view = m_shell->view();
    QSignalSpy online(view, &OnboardingView::goOnlineFinished);
    QTest::keyClicks(m_shell->part("nameField"), typed);
    QCOMPARE(m_shell->part("next")->isEnabled(), canGoOn);
    // Return takes the same way as "Next". With blanks only it must start nothing, even though the
    // key reaches the field while the button is disabled.
    QTest::keyClick(m_shell->part("nameField"), Qt::Key_Return);
    QCOMPARE(view->isGoingOnline(), canGoOn);
    if (canGoOn)
        QVERIFY(eventually([&] { return online.size() == 1; }));
    // For the rows with blanks this shows that no attempt was made, not merely that one failed. In
    // the others a single attempt ended, and the step stays at 1 because the backend refused.
    QCOMPARE(online.size(), canGoOn ? 1 : 0);
    QCOMPARE(view->shownStep(), 1);
}

void TestOnboardingView::goOnlineFailureKeepsName()
{
    m_shell = makeShell(m_unsigned.service.get(), 1);
    OnboardingView *view = m_shell->view();
    QSignalSpy online(view, &OnboardingView::goOnlineFinished);
    QTest::keyClicks(m_shell->part("nameField"), QStringLiteral("Ann"));
    click(m_shell->part("next"));
    // Disabled for as long as the attempt runs, so a second click can't start another beside it.
    // After the failure below it is enabled again for a new try.
    QVERIFY(!m_shell->part("next")->isEnabled());
    QVERIFY(eventually([&] { return online.size() == 1; }));
    QCOMPARE(online.at(0).at(0).toBool(), false);
    QVERIFY(logHas(QStringLiteral("GO ONLINE FAILED: ")));
    QCOMPARE(view->shownStep(), 1);
    QCOMPARE(m_shell->storedStep(), 1);
    QCOMPARE(m_shell->part<QLineEdit>("nameField")->text(), QStringLiteral("Ann"));
    QVERIFY(m_shell->part("next")->isEnabled());
    // The key is missing altogether: a failed attempt does not even write false.
    QVERIFY(!m_shell->preferences.contains(PreferenceKey::isOnline));
}

void TestOnboardingView::goOnlineFailureSaysWhy_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("shown");
    QTest::newRow("server that cannot be reached")
        << "unreachable"
        << "Can't reach the server. Check your network connection";
    QTest::newRow("store file of another program") << "foreign file"
                                                   << "Nookling can't use its store file.";
}

// What the person sees under "Next" when the store fails, and that the same
// click works once the store can be used: the account the app could not make
// at start is made then.
void TestOnboardingView::goOnlineFailureSaysWhy()
{
    QFETCH(QString, store);
    QFETCH(QString, shown);

    BackendConfig config;
    const QString file = m_home->path() + "/other-" + uniqueId() + "/notes.db";
    if (store == "unreachable") {
        // Nothing listens on port 1 of the loopback: refused at once.
        config = *BackendConfig::fromUrl(
            QStringLiteral("postgresql://nookling_signup:pw@127.0.0.1:1/nookling"), nullptr);
    } else {
        // QFile creates a file but not the folder around it, so the folder has to be there first.
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        QFile foreign(file);
        QVERIFY(foreign.open(QIODevice::WriteOnly));
        foreign.write("name=value\n");
        foreign.close();
        config.sqlitePath = file;
    }
    User me;
    QVERIFY(!makeUserOn(me, config, true)); // as the app at start: signing in fails
    // makeUserOn() stopped at the failed sign-in, before it made the service, so the service is
    // built here on the backend it left behind.
    me.service = std::make_unique<FirebaseService>(*me.backend, me.id);

    m_shell = makeShell(me.service.get(), 1);
    OnboardingView *view = m_shell->view();
    QSignalSpy online(view, &OnboardingView::goOnlineFinished);
    auto *error = m_shell->part<QLabel>("goOnlineError");
    QVERIFY(error);
    QVERIFY(error->isHidden());
    QTest::keyClicks(m_shell->part("nameField"), QStringLiteral("Ann"));
    click(m_shell->part("next"));
    QVERIFY(eventually([&] { return online.size() == 1; }));
    QCOMPARE(online.at(0).at(0).toBool(), false);
    QVERIFY(error->isVisible());
    // The message can hold text from outside, such as a file's path, which must be shown as it is
    // and not be read as markup.
    QCOMPARE(error->textFormat(), Qt::PlainText);
    // Only the beginning is compared, because the message may go on, for example with the place of
    // the store file.
    QVERIFY2(error->text().startsWith(shown), qPrintable(error->text()));
    QVERIFY(view->goOnlineError()->startsWith(shown));
    // Never a hint to weaken the connection's checks; the details are the log's.
    QVERIFY(!error->text().contains(QLatin1String("sslmode")));
    QVERIFY(logHas(QStringLiteral("GO ONLINE FAILED: ")));
    // The rest is about the store file, which the row with the unreachable server does not have.
    if (store == "unreachable")
        return;

    // The file was left as it was, and the message says where it is.
    QCOMPARE(error->toolTip(), file); // shown shortened in its middle
    QFile kept(file);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    // The same bytes as were written above: the failed attempts added nothing to the foreign file
    // and did not replace it.
    QCOMPARE(kept.readAll(), QByteArray("name=value\n"));
    kept.close();
    // Moved away as the message says, the next click goes online.
    QVERIFY(QFile::rename(file, file + ".old"));
    click(m_shell->part("next"));
    // The old error disappears when the new attempt starts, before its result is known.
    QVERIFY(error->isHidden());
    // The count is 2 because the spy still holds the failed attempt. The longer limit leaves room
    // for making the store and the account as well as going online.
    QVERIFY(eventually([&] { return online.size() == 2; }, 10000));
    QCOMPARE(online.at(1).at(0).toBool(), true);
    QCOMPARE(view->shownStep(), 2);
    QVERIFY(me.backend->currentUserId().has_value());
}

// "BOB" and "OWN" are marks that codeStep() replaces. The user's own code can't be written here,
// since it exists only after the row's user has published a profile.
void TestOnboardingView::codeStep_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("addEnabled");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("error");
    QTest::newRow("five characters")
        << "ABCDE" << true << false << "addRemoteFriend() aborted: code too short"
        << "";
    // Eight characters are typed, but five are left without the three spaces. The length is judged
    // after trimming, so "Add" stays disabled.
    QTest::newRow("five after trimming")
        << "  ABCDE " << true << false << "addRemoteFriend() aborted: code too short"
        << "";
    QTest::newRow("lower case") << "BOB" << true << true << "Friend added successfully"
                                << "";
    QTest::newRow("own code") << "OWN" << true << true << "That's the user's own code"
                              << "That's your own code!";
    QTest::newRow("nobody's code") << "ZZZZZZ" << true << true << "No user found with code 'ZZZZZZ'"
                                   << "No user found with that code";
    // "Add" depends on the length of the code alone and not on the connection, so here it is
    // enabled and the error comes only after the attempt.
    QTest::newRow("unreachable") << "BOB" << false << true << "ADD FRIEND FAILED: "
                                 << "Failed to add friend";
}

void TestOnboardingView::codeStep()
{
    QFETCH(QString, typed);
    QFETCH(bool, signedIn);
    QFETCH(bool, addEnabled);
    QFETCH(QString, logLine);
    QFETCH(QString, error);
    User me;
    // A new user for every row, so a friendship made in one row does not change the result of the
    // next.
    QVERIFY(makeUser(me, signedIn));
    QString own;
    if (signedIn)
        own = publishedCode(me, QStringLiteral("Me"));
    // Bob's code is put in as lower case, so each row that uses "BOB" also tests that case is
    // ignored.
    typed.replace(QStringLiteral("BOB"), m_bobCode.toLower());
    typed.replace(QStringLiteral("OWN"), own);
    m_shell = makeShell(me.service.get(), 4);
    OnboardingView *view = m_shell->view();
    QSignalSpy finished(view, &OnboardingView::addFriendFinished);
    QTest::keyClicks(m_shell->part("friendCodeField"), typed);
    QCOMPARE(m_shell->part("add")->isEnabled(), addEnabled);
    // Return gets to the handler even while "Add" is disabled. A code that is too short is turned
    // away there with only a log line: no request, no finished signal and no error on screen.
    QTest::keyClick(m_shell->part("friendCodeField"), Qt::Key_Return);
    if (addEnabled)
        QVERIFY(eventually([&] { return finished.size() == 1; }));
    else
        QCOMPARE(view->isAddingFriend(), false);
    QVERIFY(logHas(logLine));
    // value_or() lets the rows write "no error" as an empty string.
    QCOMPARE(view->addFriendError().value_or(QString()), error);
    auto *errorLabel = m_shell->part<QLabel>("addFriendError");
    QCOMPARE(errorLabel->isVisible(), !error.isEmpty());
    QCOMPARE(view->shownStep(), 4);
    if (!error.isEmpty()) {
        // What was typed stays; typing keeps the error, the next attempt clears it.
        QCOMPARE(m_shell->part<QLineEdit>("friendCodeField")->text(), typed);
        QTest::keyClick(m_shell->part("friendCodeField"), Qt::Key_Backspace);
        QCOMPARE(view->addFriendError().value_or(QString()), error);
    }
}

void TestOnboardingView::photoStepJumpsOnceAPhotoExists()
{
    m_shell = makeShell(m_unsigned.service.get(), 2);
    QVERIFY(m_shell->part("openCamera"));
    QVERIFY(m_shell->part("choosePhoto"));
    // On this step the button does not exist until there is a photo. On the code step it exists
    // but is hidden, so there the tests ask isVisible() instead.
    QVERIFY(!m_shell->part("next"));
    // A photo that does not decode does not count.
    m_shell->store.setUserPhoto(QByteArray("not a picture"));
    QVERIFY(m_shell->part("openCamera"));
    // The photo goes straight into the store, past the file dialog. The view follows the store,
    // whichever way a photo got there.
    m_shell->store.setUserPhoto(readTestData("coffee.png"));
    QVERIFY(m_shell->part("photo"));
    QVERIFY(!m_shell->part("openCamera"));
    click(m_shell->part("next"));
    QCOMPARE(m_shell->view()->shownStep(), 3);
    QCOMPARE(m_shell->storedStep(), 3);
}

void TestOnboardingView::unusablePhotoKeepsButtons()
{
    m_shell = makeShell(m_unsigned.service.get(), 2);
    // The name ends in .png while the content is plain text, so it is the decoding that has to
    // turn the file down.
    const QString bad = m_home->path() + "/not-a-picture.png";
    QFile file(bad);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("this is no picture");
    file.close();
    QSignalSpy failed(&m_shell->view()->photoFlow(), &PhotoFlow::photoFailed);
    bool answered = false;
    // Not done through chooseFileAndCrop(), because that helper waits for a crop window and a file
    // that can't be decoded leads to none.
    QTimer::singleShot(0, this, [&] {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            dialog->selectFile(bad);
            static_cast<QDialog *>(dialog)->accept();
            answered = true;
        }
    });
    click(m_shell->part("choosePhoto"));
    QVERIFY(answered);
    QVERIFY(eventually([&] { return failed.size() == 1; }));
    // The failure may leave a message box open. It is a window of its own, so it is looked for
    // among the top-level widgets and closed before the buttons are checked.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w))
            box->close();
    QVERIFY(!m_shell->store.userPhoto());
    QCOMPARE(m_shell->view()->shownStep(), 2);
    QVERIFY(m_shell->part("openCamera")->isEnabled());
    QVERIFY(m_shell->part("choosePhoto")->isEnabled());
}

void TestOnboardingView::resumeAfterRestart_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("shown");
    QTest::newRow("name") << 1 << 1;
    QTest::newRow("share code") << 3 << 3;
    QTest::newRow("enter code") << 4 << 4;
    QTest::newRow("done") << 6 << 6;
    // Steps run from 0 to 6. A stored value outside that range starts the flow again at 0 and is
    // not moved to the nearest step, so 99 does not show "done".
    QTest::newRow("99") << 99 << 0;
    QTest::newRow("-1") << -1 << 0;
}

void TestOnboardingView::resumeAfterRestart()
{
    QFETCH(int, stored);
    QFETCH(int, shown);
    const QString folder = m_home->path() + "/restart-" + uniqueId();
    {
        // Lives only in this block, so the first run's Preferences is gone before the shell opens
        // the same settings file.
        Preferences preferences(folder + "/settings.ini");
        preferences.setString(PreferenceKey::profileName, QStringLiteral("Ann Lee"));
        preferences.setString(PreferenceKey::inviteCode, QStringLiteral("ANN234"));
        preferences.setBoolean(PreferenceKey::isOnline, true);
        preferences.setInteger(PreferenceKey::onboardingStep, stored);
    }
    // Built by hand, because makeShell() would take a new folder and store a step of its own over
    // the one under test.
    m_shell = std::make_unique<Shell>(folder, m_unsigned.service.get());
    m_shell->open();
    OnboardingView *view = m_shell->view();
    QCOMPARE(view->shownStep(), shown);
    // The preference is put right along with the view: after a stored 99 or -1 it reads 0.
    QCOMPARE(m_shell->storedStep(), shown);
    QCOMPARE(view->progressDots()->current(), shown);
    if (shown >= OnboardingView::ShareCode) {
        QCOMPARE(view->inviteCode(), QStringLiteral("ANN234"));
        // The view shows only the first word of the stored name: "Ann Lee" gives "Ann".
        QCOMPARE(view->firstName(), QStringLiteral("Ann"));
    }
    if (shown == OnboardingView::ShareCode) {
        QCOMPARE(m_shell->part<QLabel>("caption")->text(),
                 QStringLiteral("Ann, only share this code with friends you trust."));
        click(m_shell->part("codeButton"));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("ANN234"));
    }
    if (shown == OnboardingView::Name)
        QCOMPARE(m_shell->part<QLineEdit>("nameField")->text(), QString());
}

void TestOnboardingView::notificationsDeniedOpensSettings()
{
    m_shell = makeShell(m_unsigned.service.get(), 5);
    int opened = 0;
    OnboardingView::setNotificationSettingsOpener([&] {
        ++opened;
        return true;
    });
    m_shell->notifier.serverAnswers = false;
    // Makes the state Denied before the button is pressed. The click must then open the desktop's
    // settings, and the flow still moves on to the last step without the permission.
    m_shell->notifier.requestAuthorization(); // at start-up nobody answered
    click(m_shell->part("enableNotifications"));
    QCOMPARE(opened, 1);
    QCOMPARE(m_shell->view()->shownStep(), 6);
    QVERIFY(!m_shell->view()->notificationsGranted());

    // "Skip" moves on as well.
    m_shell = makeShell(m_unsigned.service.get(), 5);
    click(m_shell->part("skip"));
    QCOMPARE(m_shell->view()->shownStep(), 6);
}

void TestOnboardingView::invitationLinks()
{
    const QString text = OnboardingView::invitationText(QStringLiteral("ABC234"));
    QCOMPARE(text, QStringLiteral("Join me on Nookling so we can hang in each other's menu bars! "
                                  "My invite code is ABC234"));
    m_shell =
        std::make_unique<Shell>(m_home->path() + "/share-" + uniqueId(), m_unsigned.service.get());
    // Name, code and step are read when the view is built, so the code and the step are stored
    // before open().
    m_shell->preferences.setString(PreferenceKey::inviteCode, QStringLiteral("ABC234"));
    m_shell->onboarding.setCurrentStep(3);
    m_shell->open();
    QCOMPARE(m_shell->view()->inviteCode(), QStringLiteral("ABC234"));

    // Without an application for either, the invitation goes on the
    // clipboard, and the view says so.
    QGuiApplication::clipboard()->clear();
    QVERIFY(m_shell->part("sendFeedback")->isHidden());
    click(m_shell->part("sendToFriend"));
    QCOMPARE(m_sms.urls.size() + m_mail.urls.size(), 0);
    QCOMPARE(QGuiApplication::clipboard()->text(),
             OnboardingView::invitationText(m_shell->view()->inviteCode()));
    QVERIFY(!m_shell->part("sendFeedback")->isHidden());
    QCOMPARE(qobject_cast<QLabel *>(m_shell->part("sendFeedback"))->text(),
             QStringLiteral("Copied \u2014 paste it in any chat"));

    // Without an application for "sms:" the text goes by e-mail.
    SchemeHandler::setCheck([](const QString &scheme) { return scheme == "mailto"; });
    click(m_shell->part("sendToFriend"));
    // The hint about the clipboard belongs to the attempt before. It goes away once the invitation
    // could be handed to an application.
    QVERIFY(m_shell->part("sendFeedback")->isHidden());
    QCOMPARE(m_sms.urls.size(), 0);
    QCOMPARE(m_mail.urls.size(), 1);
    QCOMPARE(m_mail.urls.at(0).scheme(), QStringLiteral("mailto"));
    QCOMPARE(
        QUrlQuery(m_mail.urls.at(0)).queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded),
        OnboardingView::invitationText(m_shell->view()->inviteCode()));

    SchemeHandler::setCheck([](const QString &scheme) { return scheme == "sms"; });
    click(m_shell->part("sendToFriend"));
    QCOMPARE(m_sms.urls.size(), 1);
    // Taken in encoded form, because the start of the address is compared as it is sent, with %20
    // for each space.
    const QString sms = m_sms.urls.at(0).toString(QUrl::FullyEncoded);
    QVERIFY(sms.startsWith(QStringLiteral("sms:&body=Join%20me%20on%20Nookling")));
    // "sms:&body=" is ten characters long, so mid(10) leaves just the encoded text.
    QCOMPARE(QUrl::fromPercentEncoding(sms.mid(10).toLatin1()),
             OnboardingView::invitationText(m_shell->view()->inviteCode()));
}

// Every text of every step, secondary and tertiary ones included, stands out
// from what is behind it by at least 4.5:1, measured on the rendered popover:
// the background is the colour at the label's corner, the text the pixel of
// the label that differs from it most.
void TestOnboardingView::textsKeepTheirContrast()
{
    User me;
    QVERIFY(makeUser(me, true));
    QStringList measured;
    for (int step = 0; step < 7; ++step) {
        m_shell = makeShell(me.service.get(), step);
        QVERIFY(eventually([&] { return m_shell->view()->isVisible(); }));
        QTest::qWait(300); // the step's cross-fade
        const QImage image = m_shell->popover.grab().toImage();
        // Labels that are hidden, blank or show a picture are passed over, since there is no text
        // of theirs to measure.
        for (QLabel *label : m_shell->view()->findChildren<QLabel *>()) {
            if (!label->isVisibleTo(&m_shell->popover) || label->text().trimmed().isEmpty() ||
                !label->pixmap().isNull())
                continue;
            // The image is of the whole popover, so the label's place is converted from its own
            // coordinates to the popover's.
            const QRect area(label->mapTo(&m_shell->popover, QPoint(0, 0)), label->size());
            if (!image.rect().contains(area))
                continue;
            const double best = renderedTextContrast(image, area);
            // Noted before the check, so a failure can name the step, the start of the text and
            // its ratio. When all pass, the whole list is printed at the end.
            measured << QStringLiteral("%1 %2: %3")
                            .arg(step)
                            .arg(label->text().left(24))
                            .arg(best, 0, 'f', 1);
            QVERIFY2(best >= 4.5, qPrintable(measured.last()));
        }
        m_shell.reset();
    }
    qInfo("%s", qPrintable(measured.join(QStringLiteral("; "))));
}

void TestOnboardingView::largerTextIsNotCut_data()
{
    QTest::addColumn<qreal>("factor");
    QTest::newRow("150 %") << 1.5;
    QTest::newRow("200 %") << 2.0;
}

// With the desktop's text at 150 % and 200 % of the design's, every step's
// texts, fields and buttons get the room they ask for, inside the popover,
// which grows, and none lies over another.
void TestOnboardingView::largerTextIsNotCut()
{
    QFETCH(qreal, factor);
    const LargerText larger(factor);
    // Makes sure the larger text is in force before any view is built: 13 points become 19.5 at
    // 150 % and 26 at 200 %.
    QCOMPARE(PanelStyle::font(13).pointSizeF(), 13 * factor);
    User me;
    QVERIFY(makeUser(me, true));
    for (int step = 0; step < 7; ++step) {
        m_shell = makeShell(me.service.get(), step);
        QVERIFY(eventually([&] { return m_shell->view()->isVisible(); }));
        // The popover is 300 wide by design, so it must reach 450 or 600; one pixel less is
        // allowed for rounding.
        QVERIFY(m_shell->popover.width() >= qRound(300 * factor) - 1);
        const QStringList faults = layoutFaults(&m_shell->popover, m_shell->view());
        QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("step %1: ").arg(step) +
                                              faults.join(QStringLiteral("; "))));
        // Saved when NOOKLING_UI_SCREENSHOTS names a folder.
        if (const QString folder = qEnvironmentVariable("NOOKLING_UI_SCREENSHOTS");
            !folder.isEmpty() && factor == 2.0) {
            // These files count the steps from 1, so the first is onboarding-1-200.png. The ones
            // from screenshots() count from 0 and also carry the step's name.
            QVERIFY(m_shell->popover.grab().save(
                folder + QStringLiteral("/onboarding-%1-200.png").arg(step + 1)));
        }
        m_shell.reset();
    }
}

void TestOnboardingView::screenshots()
{
    // Every step as the popover shows it; saved when NOOKLING_UI_SCREENSHOTS
    // names a folder.
    const QString folder = qEnvironmentVariable("NOOKLING_UI_SCREENSHOTS");
    // Indexed by step, so the names must keep the order of the steps, and a new step needs an
    // entry here.
    const QString names[] = {"welcome",    "name",          "photo", "share-code",
                             "enter-code", "notifications", "done"};
    for (int step = 0; step < OnboardingView::totalSteps; ++step) {
        const QString shellFolder = m_home->path() + "/shot-" + uniqueId();
        m_shell = std::make_unique<Shell>(shellFolder, m_unsigned.service.get());
        m_shell->preferences.setString(PreferenceKey::profileName, QStringLiteral("Ann Lee"));
        m_shell->preferences.setString(PreferenceKey::inviteCode, QStringLiteral("ANN234"));
        m_shell->onboarding.setCurrentStep(step);
        m_shell->open();
        // The name field comes up empty even with a stored profile name, so the text for the
        // picture is typed.
        if (step == OnboardingView::Name)
            QTest::keyClicks(m_shell->part("nameField"), QStringLiteral("Ann Lee"));
        QTest::qWait(300); // animations settle
        const QImage image = m_shell->popover.grab().toImage();
        // Checked without a folder too, so the test always shows that every step can be rendered.
        QVERIFY(!image.isNull());
        if (!folder.isEmpty())
            QVERIFY(image.save(folder + "/onboarding-" + QString::number(step) + "-" + names[step] +
                               ".png"));
    }
}

// Makes the QApplication that the widgets need and runs the slots of the class. The .moc file is
// included below because classes with Q_OBJECT are defined in this source file and not in a
// header.
QTEST_MAIN(TestOnboardingView)
#include "tst_onboardingview.moc"
