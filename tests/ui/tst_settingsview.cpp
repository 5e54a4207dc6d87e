// The profile panel in the popover against a real embedded store: the user's
// own Backend and FirebaseService on a SQLite file, a real FriendStore and
// preferences, and real key and mouse events on the rendered widgets.
// Friends who own codes are further users on the same store; a backend that
// refuses every call is one that has not signed in.
// (One suite around one fixture of users on one store: longer than the usual
// file on purpose.)
#include "LayoutChecks.h"
#include "TestSupport.h"

#include "backend/Backend.h"
#include "backend/BackendConfig.h"
#include "backend/FirebaseService.h"
#include "model/FriendStore.h"
#include "model/OnboardingState.h"
#include "model/Preferences.h"
#include "photo/ManualCropView.h"
#include "ui/InlineStatusField.h"
#include "ui/InviteSection.h"
#include "ui/PanelWidgets.h"
#include "ui/PopoverWindow.h"
#include "ui/PresenceLine.h"
#include "ui/RootPopoverView.h"
#include "ui/SchemeHandler.h"
#include "ui/SettingsView.h"
#include "ui/SystemColors.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>
#include <QUrlQuery>
#include <QUuid>

#include <memory>

namespace {

// A new random id on each call, 36 characters with the hyphens. It names user documents and
// folders, so tests that share one store and one home do not meet each other's data.
QString uniqueId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// One account with its connection to the store. The service is built on the backend, so it is
// declared after it: members are destroyed in reverse order and the service goes first. Tests that
// clear a user by hand drop the service first for the same reason.
struct User
{
    QString id;
    std::unique_ptr<Backend> backend;
    std::unique_ptr<FirebaseService> service;
};

// One installation's local side: preferences, store, onboarding state, and
// the popover holding the root view.
struct Shell
{
    // Only the local state is set up here; no view exists until open(). That gap lets a test fill
    // the preferences and the store before a panel is built from them.
    Shell(const QString &folder, FirebaseService *service)
        : preferences(folder + "/settings.ini"), store(folder, preferences), onboarding(preferences)
    {
        // Background clicks at (140, 480) in the tests count on this height, and screenshots()
        // compares its images with this size.
        popover.setContentSize(QSize(300, 500));
        this->service = service;
    }
    // Builds the view from whatever the preferences hold at this moment. Called once for a shell,
    // after the values the panel should start with are in place.
    void open()
    {
        root = new RootPopoverView(onboarding, store, preferences, service);
        popover.setContentView(root);
        popover.showAnchoredTo(QRect(100, 0, 22, 22));
    }
    // Needs open() first. The result is null while the onboarding is showing, and it changes when
    // the root builds a new panel, so a pointer kept across a change of the onboarding state has
    // to be fetched again.
    SettingsView *panel() const { return root->settingsView(); }
    // Goes through panel() without a check, so it may only be called while the settings panel is
    // showing.
    InviteSection *invite() const { return panel()->inviteSection(); }

    // The store and the onboarding state are constructed with the preferences, so these must stay
    // the first member. The popover comes after the three of them and is therefore destroyed
    // before the data its views work on.
    Preferences preferences;
    FriendStore store;
    OnboardingState onboarding;
    PopoverWindow popover;
    RootPopoverView *root = nullptr;
    // Not owned. The user behind it has to outlive the shell, which is why tests with a local user
    // reset m_shell before they return.
    FirebaseService *service = nullptr;
};

// Records the URLs the desktop is asked to open for one scheme.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Has to be a slot: QDesktopServices::setUrlHandler() finds the method by its name through the
    // meta-object.
    void open(const QUrl &url) { urls.append(url); }
};

} // namespace

// QTest runs the private slots in the order declared here, initTestCase() once before the rest and
// cleanup() after each test function and data row. The users and their store live for the whole
// run, so what one test publishes is there for the next; the shell is made anew by each test that
// needs one.
class TestSettingsView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void relativeTime_data();
    void relativeTime();

    void rootFollowsOnboarding();
    void goOnlineNeedsTrimmedNameAndPhoto();
    void goOnlinePublishesTrimmedName();
    void goOnlineFailureKeepsForm();
    void goOnlineByKeys_data();
    void goOnlineByKeys();
    void cardSaysWhenTheStoreCannotBeUsed();
    void cardShowsNameAndStatus();
    void largerTextIsNotCut_data();
    void largerTextIsNotCut();
    void nameChangesInPlace();
    void photoChangesFromTheCard();

    void statusEdit_data();
    void statusEdit();
    void focusOnCardSelectsCommittedStatus();
    void longAndMultiLineStatus();

    void friendCodeNormalized_data();
    void friendCodeNormalized();
    void pastedCode_data();
    void pastedCode();
    void ownCodeRefusedWithoutBackend();
    void unknownCodeShakes();
    void backendFailureKeepsRow();
    void addedFriendsAndSuccessTimer();
    void copyAndShareOnce();
    void cancelKeepsSuccess();

    void screenshots();

private:
    // Without a config the user joins the shared store; with one, a store of the test's own. False
    // means that the sign-in failed, and then the user has no service.
    bool makeUser(User &user, bool signIn, const BackendConfig *config = nullptr);
    // The flags choose the state the panel opens in: online with a name and code, and with or
    // without a photo. An empty status means that none is stored.
    std::unique_ptr<Shell> makeShell(FirebaseService *service, bool online, bool photo,
                                     const QString &status = {});
    QString publishedCode(User &user, const QString &name);
    std::optional<FieldMap> documentOf(const QString &userId);

    // Declared first and so destroyed last, after the shell and the users whose files lie in this
    // folder.
    std::unique_ptr<TemporaryHome> m_home;
    BackendConfig m_config;
    // m_unsigned never signs in, so its calls to the store are refused; the failure tests use it.
    // m_bob and m_carol own the codes that get added as friends.
    User m_me, m_unsigned, m_bob, m_carol;
    QString m_bobCode, m_carolCode;
    // Declared after the users, so it is destroyed before the services its panel calls.
    std::unique_ptr<Shell> m_shell;
};

// Each user gets a profile directory of its own while the store settings are shared. That is what
// makes several users in one process look like separate installations on one store.
bool TestSettingsView::makeUser(User &user, bool signIn, const BackendConfig *config)
{
    user.id = uniqueId();
    const QString directory = m_home->path() + "/profiles/" + user.id;
    QDir().mkpath(directory);
    const BackendConfig &store = config ? *config : m_config;
    user.backend =
        std::make_unique<Backend>(Backend::engineFactory(store), store.storeIdentity(), directory);
    // Waits for the sign-in, so the service below starts with a settled account. With signIn false
    // this is skipped, and the user is complete except that the store does not know it.
    if (signIn && !QCoro::waitFor(user.backend->signInAnonymously()).ok())
        return false;
    user.service = std::make_unique<FirebaseService>(*user.backend, user.id);
    return true;
}

// Publishes the profile first and then asks for its code. An empty result stands for a failure of
// either step, which callers notice by its length.
QString TestSettingsView::publishedCode(User &user, const QString &name)
{
    if (!QCoro::waitFor(user.service->publishProfile(name, std::nullopt)).ok())
        return {};
    const Outcome<QString> code = QCoro::waitFor(user.service->fetchOrCreateInviteCode());
    return code.ok() ? code.value() : QString();
}

// Reads with m_me's backend whoever the document belongs to, so a test sees what another user
// would see. A failed read and a missing document both give nullopt.
std::optional<FieldMap> TestSettingsView::documentOf(const QString &userId)
{
    const Outcome<DocumentSnapshot> document =
        QCoro::waitFor(m_me.backend->getDocument({"users", userId}));
    if (!document.ok() || !document.value().exists)
        return std::nullopt;
    return document.value().fields;
}

// Everything is stored before open(), because the panel should find it when it is built. The
// onboarding is marked as completed first, so the root shows the settings panel and not the
// onboarding.
std::unique_ptr<Shell> TestSettingsView::makeShell(FirebaseService *service, bool online,
                                                   bool photo, const QString &status)
{
    // A fresh folder for each shell, so preferences and photo start empty even when one test makes
    // several shells.
    const QString folder = m_home->path() + "/shell-" + uniqueId();
    auto shell = std::make_unique<Shell>(folder, service);
    shell->onboarding.setIsCompleted(true);
    if (online) {
        // Written straight to the preferences, with nothing published. The store may therefore
        // know the user under another name and code than the panel shows; tests that type "annann"
        // rely on the panel's own code being ANNANN.
        shell->preferences.setString(PreferenceKey::profileName, QStringLiteral("Ann"));
        shell->preferences.setString(PreferenceKey::inviteCode, QStringLiteral("ANNANN"));
        shell->preferences.setBoolean(PreferenceKey::isOnline, true);
    }
    if (photo)
        shell->store.setUserPhoto(readTestData("astronaut.png"));
    // Goes through the store and not the preferences, so the time of the status is saved along
    // with it and the card can show it.
    if (!status.isEmpty())
        shell->store.setUserStatus(status);
    shell->open();
    return shell;
}

// The home comes first, then the path of the store inside it, then the users, as makeUser() reads
// both. If a check fails here, QTest skips the test functions, since none of them could work
// without these users.
void TestSettingsView::initTestCase()
{
    m_home = std::make_unique<TemporaryHome>();
    m_config.sqlitePath = m_home->path() + "/store/backend.sqlite3";
    QVERIFY(makeUser(m_me, true));
    QVERIFY(makeUser(m_unsigned, false));
    QVERIFY(makeUser(m_bob, true));
    QVERIFY(makeUser(m_carol, true));
    // These codes are typed in the friend tests. The length check below also catches a failed
    // publish, which gives an empty string.
    m_bobCode = publishedCode(m_bob, QStringLiteral("Bob"));
    m_carolCode = publishedCode(m_carol, QStringLiteral("Carol"));
    QCOMPARE(m_bobCode.size(), 6);
    QCOMPARE(m_carolCode.size(), 6);
    // The user's own document exists, so that a status can be cleared.
    QVERIFY(!publishedCode(m_me, QStringLiteral("Me")).isEmpty());
}

// Lets work started by the panel finish before the panel and its service go. Some tests end with a
// task still running, such as a lookup started by Return, and without the wait it could run on
// into the next test.
void TestSettingsView::cleanup()
{
    // Each part can be missing: a test may have reset the shell, failed before open(), or left the
    // onboarding on screen.
    if (m_shell && m_shell->root && m_shell->panel()) {
        SettingsView *panel = m_shell->panel();
        QVERIFY(eventually([panel] {
            return panel->runningTasks() == 0 && panel->inviteSection()->runningAdds() == 0;
        }));
    }
    m_shell.reset();
}

// The text is rounded down to a whole unit and never goes below one second. 59.9 s gives "59s";
// 3599 s is 59 full minutes, so "59m"; 86399 s is 23 full hours, so "23h".
void TestSettingsView::relativeTime_data()
{
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<QString>("text");
    QTest::newRow("0 s") << 0LL << "1s ago";
    QTest::newRow("0.9 s") << 900LL << "1s ago";
    QTest::newRow("59 s") << 59000LL << "59s ago";
    QTest::newRow("59.9 s") << 59900LL << "59s ago";
    QTest::newRow("60 s") << 60000LL << "1m ago";
    QTest::newRow("3599 s") << 3599000LL << "59m ago";
    QTest::newRow("3600 s") << 3600000LL << "1h ago";
    QTest::newRow("86399 s") << 86399000LL << "23h ago";
    QTest::newRow("86400 s") << 86400000LL << "1d ago";
    // Days are the largest unit, so there are no weeks or years. The LL matters: the product is
    // 34,560,000,000 ms, which does not fit in 32 bits.
    QTest::newRow("400 days") << 400LL * 86400000 << "400d ago";
    // A time in the future, as clocks that disagree can produce, reads like the present moment
    // instead of giving a negative number.
    QTest::newRow("10 s ahead") << -10000LL << "1s ago";
}

void TestSettingsView::relativeTime()
{
    QFETCH(qint64, elapsedMs);
    QFETCH(QString, text);
    // A fixed moment handed in as "now" keeps the result independent of the real clock. For the
    // last row, minus -10000 ms puts the event ten seconds after it.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL, Qt::UTC);
    QCOMPARE(relativeTimeText(now.addMSecs(-elapsedMs), now), text);
}

// Makes its shell by hand, because makeShell() completes the onboarding and this test needs to see
// the step before that.
void TestSettingsView::rootFollowsOnboarding()
{
    m_shell = std::make_unique<Shell>(m_home->path() + "/root-" + uniqueId(), m_me.service.get());
    m_shell->open();
    QVERIFY(m_shell->root->onboardingView());
    QVERIFY(!m_shell->panel());

    // The onboarding stored the going-online values before completing.
    m_shell->preferences.setString(PreferenceKey::profileName, QStringLiteral("Ann"));
    m_shell->preferences.setString(PreferenceKey::inviteCode, QStringLiteral("ANN234"));
    m_shell->preferences.setBoolean(PreferenceKey::isOnline, true);
    m_shell->onboarding.completeOnboarding();
    // A QPointer becomes null when its object is deleted. It shows at the end that the replaced
    // panel is really gone and not just hidden.
    QPointer<SettingsView> first = m_shell->panel();
    QVERIFY(first);
    QVERIFY(!m_shell->root->onboardingView());
    QVERIFY(first->isOnline());
    QCOMPARE(first->inviteCode(), QStringLiteral("ANN234"));
    QCOMPARE(first->width(), SettingsView::panelWidth);
    // A repeated assignment keeps the panel.
    m_shell->onboarding.setIsCompleted(true);
    QCOMPARE(m_shell->panel(), first.data());

    // Takes the user offline between two panels. The second panel must then come up offline, which
    // shows that it reads the preferences again and inherits nothing from the first.
    m_shell->preferences.remove(PreferenceKey::isOnline);
    m_shell->onboarding.setIsCompleted(false);
    QVERIFY(m_shell->root->onboardingView());
    QVERIFY(!m_shell->panel());
    m_shell->onboarding.setIsCompleted(true);
    QVERIFY(m_shell->panel());
    QVERIFY(!m_shell->panel()->isOnline());
    // A widget dropped with deleteLater() lives until the event loop handles the deferred delete,
    // and no loop has run here. Sending these events by hand makes the check on the next line
    // possible.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(first.isNull());
}

// The form needs both a name that is not blank and a photo. The steps add them one at a time, and
// the button is checked after each change.
void TestSettingsView::goOnlineNeedsTrimmedNameAndPhoto()
{
    m_shell = makeShell(m_me.service.get(), false, false);
    SettingsView *panel = m_shell->panel();
    QVERIFY(panel->goOnlineForm()->isVisible());
    QVERIFY(!panel->onlineRows()->isVisible());
    QVERIFY(!panel->goOnlineButton()->isEnabled());

    QTest::mouseClick(panel->nameField(), Qt::LeftButton);
    QTest::keyClicks(panel->nameField(), QStringLiteral("  \t "));
    QVERIFY(!panel->goOnlineButton()->isEnabled()); // blank name, no photo
    panel->nameField()->clear();
    QTest::keyClicks(panel->nameField(), QStringLiteral("Ann"));
    QVERIFY(!panel->goOnlineButton()->isEnabled()); // no photo yet

    // The photo arrives later (the camera): the button enables by itself.
    m_shell->store.setUserPhoto(readTestData("astronaut.png"));
    QVERIFY(panel->goOnlineButton()->isEnabled());
    // Taking the photo away again must disable the button too, so the form follows the store in
    // both directions.
    m_shell->store.setUserPhoto(std::nullopt);
    QVERIFY(!panel->goOnlineButton()->isEnabled());
    // A photo that does not decode still counts as a photo; the card shows
    // the placeholder.
    m_shell->store.setUserPhoto(QByteArray("not a picture"));
    QVERIFY(panel->goOnlineButton()->isEnabled());
}

// Uses a user of its own, since going online writes a name and a code to the store that other
// tests would then find under m_me.
void TestSettingsView::goOnlinePublishesTrimmedName()
{
    User user;
    QVERIFY(makeUser(user, true));
    m_shell = makeShell(user.service.get(), false, true);
    SettingsView *panel = m_shell->panel();
    QTest::mouseClick(panel->nameField(), Qt::LeftButton);
    QTest::keyClicks(panel->nameField(), QStringLiteral("  Ann Lee  "));
    // The card follows the field as it is typed, spaces included; trimming happens only when the
    // name is stored and published.
    QCOMPARE(panel->nameLabel()->text(), QStringLiteral("  Ann Lee  "));
    QVERIFY(panel->goOnlineButton()->isEnabled());

    // Made before the click, so the signal cannot be missed.
    QSignalSpy finished(panel, &SettingsView::goOnlineFinished);
    QTest::mouseClick(panel->goOnlineButton(), Qt::LeftButton);
    // The click returns at once; the button waits, disabled.
    QVERIFY(panel->isGoingOnline());
    QCOMPARE(panel->goOnlineButton()->text(), QStringLiteral("Going online..."));
    QVERIFY(!panel->goOnlineButton()->isEnabled());
    QVERIFY(eventually([&] { return finished.size() == 1; }));
    QCOMPARE(finished.at(0).at(0).toBool(), true);

    QVERIFY(panel->isOnline());
    QVERIFY(!panel->isGoingOnline());
    QVERIFY(panel->onlineRows()->isVisible());
    QVERIFY(!panel->goOnlineForm()->isVisible());
    // The panel keeps the text as typed, while the preferences and the store's document hold it
    // trimmed. Code that compares the two has to allow for that.
    QCOMPARE(panel->profileName(), QStringLiteral("  Ann Lee  "));
    QCOMPARE(m_shell->preferences.string(PreferenceKey::profileName), QStringLiteral("Ann Lee"));
    QCOMPARE(m_shell->preferences.boolean(PreferenceKey::isOnline), true);
    // A missing code becomes an empty string here and fails the length check below, instead of
    // being read from an empty optional.
    const QString code = m_shell->preferences.string(PreferenceKey::inviteCode).value_or("");
    QCOMPARE(code.size(), 6);
    QCOMPARE(panel->inviteCode(), code);
    const std::optional<FieldMap> document = documentOf(user.id);
    QVERIFY(document);
    QCOMPARE(document->value("name").string(), QStringLiteral("Ann Lee"));
    QCOMPARE(document->value("inviteCode").string(), code);
    QVERIFY(document->value("photoURL").string().has_value());
    // The local user is destroyed when this function returns, before cleanup() runs. The shell has
    // to go first, as its panel still points to the user's service.
    m_shell.reset();
    user.service.reset();
}

// A failed attempt must leave things as they were: the form open with its text, the button usable
// for another try, and no preference written that would make the next start look online.
void TestSettingsView::goOnlineFailureKeepsForm()
{
    m_shell = makeShell(m_unsigned.service.get(), false, true);
    SettingsView *panel = m_shell->panel();
    QTest::mouseClick(panel->nameField(), Qt::LeftButton);
    QTest::keyClicks(panel->nameField(), QStringLiteral("Ann"));
    QSignalSpy finished(panel, &SettingsView::goOnlineFinished);
    // Capturing starts before the click, so the line the failure prints ends up here. The count of
    // line breaks below checks that it is exactly one line.
    StdoutCapture output;
    QTest::mouseClick(panel->goOnlineButton(), Qt::LeftButton);
    QVERIFY(eventually([&] { return finished.size() == 1; }));
    const QString printed = output.text();
    QVERIFY2(printed.startsWith(QStringLiteral("Go online failed: ")), qPrintable(printed));
    QCOMPARE(printed.count(QLatin1Char('\n')), 1);
    QVERIFY(!panel->isOnline());
    QVERIFY(panel->goOnlineForm()->isVisible());
    QVERIFY(panel->goOnlineButton()->isEnabled());
    QCOMPARE(panel->goOnlineButton()->text(), QStringLiteral("Go Online"));
    // Under the button, in plain words, what happened (a store that refuses
    // the account here); the technical line is the one printed.
    QVERIFY(panel->goOnlineError()->isVisible());
    QCOMPARE(panel->goOnlineError()->textFormat(), Qt::PlainText);
    QVERIFY2(panel->goOnlineError()->text().startsWith(
                 QStringLiteral("The server refused this account")),
             qPrintable(panel->goOnlineError()->text()));
    QVERIFY(!printed.contains(panel->goOnlineError()->text()));
    QCOMPARE(panel->nameField()->text(), QStringLiteral("Ann")); // nothing typed is lost
    // The three values are stored only after success. If one were kept from a failed attempt, the
    // panel could later start with a profile the store never accepted.
    QVERIFY(!m_shell->preferences.contains(PreferenceKey::profileName));
    QVERIFY(!m_shell->preferences.contains(PreferenceKey::inviteCode));
    QVERIFY(!m_shell->preferences.contains(PreferenceKey::isOnline));
}

// Both rows press the same keys. signedIn decides how the user is made and also which result is
// expected.
void TestSettingsView::goOnlineByKeys_data()
{
    QTest::addColumn<bool>("signedIn"); // else the store refuses the account
    QTest::newRow("online") << true;
    QTest::newRow("refused") << false;
}

// Return in the name field goes online. The keyboard then lands where a
// reader hears how it went: on the code to share, or back on "Go Online",
// which says what went wrong.
void TestSettingsView::goOnlineByKeys()
{
    QFETCH(bool, signedIn);
    User user;
    QVERIFY(makeUser(user, signedIn));
    m_shell = makeShell(user.service.get(), false, true);
    SettingsView *panel = m_shell->panel();
    // A widget has the keyboard focus only in an active window, so the hasFocus() checks below
    // would fail without this wait.
    QVERIFY(QTest::qWaitForWindowActive(&m_shell->popover));
    // A new panel starts with the status being edited. Escape leaves that field without storing
    // anything, so the focus can move to the name.
    QTest::keyClick(panel->statusField(), Qt::Key_Escape);
    panel->nameField()->setFocus();
    QTest::keyClicks(panel->nameField(), QStringLiteral("Ann"));
    QSignalSpy finished(panel, &SettingsView::goOnlineFinished);
    QTest::keyClick(panel->nameField(), Qt::Key_Return);
    QVERIFY(eventually([&] { return finished.size() == 1; }));
    QCOMPARE(finished.at(0).at(0).toBool(), signedIn);
    if (signedIn) {
        QVERIFY(m_shell->invite()->codeButton()->hasFocus());
        // The code is part of the spoken name, so someone who cannot see the button still hears
        // what will be copied.
        QCOMPARE(m_shell->invite()->codeButton()->accessibleName(),
                 QStringLiteral("Copy your invite code ") + panel->inviteCode());
    } else {
        QVERIFY(panel->goOnlineButton()->hasFocus());
        QVERIFY(panel->goOnlineError()->isVisible());
        QVERIFY2(panel->goOnlineButton()->accessibleDescription().startsWith(
                     QStringLiteral("The server refused this account")),
                 qPrintable(panel->goOnlineButton()->accessibleDescription()));
    }
    m_shell.reset();
    user.service.reset();
}

// Once online, the card says when the store cannot be used: at once for a
// store file that is refused (and no more once it can be used), and after a
// while for a server that cannot be reached.
void TestSettingsView::cardSaysWhenTheStoreCannotBeUsed()
{
    // A plain text file under the store's path: it exists but is not a SQLite database, so the
    // backend has to refuse it and not write over it.
    const QString file = m_home->path() + "/other-" + uniqueId() + "/notes.db";
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    {
        // The inner block closes the file, and so writes it out, before the backend looks at it.
        QFile foreign(file);
        QVERIFY(foreign.open(QIODevice::WriteOnly));
        foreign.write("name=value\n");
    }
    BackendConfig refusedFile;
    refusedFile.sqlitePath = file;
    User user;
    // No sign-in here, since it would have to go through the store that is refused, and makeUser()
    // would return false.
    QVERIFY(makeUser(user, false, &refusedFile));
    m_shell = makeShell(user.service.get(), true, true);
    QLabel *note = m_shell->panel()->storeNote();
    QVERIFY(note->isHidden());
    // The panel alone does not report the problem; the note is still hidden up to here. The
    // listener is what makes the service use the store and go on trying.
    user.service->startFriendshipListener();
    QVERIFY(eventually([&] { return note->isVisible(); }));
    QCOMPARE(note->textFormat(), Qt::PlainText);
    QVERIFY2(note->text().startsWith(QStringLiteral("Nookling can't use its store file.")),
             qPrintable(note->text()));
    QCOMPARE(note->toolTip(), file); // shown shortened in its middle
    if (const QString folder = qEnvironmentVariable("NOOKLING_UI_SCREENSHOTS"); !folder.isEmpty())
        QVERIFY(m_shell->popover.grab().save(folder + "/panel-store-file-refused.png"));
    // Moved away, the store is started anew on the next attempt.
    QVERIFY(QFile::rename(file, file + ".old"));
    // Nothing in the test asks for a new attempt. The note goes away by itself once the path is
    // free again.
    QVERIFY(eventually([&] { return note->isHidden(); }));
    m_shell.reset();

    // Nothing listens on port 1 of the loopback.
    const BackendConfig unreachable = *BackendConfig::fromUrl(
        QStringLiteral("postgresql://nookling_signup:pw@127.0.0.1:1/nookling"), nullptr);
    User away;
    QVERIFY(makeUser(away, false, &unreachable));
    m_shell = makeShell(away.service.get(), true, true);
    note = m_shell->panel()->storeNote();
    away.service->startFriendshipListener();
    // First waits until the backend itself knows of the problem. The second that follows then
    // measures the delay of the note, and not the time it takes to notice the failed connection.
    QVERIFY(eventually([&] { return away.backend->storeProblem().has_value(); }));
    QTest::qWait(1000);
    QVERIFY(note->isHidden()); // a short outage passes unseen
    // The delay before the note is longer than the second waited above, so this wait gets a higher
    // limit than the usual one.
    QVERIFY(eventually([&] { return note->isVisible(); }, 15000));
    QCOMPARE(note->text(), QStringLiteral("Offline \u2014 trying again"));
    m_shell.reset(); // before the users' backends
}

// A click on the name makes it a field; Return or a click elsewhere
// publishes a changed name, Escape and an empty name keep the old one.
void TestSettingsView::nameChangesInPlace()
{
    m_shell = makeShell(m_me.service.get(), true, true);
    SettingsView *panel = m_shell->panel();
    QVERIFY(QTest::qWaitForWindowActive(&m_shell->popover));
    QCOMPARE(panel->nameLabel()->text(), QStringLiteral("Ann"));
    // Reads the name back from the store and not from the panel. A failed read gives an empty
    // string, which matches none of the expected names.
    auto nameInStore = [&] {
        const Outcome<DocumentSnapshot> read =
            QCoro::waitFor(m_me.backend->getDocument({"users", m_me.id}));
        return read.ok() ? read.value().fields.value("name").string().value_or(QString())
                         : QString();
    };
    QSignalSpy updates(panel, &SettingsView::nameUpdateFinished);
    // One round of editing: what is typed, how it ends, and the name expected afterwards on the
    // card, in the preferences and in the store.
    struct Edit
    {
        QString typed;
        int endKey; // 0: a click on the panel's background
        QString after;
        bool published;
    };
    // The rows build on each other, each starting with the name the row before left: Ann, then
    // Annie, then "Anna <b>B</b>", which the last two rows must not change. The tags check that
    // markup in a name is kept as plain characters.
    const QList<Edit> edits = {
        {QStringLiteral("  Annie  "), Qt::Key_Return, QStringLiteral("Annie"), true},
        {QStringLiteral("Anna <b>B</b>"), 0, QStringLiteral("Anna <b>B</b>"), true},
        {QStringLiteral("Somebody else"), Qt::Key_Escape, QStringLiteral("Anna <b>B</b>"), false},
        {QStringLiteral("   "), Qt::Key_Return, QStringLiteral("Anna <b>B</b>"), false},
    };
    for (const Edit &edit : edits) {
        // On the name itself, as a person points at it.
        const ElidedLabel *name = panel->nameLabel();
        // Aims at the middle of the text and not of the label, which can be wider than its text. A
        // click beside a short name might land on something else.
        QTest::mouseClick(
            panel->nameLabel(), Qt::LeftButton, {},
            QPoint(name->fontMetrics().horizontalAdvance(name->text()) / 2, name->height() / 2));
        QVERIFY(panel->isEditingName());
        QVERIFY(!panel->isEditingStatus());
        InlineStatusField *field = panel->nameEdit();
        // The field may get the focus only after the click has returned, hence a wait and not a
        // plain check.
        QVERIFY(eventually([&] { return field->hasFocus(); }, 2000));
        QCOMPARE(field->selectedText(), panel->nameLabel()->text()); // typing replaces it
        QTest::keyClicks(field, edit.typed);
        // Counted after the typing and before the ending, so the difference is what the ending
        // alone published.
        const qsizetype before = updates.size();
        if (edit.endKey)
            QTest::keyClick(field, Qt::Key(edit.endKey));
        else
            QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(5, panel->height() - 5));
        QVERIFY(!panel->isEditingName());
        QCOMPARE(panel->nameLabel()->text(), edit.after);
        QCOMPARE(m_shell->preferences.string(PreferenceKey::profileName).value_or(QString()),
                 edit.after == QStringLiteral("Ann") ? QString() : edit.after);
        if (edit.published)
            QVERIFY(eventually([&] { return updates.size() == before + 1; }));
        // Rows that publish have waited for their update by now. For the other two, this read also
        // gives a wrongly started update time to show itself before the count on the next line.
        QCOMPARE(nameInStore(), edit.after);
        QCOMPARE(updates.size(), before + (edit.published ? 1 : 0));
    }
    // At most the field's length, as the go-online form takes it.
    QCOMPARE(panel->nameEdit()->maxLength(), SettingsView::maximumNameLength);
}

// A click on the card's photo offers the camera and a picture file; the crop
// window's square becomes the new photo.
void TestSettingsView::photoChangesFromTheCard()
{
    m_shell = makeShell(m_me.service.get(), true, true);
    SettingsView *panel = m_shell->panel();
    QVERIFY(QTest::qWaitForWindowActive(&m_shell->popover));
    // Kept to compare with later: a new photo is recognised by its bytes being different from
    // these.
    const std::optional<QByteArray> before = m_shell->store.userPhoto();
    QVERIFY(before);
    QTest::mouseClick(panel->photoView(), Qt::LeftButton, {}, panel->photoView()->rect().center());
    QMenu *menu = panel->photoMenu();
    QVERIFY(menu);
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    QStringList entries;
    for (QAction *action : menu->actions())
        entries << action->text();
    QCOMPARE(entries,
             (QStringList{QStringLiteral("Open Camera"), QStringLiteral("Choose a Photo\u2026")}));
    QVERIFY(!panel->isEditingName());

    const QString picture = testDataPath("coffee.png");
    bool answered = false;
    // Set up before the click, because the file dialog can run its own event loop and keep the
    // click from returning until it is closed. The timer fires inside that loop and answers the
    // dialog. If no dialog is open at that moment, answered stays false and the wait below fails.
    QTimer::singleShot(0, this, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        dialog->selectFile(picture);
        // QFileDialog makes accept() protected while QDialog has it public. The cast makes the
        // call possible, and as the method is virtual, the file dialog's own version still runs.
        static_cast<QDialog *>(dialog)->accept();
        answered = true;
    });
    // Index 1 is "Choose a Photo…", as the list compared above shows. A real click at the entry's
    // place is used, not trigger(), so the menu closes as it does for a user.
    QTest::mouseClick(menu, Qt::LeftButton, {},
                      menu->actionGeometry(menu->actions().at(1)).center());
    QVERIFY(eventually([&] { return answered; }));
    // cropWindow() can be null until a picture has been loaded, so the condition asks for the
    // window before it asks whether it is visible.
    QVERIFY(eventually([] { return cropWindow() && cropWindow()->isVisible(); }));
    auto *crop = cropWindow()->findChild<ManualCropView *>();
    QVERIFY(crop);
    QTest::mouseClick(crop->useButton(), Qt::LeftButton);
    QVERIFY(eventually([&] { return m_shell->store.userPhoto() != before; }));
    // The wait above ends with any change of the photo. This makes sure that the new bytes are a
    // picture that can be decoded.
    QVERIFY(!QImage::fromData(*m_shell->store.userPhoto()).isNull());
}

void TestSettingsView::cardShowsNameAndStatus()
{
    m_shell = makeShell(m_me.service.get(), false, false);
    SettingsView *panel = m_shell->panel();
    // With no name stored and none typed, the card falls back to this word.
    QCOMPARE(panel->nameLabel()->text(), QStringLiteral("You"));
    QVERIFY(panel->isEditingStatus()); // a new panel starts editing
    QVERIFY(!panel->pencil()->isVisible());
    // A click on the background ends editing: the line and the pencil show.
    QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(140, 480));
    QVERIFY(!panel->isEditingStatus());
    QVERIFY(panel->pencil()->isVisible());
    QCOMPARE(panel->statusLabel()->text(), QStringLiteral("Set a status..."));
    QCOMPARE(panel->statusLabel()->color(), SystemColors::tertiaryLabel());
    // The faintest text of the panel still stands out from it by 4.5:1.
    const QImage rendered = m_shell->popover.grab().toImage();
    // The picture shows the whole popover, so the label's place has to be mapped from its own
    // coordinates to the popover's.
    const double contrast = renderedTextContrast(
        rendered, QRect(panel->statusLabel()->mapTo(&m_shell->popover, QPoint(0, 0)),
                        panel->statusLabel()->size()));
    QVERIFY2(contrast >= 4.5, qPrintable(QString::number(contrast)));
    QVERIFY(!panel->statusTimeLabel()->isVisible());
    // A status without a stored time shows no time.
    m_shell.reset();
    m_shell = makeShell(m_me.service.get(), false, false);
    m_shell->preferences.setString(PreferenceKey::userStatus, QStringLiteral("old"));
    // Leaves a status with no time beside it, which setUserStatus() would not produce.
    m_shell->preferences.remove(PreferenceKey::userStatusUpdatedAt);
    // Going back to the onboarding and out again makes the root build a new panel, which is how
    // the changed preferences reach the card. The pointer has to be fetched again afterwards,
    // since the old panel has been replaced.
    m_shell->onboarding.setIsCompleted(false);
    m_shell->onboarding.setIsCompleted(true);
    panel = m_shell->panel();
    QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(140, 480));
    QCOMPARE(panel->statusLabel()->text(), QStringLiteral("old"));
    QCOMPARE(panel->statusLabel()->color(), SystemColors::secondaryLabel());
    QVERIFY(!panel->statusTimeLabel()->isVisible());
}

// Both sizes with both forms of the panel, as the offline form and the online rows hold different
// widgets.
void TestSettingsView::largerTextIsNotCut_data()
{
    QTest::addColumn<qreal>("factor");
    QTest::addColumn<bool>("online");
    QTest::newRow("150 %, offline") << 1.5 << false;
    QTest::newRow("200 %, offline") << 2.0 << false;
    QTest::newRow("150 %, online") << 1.5 << true;
    QTest::newRow("200 %, online") << 2.0 << true;
}

// With the desktop's text at 150 % and 200 % of the design's, the panel's
// texts, fields and buttons get the room they ask for inside the popover,
// which grows, and none lies over another.
void TestSettingsView::largerTextIsNotCut()
{
    QFETCH(qreal, factor);
    QFETCH(bool, online);
    // Made before the shell, so that the panel is built and laid out with the larger text from the
    // start. It stays in place until the test returns.
    const LargerText larger(factor);
    m_shell = makeShell(m_me.service.get(), online, true, QStringLiteral("coding"));
    SettingsView *panel = m_shell->panel();
    QVERIFY(eventually([&] { return panel->isVisible(); }));
    // Out of the status field, as a click on the background leaves it.
    QTest::mouseClick(panel, Qt::LeftButton, {},
                      QPoint(qRound(140 * factor), qRound(480 * factor)));
    // The popover has to grow with the text: at 150 % it must be at least 449 wide and at 200 % at
    // least 599. The one less leaves room for rounding.
    QVERIFY(m_shell->popover.width() >= qRound(300 * factor) - 1);
    // Returns a description of each problem found, so an empty list is a pass and the joined texts
    // become the failure message.
    const QStringList faults = layoutFaults(&m_shell->popover, panel);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
    // Saved when NOOKLING_UI_SCREENSHOTS names a folder.
    if (const QString folder = qEnvironmentVariable("NOOKLING_UI_SCREENSHOTS");
        !folder.isEmpty() && factor == 2.0) {
        QVERIFY(m_shell->popover.grab().save(
            folder + (online ? "/panel-online-200.png" : "/panel-offline-200.png")));
    }
}

// How an edit of the status is finished. It is declared as a metatype because QTest keeps the
// values of its data columns in QVariants, and that has to happen before the column is added
// below.
enum class Ending { Return, Escape, BackgroundClick };
Q_DECLARE_METATYPE(Ending)

void TestSettingsView::statusEdit_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("clearFirst");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<QString>("after"); // what is stored and sent; empty: removed
    QTest::addColumn<bool>("sent");

    // Text equal to the committed status is not a change: it is neither stored again nor sent, so
    // the time on the card does not start over.
    QTest::newRow("return unchanged") << "busy" << false << "" << Ending::Return << "busy" << false;
    QTest::newRow("return trims") << "" << false << "  hello  " << Ending::Return << "hello"
                                  << true;
    // Editing starts with the old text selected, so typing gives "free" and not "busyfree".
    QTest::newRow("typing replaces selection")
        << "busy" << false << "free" << Ending::Return << "free" << true;
    QTest::newRow("escape restores")
        << "busy" << false << "other" << Ending::Escape << "busy" << false;
    // An empty field and one with only spaces are the same after trimming. Both remove the status
    // and its time, here and in the store, and both count as a change that is sent.
    QTest::newRow("cleared removes") << "busy" << true << "" << Ending::Return << "" << true;
    QTest::newRow("spaces remove") << "busy" << true << "   " << Ending::Return << "" << true;
    QTest::newRow("background commits")
        << "" << false << "lunch" << Ending::BackgroundClick << "lunch" << true;
}

void TestSettingsView::statusEdit()
{
    QFETCH(QString, before);
    QFETCH(bool, clearFirst);
    QFETCH(QString, typed);
    QFETCH(Ending, ending);
    QFETCH(QString, after);
    QFETCH(bool, sent);

    // The backend holds the status the store holds.
    QVERIFY(QCoro::waitFor(m_me.service->updateStatus(
                               before.isEmpty() ? std::nullopt : std::optional<QString>(before)))
                .ok());
    // The same status goes into the local store, so panel and backend start out agreeing and a
    // difference later comes from the edit.
    m_shell = makeShell(m_me.service.get(), true, true, before);
    SettingsView *panel = m_shell->panel();
    QVERIFY(QTest::qWaitForWindowActive(&m_shell->popover));
    InlineStatusField *field = panel->statusField();
    QVERIFY(field->hasFocus());
    if (clearFirst) {
        // Needed for the rows that type nothing or only want an empty field: with nothing typed,
        // the selected old text would simply stay.
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Backspace);
    }
    QTest::keyClicks(field, typed);
    // Taken just before the ending, so that for rows that send nothing any rewrite of the status
    // shows as a different time.
    const std::optional<QDateTime> timeBefore = m_shell->store.userStatusUpdatedAt();
    QSignalSpy updates(panel, &SettingsView::statusUpdateFinished);
    switch (ending) {
    case Ending::Return:
        QTest::keyClick(field, Qt::Key_Return);
        break;
    case Ending::Escape:
        QTest::keyClick(field, Qt::Key_Escape);
        break;
    case Ending::BackgroundClick:
        QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(140, 480));
        break;
    }
    // The checks up to here on are made without waiting: the card and the preferences change at
    // once, and only the sending takes time.
    QVERIFY(!panel->isEditingStatus());
    QVERIFY(!field->hasFocus());
    QCOMPARE(panel->savedStatusText(), after);
    QCOMPARE(panel->statusText(), after);
    QCOMPARE(panel->statusLabel()->text(), after.isEmpty() ? "Set a status..." : after);
    QCOMPARE(m_shell->preferences.string(PreferenceKey::userStatus),
             after.isEmpty() ? std::nullopt : std::optional<QString>(after));
    QCOMPARE(m_shell->preferences.date(PreferenceKey::userStatusUpdatedAt).has_value(),
             !after.isEmpty());
    QCOMPARE(panel->statusTimeLabel()->isVisible(), !after.isEmpty());
    // One second is the smallest text there is, so a status set a moment ago already reads "1s
    // ago". It stays so until two full seconds have passed.
    if (!after.isEmpty())
        QCOMPARE(panel->statusTimeLabel()->text(), QStringLiteral("\u00B7 1s ago"));
    if (!sent) {
        QCOMPARE(m_shell->store.userStatusUpdatedAt(), timeBefore); // nothing stored
        // Zero without any wait shows that no task was started at all, not that one has already
        // ended.
        QCOMPARE(panel->runningTasks(), 0);
        QCOMPARE(updates.size(), 0);
    } else {
        // One commit, though Return is followed by the loss of focus.
        QVERIFY(eventually([&] { return panel->runningTasks() == 0; }));
        QCOMPARE(updates.size(), 1);
    }
    const std::optional<FieldMap> document = documentOf(m_me.id);
    QVERIFY(document);
    QCOMPARE(document->value("status").string(),
             after.isEmpty() ? std::nullopt : std::optional<QString>(after));
    // The time in the store's document comes and goes with the status, so friends never see a time
    // that belongs to nothing.
    QCOMPARE(document->contains("statusUpdatedAt"), !after.isEmpty());
}

void TestSettingsView::focusOnCardSelectsCommittedStatus()
{
    m_shell = makeShell(m_me.service.get(), true, true, QStringLiteral("reading"));
    SettingsView *panel = m_shell->panel();
    QVERIFY(QTest::qWaitForWindowActive(&m_shell->popover));
    // Ends the editing a new panel starts with, so the click below has something to begin.
    QTest::keyClick(panel->statusField(), Qt::Key_Escape);
    QVERIFY(!panel->isEditingStatus());
    // The whole card is the click target, the gap before the pencil included.
    QTest::mouseClick(panel->card(), Qt::LeftButton, {},
                      QPoint(panel->card()->width() - 30, panel->card()->height() / 2));
    QVERIFY(panel->isEditingStatus());
    QVERIFY(panel->statusField()->hasFocus());
    QCOMPARE(panel->statusField()->selectedText(), QStringLiteral("reading"));

    // Without a committed status the caret simply starts in the empty field.
    m_shell = makeShell(m_me.service.get(), true, true);
    // The assignment above destroyed the old shell with its panel, so the earlier pointer must not
    // be used again.
    panel = m_shell->panel();
    QVERIFY(QTest::qWaitForWindowActive(&m_shell->popover));
    QVERIFY(panel->statusField()->hasFocus());
    QVERIFY(!panel->statusField()->hasSelectedText());
}

void TestSettingsView::longAndMultiLineStatus()
{
    m_shell = makeShell(m_me.service.get(), true, true);
    SettingsView *panel = m_shell->panel();
    QVERIFY(QTest::qWaitForWindowActive(&m_shell->popover));
    InlineStatusField *field = panel->statusField();
    // A paste with line breaks stays on one line.
    QGuiApplication::clipboard()->setText(QStringLiteral("first\nsecond\r\nthird"));
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    // Each line break character becomes one space, so "\r\n" leaves two between "second" and
    // "third".
    QCOMPARE(field->text(), QStringLiteral("first second  third"));
    // 10,000 characters: the field keeps its maximum, the line ends in an ellipsis.
    field->selectAll();
    QGuiApplication::clipboard()->setText(QString(10000, QLatin1Char('x')));
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(field->text().size(), SettingsView::maximumStatusLength);
    QTest::keyClick(field, Qt::Key_Return);
    // What is stored is as long as the field allows, not the 10,000 characters that were pasted.
    QCOMPARE(m_shell->store.userStatus()->size(), SettingsView::maximumStatusLength);
    // shownText() is what fits on the card. Only the drawing is shortened; the stored status stays
    // whole.
    QVERIFY(panel->statusLabel()->shownText().endsWith(QChar(0x2026)));
    QVERIFY(panel->statusTimeLabel()->isVisible());
    // When the room runs out the status gives way, not the time, which has to stay inside the
    // card.
    QVERIFY(panel->statusTimeLabel()->geometry().right() <= panel->card()->width());
}

// Typed codes become upper case and are cut to six characters, but spaces are kept. The button
// goes by the length shown.
void TestSettingsView::friendCodeNormalized_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("addEnabled");
    QTest::newRow("lower case") << "abc123"
                                << "ABC123" << true;
    QTest::newRow("eight characters") << "abcdefgh"
                                      << "ABCDEF" << true;
    QTest::newRow("five") << "abcde"
                          << "ABCDE" << false;
    // The space counts as one of the six, so " abcdefg" becomes " ABCDE" and the button is
    // enabled. Trimmed it has only five characters, so Return starts nothing, as the test checks
    // for this row too.
    QTest::newRow("leading space") << " abcdefg"
                                   << " ABCDE" << true;
}

void TestSettingsView::friendCodeNormalized()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(bool, addEnabled);
    // The rule is checked on its own first, with the whole text at once. The typing below then
    // applies it after every key, and both ways must end with the same code.
    QCOMPARE(InviteSection::normalizeFriendCode(typed), shown);
    m_shell = makeShell(m_me.service.get(), true, true);
    InviteSection *invite = m_shell->invite();
    QTest::mouseClick(invite->toggleButton(), Qt::LeftButton);
    QVERIFY(invite->showEnterCode());
    QTest::keyClicks(invite->codeField(), typed);
    QCOMPARE(invite->codeField()->text(), shown);
    QCOMPARE(invite->friendCode(), shown);
    QCOMPARE(invite->addButton()->isEnabled(), addEnabled);
    // Return with fewer than six characters after trimming does nothing.
    QTest::keyClick(invite->codeField(), Qt::Key_Return);
    // For the rows with six real characters Return does start an add. Its result is not checked
    // here; cleanup() waits for it to end.
    if (shown.trimmed().size() < 6) {
        QCOMPARE(invite->runningAdds(), 0);
        QVERIFY(!invite->addFriendError());
    }
}

// Pasted text is treated more freely than typed text: the code is picked out of a whole
// invitation, and spaces and line breaks inside it are dropped. " ab3 4cd\n" gives AB34CD, while a
// typed leading space would stay.
void TestSettingsView::pastedCode_data()
{
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QString>("shown");
    QTest::newRow("invitation") << "Add me on Nookling! My code: AB34CD"
                                << "AB34CD";
    QTest::newRow("spaces and line breaks") << " ab3 4cd\n"
                                            << "AB34CD";
    QTest::newRow("eight") << "abcdefgh"
                           << "ABCDEF";
}

void TestSettingsView::pastedCode()
{
    QFETCH(QString, clipboard);
    QFETCH(QString, shown);
    m_shell = makeShell(m_me.service.get(), true, true);
    InviteSection *invite = m_shell->invite();
    QTest::mouseClick(invite->toggleButton(), Qt::LeftButton);
    QGuiApplication::clipboard()->setText(clipboard);
    // A real paste hands over the clipboard's text in one piece, which key clicks would not do.
    QTest::keyClick(invite->codeField(), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(invite->friendCode(), shown);
}

void TestSettingsView::ownCodeRefusedWithoutBackend()
{
    // The unsigned backend would fail any call: the refusal comes first.
    m_shell = makeShell(m_unsigned.service.get(), true, true);
    InviteSection *invite = m_shell->invite();
    QSignalSpy shakes(invite, &InviteSection::shakeStarted);
    QTest::mouseClick(invite->toggleButton(), Qt::LeftButton);
    // Becomes ANNANN in the field, the code that makeShell() stored as the user's own. Lower case
    // shows that the comparison is made after normalizing.
    QTest::keyClicks(invite->codeField(), QStringLiteral("annann"));
    QTest::mouseClick(invite->addButton(), Qt::LeftButton);
    // Still zero right after the click, so the refusal came from the panel itself and no lookup
    // was started.
    QCOMPARE(invite->runningAdds(), 0);
    QCOMPARE(invite->addFriendError(), QStringLiteral("That\u2019s your own code"));
    QVERIFY(invite->errorLabel()->isVisible());
    QCOMPARE(invite->errorLabel()->textFormat(), Qt::PlainText);
    QCOMPARE(shakes.size(), 1);
    // The shake begins at its full offset, so the value can be read before the animation has
    // moved. The next line waits until row and offset are both back at zero; otherwise the row
    // would stay displaced.
    QCOMPARE(invite->shakeOffset(), 10.0);
    QVERIFY(eventually([&] { return invite->codeRow()->x() == 0 && invite->shakeOffset() == 0; }));
}

void TestSettingsView::unknownCodeShakes()
{
    m_shell = makeShell(m_me.service.get(), true, true);
    InviteSection *invite = m_shell->invite();
    QSignalSpy shakes(invite, &InviteSection::shakeStarted);
    QSignalSpy finished(invite, &InviteSection::addFinished);
    QTest::mouseClick(invite->toggleButton(), Qt::LeftButton);
    QTest::keyClicks(invite->codeField(), QStringLiteral("zz2222"));
    QTest::keyClick(invite->codeField(), Qt::Key_Return);
    QCOMPARE(invite->runningAdds(), 1); // Return came back before the lookup
    QVERIFY(eventually([&] { return finished.size() == 1; }));
    // An unknown code is treated as a typing mistake: the row shakes once and stays open with the
    // code in it, so that it can be corrected.
    QCOMPARE(invite->addFriendError(), QStringLiteral("Code not found"));
    QCOMPARE(shakes.size(), 1);
    QVERIFY(invite->showEnterCode());
    QCOMPARE(invite->friendCode(), QStringLiteral("ZZ2222"));
}

void TestSettingsView::backendFailureKeepsRow()
{
    m_shell = makeShell(m_unsigned.service.get(), true, true);
    InviteSection *invite = m_shell->invite();
    QSignalSpy shakes(invite, &InviteSection::shakeStarted);
    QSignalSpy finished(invite, &InviteSection::addFinished);
    QTest::mouseClick(invite->toggleButton(), Qt::LeftButton);
    // Bob's real code, so the failure can only come from the refused account and not from a code
    // nobody has.
    QTest::keyClicks(invite->codeField(), m_bobCode.toLower());
    QTest::mouseClick(invite->addButton(), Qt::LeftButton);
    // The button stays usable while the add runs: a second press starts a second add.
    QVERIFY(invite->addButton()->isEnabled());
    QVERIFY(eventually([&] { return finished.size() == 1; }));
    QCOMPARE(invite->addFriendError(), QStringLiteral("Failed to add friend"));
    // No shake here: that is kept for a wrong code, and this one may well be right. It stays in
    // the field for another try.
    QCOMPARE(shakes.size(), 0);
    QVERIFY(invite->showEnterCode());
    QVERIFY(invite->codeField()->isVisible());
    QCOMPARE(invite->friendCode(), m_bobCode);
}

void TestSettingsView::addedFriendsAndSuccessTimer()
{
    m_shell = makeShell(m_me.service.get(), true, true);
    InviteSection *invite = m_shell->invite();
    QSignalSpy finished(invite, &InviteSection::addFinished);
    QSignalSpy timers(invite, &InviteSection::successTimerFired);
    const QString success =
        QStringLiteral("Friend added! They\u2019ll appear at the top of your screen.");
    // Two adds in a row. A success closes the row and empties the field, so each round has to open
    // it again.
    for (const QString &code : {m_bobCode, m_carolCode}) {
        QTest::mouseClick(invite->toggleButton(), Qt::LeftButton);
        QTest::keyClicks(invite->codeField(), code);
        QTest::mouseClick(invite->addButton(), Qt::LeftButton);
        // Waits for the signal and for the counter, so the add has ended completely before its
        // results are read.
        QVERIFY(eventually([&] { return finished.size() && !invite->runningAdds(); }));
        // Without this the second round would be satisfied by the first round's signal.
        finished.clear();
        QCOMPARE(invite->addFriendSuccess(), success);
        QVERIFY(!invite->addFriendError());
        QVERIFY(!invite->showEnterCode());
        QCOMPARE(invite->friendCode(), QString());
        QVERIFY(invite->successLabel()->isVisible());
    }
    // Both adds were done before a timer fired, so two timers are now pending. The check below on
    // the first of them means something only in that case.
    QCOMPARE(timers.size(), 0);
    // Looks for the friendships in the store itself, since the success text alone would not prove
    // that they were written.
    for (const QString &friendId : {m_bob.id, m_carol.id}) {
        const Outcome<DocumentSnapshot> friendship = QCoro::waitFor(m_me.backend->getDocument(
            {"friendships", FirebaseService::friendshipId(m_me.id, friendId)}));
        QVERIFY(friendship.ok() && friendship.value().exists);
    }
    // The first success's timer clears the second success's text too.
    std::optional<bool> clearedByFirst;
    connect(invite, &InviteSection::successTimerFired, this, [&] {
        // Noted inside the signal and only the first time. Looking after the wait would not tell
        // which of the two timers had cleared the text.
        if (!clearedByFirst)
            clearedByFirst = !invite->addFriendSuccess().has_value();
    });
    QVERIFY(eventually([&] { return timers.size() >= 1; }, 15000));
    QCOMPARE(clearedByFirst, std::optional<bool>(true));
    QVERIFY(!invite->addFriendSuccess());
    QVERIFY(!invite->successLabel()->isVisible());
}

void TestSettingsView::copyAndShareOnce()
{
    UrlRecorder mail;
    // From here on mailto links go to the recorder and no mail program is started on the machine
    // running the test.
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &mail, "open");
    m_shell = makeShell(m_me.service.get(), true, true);
    QVERIFY(QTest::qWaitForWindowActive(&m_shell->popover));
    InviteSection *invite = m_shell->invite();
    QSignalSpy copies(QGuiApplication::clipboard(), &QClipboard::dataChanged);
    QSignalSpy menus(invite, &InviteSection::shareMenuShown);
    QTest::mouseClick(invite->codeButton(), Qt::LeftButton);
    // While this state lasts, a further click on the code does nothing. That is why the two clicks
    // give one copy and one menu.
    QVERIFY(invite->showCopied());
    QTest::mouseClick(invite->codeButton(), Qt::LeftButton);
    QCOMPARE(copies.size(), 1);
    QCOMPARE(menus.size(), 1);
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("Add me on Nookling! My code: ANNANN"));

    // The share menu opens under the panel and offers e-mail.
    QMenu *menu = invite->shareMenu();
    QVERIFY(menu && menu->isVisible());
    QVERIFY(menu->geometry().top() >= m_shell->popover.geometry().bottom());
    // value() gives null for an empty menu where at() would stop the program, so the check below
    // can report it.
    QAction *email = menu->actions().value(0);
    QVERIFY(email);
    // Replaces the question whether the desktop has an application for the scheme, so the result
    // does not depend on the machine.
    SchemeHandler::setCheck([](const QString &scheme) { return scheme == "mailto"; });
    email->trigger();
    QCOMPARE(mail.urls.size(), 1);
    QCOMPARE(QUrlQuery(mail.urls.at(0)).queryItemValue("body", QUrl::FullyDecoded),
             QStringLiteral("Add me on Nookling! My code: ANNANN"));
    QVERIFY(invite->shareFeedback()->isHidden());
    // Without an e-mail application: nothing opens, the invitation is on
    // the clipboard, and the section says so.
    SchemeHandler::setCheck([](const QString &) { return false; });
    // Emptied first, so the invitation found below must have been copied by this trigger and
    // cannot be left from the earlier click.
    QGuiApplication::clipboard()->clear();
    email->trigger();
    // The clearing and the copy have both changed the clipboard, so the count for the last click
    // starts from here.
    const int copiesBefore = copies.size();
    // Takes the replaced check away again, as it would otherwise stay in force for the tests that
    // follow.
    SchemeHandler::setCheck({});
    QCOMPARE(mail.urls.size(), 1);
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("Add me on Nookling! My code: ANNANN"));
    QVERIFY(!invite->shareFeedback()->isHidden());
    QCOMPARE(invite->shareFeedback()->text(),
             QStringLiteral("No e-mail application here. Copied \u2014 paste it in any chat"));
    menu->hide();

    // Once the copied state has run out, the button works again: the next click copies once more
    // and also removes the message about e-mail.
    QVERIFY(eventually([&] { return !invite->showCopied(); }));
    QTest::mouseClick(invite->codeButton(), Qt::LeftButton);
    QCOMPARE(copies.size(), copiesBefore + 1);
    QVERIFY(invite->shareFeedback()->isHidden());
    // The recorder is a local object, so the handler must be removed before it goes out of scope.
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    // The last click opened the menu again. It is closed here so that no popup stays open when the
    // test ends.
    if (invite->shareMenu())
        invite->shareMenu()->hide();
}

// Cancel closes the row and drops the typed code together with its error, so opening it again
// starts clean. The same button opens the row and cancels it; only its text changes.
void TestSettingsView::cancelKeepsSuccess()
{
    m_shell = makeShell(m_unsigned.service.get(), true, true);
    InviteSection *invite = m_shell->invite();
    QTest::mouseClick(invite->toggleButton(), Qt::LeftButton);
    QTest::keyClicks(invite->codeField(), QStringLiteral("annann"));
    QTest::keyClick(invite->codeField(), Qt::Key_Return);
    // The user's own code is refused without a lookup, so the error is there as soon as the key
    // has been handled and no wait is needed.
    QVERIFY(invite->addFriendError());
    QCOMPARE(invite->toggleButton()->text(), QStringLiteral("Cancel"));
    QTest::mouseClick(invite->toggleButton(), Qt::LeftButton);
    QVERIFY(!invite->showEnterCode());
    QVERIFY(!invite->addFriendError());
    QCOMPARE(invite->friendCode(), QString());
    QCOMPARE(invite->toggleButton()->text(), QStringLiteral("I have a friend\u2019s code"));
}

void TestSettingsView::screenshots()
{
    // The panel in its states; saved when NOOKLING_UI_SCREENSHOTS names a folder.
    const QString folder = qEnvironmentVariable("NOOKLING_UI_SCREENSHOTS");
    // A failed check in here returns from the lambda only. The failure is still recorded, and the
    // test goes on to the next picture.
    auto save = [&](Shell &shell, const QString &name) {
        QTest::qWait(300); // animations settle
        const QImage image = shell.popover.grab().toImage();
        QVERIFY(!image.isNull());
        // The picture is measured in device pixels: at a ratio of 2 it has to be 600 by 1000. This
        // also checks, with no folder set, that the popover keeps its size in each state shown.
        QCOMPARE(image.size(), QSize(300, 500) * image.devicePixelRatio());
        if (!folder.isEmpty())
            QVERIFY(image.save(folder + "/" + name + ".png"));
    };
    m_shell = makeShell(m_me.service.get(), false, true);
    // Leaves the status field that a new panel starts in, so the picture shows the card as it
    // rests.
    QTest::keyClick(m_shell->panel()->statusField(), Qt::Key_Escape);
    m_shell->panel()->nameField()->setText(QStringLiteral("Ann"));
    save(*m_shell, "panel-offline");

    m_shell = makeShell(m_me.service.get(), true, true, QStringLiteral("Baking bread"));
    QTest::keyClick(m_shell->panel()->statusField(), Qt::Key_Escape);
    save(*m_shell, "panel-online");
    m_shell->panel()->beginStatusEdit();
    save(*m_shell, "panel-editing-status");
    // Called while the status is still being edited, so this picture also shows the change from
    // one field to the other.
    m_shell->panel()->beginNameEdit();
    save(*m_shell, "panel-editing-name");
    QTest::mouseClick(m_shell->panel(), Qt::LeftButton, {}, QPoint(140, 480));

    InviteSection *invite = m_shell->invite();
    QTest::mouseClick(invite->toggleButton(), Qt::LeftButton);
    QTest::keyClicks(invite->codeField(), QStringLiteral("annann"));
    QTest::keyClick(invite->codeField(), Qt::Key_Return);
    save(*m_shell, "panel-add-error");
    // Cancels the row with the refused code, so the error does not appear in the last picture.
    QTest::mouseClick(invite->toggleButton(), Qt::LeftButton);
    // Called directly instead of clicking the code. It also opens the share menu, which is hidden
    // before the picture is taken.
    invite->shareInviteCode();
    if (invite->shareMenu())
        invite->shareMenu()->hide();
    save(*m_shell, "panel-copied");
}

// Provides main() with a QApplication, which widgets need. The .moc file is included after it
// because the classes with Q_OBJECT are defined in this source file and not in a header.
QTEST_MAIN(TestSettingsView)
#include "tst_settingsview.moc"
