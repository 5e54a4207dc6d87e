// Start-up on a real X server with a real tray host (trayer), driven by real
// pointer clicks (xdotool).
#include "app/AppDelegate.h"
#include "app/ArrowOverlay.h"
#include "app/FriendItems.h"
#include "app/StatusItem.h"
#include "backend/UnavailableBackend.h"
#include "diagnostics/DebugLog.h"
#include "platform/FreedesktopNotifier.h"
#include "ui/PopoverWindow.h"

#include "TestSupport.h"
#include "TraySupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

namespace {

// Launches one AppDelegate with an unavailable backend and three friends written to disk
// beforehand, then checks its log, tray items, arrow, popover, menu and onboarding. The delegate
// lives from initTestCase to cleanupTestCase, so the tests share its state and depend on their
// declared order. Tests that open the popover or complete onboarding undo that before they end.
// Clicks come from a separate process at the item's screen position, so their effects are polled
// for while the event loop runs.
QStringList loggedMessages()
{
    // Anchored at the start, so a similar stamp inside a message stays: "[0.42s] Popover
    // configured" becomes "Popover configured".
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d+\\.\\d\\ds\\] "));
    QStringList messages;
    // The line is taken by value because remove() edits it in place. Skipping empty parts drops
    // the empty piece after a final newline.
    for (QString line : DebugLog::shared().text().split('\n', Qt::SkipEmptyParts))
        messages << line.remove(stamp);
    return messages;
}

// Fails with the first expected message that is missing or out of order.
QString firstOutOfOrder(const QStringList &messages, const QStringList &expected)
{
    // The position carries over from one expected entry to the next, which is what enforces the
    // order; other messages may lie between. With messages A, B, C, expecting A, C returns
    // nothing, while expecting C, A returns A.
    qsizetype at = 0;
    for (const QString &wanted : expected) {
        // The pattern must match the whole message. An alternative in an expected entry needs its
        // own parentheses, as in (\d+|nil), or the anchors would split between its branches.
        const QRegularExpression pattern(QStringLiteral("^") + wanted + QStringLiteral("$"));
        while (at < messages.size() && !pattern.match(messages.at(at)).hasMatch())
            ++at;
        if (at == messages.size())
            return wanted;
        // Steps past the match, so that one message cannot satisfy two expected entries.
        ++at;
    }
    return {};
}

// Buttons use X numbering: 1 is left, 3 is right. A failed check here returns from this helper
// alone; the calling test is marked failed but runs on. The call blocks until xdotool exits, and
// the click is handled later, once the caller lets events run.
void click(const QRect &area, int button)
{
    const QPoint centre = area.center();
    QCOMPARE(QProcess::execute("xdotool",
                               {"mousemove", QString::number(centre.x()),
                                QString::number(centre.y()), "click", QString::number(button)}),
             0);
}

} // namespace

// Qt Test runs the slots in declared order. The arrow test has to come before the others that open
// the popover, since opening it removes the arrow for good, and noArrowOnceThePopoverIsOpen relies
// on that removal.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void logsEveryStepInOrder();
    void showsTheUserAndEveryFriendInTheTray();
    void arrowPointsAtTheItemUntilThePopoverOpens();
    void leftClickTogglesThePopoverUnderTheItem();
    void rightClickOpensTheMenuNotThePopover();
    void noArrowOnceThePopoverIsOpen();
    void photoOnThePhotoStepMovesOnToTheCode_data();
    void photoOnThePhotoStepMovesOnToTheCode();
    void popoverBehaviorFollowsOnboarding();
    void clickThatFollowsTheTraysActivationCloses();

private:
    std::unique_ptr<TemporaryHome> m_home;
    std::unique_ptr<AppDelegate> m_delegate;
    // In the order of the tooltips that showsTheUserAndEveryFriendInTheTray expects by index.
    QList<Friend> m_friends;
};

// The home and the friends file must be in place before the delegate launches, because the log is
// expected to report three friends. If a check fails here, Qt Test skips the test functions.
void TestStartup::initTestCase()
{
    m_home = std::make_unique<TemporaryHome>();

    Friend ann;
    ann.id = QUuid::createUuid();
    ann.name = "Ann";
    ann.imageData = readTestData("astronaut.png");
    ann.bgColor = "blue";
    ann.status = "coding";
    Friend bob;
    bob.id = QUuid::createUuid();
    bob.name = "Bob";
    // Bytes that do not decode as a picture: Bob's item must still appear, but without an image.
    bob.imageData = "no picture here";
    Friend cy;
    cy.id = QUuid::createUuid();
    cy.name = "Cy";
    cy.imageData = readTestData("coffee.png");
    // An empty status, where Bob's is left unset. Both must give a tooltip with the name alone.
    cy.status = "";
    m_friends = {ann, bob, cy};
    const QString folder = m_home->dataHome() + "/Perchly";
    QVERIFY(QDir().mkpath(folder));
    QFile file(folder + "/friends.json");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(*encodeFriendList(m_friends));
    // Closing flushes the data to disk before the delegate reads it.
    file.close();

    m_delegate = std::make_unique<AppDelegate>(Profile(), std::make_unique<UnavailableBackend>(),
                                               std::make_unique<FreedesktopNotifier>());
    // Attached before the launch, so that an early signal is counted too.
    QSignalSpy started(m_delegate.get(), &AppDelegate::backendStarted);
    m_delegate->applicationDidFinishLaunching();
    QTRY_COMPARE(started.size(), 1);
    // This is the last line the log test expects. Waiting for it means that test reads a finished
    // sequence and needs no waits of its own.
    QTRY_VERIFY(loggedMessages().contains("Activity monitor started"));
}

// The delegate goes first, while the home it works in still exists.
void TestStartup::cleanupTestCase()
{
    m_delegate.reset();
    m_home.reset();
}

void TestStartup::logsEveryStepInOrder()
{
    const QStringList messages = loggedMessages();
    // The entries are regular expressions, so literal dots are escaped, and so are values known
    // only at run time.
    const QStringList startUp = {
        "Debug window opened",
        "applicationDidFinishLaunching started",
        "Bundle ID: app\\.nookling\\.Nookling",
        "Bundle version: (\\d+|nil)",
        QRegularExpression::escape(QSysInfo::prettyProductName()),
        "Other running instances: 0",
        "Setting up menu bar status item\\.\\.\\.",
        "Status item created: true, button: true",
        "Popover configured",
        "userId: " + QRegularExpression::escape(m_delegate->store().userId()),
        "Friends count: 3",
        "Onboarding completed: false",
        "Setting up Firebase auth & listeners\\.\\.\\.",
        "Showing onboarding arrow overlay",
    };
    QString missing = firstOutOfOrder(messages, startUp);
    QVERIFY2(missing.isEmpty(), qPrintable(missing + "\n" + messages.join('\n')));

    // Sign-in fails without a backend, and the listeners and the monitor start
    // anyway; its lines follow the whole sequence, even though it need not wait.
    const QStringList signIn = {
        "Setting up Firebase auth & listeners\\.\\.\\.",
        "Showing onboarding arrow overlay",
        "AUTH FAILED: .+ \\(code: -1\\)",
        "Full error: .+",
        "Firestore listeners started",
        "Activity monitor started",
    };
    // A second search from the top of the log. The two lines repeated from the first list tie the
    // sign-in failure to a place after the overlay line.
    missing = firstOutOfOrder(messages, signIn);
    QVERIFY2(missing.isEmpty(), qPrintable(missing + "\n" + messages.join('\n')));
    // An exact comparison, not a pattern, so the dots stand for themselves.
    QVERIFY(!messages.contains("Terminating old instances..."));
    // A UUID without braces: 32 hexadecimal digits and 4 hyphens. The next check requires its
    // letters to be upper case.
    QCOMPARE(m_delegate->store().userId().size(), 36);
    QCOMPARE(m_delegate->store().userId(), m_delegate->store().userId().toUpper());
}

void TestStartup::showsTheUserAndEveryFriendInTheTray()
{
    // The tray host is another process and may register after the application has started.
    QTRY_VERIFY(QSystemTrayIcon::isSystemTrayAvailable());
    StatusItem *own = m_delegate->mainStatusItem();
    QVERIFY(own);
    // An item is in the tray once the tray has placed it.
    QTRY_VERIFY(!own->geometry().isEmpty());
    // The application icon, drawn from the compiled-in resources.
    QVERIFY(!own->icon().pixmap(22, 22).isNull());
    // A pixmap can be non-null and still fully transparent; the alpha of its middle pixel shows
    // that something was drawn.
    QVERIFY(own->icon().pixmap(22, 22).toImage().pixelColor(11, 11).alpha() > 0);

    QCOMPARE(m_delegate->friendStatusItems().size(), 3);
    const QStringList toolTips = {"Ann \u2014 coding", "Bob", "Cy"};
    for (int i = 0; i < m_friends.size(); ++i) {
        // An id without an item gives a null pointer, so this is checked before the item is used.
        StatusItem *item = m_delegate->friendStatusItems().value(m_friends[i].id);
        QVERIFY(item);
        QTRY_VERIFY(!item->geometry().isEmpty());
        QCOMPARE(item->toolTip(), toolTips[i]);
    }
    // The photos are decoded off the main thread.
    QTRY_COMPARE_WITH_TIMEOUT(m_delegate->friendItems().pendingPhotoDecodes(), 0, 10000);
    // Meaningful once no decode is pending: before that, a missing image could just be unfinished.
    // Bob's unreadable bytes leave no image, while Ann's and Cy's exist and differ in color().
    QVERIFY(m_delegate->friendStatusItems().value(m_friends[0].id)->image()->color());
    QVERIFY(!m_delegate->friendStatusItems().value(m_friends[1].id)->image());
    QVERIFY(!m_delegate->friendStatusItems().value(m_friends[2].id)->image()->color());

    // No notification server on this session bus: notifications are denied.
    QTRY_COMPARE(m_delegate->notifier().authorization(), Notifier::Authorization::Denied);
}

void TestStartup::arrowPointsAtTheItemUntilThePopoverOpens()
{
    StatusItem *own = m_delegate->mainStatusItem();
    // The exact comparison below holds only if the item does not move between this reading and the
    // overlay's own.
    const QRect place = settledGeometry(own);
    QVERIFY(!place.isEmpty());
    ArrowOverlay &overlay = m_delegate->arrowOverlay();
    QTRY_VERIFY(overlay.arrowWindow());
    QScreen *screen = QGuiApplication::screenAt(place.center());
    QVERIFY(screen);
    // The side is judged from the full screen area, whereas the placement below uses the area left
    // free by panels.
    const bool flipped = ArrowOverlay::isBottomTray(place, screen->geometry());
    // The expected rectangle comes from the overlay's own placement function. This therefore
    // checks that the overlay used this item, screen and label width, not the arithmetic itself.
    QCOMPARE(overlay.arrowWindow()->geometry(),
             ArrowOverlay::arrowPlacement(place, screen->availableGeometry(), flipped,
                                          ArrowView::labelSize().width())
                 .window);
    QCOMPARE(overlay.dimWindows().size(), QGuiApplication::screens().size());

    // Opening the popover from the item takes the overlay away.
    click(place, 1);
    QTRY_VERIFY(m_delegate->popover().isVisible());
    // Checked without waiting: the overlay must be gone by the time the popover shows.
    QVERIFY(!overlay.arrowWindow());
    QVERIFY(overlay.dimWindows().isEmpty());
    // Closes the popover again, because the next test starts by requiring it hidden.
    click(place, 1);
    QTRY_VERIFY(!m_delegate->popover().isVisible());
}

void TestStartup::leftClickTogglesThePopoverUnderTheItem()
{
    StatusItem *own = m_delegate->mainStatusItem();
    const QRect place = settledGeometry(own);
    QVERIFY(!place.isEmpty());
    PopoverWindow &popover = m_delegate->popover();
    QVERIFY(!popover.isVisible());

    click(place, 1);
    QTRY_VERIFY(popover.isVisible());
    QCOMPARE(popover.size(), QSize(300, 500));
    // QRect::bottom() is top + height - 1: an item 24 high at y = 0 has bottom 23, so a popover
    // top of 23 or more passes. This expects the tray above the popover.
    QVERIFY(popover.geometry().top() >= place.bottom());

    click(place, 1);
    QTRY_VERIFY(!popover.isVisible());
}

void TestStartup::rightClickOpensTheMenuNotThePopover()
{
    StatusItem *own = m_delegate->mainStatusItem();
    click(settledGeometry(own), 3);
    // The menu pointer may still be null while polling, so it is tested before isVisible().
    QTRY_VERIFY(m_delegate->applicationMenu() && m_delegate->applicationMenu()->isVisible());
    QVERIFY(!m_delegate->popover().isVisible());
    QStringList entries;
    // Separators have empty text and appear as "" in the list, so the grouping is checked along
    // with the entries.
    for (QAction *action : m_delegate->applicationMenu()->actions())
        entries << action->text();
    QCOMPARE(entries,
             QStringList({"Launch at Login", "Poke Notifications", "", "Check for Updates...", "",
                          "Reset Onboarding...", "Reset Entire App...",
                          "Debug: Add Photo Friend Manually...", "", "Quit"}));
    // An open menu grabs the pointer and would swallow the clicks of later tests.
    m_delegate->applicationMenu()->hide();
}

void TestStartup::noArrowOnceThePopoverIsOpen()
{
    // A click on the item before the arrow's time: the arrow does not come.
    ArrowOverlay &overlay = m_delegate->arrowOverlay();
    QVERIFY(!overlay.arrowWindow());
    m_delegate->showPopover();
    QTRY_VERIFY(m_delegate->popover().isVisible());
    // Asks for the arrow outright while the popover is open; the request itself must be refused.
    m_delegate->showArrowOverlay();
    QVERIFY(!overlay.arrowWindow());
    QVERIFY(overlay.dimWindows().isEmpty());
    m_delegate->popover().hide();
}

void TestStartup::photoOnThePhotoStepMovesOnToTheCode_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("expected");
    // Only the photo step moves on, and only to the code step after it.
    QTest::newRow("name") << 1 << 1;
    QTest::newRow("photo") << 2 << 3;
    QTest::newRow("share code") << 3 << 3;
    QTest::newRow("enter code") << 4 << 4;
    QTest::newRow("done") << 6 << 6;
}

void TestStartup::photoOnThePhotoStepMovesOnToTheCode()
{
    QFETCH(int, step);
    QFETCH(int, expected);
    OnboardingState &state = m_delegate->onboardingState();
    QVERIFY(!state.isCompleted());
    PopoverWindow &popover = m_delegate->popover();
    // Hidden first, so that a visible popover later can only come from the photo change.
    popover.hide();
    // The step is set before the photo, since the step decides how the change is treated.
    state.setCurrentStep(step);
    m_delegate->store().setUserPhoto(readTestData(step % 2 ? "coffee.png" : "astronaut.png"));
    // A move can be polled for, so the row 2 to 3 ends as soon as it happens. That nothing happens
    // can only be seen after a fixed time: the other rows wait 400 ms, 100 ms beyond the popover's
    // delay.
    if (expected != step) {
        // Moved on, the popover comes back with the new step.
        QTRY_COMPARE(state.currentStep(), expected);
        QTRY_VERIFY(popover.isVisible());
    } else {
        // The change is handled on the main queue, the popover 0.3 s later.
        QTest::qWait(400);
        QCOMPARE(state.currentStep(), expected);
        QVERIFY(!popover.isVisible());
    }
    popover.hide();
    // Clears the photo, so that the next row's picture is again a change from none.
    m_delegate->store().setUserPhoto(std::nullopt);
}

void TestStartup::popoverBehaviorFollowsOnboarding()
{
    PopoverWindow &popover = m_delegate->popover();
    QCOMPARE(popover.behavior(), PopoverWindow::Behavior::ApplicationDefined);
    m_delegate->onboardingState().setIsCompleted(true);
    QTRY_COMPARE(popover.behavior(), PopoverWindow::Behavior::Transient);
    m_delegate->onboardingState().setIsCompleted(false);
    QTRY_COMPARE(popover.behavior(), PopoverWindow::Behavior::ApplicationDefined);
}

void TestStartup::clickThatFollowsTheTraysActivationCloses()
{
    // Some trays (GNOME's) take the activation when their icon is pressed:
    // a transient popover closes on that, before the click itself arrives.
    // That click closed it; it must not open it again.
    m_delegate->onboardingState().setIsCompleted(true);
    PopoverWindow &popover = m_delegate->popover();
    QTRY_COMPARE(popover.behavior(), PopoverWindow::Behavior::Transient);
    const QRect place = settledGeometry(m_delegate->mainStatusItem());
    click(place, 1);
    // The popover must be active first, or the other window could not take the activation from it.
    QTRY_VERIFY(popover.isVisible() && popover.isActiveWindow());

    // Plays the part of the tray: activating it makes the transient popover lose the activation
    // and close.
    QWidget other;
    other.setGeometry(600, 400, 100, 100);
    other.show();
    other.activateWindow();
    QTRY_VERIFY(!popover.isVisible());
    click(place, 1);
    // A fixed wait, because a popover that wrongly reopened would need time to show.
    QTest::qWait(300);
    QVERIFY(!popover.isVisible());

    // A later click opens it as usual.
    QTest::qWait(PopoverWindow::reopenGuardMs);
    click(place, 1);
    QTRY_VERIFY(popover.isVisible());
    popover.hide();
    // Returns to unfinished onboarding, as the delegate started.
    m_delegate->onboardingState().setIsCompleted(false);
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
