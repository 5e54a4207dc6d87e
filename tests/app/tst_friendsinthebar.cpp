// Two users, each with the whole application (AppDelegate over its own
// profile and account) on one embedded store, in one process: friendships,
// profiles, pokes and notes travel through the real store and listeners.
#include "animations/ItemAnimation.h"
#include "app/AppDelegate.h"
#include "app/FriendListUpdater.h"
#include "app/StatusItem.h"
#include "backend/Backend.h"
#include "backend/FirebaseService.h"
#include "backend/StoreSession.h"
#include "model/Preferences.h"
#include "platform/Notifier.h"
#include "platform/SystemActivityPlatform.h"
#include "ui/FriendMenu.h"
#include "ui/LeaveNoteAlert.h"
#include "ui/RemoveFriendAlert.h"

#include "TestSupport.h"

#include <QAbstractButton>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

// Notifications as the application hands them over; the desktop side of
// posting is covered with a real notification server elsewhere.
class RecordingNotifier : public Notifier
{
public:
    // Grants the permission at once, without a dialog or a desktop service, so the application can
    // go on to post.
    void requestAuthorization() override { setAuthorization(Authorization::Authorized); }
    void post(const NotificationRequest &request) override { posted.append(request); }
    // In the order of posting. Nothing is removed, so the size is the number of notifications
    // since the application started.
    QList<NotificationRequest> posted;
};

struct User
{
    std::unique_ptr<AppDelegate> app;
    // Both pointers only observe: the objects are owned by `app` once start() has moved them
    // there, and they become invalid together with it.
    StoreSession *session = nullptr;
    RecordingNotifier *notifier = nullptr;

    QString userId() const { return app->store().userId(); }
    // Returns a copy of the first friend with this name. Later changes in the store do not reach
    // the copy, so tests call this again after each change they expect.
    std::optional<Friend> friendNamed(const QString &name) const
    {
        for (const Friend &f : app->store().friends())
            if (f.name == name)
                return f;
        return std::nullopt;
    }
    // Null while the friend or the item is missing, which makes it usable as a condition to wait
    // for. The name is resolved to the local id first, because the items are keyed by that id.
    StatusItem *itemOf(const QString &name) const
    {
        const std::optional<Friend> f = friendNamed(name);
        return f ? app->friendStatusItems().value(f->id) : nullptr;
    }
};

// Reads the poke documents addressed to a user from the store itself, independent of what the
// application shows. A failed query gives an empty list, so a wait for a certain number of pokes
// simply asks again.
QList<DocumentSnapshot> pokes(Backend &backend, const QString &to)
{
    const auto result = QCoro::waitFor(
        backend.runQuery(Query(QStringLiteral("pokes")).whereEqualTo(QStringLiteral("to"), to)));
    return result.ok() ? result.value() : QList<DocumentSnapshot>();
}

QAction *entry(QMenu *menu, const QString &title)
{
    // The text has to match exactly, including the emoji in titles that have one. No match gives
    // null.
    for (QAction *action : menu->actions())
        if (action->text() == title)
            return action;
    return nullptr;
}

// Answers the next modal alert once it is up.
template <typename Alert, typename Answer> void answerNextAlert(Answer answer)
{
    // Must be called before the code that opens the alert: a modal alert may run an event loop of
    // its own and hold up its caller. The polling then runs inside that loop. Whatever the answer
    // captures by reference has to live until the alert has been answered.
    QTimer::singleShot(0, [answer] {
        // On the heap, because it outlives both this callback and the function that scheduled it.
        QTimer *poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [poll, answer] {
            // Looks for the wanted alert type only. While there is no modal widget, or one of
            // another type, the timer keeps polling.
            if (auto *alert = qobject_cast<Alert *>(QApplication::activeModalWidget())) {
                // Deleted later, not at once, because this code is running inside the timer's own
                // signal.
                poll->deleteLater();
                answer(alert);
            }
        });
        poll->start(10);
    });
}

} // namespace

// Unlike a suite with one shared fixture, this one builds the store and both applications anew for
// each test. That is why tests can expect exact numbers of pokes, notifications and friends.
class TestFriendsInTheBar : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void befriendedUsersAppearInEachOthersBar();
    void pokesPlayOnTheSendersItemAndAreDelivered();
    void notesBecomeNotificationsAndNeverPlay();
    void profileChangesReachTheItem();
    void endingTheFriendshipRemovesBothItems();
    void floodOfPokesFromOneFriend();
    void pokesFromStrangersAreIgnored();
    void pokeChosenInTheMenuPlaysAndIsSent();
    void hoveringAPokePreviewsItOnTheUsersItem();
    void colourDotsSetAndClearTheColour();
    void noteLeftInTheAlertIsSentTrimmed();
    void removingInTheMenuEndsTheFriendship();
    void removeAlertNamesAVanishedFriendThisFriend();

private:
    User start(const QString &profile, const QString &name, const QString &photo);
    void befriend();

    std::unique_ptr<TemporaryHome> m_home;
    BackendConfig m_config;
    User m_ann, m_bob;
};

// Starts a complete application for one profile and returns once its published profile can be read
// from the store. The application runs in this process, so all waiting is done by turning the
// event loop.
User TestFriendsInTheBar::start(const QString &profileName, const QString &name,
                                const QString &photo)
{
    const Profile profile(profileName);
    {
        // The name has to be in the settings before the application starts on this profile. The
        // block ends this Preferences object before AppDelegate is created for the same profile.
        Preferences preferences(profile.settingsFile());
        preferences.setString(QString::fromLatin1(PreferenceKey::profileName), name);
    }
    User user;
    auto session = std::make_unique<StoreSession>(Backend::create(m_config, profile.backendDir()),
                                                  &systemActivityPlatform);
    // Taken before the move below, after which the local pointer is empty. The same holds for the
    // notifier.
    user.session = session.get();
    auto notifier = std::make_unique<RecordingNotifier>();
    user.notifier = notifier.get();
    user.app = std::make_unique<AppDelegate>(profile, std::move(session), std::move(notifier));
    // The spy has to be connected before the launch, or a signal sent during the launch would be
    // missed.
    QSignalSpy started(user.app.get(), &AppDelegate::backendStarted);
    user.app->applicationDidFinishLaunching();
    // QVERIFY contains a plain `return;`, which does not compile in a function that returns a
    // User. The lambda gives it a void function to leave.
    [&] { QVERIFY(eventually([&] { return started.size() == 1; })); }();
    // A new photo publishes the profile under the stored name.
    user.app->store().setUserPhoto(readTestData(photo));
    [&] {
        // Waits until both the name and the photo URL are in the document. A friend added before
        // that would be created with the placeholder, and tests that compare pictures would depend
        // on timing.
        QVERIFY(eventually([&] {
            const auto doc = QCoro::waitFor(user.session->backend().getDocument(
                DocumentPath(QStringLiteral("users"), user.userId())));
            return doc.ok() && doc.value().fields.value(QStringLiteral("name")).string() == name &&
                   doc.value().fields.contains(QStringLiteral("photoURL"));
        }));
    }();
    return user;
}

void TestFriendsInTheBar::init()
{
    m_home = std::make_unique<TemporaryHome>();
    m_config = BackendConfig();
    m_config.sqlitePath = m_home->path() + QStringLiteral("/store/backend.sqlite3");
    // Both users share one store file but have their own profile and account. Their photos differ,
    // so a picture that ends up on the wrong friend can be recognized.
    m_ann = start(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("astronaut.png"));
    m_bob = start(QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("coffee.png"));
}

void TestFriendsInTheBar::cleanup()
{
    // Assigning an empty User destroys the application with its session and notifier and clears
    // the observing pointers. Both applications are gone before the folder with their store is
    // removed.
    m_ann = {};
    m_bob = {};
    m_home.reset();
}

// Ann alone makes the friendship; Bob's application learns of it through the store.
void TestFriendsInTheBar::befriend()
{
    const Completion made =
        QCoro::waitFor(m_ann.app->firebaseService()->createFriendship(m_bob.userId()));
    QVERIFY(made.ok());
    // Waits for both sides, so that tests can use the items and friends afterwards without
    // checking them for null.
    QVERIFY(eventually([&] { return m_ann.itemOf("Bob") && m_bob.itemOf("Ann"); }));
}

void TestFriendsInTheBar::befriendedUsersAppearInEachOthersBar()
{
    befriend();
    const Friend bob = *m_ann.friendNamed("Bob");
    QCOMPARE(bob.remoteUserId, m_bob.userId());
    // No further wait is needed for the picture: a new friend is put into the list only after the
    // photo download has ended.
    QCOMPARE(bob.imageData, readTestData("coffee.png"));
    QVERIFY(bob.photoURL);
    // Without a status the tool tip is just the name. A status would be appended after a dash, as
    // profileChangesReachTheItem shows.
    QCOMPARE(m_ann.itemOf("Bob")->toolTip(), QStringLiteral("Bob"));
    QCOMPARE(m_bob.itemOf("Ann")->toolTip(), QStringLiteral("Ann"));
    // One profile listener per friend; the store on disk has the friend too.
    QVERIFY(m_ann.app->firebaseService()->profileListeners().contains(m_bob.userId()));
    // Saving runs in the background, so the file is complete only after this wait.
    QVERIFY(m_ann.app->store().waitForSaves(10000));
    QFile stored(m_ann.app->store().fileURL());
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QVERIFY(stored.readAll().contains(m_bob.userId().toUtf8()));
}

void TestFriendsInTheBar::pokesPlayOnTheSendersItemAndAreDelivered()
{
    befriend();
    StatusItem *annOnBob = m_bob.itemOf("Ann");
    m_ann.app->playPoke(QStringLiteral("wiggle"), m_ann.friendNamed("Bob")->id, true);
    // Played here on Bob's item, and on Bob's side on Ann's item.
    QCOMPARE(m_ann.itemOf("Bob")->animationPlayer().animationKey(), QStringLiteral("wiggle"));
    // On the sender's side the animation starts within the call and can be checked at once. Here
    // the poke has to travel through the store first, so this is polled.
    QVERIFY(eventually([&] { return annOnBob->animationPlayer().animationKey() == "wiggle"; }));
    // The status is written back to the store separately from the playing, so it needs a wait of
    // its own. The size check also shows that one poke made exactly one document.
    QVERIFY(eventually([&] {
        const auto sent = pokes(m_bob.session->backend(), m_bob.userId());
        return sent.size() == 1 && sent.first().fields.value(QStringLiteral("status")).string() ==
                                       QStringLiteral("delivered");
    }));
    // Nothing came back to Ann.
    QVERIFY(pokes(m_ann.session->backend(), m_ann.userId()).isEmpty());
}

void TestFriendsInTheBar::notesBecomeNotificationsAndNeverPlay()
{
    befriend();
    FirebaseService *service = m_ann.app->firebaseService();
    // The third argument is the text of the note. The second call passes an empty one, which is
    // still posted as a notification, with an empty body.
    QVERIFY(QCoro::waitFor(service->sendPoke(m_bob.userId(), QStringLiteral("message"),
                                             QStringLiteral("Back at 5")))
                .ok());
    // A note named like an animation still does not play.
    QVERIFY(
        QCoro::waitFor(service->sendPoke(m_bob.userId(), QStringLiteral("nuke"), QString())).ok());
    // Once both notifications are there, both notes have been handled, so the checks further down
    // that nothing plays are not made too early.
    QVERIFY(eventually([&] { return m_bob.notifier->posted.size() == 2; }));
    // The two arrive in one delivery, in no particular order.
    auto posted = m_bob.notifier->posted;
    // Puts the note with the text first, so that the checks below do not depend on the order of
    // arrival.
    if (posted[0].body.isEmpty())
        std::swap(posted[0], posted[1]);
    QCOMPARE(posted[0].title, QStringLiteral("Ann"));
    QCOMPARE(posted[0].body, QStringLiteral("Back at 5"));
    QVERIFY(posted[0].sound);
    QVERIFY(posted[0].imagePath && QFile::exists(*posted[0].imagePath));
    QCOMPARE(posted[1].title, QStringLiteral("Ann"));
    QCOMPARE(posted[1].body, QString());
    // Each note needs an identifier of its own to be told apart from the other, even though sender
    // and title are the same.
    QVERIFY(posted[1].identifier != posted[0].identifier);
    QVERIFY(!m_bob.itemOf("Ann")->animationPlayer().animationKey());
    QCOMPARE(m_bob.itemOf("Ann")->animationPlayer().zPosition(), 0.0);
}

void TestFriendsInTheBar::profileChangesReachTheItem()
{
    befriend();
    QVERIFY(
        QCoro::waitFor(m_bob.app->firebaseService()->updateStatus(QStringLiteral("coding"))).ok());
    // The tool tip is the visible end of the chain from Bob's document through Ann's listener and
    // store to her item. The friend is read only after it has changed, because friendNamed()
    // returns a copy.
    QVERIFY(eventually(
        [&] { return m_ann.itemOf("Bob")->toolTip() == QStringLiteral("Bob \u2014 coding"); }));
    const Friend bob = *m_ann.friendNamed("Bob");
    QCOMPARE(bob.status, QStringLiteral("coding"));
    QVERIFY(bob.statusUpdatedAt);
}

void TestFriendsInTheBar::endingTheFriendshipRemovesBothItems()
{
    befriend();
    // A QPointer becomes null when its object is destroyed, so the test can wait for the deletion
    // without touching a dangling pointer.
    QPointer<StatusItem> bobOnAnn = m_ann.itemOf("Bob");
    QPointer<StatusItem> annOnBob = m_bob.itemOf("Ann");
    // Bob ends the friendship that Ann made: either side can do so, and the item has to go on
    // both.
    QVERIFY(QCoro::waitFor(m_bob.app->firebaseService()->removeFriendship(m_ann.userId())).ok());
    QVERIFY(eventually([&] { return !bobOnAnn && !annOnBob; }));
    QVERIFY(m_ann.app->store().friends().isEmpty());
    QVERIFY(m_bob.app->store().friends().isEmpty());
}

void TestFriendsInTheBar::floodOfPokesFromOneFriend()
{
    befriend();
    // 500 pokes waiting in the store, as if sent while Bob was away.
    Backend &annBackend = m_ann.session->backend();
    const QStringList names = {QStringLiteral("wiggle"), QStringLiteral("nuke"),
                               QStringLiteral("unknown"), QStringLiteral("strobe")};
    QList<QCoro::Task<Outcome<DocumentPath>>> sends;
    for (int i = 0; i < 500; ++i) {
        FieldMap poke;
        poke.insert(QStringLiteral("from"), m_ann.userId());
        poke.insert(QStringLiteral("to"), m_bob.userId());
        // The four names take turns, so each occurs 125 times in 500 pokes. All of them must end
        // as delivered, whatever their name.
        poke.insert(QStringLiteral("animation"), names[i % names.size()]);
        poke.insert(QStringLiteral("status"), QStringLiteral("queued"));
        poke.insert(QStringLiteral("createdAt"), FieldValue::serverTimestamp());
        QVERIFY(QCoro::waitFor(annBackend.addDocument(QStringLiteral("pokes"), poke)).ok());
    }
    // How long the main thread is held at once while they arrive (reported,
    // not asserted: the benchmarks judge speed).
    QElapsedTimer sinceTick;
    sinceTick.start();
    qint64 longestGapMs = 0;
    QTimer ticker;
    // restart() returns the time since the last tick and begins a new measurement. With a 5 ms
    // timer the gaps are small while the loop is free; if the thread is busy for 80 ms, the next
    // tick records about 80.
    connect(&ticker, &QTimer::timeout, this,
            [&] { longestGapMs = std::max(longestGapMs, sinceTick.restart()); });
    ticker.start(5);
    QVERIFY(eventually(
        [&] {
            const auto all = pokes(m_bob.session->backend(), m_bob.userId());
            // The number is compared too, so a lost or doubled poke does not pass just because the
            // remaining ones are delivered.
            return all.size() == 500 &&
                   std::all_of(all.begin(), all.end(), [](const DocumentSnapshot &d) {
                       return d.fields.value(QStringLiteral("status")).string() == "delivered";
                   });
        },
        60000));
    qInfo("500 pokes: the main thread was held for %lld ms at most", longestGapMs);
    // The item ends at rest, and the flashes all end.
    StatusItem *annOnBob = m_bob.itemOf("Ann");
    // Delivery may be recorded while the last animation is still running, so the return to rest
    // and the end of the flashes are waited for separately.
    QVERIFY(eventually([&] { return annOnBob->animationPlayer().zPosition() == 0.0; }, 10000));
    QVERIFY(eventually([&] { return m_bob.app->activeFlashWindows().isEmpty(); }, 10000));
}

void TestFriendsInTheBar::pokesFromStrangersAreIgnored()
{
    befriend();
    Backend &annBackend = m_ann.session->backend();
    FieldMap poke;
    // The document is written directly so that it can name a sender who is not in Bob's friends
    // list. It has both an animation and a message, to cover playing as well as notifying.
    poke.insert(QStringLiteral("from"), QStringLiteral("SOMEONE-ELSE"));
    poke.insert(QStringLiteral("to"), m_bob.userId());
    poke.insert(QStringLiteral("animation"), QStringLiteral("nuke"));
    poke.insert(QStringLiteral("message"), QStringLiteral("hi"));
    poke.insert(QStringLiteral("status"), QStringLiteral("queued"));
    QVERIFY(QCoro::waitFor(annBackend.addDocument(QStringLiteral("pokes"), poke)).ok());
    // A friend's poke after it: once that one plays, the stranger's has been handled.
    m_ann.app->playPoke(QStringLiteral("bounce"), m_ann.friendNamed("Bob")->id, true);
    StatusItem *annOnBob = m_bob.itemOf("Ann");
    QVERIFY(eventually([&] { return annOnBob->animationPlayer().animationKey() == "bounce"; }));
    // These checks have to follow the wait above: on their own they would also pass before the
    // stranger's poke had arrived.
    QVERIFY(m_bob.notifier->posted.isEmpty());
    QVERIFY(m_bob.app->activeFlashWindows().isEmpty());
}

void TestFriendsInTheBar::pokeChosenInTheMenuPlaysAndIsSent()
{
    befriend();
    StatusItem *bobOnAnn = m_ann.itemOf("Bob");
    // With false the click opens the full menu with the poke entry. With true it opens the short
    // one that holds only the removal, as later tests do.
    m_ann.app->friendItemClicked(bobOnAnn, false);
    QMenu *menu = m_ann.app->friendMenu();
    QVERIFY(menu);
    QAction *pokeEntry = entry(menu, QStringLiteral("👉 Poke"));
    QVERIFY(pokeEntry && pokeEntry->menu());
    // trigger() stands for the user's choice, without a visible menu or a mouse. The entry shows
    // "Yeet", while the animation key that is played and sent is in lower case.
    entry(pokeEntry->menu(), QStringLiteral("Yeet"))->trigger();
    QCOMPARE(bobOnAnn->animationPlayer().animationKey(), QStringLiteral("yeet"));
    QVERIFY(eventually([&] {
        const auto sent = pokes(m_bob.session->backend(), m_bob.userId());
        return sent.size() == 1 &&
               sent.first().fields.value(QStringLiteral("animation")).string() == "yeet";
    }));
    QVERIFY(eventually(
        [&] { return m_bob.itemOf("Ann")->animationPlayer().animationKey() == "yeet"; }));
}

void TestFriendsInTheBar::hoveringAPokePreviewsItOnTheUsersItem()
{
    befriend();
    // Ann's own item, not the one of the friend whose menu is open: previews play there, so that
    // the friend's item stays still until a poke is really chosen.
    ItemAnimationPlayer &own = m_ann.app->mainStatusItem()->animationPlayer();
    m_ann.app->friendItemClicked(m_ann.itemOf("Bob"), false);
    QMenu *pokeMenu = entry(m_ann.app->friendMenu(), QStringLiteral("👉 Poke"))->menu();
    // The highlight handler is called directly instead of moving a mouse over the entry. The
    // preview loops until another entry is highlighted or the menu closes.
    m_ann.app->pokeMenuWillHighlight(entry(pokeMenu, QStringLiteral("Nuke")));
    QCOMPARE(own.animationKey(), QStringLiteral("nuke"));
    QCOMPARE(own.animation()->repeatCount, ItemAnimation::loopingRepeatCount);
    QVERIFY(own.masksToBounds());                                    // no flight in a preview
    QVERIFY(m_ann.app->activeFlashWindows().isEmpty());              // and no flash
    QVERIFY(!m_ann.itemOf("Bob")->animationPlayer().animationKey()); // not on the friend
    // Null means that no entry is highlighted; the preview has to end and leave the item at its
    // normal height.
    m_ann.app->pokeMenuWillHighlight(nullptr);
    QVERIFY(!own.animationKey());
    QCOMPARE(own.zPosition(), 0.0);
    // Backflip is used because it also changes the sublayer transform. Closing the menu has to
    // undo that as well, not only stop the animation, which the last check confirms.
    m_ann.app->pokeMenuWillHighlight(entry(pokeMenu, QStringLiteral("Backflip")));
    QCOMPARE(own.sublayerTransform().at(3, 4), -0.005);
    m_ann.app->friendMenu()->close();
    pokeMenu->hide(); // the submenu reports its closing
    m_ann.app->pokeMenuDidClose();
    QVERIFY(!own.animationKey());
    QVERIFY(own.sublayerTransform().isIdentity());
}

void TestFriendsInTheBar::colourDotsSetAndClearTheColour()
{
    befriend();
    // Opens the menu anew for each click, so the dots are built from the colour the friend has at
    // that moment. The dot is found by its object name, for example "colorDot_purple".
    const auto clickDot = [&](const QString &color) {
        m_ann.app->friendItemClicked(m_ann.itemOf("Bob"), false);
        QMenu *menu = m_ann.app->friendMenu();
        auto *dot = menu->findChild<QAbstractButton *>(QStringLiteral("colorDot_") + color);
        QVERIFY(dot);
        m_ann.app->colorFromMenu(dot);
        menu->close();
    };
    clickDot(QStringLiteral("purple"));
    QCOMPARE(m_ann.friendNamed("Bob")->bgColor, QStringLiteral("purple"));
    // Another colour replaces the present one directly. Over the three clicks the colour goes from
    // purple to green to "none".
    clickDot(QStringLiteral("green"));
    QCOMPARE(m_ann.friendNamed("Bob")->bgColor, QStringLiteral("green"));
    clickDot(QStringLiteral("green")); // the selected one again clears it
    QCOMPARE(m_ann.friendNamed("Bob")->bgColor, QStringLiteral("none"));
}

void TestFriendsInTheBar::noteLeftInTheAlertIsSentTrimmed()
{
    befriend();
    // Bob is away: the header offers a note.
    QList<Friend> friends = m_ann.app->store().friends();
    // Only Ann's local list is changed, without Bob's profile being involved. friends() is copied,
    // edited and set again so that the store takes the change; index 0 is Bob, her only friend.
    friends[0].presenceState = QStringLiteral("away");
    m_ann.app->store().setFriends(friends);

    const auto leaveNote = [&](const QString &typed) {
        m_ann.app->friendItemClicked(m_ann.itemOf("Bob"), false);
        auto *button = m_ann.app->friendMenu()->findChild<QAbstractButton *>("leaveNote");
        QVERIFY(button);
        // Checked after the alert has closed, so a failure cannot leave it open.
        QString message;
        bool fieldHasFocus = false;
        // The text is captured by value, the two results by reference. They stay valid because the
        // lambda waits below until the message has been filled in.
        answerNextAlert<LeaveNoteAlert>([typed, &message, &fieldHasFocus](LeaveNoteAlert *alert) {
            message = alert->messageText();
            fieldHasFocus = alert->focusWidget() == alert->lineEdit();
            alert->lineEdit()->setText(typed);
            alert->sendButton()->click();
        });
        m_ann.app->leaveMessageFromMenu(button);
        // Asked once the menu's code has returned.
        QVERIFY(eventually([&] { return !message.isEmpty(); }));
        QCOMPARE(message, QStringLiteral("Leave a message for Bob"));
        QVERIFY(fieldHasFocus);
    };
    // Nothing but white space must not be sent. It goes first, so a poke made from it would be in
    // the store before the second note arrives.
    leaveNote(QStringLiteral(" \n  \t"));
    leaveNote(QStringLiteral("  See you at 6\n"));
    QVERIFY(eventually([&] { return m_bob.notifier->posted.size() == 1; }));
    QCOMPARE(m_bob.notifier->posted[0].body, QStringLiteral("See you at 6"));
    // The blank note left no document behind: the trimmed one is the only poke, although the alert
    // was answered twice.
    QCOMPARE(pokes(m_bob.session->backend(), m_bob.userId()).size(), 1);
}

void TestFriendsInTheBar::removingInTheMenuEndsTheFriendship()
{
    befriend();
    QPointer<StatusItem> bobOnAnn = m_ann.itemOf("Bob");
    QPointer<StatusItem> annOnBob = m_bob.itemOf("Ann");
    // The second argument selects the short menu, whose only entry is the removal.
    m_ann.app->friendItemClicked(bobOnAnn, true);
    QMenu *menu = m_ann.app->friendMenu();
    QCOMPARE(menu->actions().size(), 1);
    QAction *remove = menu->actions().first();
    // In Qt action texts "&&" stands for a literal ampersand. Turning it back gives the text as
    // the user sees it.
    QCOMPARE(remove->text().replace("&&", "&"), QStringLiteral("Remove Bob..."));
    QString asked;
    // Arranged before the trigger below, since the alert may not return until it has been
    // answered. `asked` also serves as the sign that this has happened.
    answerNextAlert<RemoveFriendAlert>([&asked](RemoveFriendAlert *alert) {
        asked = alert->text();
        alert->removeButton()->click();
    });
    remove->trigger();
    QVERIFY(eventually([&] { return !asked.isEmpty(); }));
    QCOMPARE(asked, QStringLiteral("Remove Bob?"));
    // Gone here at once, and on Bob's side once the friendship has ended.
    QVERIFY(m_ann.app->store().friends().isEmpty());
    // Ann must stop listening to Bob's profile along with removing him, or updates for someone who
    // is no longer a friend would keep coming in.
    QVERIFY(!m_ann.app->firebaseService()->profileListeners().contains(m_bob.userId()));
    QVERIFY(eventually([&] { return !bobOnAnn && !annOnBob; }));
}

void TestFriendsInTheBar::removeAlertNamesAVanishedFriendThisFriend()
{
    befriend();
    m_ann.app->friendItemClicked(m_ann.itemOf("Bob"), true);
    QAction *remove = m_ann.app->friendMenu()->actions().first();
    remove->setData(QVariant::fromValue(QUuid::createUuid())); // a friend no longer there
    QString asked;
    answerNextAlert<RemoveFriendAlert>([&asked](RemoveFriendAlert *alert) {
        asked = alert->text();
        // Cancelled, so nothing may be removed. The last check confirms that Bob, whose id is no
        // longer in the action, is still in the list.
        alert->cancelButton()->click();
    });
    remove->trigger();
    QVERIFY(eventually([&] { return !asked.isEmpty(); }));
    QCOMPARE(asked, QStringLiteral("Remove this friend?"));
    QCOMPARE(m_ann.app->store().friends().size(), 1);
}

// With the widgets module in use this creates a QApplication, which the menus, alerts and
// activeModalWidget() need. init() and cleanup() run around each test function.
QTEST_MAIN(TestFriendsInTheBar)
#include "tst_friendsinthebar.moc"
