// The friend menus, built and clicked offscreen. One suite around one
// recording handler: longer than the usual file on purpose.

#include "model/Friend.h"
#include "ui/ColorDotButton.h"
#include "ui/FriendMenu.h"
#include "ui/FriendMenuHandler.h"
#include "ui/PresenceLine.h"
#include "ui/SystemColors.h"

#include "TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QWidgetAction>

#include <memory>

namespace {

// The fixed moment passed to each menu as the current time. Friends' dates are set relative to it,
// so texts such as "5 min. ago" do not depend on when the tests run.
const QDateTime now(QDate(2024, 3, 15), QTime(12, 0), Qt::UTC);

// Records every call the menus make, in order.
class RecordingHandler : public FriendMenuHandler
{
public:
    // One call as the handler received it. `sender` is only borrowed from the menu and is compared
    // as an address; it is null for a close, and for a highlight that has ended.
    struct Call
    {
        QString what;
        QObject *sender;
    };
    QList<Call> calls;

    void pokeFromMenu(QAction *sender) override { calls.append({QStringLiteral("poke"), sender}); }
    void leaveMessageFromMenu(QObject *sender) override
    {
        calls.append({QStringLiteral("leaveMessage"), sender});
    }
    void colorFromMenu(QObject *sender) override
    {
        calls.append({QStringLiteral("color"), sender});
    }
    void removeFromMenu(QAction *sender) override
    {
        calls.append({QStringLiteral("remove"), sender});
    }
    void pokeMenuWillHighlight(QAction *action) override
    {
        // `action` may be null, which means that no entry is highlighted any more, so it is stored
        // without being looked into.
        calls.append({QStringLiteral("highlight"), action});
    }
    void pokeMenuDidClose() override { calls.append({QStringLiteral("close"), nullptr}); }
};

// A friend with each optional part filled in, from which a test takes away what it needs absent.
// Idle with a remote user brings up the note button, last seen 3 * 3600 + 5 * 60 = 11100 seconds
// ago reads "3h 5m", the status is 300 seconds old, and blue rings the fourth dot.
Friend makeFriend()
{
    Friend f;
    f.id = QUuid::createUuid();
    f.name = QStringLiteral("Robin");
    f.imageData = readTestData(QStringLiteral("astronaut.png"));
    f.remoteUserId = QStringLiteral("user-robin");
    f.presenceState = QStringLiteral("idle");
    f.lastSeenAt = Timestamp::fromDateTime(now.addSecs(-(3 * 3600 + 5 * 60)));
    f.status = QStringLiteral("Out for lunch");
    f.statusUpdatedAt = Timestamp::fromDateTime(now.addSecs(-300));
    f.bgColor = QStringLiteral("blue");
    return f;
}

// Table cells hold optional text as a QVariant: an invalid one means absent, while
// QVariant(QString()) is valid and gives a present but empty string.
std::optional<QString> optionalString(const QVariant &cell)
{
    if (!cell.isValid())
        return std::nullopt;
    return cell.toString();
}

// Finds a custom view by the object name of its action. The result is null when no such entry
// exists or the entry carries no widget; otherwise the widget still belongs to the menu and goes
// away with it.
QWidget *viewOf(QMenu *menu, const QString &name)
{
    for (QAction *action : menu->actions()) {
        if (action->objectName() == name)
            if (auto *widgetAction = qobject_cast<QWidgetAction *>(action))
                return widgetAction->defaultWidget();
    }
    return nullptr;
}

// Needs both a matching title and an attached menu, so a plain entry with the same text is passed
// over. The title has to match exactly, emoji included.
QMenu *submenu(QMenu *menu, const QString &title)
{
    for (QAction *action : menu->actions())
        if (action->menu() && action->text() == title)
            return action->menu();
    return nullptr;
}

// popup() returns at once, unlike exec(), so the test keeps control; the wait then makes sure the
// menu is on screen before it is clicked or measured.
bool showMenu(QMenu *menu)
{
    menu->popup(QPoint(100, 100));
    return QTest::qWaitForWindowExposed(menu);
}

// Compares two colours channel by channel with a slack of 8, as drawn pixels may differ slightly
// from the named colour: 255 against 247 passes, against 246 it fails. Alpha is ignored.
bool near(QColor a, QColor b)
{
    return qAbs(a.red() - b.red()) <= 8 && qAbs(a.green() - b.green()) <= 8 &&
           qAbs(a.blue() - b.blue()) <= 8;
}

} // namespace

// The tests that need a menu each build their own friend, handler and menu, so no recorded call
// carries over. What they share is `now` and the time zone and locale set in initTestCase.
class TestFriendMenu : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void entriesInOrder_data();
    void entriesInOrder();
    void pokeAndGiftEntries();
    void triggeringAnEntryPassesItToTheHandler();

    void headerLayout();
    void headerPhoto();
    void undecodablePhotoLeavesTheImageEmpty();
    void leaveNoteButton_data();
    void leaveNoteButton();
    void leaveNoteClickClosesMenuAndCallsHandler();
    void clickOnTheHeaderKeepsMenuOpen();

    void statusEntry_data();
    void statusEntry();
    void longStatusWraps();
    void friendTextIsNeverMarkup();

    void colorRow_data();
    void colorRow();
    void leftClickOnDotCallsHandlerAndKeepsMenuOpen();
    void otherButtonsOnDotDoNothing_data();
    void otherButtonsOnDotDoNothing();

    void pokeHighlightFollowsHover();
    void pointerOverNoEntryHighlightsNothing();
    void closingPokeMenuEndsPreview();
    void giftMenuHasNoPreview();
    void giftsAreDrawnInColour();

    void removeMenu();
    void removeMenuShowsAmpersandsAsTyped();

    void payloadReaders();
    void colorDotPayloadNeedsAllKeys_data();
    void colorDotPayloadNeedsAllKeys();
};

// QTest runs this before the other slots. The expected texts are in English, so the zone and
// locale are pinned here and the machine's own settings cannot change them.
void TestFriendMenu::initTestCase()
{
    qputenv("TZ", "UTC");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TestFriendMenu::entriesInOrder_data()
{
    QTest::addColumn<QVariant>("status");
    QTest::addColumn<bool>("hasStatusEntry");
    QTest::newRow("no status") << QVariant() << false;
    // A status that is present but empty must give the same menu as an absent one.
    QTest::newRow("empty status") << QVariant(QString()) << false;
    QTest::newRow("status") << QVariant(QStringLiteral("Busy")) << true;
    // Spaces are not trimmed away: a status of two spaces still gets its entry.
    QTest::newRow("status of spaces") << QVariant(QStringLiteral("  ")) << true;
}

void TestFriendMenu::entriesInOrder()
{
    QFETCH(QVariant, status);
    QFETCH(bool, hasStatusEntry);

    Friend f = makeFriend();
    f.status = optionalString(status);
    // Declared before the menu, and so destroyed after it: the menu calls the handler for as long
    // as it lives. The other tests keep the same order.
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(f, now, handler));

    // Reduces the menu to one word per entry, so order, separators and kinds can be compared in
    // one go. A plain action would appear with the prefix "action:", which the expected list never
    // holds, so an unplanned entry fails the test.
    QStringList kinds;
    for (QAction *action : menu->actions()) {
        if (action->isSeparator())
            kinds << QStringLiteral("-");
        else if (action->menu())
            kinds << action->text();
        else if (qobject_cast<QWidgetAction *>(action))
            kinds << action->objectName();
        else
            kinds << QStringLiteral("action:") + action->text();
    }
    QStringList expected{QStringLiteral("friendHeader")};
    if (hasStatusEntry)
        expected << QStringLiteral("friendStatus");
    expected << QStringLiteral("-") << QStringLiteral("👉 Poke") << QStringLiteral("🎁 Gift")
             << QStringLiteral("-") << QStringLiteral("colorRow");
    QCOMPARE(kinds, expected);

    // Custom views fill their entries; the entries with submenus have no
    // action of their own.
    QCOMPARE(viewOf(menu.get(), QStringLiteral("friendHeader"))->size(), QSize(250, 44));
    QCOMPARE(viewOf(menu.get(), QStringLiteral("colorRow"))->size(), QSize(250, 30));
    // With a status the entries are header 0, status 1, separator 2, poke 3 and gift 4; without
    // one, poke and gift move up to 2 and 3. Triggering either must not reach the handler.
    menu->actions().at(hasStatusEntry ? 3 : 2)->trigger();
    menu->actions().at(hasStatusEntry ? 4 : 3)->trigger();
    QVERIFY(handler.calls.isEmpty());
}

void TestFriendMenu::pokeAndGiftEntries()
{
    const Friend f = makeFriend();
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(f, now, handler));

    QMenu *pokes = submenu(menu.get(), QStringLiteral("👉 Poke"));
    QVERIFY(pokes);
    // Pairs of the title shown and the animation name that the payload carries.
    const QList<QPair<QString, QString>> expectedPokes{{"Wiggle", "wiggle"},
                                                       {"Backflip", "backflip"},
                                                       {"Yeet", "yeet"},
                                                       {"Nuke", "nuke"},
                                                       {"Strobe", "strobe"}};
    // Compared before the loop, so that at(i) cannot run past the end of the menu.
    QCOMPARE(pokes->actions().size(), expectedPokes.size());
    for (int i = 0; i < expectedPokes.size(); ++i) {
        QAction *action = pokes->actions().at(i);
        QCOMPARE(action->text(), expectedPokes.at(i).first);
        QVERIFY(action->shortcut().isEmpty());
        const std::optional<PokePayload> payload = FriendMenu::pokePayload(action);
        QVERIFY(payload);
        // The payload names the friend as well as the animation, so the action alone tells a
        // handler whom to poke.
        QCOMPARE(*payload, (PokePayload{f.id, expectedPokes.at(i).second}));
    }

    QMenu *gifts = submenu(menu.get(), QStringLiteral("🎁 Gift"));
    QVERIFY(gifts);
    // In menu order. The third is written as code points to make its second one, the invisible
    // U+FE0F, plain to see.
    const QStringList emojis{
        QStringLiteral("🌮"), QStringLiteral("🍕"), QString::fromUtf16(u"\u2615\uFE0F"),
        QStringLiteral("🍪"),    QStringLiteral("🌈"), QStringLiteral("🔥"),
        QStringLiteral("💎"),    QStringLiteral("🚀"), QStringLiteral("🎵"),
        QStringLiteral("💐")};
    QCOMPARE(gifts->actions().size(), emojis.size());
    for (int i = 0; i < emojis.size(); ++i) {
        QAction *action = gifts->actions().at(i);
        QCOMPARE(action->text(), emojis.at(i));
        QVERIFY(action->shortcut().isEmpty());
        const std::optional<PokePayload> payload = FriendMenu::pokePayload(action);
        QVERIFY(payload);
        // A gift is a poke whose animation name is "gift_" followed by the very emoji shown, with
        // no separate table of names.
        QCOMPARE(*payload, (PokePayload{f.id, QStringLiteral("gift_") + emojis.at(i)}));
    }
    // The hot beverage carries its emoji presentation selector.
    QCOMPARE(FriendMenu::pokePayload(gifts->actions().at(2))->animation.toUcs4(),
             (QList<uint>{'g', 'i', 'f', 't', '_', 0x2615, 0xFE0F}));
}

// Both submenus report through pokeFromMenu; a handler can tell a gift from a poke only by the
// action it is given. trigger() works without showing the menu.
void TestFriendMenu::triggeringAnEntryPassesItToTheHandler()
{
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(makeFriend(), now, handler));
    // Index 2 is Yeet and index 1 of the gifts is the pizza, both counted from 0.
    QAction *yeet = submenu(menu.get(), QStringLiteral("👉 Poke"))->actions().at(2);
    QAction *pizza = submenu(menu.get(), QStringLiteral("🎁 Gift"))->actions().at(1);

    yeet->trigger();
    pizza->trigger();
    QCOMPARE(handler.calls.size(), 2);
    QCOMPARE(handler.calls.at(0).what, QStringLiteral("poke"));
    QCOMPARE(handler.calls.at(0).sender, yeet);
    QCOMPARE(handler.calls.at(1).what, QStringLiteral("poke"));
    QCOMPARE(handler.calls.at(1).sender, pizza);
}

void TestFriendMenu::headerLayout()
{
    const Friend f = makeFriend();
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(f, now, handler));
    QWidget *header = viewOf(menu.get(), QStringLiteral("friendHeader"));
    QVERIFY(header);

    auto *photo = header->findChild<QLabel *>(QStringLiteral("photo"));
    auto *name = header->findChild<QLabel *>(QStringLiteral("name"));
    auto *presence = header->findChild<QLabel *>(QStringLiteral("presence"));
    QVERIFY(photo && name && presence);

    // Top-left coordinates of frames given from the bottom-left of 250 × 44.
    QCOMPARE(photo->geometry(), QRect(12, 6, 32, 32));
    // The text column starts 8 pixels right of the photo, which ends at 12 + 32 = 44.
    QCOMPARE(name->geometry(), QRect(52, 6, 180, 18));
    QCOMPARE(name->text(), QStringLiteral("Robin"));
    QVERIFY(name->font().bold());
    QCOMPARE(name->font().pixelSize(), 14);

    // makeFriend sets the last sighting 11100 seconds before `now`, which is 3 hours and 5
    // minutes.
    QCOMPARE(presence->text(), QStringLiteral("Idle for 3h 5m"));
    QCOMPARE(presence->font().pixelSize(), 11);
    QVERIFY(!presence->font().bold());
    QCOMPARE(presence->palette().color(QPalette::WindowText), SystemColors::secondaryLabel());
    // Its width follows the text, as the note button is placed right after it. Its top comes from
    // a frame 4 up from the bottom and 14 high: 44 - 4 - 14 = 26.
    QCOMPARE(presence->geometry(), QRect(52, 26, presence->sizeHint().width(), 14));
    QVERIFY(presence->width() >= presence->fontMetrics().horizontalAdvance(presence->text()));
}

void TestFriendMenu::headerPhoto()
{
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(makeFriend(), now, handler));
    QVERIFY(showMenu(menu.get()));
    auto *photo = viewOf(menu.get(), QStringLiteral("friendHeader"))
                      ->findChild<QLabel *>(QStringLiteral("photo"));
    QVERIFY(!photo->pixmap().isNull());
    // The size without screen scaling: on a screen with ratio 2 the pixmap would hold 64 × 64
    // pixels and still count as 32 × 32.
    QCOMPARE(photo->pixmap().deviceIndependentSize(), QSizeF(32, 32));

    // Clipped to a disc: the corners are empty, the middle holds the photo.
    const QImage image = photo->pixmap().toImage();
    // Counted in real pixels, so the probes below hit the corners and the middle at any screen
    // ratio.
    const int side = image.width();
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    QCOMPARE(image.pixelColor(side - 1, side - 1).alpha(), 0);
    QCOMPARE(image.pixelColor(side / 2, side / 2).alpha(), 255);
}

void TestFriendMenu::undecodablePhotoLeavesTheImageEmpty()
{
    Friend f = makeFriend();
    // Bytes that no image format can read, standing in for a damaged photo.
    f.imageData = QByteArrayLiteral("not a picture");
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(f, now, handler));
    auto *photo = viewOf(menu.get(), QStringLiteral("friendHeader"))
                      ->findChild<QLabel *>(QStringLiteral("photo"));
    QVERIFY(photo);
    QVERIFY(photo->pixmap().isNull());
    // The label keeps its frame even without a picture, so the name and presence beside it do not
    // move.
    QCOMPARE(photo->geometry(), QRect(12, 6, 32, 32));
}

// The button appears only when the presence is exactly "idle" or "away" and the friend has a
// remote user id; each other row breaks one of these conditions.
void TestFriendMenu::leaveNoteButton_data()
{
    QTest::addColumn<QVariant>("presence");
    QTest::addColumn<bool>("hasRemoteUser");
    QTest::addColumn<bool>("shown");

    QTest::newRow("idle, remote") << QVariant(QStringLiteral("idle")) << true << true;
    QTest::newRow("away, remote") << QVariant(QStringLiteral("away")) << true << true;
    QTest::newRow("active, remote") << QVariant(QStringLiteral("active")) << true << false;
    QTest::newRow("offline, remote") << QVariant(QStringLiteral("offline")) << true << false;
    QTest::newRow("no presence, remote") << QVariant() << true << false;
    // The comparison respects case: "Away" is not "away" and counts as unknown.
    QTest::newRow("unknown presence, remote") << QVariant(QStringLiteral("Away")) << true << false;
    QTest::newRow("idle, local friend") << QVariant(QStringLiteral("idle")) << false << false;
    QTest::newRow("away, local friend") << QVariant(QStringLiteral("away")) << false << false;
}

void TestFriendMenu::leaveNoteButton()
{
    QFETCH(QVariant, presence);
    QFETCH(bool, hasRemoteUser);
    QFETCH(bool, shown);

    Friend f = makeFriend();
    f.presenceState = optionalString(presence);
    if (!hasRemoteUser)
        f.remoteUserId.reset();
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(f, now, handler));
    QWidget *header = viewOf(menu.get(), QStringLiteral("friendHeader"));
    auto *presenceLabel = header->findChild<QLabel *>(QStringLiteral("presence"));
    // Searches without a name, so a null result means the header has no push button at all, not
    // merely none by an expected name.
    auto *note = header->findChild<QPushButton *>();
    QCOMPARE(note != nullptr, shown);
    // The remaining checks look into the button, which does not exist in these rows.
    if (!shown)
        return;

    QCOMPARE(note->text(), QStringLiteral("Leave a note"));
    QVERIFY(note->isFlat());
    QCOMPARE(note->font().pixelSize(), 11);
    QCOMPARE(note->palette().color(QPalette::ButtonText), SystemColors::accent());
    // Follows the presence text with a gap of 2: a label 80 wide would put the button at 52 + 80 +
    // 2 = 134.
    QCOMPARE(note->x(), presenceLabel->x() + presenceLabel->width() + 2);
    // Height of the header, less 3 below the button and 15 for the button itself, which gives 26,
    // level with the presence text.
    QCOMPARE(note->y(), 44 - 3 - 15);
    QCOMPARE(note->height(), 15);
    QVERIFY(note->width() >= note->fontMetrics().horizontalAdvance(note->text()));
    // The longest line shown here, presence text and button together, still has to end inside the
    // 250 pixels of the header.
    QVERIFY(note->geometry().right() < 250);
    QCOMPARE(FriendMenu::friendIdPayload(note), std::optional<QUuid>(f.id));
    // A widget has no data() as an action has, so the id travels in a property of this name. The
    // raw value is checked beside the reader above, which fixes where it is kept.
    QCOMPARE(note->property("itemPayload").value<QUuid>(), f.id);
}

void TestFriendMenu::leaveNoteClickClosesMenuAndCallsHandler()
{
    // Notes whether the menu was still open when the handler ran.
    struct ObservingHandler : RecordingHandler
    {
        QMenu *menu = nullptr;
        // Starts as true, so the check below fails if the handler is never called.
        bool menuVisibleDuringCall = true;
        void leaveMessageFromMenu(QObject *sender) override
        {
            // Taken before the call is recorded, as the state at this moment is what the test is
            // about.
            menuVisibleDuringCall = menu->isVisible();
            RecordingHandler::leaveMessageFromMenu(sender);
        }
    };
    ObservingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(makeFriend(), now, handler));
    // The menu needs the handler to be built and the handler needs the menu to watch it, so the
    // pointer is filled in afterwards, before any click.
    handler.menu = menu.get();
    QVERIFY(showMenu(menu.get()));
    auto *note = viewOf(menu.get(), QStringLiteral("friendHeader"))->findChild<QPushButton *>();
    QVERIFY(note);

    QTest::mouseClick(note, Qt::LeftButton);
    QCOMPARE(handler.calls.size(), 1);
    QCOMPARE(handler.calls.at(0).what, QStringLiteral("leaveMessage"));
    QCOMPARE(handler.calls.at(0).sender, note);
    // The order matters here: the menu has to be closed already when the handler starts, not just
    // by the time the click is over.
    QVERIFY(!handler.menuVisibleDuringCall);
    QVERIFY(!menu->isVisible());
}

void TestFriendMenu::clickOnTheHeaderKeepsMenuOpen()
{
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(makeFriend(), now, handler));
    QVERIFY(showMenu(menu.get()));
    QWidget *header = viewOf(menu.get(), QStringLiteral("friendHeader"));
    // The first point lies right of the name, which ends before x = 232, and above it; the second
    // lies over the photo. Neither may close the menu as a click on an ordinary entry would.
    QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(240, 4));
    QTest::mouseClick(header, Qt::RightButton, {}, QPoint(20, 20));
    QWidget *status = viewOf(menu.get(), QStringLiteral("friendStatus"));
    // The status text begins at 14, 4, so this point lies on the text.
    QTest::mouseClick(status, Qt::LeftButton, {}, QPoint(20, 10));
    QVERIFY(menu->isVisible());
    QVERIFY(handler.calls.isEmpty());
}

void TestFriendMenu::statusEntry_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<QVariant>("updatedSecondsAgo");
    QTest::addColumn<QString>("expected");

    QTest::newRow("without date") << "Out for lunch" << QVariant() << "Out for lunch";
    QTest::newRow("5 min ago") << "Out for lunch" << QVariant(300) << "Out for lunch · 5 min. ago";
    // Five seconds beyond two full days keep the value clear of the boundary between one day and
    // two.
    QTest::newRow("2 days ago") << "Coding" << QVariant(2 * 86400 + 5) << "Coding · 2 days ago";
}

void TestFriendMenu::statusEntry()
{
    QFETCH(QString, status);
    QFETCH(QVariant, updatedSecondsAgo);
    QFETCH(QString, expected);

    Friend f = makeFriend();
    f.status = status;
    // makeFriend gives the status a date, which must go first or the row without one would still
    // show an age.
    f.statusUpdatedAt.reset();
    if (updatedSecondsAgo.isValid())
        f.statusUpdatedAt = Timestamp::fromDateTime(now.addSecs(-updatedSecondsAgo.toInt()));
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(f, now, handler));
    QWidget *view = viewOf(menu.get(), QStringLiteral("friendStatus"));
    QVERIFY(view);
    auto *label = view->findChild<QLabel *>(QStringLiteral("status"));
    QVERIFY(label);

    QCOMPARE(label->text(), expected);
    QVERIFY(label->wordWrap());
    QCOMPARE(label->textInteractionFlags(), Qt::NoTextInteraction);
    QVERIFY(label->font().italic());
    QCOMPARE(label->font().pixelSize(), 13);
    QCOMPARE(label->palette().color(QPalette::WindowText), SystemColors::secondaryLabel());
    QCOMPARE(label->geometry().topLeft(), QPoint(14, 4));
    // The row's 250 less a margin of 14 on each side leaves 222 for the text.
    QCOMPARE(label->width(), 250 - 2 * 14);
    QCOMPARE(view->width(), 250);
    QCOMPARE(view->height(), label->height() + 2 * 4);
    // Exactly the height the wrapped text needs at that width, so no line is cut and no gap is
    // left.
    QCOMPARE(label->height(), label->heightForWidth(label->width()));
}

void TestFriendMenu::longStatusWraps()
{
    Friend f = makeFriend();
    RecordingHandler handler;
    std::unique_ptr<QMenu> shortMenu(FriendMenu::build(f, now, handler));
    // Long enough to need more than one line at 222 pixels.
    f.status = QStringLiteral("Working from the lake house this week, reachable in the "
                              "evenings only, back on Monday with lots of photos");
    std::unique_ptr<QMenu> longMenu(FriendMenu::build(f, now, handler));

    QWidget *shortView = viewOf(shortMenu.get(), QStringLiteral("friendStatus"));
    QWidget *longView = viewOf(longMenu.get(), QStringLiteral("friendStatus"));
    QCOMPARE(longView->width(), 250);
    // A view is its text plus 8 pixels of margin, and the margin does not double with the lines.
    // With a line of 16 the short view is 24 high and two lines need 2 * 16 + 8 = 40, which is 2 *
    // 24 - 8.
    QVERIFY2(
        longView->height() >= 2 * shortView->height() - 8,
        qPrintable(QStringLiteral("%1 vs %2").arg(longView->height()).arg(shortView->height())));
}

void TestFriendMenu::friendTextIsNeverMarkup()
{
    Friend f = makeFriend();
    f.name = QStringLiteral("<b>Eve</b>");
    // Read as rich text, this would make the label try to load a local file as a picture; as plain
    // text it is merely shown.
    f.status = QStringLiteral("<img src=\"file:///etc/passwd\">");
    // With no date, no age is added and the label must equal the status to the letter.
    f.statusUpdatedAt.reset();
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(f, now, handler));
    auto *name = viewOf(menu.get(), QStringLiteral("friendHeader"))
                     ->findChild<QLabel *>(QStringLiteral("name"));
    auto *status = viewOf(menu.get(), QStringLiteral("friendStatus"))
                       ->findChild<QLabel *>(QStringLiteral("status"));
    QCOMPARE(name->textFormat(), Qt::PlainText);
    QCOMPARE(status->textFormat(), Qt::PlainText);
    QCOMPARE(status->text(), *f.status);
}

// The index is the dot's place from the left. A tag that is not among the five, even by the case
// of one letter, rings none of them.
void TestFriendMenu::colorRow_data()
{
    QTest::addColumn<QString>("bgColor");
    QTest::addColumn<int>("ringed"); // index of the ringed dot, -1 for none
    QTest::newRow("none") << "none" << -1;
    QTest::newRow("red") << "red" << 0;
    QTest::newRow("orange") << "orange" << 1;
    QTest::newRow("green") << "green" << 2;
    QTest::newRow("blue") << "blue" << 3;
    QTest::newRow("purple") << "purple" << 4;
    QTest::newRow("unknown tag") << "pink" << -1;
    QTest::newRow("case differs") << "Red" << -1;
}

void TestFriendMenu::colorRow()
{
    QFETCH(QString, bgColor);
    QFETCH(int, ringed);

    Friend f = makeFriend();
    f.bgColor = bgColor;
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(f, now, handler));
    QVERIFY(showMenu(menu.get()));
    QWidget *row = viewOf(menu.get(), QStringLiteral("colorRow"));
    QVERIFY(row);
    QCOMPARE(row->size(), QSize(250, 30));

    const QStringList names{"red", "orange", "green", "blue", "purple"};
    const QList<QColor> colors{SystemColors::red(), SystemColors::orange(), SystemColors::green(),
                               SystemColors::blue(), SystemColors::purple()};
    const QList<ColorDotButton *> dots = row->findChildren<ColorDotButton *>();
    QCOMPARE(dots.size(), 5);
    const QImage image = row->grab().toImage();
    const qreal dpr = image.devicePixelRatio();
    // Maps a point of the row to the grabbed image, which has more pixels on a scaled screen: at
    // ratio 2 the point 9, 9 is read at 18, 18.
    auto pixel = [&](QPoint p) { return image.pixelColor((QPointF(p) * dpr).toPoint()); };

    for (int i = 0; i < 5; ++i) {
        auto *dot = row->findChild<ColorDotButton *>(QStringLiteral("colorDot_") + names.at(i));
        QVERIFY(dot);
        // Dots are 18 wide and 26 apart, which leaves gaps of 8; their left edges lie at 14, 40,
        // 66, 92 and 118.
        QCOMPARE(dot->geometry(), QRect(14 + 26 * i, 6, 18, 18));
        QVERIFY(dot->text().isEmpty());
        QCOMPARE(dot->isRinged(), i == ringed);

        const std::optional<ColorDotPayload> payload = FriendMenu::colorDotPayload(dot);
        QVERIFY(payload);
        // Each dot carries the colour it stands for and the friend's present one, the latter
        // copied as it is even when it is no known tag, such as "pink".
        QCOMPARE(*payload, (ColorDotPayload{f.id, names.at(i), bgColor}));

        // The middle shows the colour; one pixel in from the left edge lies on
        // the 2 px ring of the chosen dot and inside the fill of the others.
        const QPoint origin = dot->pos();
        // The dot is 18 by 18, so 9, 9 is its middle, which shows the fill whether or not the dot
        // is ringed.
        QVERIFY(near(pixel(origin + QPoint(9, 9)), colors.at(i)));
        const QColor edge = pixel(origin + QPoint(1, 9));
        if (i == ringed)
            QVERIFY2(near(edge, Qt::white), qPrintable(edge.name()));
        else
            QVERIFY2(near(edge, colors.at(i)), qPrintable(edge.name()));
        // Outside the disc (the corner of its square) nothing of the dot is drawn.
        QVERIFY(!near(pixel(origin), colors.at(i)));
    }
}

void TestFriendMenu::leftClickOnDotCallsHandlerAndKeepsMenuOpen()
{
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(makeFriend(), now, handler));
    QVERIFY(showMenu(menu.get()));
    QWidget *row = viewOf(menu.get(), QStringLiteral("colorRow"));
    auto *green = row->findChild<ColorDotButton *>(QStringLiteral("colorDot_green"));
    auto *blue = row->findChild<ColorDotButton *>(QStringLiteral("colorDot_blue"));

    // The second click works only if the first left the menu open.
    QTest::mouseClick(green, Qt::LeftButton);
    QTest::mouseClick(blue, Qt::LeftButton);
    QCOMPARE(handler.calls.size(), 2);
    QCOMPARE(handler.calls.at(0).what, QStringLiteral("color"));
    QCOMPARE(handler.calls.at(0).sender, green);
    QCOMPARE(handler.calls.at(1).sender, blue);
    QVERIFY(menu->isVisible());
    // The dots keep the ring they were built with.
    QVERIFY(blue->isRinged());
    QVERIFY(!green->isRinged());
}

void TestFriendMenu::otherButtonsOnDotDoNothing_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::newRow("right") << Qt::RightButton;
    QTest::newRow("middle") << Qt::MiddleButton;
}

void TestFriendMenu::otherButtonsOnDotDoNothing()
{
    QFETCH(Qt::MouseButton, button);
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(makeFriend(), now, handler));
    QVERIFY(showMenu(menu.get()));
    QWidget *row = viewOf(menu.get(), QStringLiteral("colorRow"));
    auto *red = row->findChild<ColorDotButton *>(QStringLiteral("colorDot_red"));

    QTest::mouseClick(red, button);
    // The last dot ends at 118 + 18 = 136, so x = 200 lies on the bare row, where even the left
    // button must do nothing.
    QTest::mouseClick(row, button, {}, QPoint(200, 15));
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(200, 15));
    QVERIFY(handler.calls.isEmpty());
    QVERIFY(menu->isVisible());
}

void TestFriendMenu::pokeHighlightFollowsHover()
{
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(makeFriend(), now, handler));
    QMenu *pokes = submenu(menu.get(), QStringLiteral("👉 Poke"));
    // The submenu is opened by itself, without its parent, which is enough for it to report
    // highlights.
    pokes->popup(QPoint(300, 100));
    QVERIFY(QTest::qWaitForWindowExposed(pokes));

    QAction *backflip = pokes->actions().at(1);
    QAction *nuke = pokes->actions().at(3);
    QTest::mouseMove(pokes, pokes->actionGeometry(backflip).center());
    // Mouse moves may take effect late, so the test waits for the first report before it moves on;
    // otherwise the two moves could merge into one.
    QTRY_VERIFY(!handler.calls.isEmpty());
    QTest::mouseMove(pokes, pokes->actionGeometry(nuke).center());
    // Exactly two: moving from one entry to another reports the new entry alone, with no null in
    // between.
    QTRY_COMPARE(handler.calls.size(), 2);
    QCOMPARE(handler.calls.at(0).what, QStringLiteral("highlight"));
    QCOMPARE(handler.calls.at(0).sender, backflip);
    QCOMPARE(handler.calls.at(1).what, QStringLiteral("highlight"));
    QCOMPARE(handler.calls.at(1).sender, nuke);

    // Keyboard navigation highlights too.
    pokes->setActiveAction(pokes->actions().at(4));
    // This takes effect within the call, so the count can be compared at once, without retrying.
    QCOMPARE(handler.calls.size(), 3);
    QCOMPARE(handler.calls.at(2).sender, pokes->actions().at(4));

    // The pointer leaves the submenu: no entry is highlighted any more.
    QEvent leave(QEvent::Leave);
    // Sent straight to the submenu, so the result does not depend on where the real pointer is.
    QCoreApplication::sendEvent(pokes, &leave);
    QCOMPARE(handler.calls.size(), 4);
    QCOMPARE(handler.calls.at(3).what, QStringLiteral("highlight"));
    QCOMPARE(handler.calls.at(3).sender, nullptr);
    // Said once, not again for every further event.
    QCoreApplication::sendEvent(pokes, &leave);
    // Still four: a null is reported only when an entry was highlighted before.
    QCOMPARE(handler.calls.size(), 4);
}

void TestFriendMenu::pointerOverNoEntryHighlightsNothing()
{
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(makeFriend(), now, handler));
    QMenu *pokes = submenu(menu.get(), QStringLiteral("👉 Poke"));
    pokes->popup(QPoint(300, 100));
    QVERIFY(QTest::qWaitForWindowExposed(pokes));

    // An open menu sees the pointer also outside its frame, where there is no
    // entry.
    const QPoint empty(10, pokes->height() + 10);
    // Makes sure that the point, 10 pixels below the menu's lower edge, really has no entry; the
    // test would prove nothing otherwise.
    QVERIFY(!pokes->actionAt(empty));
    // An entry has to be highlighted first, as only then is there a highlight to end.
    pokes->actions().at(0)->hover();
    QCOMPARE(handler.calls.size(), 1);
    QCOMPARE(handler.calls.at(0).sender, pokes->actions().at(0));

    // Built by hand because the point lies outside the menu, with its global position worked out
    // to match.
    QMouseEvent move(QEvent::MouseMove, empty, pokes->mapToGlobal(empty), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(pokes, &move);
    QCOMPARE(handler.calls.size(), 2);
    QCOMPARE(handler.calls.at(1).sender, nullptr);
}

void TestFriendMenu::closingPokeMenuEndsPreview()
{
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(makeFriend(), now, handler));
    QMenu *pokes = submenu(menu.get(), QStringLiteral("👉 Poke"));
    pokes->popup(QPoint(300, 100));
    QVERIFY(QTest::qWaitForWindowExposed(pokes));
    pokes->actions().at(0)->hover();
    pokes->hide();

    // Two calls and no more: closing reports the close alone, without a null highlight before it.
    QCOMPARE(handler.calls.size(), 2);
    QCOMPARE(handler.calls.at(0).what, QStringLiteral("highlight"));
    QCOMPARE(handler.calls.at(1).what, QStringLiteral("close"));
}

void TestFriendMenu::giftMenuHasNoPreview()
{
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(makeFriend(), now, handler));
    QMenu *gifts = submenu(menu.get(), QStringLiteral("🎁 Gift"));
    gifts->popup(QPoint(300, 100));
    QVERIFY(QTest::qWaitForWindowExposed(gifts));
    // The mouse move, hover, leave and hide that follow are what make the poke menu report; the
    // gift menu must stay silent through each of them.
    QTest::mouseMove(gifts, gifts->actionGeometry(gifts->actions().at(3)).center());
    gifts->actions().at(4)->hover();
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(gifts, &leave);
    gifts->hide();
    // Hovering the poke entry in the main menu is no poke highlight either.
    QVERIFY(showMenu(menu.get()));
    menu->setActiveAction(menu->actions().at(2));
    menu->hide();
    QVERIFY(handler.calls.isEmpty());
}

void TestFriendMenu::giftsAreDrawnInColour()
{
    // ☕, which the text font also has a plain glyph for, is drawn from the
    // colour emoji font as the other gifts are.
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::build(makeFriend(), now, handler));
    QMenu *gifts = submenu(menu.get(), QStringLiteral("🎁 Gift"));
    // The menu is never shown, so it is given its proper size here before it is drawn into an
    // image.
    gifts->adjustSize();
    const QImage drawn = gifts->grab().toImage();
    QAction *coffee = nullptr;
    // Compares only the first character, as the variation selector follows it in the entry's text.
    for (QAction *gift : gifts->actions())
        if (gift->text().startsWith(QChar(0x2615)))
            coffee = gift;
    QVERIFY(coffee);
    const QRect row = gifts->actionGeometry(coffee);
    int coloured = 0;
    for (int y = row.top(); y <= row.bottom(); ++y)
        for (int x = row.left(); x <= row.right(); ++x) {
            const QColor pixel = drawn.pixelColor(x, y);
            // Counts pixels that are both clearly coloured and not nearly black. Black, white and
            // grey have no saturation, so a plain text glyph adds nothing.
            coloured += pixel.saturation() > 80 && pixel.value() > 60 ? 1 : 0;
        }
    // Asks for more than a few pixels, so that a stray one cannot pass for a colour glyph.
    QVERIFY(coloured > 4);
}

void TestFriendMenu::removeMenu()
{
    const Friend f = makeFriend();
    RecordingHandler handler;
    // Built apart from the friend's main menu and without the current time, as nothing in it
    // depends on time.
    std::unique_ptr<QMenu> menu(FriendMenu::buildRemoveMenu(f, handler));
    QCOMPARE(menu->actions().size(), 1);
    QAction *remove = menu->actions().at(0);
    QCOMPARE(remove->text(), QStringLiteral("Remove Robin..."));
    QCOMPARE(FriendMenu::friendIdPayload(remove), std::optional<QUuid>(f.id));
    QCOMPARE(remove->data().value<QUuid>(), f.id);
    // The same data field serves both kinds of payload, so the poke reader has to refuse an id.
    QVERIFY(!FriendMenu::pokePayload(remove));

    remove->trigger();
    QCOMPARE(handler.calls.size(), 1);
    QCOMPARE(handler.calls.at(0).what, QStringLiteral("remove"));
    QCOMPARE(handler.calls.at(0).sender, remove);
}

void TestFriendMenu::removeMenuShowsAmpersandsAsTyped()
{
    Friend f = makeFriend();
    f.name = QStringLiteral("Tom & Jerry");
    RecordingHandler handler;
    std::unique_ptr<QMenu> menu(FriendMenu::buildRemoveMenu(f, handler));
    QAction *remove = menu->actions().at(0);
    // "&&" is how a menu title shows one "&" instead of a mnemonic.
    QCOMPARE(remove->text(), QStringLiteral("Remove Tom && Jerry..."));
    QCOMPARE(remove->iconText(), QStringLiteral("Remove Tom & Jerry")); // without the "..."
}

// The readers must tell payloads apart by the type stored and answer with nothing for a null
// pointer, a missing payload or one of another kind, so callers can pass on whatever sender they
// got.
void TestFriendMenu::payloadReaders()
{
    const QUuid id = QUuid::createUuid();
    QAction plain(QStringLiteral("plain"));
    QVERIFY(!FriendMenu::pokePayload(&plain));
    QVERIFY(!FriendMenu::pokePayload(nullptr));
    QVERIFY(!FriendMenu::friendIdPayload(&plain));
    QVERIFY(!FriendMenu::friendIdPayload(nullptr));
    QVERIFY(!FriendMenu::colorDotPayload(&plain));

    // A friend id on an action's data or on any object's property.
    QAction withId;
    withId.setData(QVariant::fromValue(id));
    QCOMPARE(FriendMenu::friendIdPayload(&withId), std::optional<QUuid>(id));
    QObject button;
    button.setProperty("itemPayload", QVariant::fromValue(id));
    QCOMPARE(FriendMenu::friendIdPayload(&button), std::optional<QUuid>(id));

    // Text that looks like an id is not an id payload; a poke payload is not one either.
    QAction textId;
    // A QVariant can convert such text into a QUuid, so a reader that merely asked for a
    // conversion would accept it; the stored type is what counts.
    textId.setData(id.toString());
    QVERIFY(!FriendMenu::friendIdPayload(&textId));
    QAction poke;
    poke.setData(QVariant::fromValue(PokePayload{id, QStringLiteral("yeet")}));
    QVERIFY(!FriendMenu::friendIdPayload(&poke));
    QCOMPARE(FriendMenu::pokePayload(&poke), (std::optional<PokePayload>(PokePayload{id, "yeet"})));
}

// Starts from one complete record and spoils one thing per row, so each failing row points at a
// single rule.
void TestFriendMenu::colorDotPayloadNeedsAllKeys_data()
{
    const QUuid id = QUuid::createUuid();
    const QVariantMap full{{"friendId", QVariant::fromValue(id)},
                           {"color", QStringLiteral("red")},
                           {"currentColor", QStringLiteral("none")}};
    QTest::addColumn<QVariant>("payload");
    QTest::addColumn<bool>("readable");

    QTest::newRow("complete") << QVariant(full) << true;
    // Adds three rows, one for each key left out.
    for (const QString &key : full.keys()) {
        QVariantMap missing = full;
        missing.remove(key);
        QTest::newRow(qPrintable(QStringLiteral("without ") + key)) << QVariant(missing) << false;
    }
    QVariantMap textId = full;
    textId.insert(QStringLiteral("friendId"), id.toString());
    QTest::newRow("id as text") << QVariant(textId) << false;
    QVariantMap numberColor = full;
    // A number could be converted to text, but the reader must want text as stored.
    numberColor.insert(QStringLiteral("color"), 3);
    QTest::newRow("colour not text") << QVariant(numberColor) << false;
    QTest::newRow("not a record") << QVariant(QStringLiteral("red")) << false;
    // Setting a property to an invalid QVariant leaves the object without it, so this row stands
    // for an object that never had a payload.
    QTest::newRow("no property") << QVariant() << false;
}

void TestFriendMenu::colorDotPayloadNeedsAllKeys()
{
    QFETCH(QVariant, payload);
    QFETCH(bool, readable);
    QObject dot;
    dot.setProperty("itemPayload", payload);
    const std::optional<ColorDotPayload> read = FriendMenu::colorDotPayload(&dot);
    QCOMPARE(read.has_value(), readable);
    // Only the complete record gets here, which is why its colours can be written out.
    if (readable) {
        QCOMPARE(read->color, QStringLiteral("red"));
        QCOMPARE(read->currentColor, QStringLiteral("none"));
        // The id is made at random for each run, so it is read back from the row instead of being
        // compared with a constant.
        QCOMPARE(read->friendId, payload.toMap().value("friendId").value<QUuid>());
    }
}

QTEST_MAIN(TestFriendMenu)
#include "tst_friendmenu.moc"
