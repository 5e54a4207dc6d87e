/*
 * Pokes are played through a real AppDelegate and checked in three places: the documents stored
 * under "pokes", the state of the item's animation player, and the flash windows. Each test gets
 * its own temporary home, signed-in session and delegate with three friends, and cleanup takes
 * them down in reverse order. playPoke sets the animation state before it returns, while sending,
 * later flashes and the reset to rest come through the event loop, so those checks poll with QTRY
 * macros. FlashRecorder has to exist before the poke, because it sees just the flashes announced
 * after it connects.
 */
#include "animations/ItemAnimationPlayer.h"
#include "animations/ScreenFlashWindow.h"
#include "app/AppDelegate.h"
#include "app/FriendItems.h"
#include "app/StatusItem.h"
#include "backend/Backend.h"
#include "backend/StoreSession.h"
#include "model/PngData.h"
#include "platform/FreedesktopNotifier.h"
#include "platform/SystemActivityPlatform.h"

#include "TestSupport.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QPainter>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTest>

namespace {

// Fills the whole square, so for an opaque colour no pixel is transparent. The encoder's result is
// dereferenced at once, so encoding has to succeed.
QByteArray discPng(QColor color)
{
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(color);
    return *pngData(image);
}

// The id is random on each call, so friends of the same name still have separate entries in the
// item map. Passing nullopt makes a friend whose pokes play here but have nowhere to go.
Friend makeFriend(const QString &name, std::optional<QString> remoteUserId)
{
    Friend f;
    f.id = QUuid::createUuid();
    f.name = name;
    f.imageData = discPng(Qt::red);
    f.remoteUserId = remoteUserId;
    return f;
}

// The values are copied out of the window while the signal is handled, so a test can still read
// them after the window has closed.
struct RecordedFlash
{
    double at; // seconds after the recorder started
    QColor color;
    int pulses;
    double duration;
    bool hasImage;
};

// Every flash the delegate shows, with when it was shown.
class FlashRecorder : public QObject
{
public:
    // The clock starts before the connection is made, so times count from construction. With the
    // recorder as the context object, the connection ends when a test's local recorder goes out of
    // scope, before cleanup destroys the delegate.
    explicit FlashRecorder(AppDelegate &delegate)
    {
        clock.start();
        connect(&delegate, &AppDelegate::screenFlashShown, this, [this](ScreenFlashWindow *w) {
            // Nanoseconds are turned into fractional seconds so that they compare directly with
            // durations: 150,000,000 ns is recorded as 0.15.
            flashes.append({clock.nsecsElapsed() / 1e9, w->color(), w->pulseCount(), w->duration(),
                            w->hasImage()});
        });
    }
    QElapsedTimer clock;
    QList<RecordedFlash> flashes;
};

} // namespace

class TestPokePlayback : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void pokeGoesOnlyToFriendsWithItemAndRemoteId();
    void unknownNameIsSentAndResetButAnimatesNothing();
    void nukeUnclipsAndFlashesThreeTimes();
    void strobeFlashesTheItemPictureTenTimes();
    void flashAndGiftFlashOnce();
    void previewShowsNoSideEffectsButKeepsPerspective();
    void settleResetPutsTheItemBackToRest();
    void laterPokeIsNotCutShortByAnEarlierReset();
    void framesAreDrawnIntoTheIcon();
    void delayedStepsDoNothingOnceTheDelegateIsGone();
    void giftImageIsCentredText();
    void flashesStackUpToALimit();

private:
    // Waits for the query to finish before returning. A failed query looks the same as no pokes,
    // so a caller that polls for a size just tries again.
    QList<DocumentSnapshot> sentPokes();

    std::unique_ptr<TemporaryHome> m_home;
    std::unique_ptr<AppDelegate> m_delegate;
    // Borrowed: the delegate takes ownership of the session in init, so this pointer is valid only
    // while m_delegate lives.
    StoreSession *m_session = nullptr;
    Friend m_remote, m_local, m_itemless;
};

// Runs before each test function. If a check in here fails, that test function is skipped, so the
// tests can use the delegate and its items without checking them first.
void TestPokePlayback::init()
{
    m_home = std::make_unique<TemporaryHome>();
    BackendConfig config;
    config.sqlitePath = m_home->path() + QStringLiteral("/store/backend.sqlite3");
    const Profile profile;
    auto session = std::make_unique<StoreSession>(Backend::create(config, profile.backendDir()),
                                                  &systemActivityPlatform);
    // Taken before the unique_ptr is moved into the delegate. Only ownership moves, not the
    // object, so the address stays good for sentPokes.
    m_session = session.get();
    QVERIFY(QCoro::waitFor(m_session->signInAnonymously()).userId);
    m_delegate = std::make_unique<AppDelegate>(profile, std::move(session),
                                               std::make_unique<FreedesktopNotifier>());

    m_remote = makeFriend(QStringLiteral("Ann"), QStringLiteral("ann-user"));
    m_local = makeFriend(QStringLiteral("Bob"), std::nullopt);
    m_itemless = makeFriend(QStringLiteral("Cy"), QStringLiteral("cy-user"));
    m_delegate->store().setFriends({m_remote, m_local, m_itemless});
    // Cy is in the store but is left out here, and so has no status item. That is the case the
    // first test needs.
    m_delegate->refreshFriendItems({m_remote, m_local});
    // The photos are decoded off the main thread.
    QTRY_COMPARE_WITH_TIMEOUT(m_delegate->friendItems().pendingPhotoDecodes(), 0, 10000);
}

// The delegate goes first because it owns the session, whose database path lies inside the
// temporary home. Resetting an already empty delegate is harmless, which matters after the test
// that destroys it itself.
void TestPokePlayback::cleanup()
{
    m_delegate.reset();
    m_session = nullptr;
    m_home.reset();
}

QList<DocumentSnapshot> TestPokePlayback::sentPokes()
{
    const Outcome<QList<DocumentSnapshot>> result =
        QCoro::waitFor(m_session->backend().runQuery(Query(QStringLiteral("pokes"))));
    return result.ok() ? result.value() : QList<DocumentSnapshot>();
}

void TestPokePlayback::pokeGoesOnlyToFriendsWithItemAndRemoteId()
{
    StatusItem *localItem = m_delegate->friendStatusItems().value(m_local.id);

    // No item: nothing plays and nothing is sent.
    m_delegate->playPoke(QStringLiteral("wiggle"), m_itemless.id, true);
    // No backend id: plays here only.
    m_delegate->playPoke(QStringLiteral("bounce"), m_local.id, true);
    QCOMPARE(localItem->animationPlayer().animationKey(), QStringLiteral("bounce"));
    // Sending off: plays, sends nothing.
    m_delegate->playPoke(QStringLiteral("pulse"), m_remote.id, false);
    // The one poke that goes out.
    m_delegate->playPoke(QStringLiteral("spin"), m_remote.id, true);
    QCOMPARE(m_delegate->friendStatusItems().value(m_remote.id)->animationPlayer().animationKey(),
             QStringLiteral("spin"));

    // Sending finishes later than playPoke, hence the polling. "spin" was the last of the four
    // pokes, so finding it as the only document also shows that the three before it left nothing
    // behind.
    QTRY_COMPARE(sentPokes().size(), 1);
    const FieldMap poke = sentPokes().first().fields;
    QCOMPARE(poke.value(QStringLiteral("to")).string(), QStringLiteral("ann-user"));
    QCOMPARE(poke.value(QStringLiteral("animation")).string(), QStringLiteral("spin"));
    // A poke without a message leaves the field out altogether rather than storing an empty
    // string.
    QVERIFY(!poke.contains(QStringLiteral("message")));
}

// Names are matched by case: "Nuke" is not "nuke", so it takes the path of a name the catalogue
// does not know. The name is still sent exactly as given.
void TestPokePlayback::unknownNameIsSentAndResetButAnimatesNothing()
{
    FlashRecorder recorder(*m_delegate);
    StatusItem *item = m_delegate->friendStatusItems().value(m_remote.id);
    ItemAnimationPlayer &layer = item->animationPlayer();
    QElapsedTimer clock;
    // Started before the poke, so the elapsed time checked below covers the whole delay and cannot
    // come out too short.
    clock.start();
    m_delegate->playPoke(QStringLiteral("Nuke"), m_remote.id, true);

    // Cleared and lifted, but nothing attached, nothing unclipped.
    QVERIFY(!layer.animationKey());
    // 9999 marks an item that is lifted for a poke, and 0 one at rest. Other tests also wait for
    // the 0 as the sign that the reset has run.
    QCOMPARE(layer.zPosition(), 9999.0);
    QVERIFY(layer.masksToBounds());
    QTRY_COMPARE(sentPokes().size(), 1);
    QCOMPARE(sentPokes().first().fields.value(QStringLiteral("animation")).string(),
             QStringLiteral("Nuke"));

    // Reset at the default settle delay plus 0.1 s.
    QTRY_COMPARE_WITH_TIMEOUT(layer.zPosition(), 0.0, 3000);
    // 1100 ms is the default settle delay of 1.0 s plus 0.1 s. Polling can only notice the reset
    // late, so this lower bound does not depend on the speed of the machine.
    QVERIFY2(clock.elapsed() >= 1100, qPrintable(QString::number(clock.elapsed())));
    // Checked after the wait rather than right after the poke, so a delayed flash would have been
    // caught too: the real nuke's last one is due at 0.4 s.
    QVERIFY(recorder.flashes.isEmpty());
}

void TestPokePlayback::nukeUnclipsAndFlashesThreeTimes()
{
    FlashRecorder recorder(*m_delegate);
    StatusItem *item = m_delegate->friendStatusItems().value(m_remote.id);
    m_delegate->playPoke(QStringLiteral("nuke"), m_remote.id, false);
    QVERIFY(!item->animationPlayer().masksToBounds());
    QCOMPARE(item->animationPlayer().zPosition(), 9999.0);

    // The flashes start at about 0, 0.15 and 0.4 s and last 0.3, 0.4 and 0.5 s. When the third
    // appears the first is over, but the second runs until about 0.55 s, which is why at least two
    // windows are expected at the end of this wait.
    QTRY_COMPARE(recorder.flashes.size(), 3);
    const auto &f = recorder.flashes;
    QCOMPARE(f[0].color, QColor(Qt::white));
    QCOMPARE(f[0].duration, 0.3);
    QCOMPARE(f[1].color, QColor::fromRgbF(1, 0.6f, 0));
    QCOMPARE(f[1].duration, 0.4);
    QCOMPARE(f[2].color, QColor::fromRgbF(1, 0.2f, 0));
    QCOMPARE(f[2].duration, 0.5);
    for (const RecordedFlash &flash : f) {
        QCOMPARE(flash.pulses, 1);
        QVERIFY(!flash.hasImage);
    }
    // The delayed ones wait at least their delays.
    QVERIFY2(f[1].at - f[0].at >= 0.15 && f[2].at - f[0].at >= 0.4,
             qPrintable(QStringLiteral("%1 %2").arg(f[1].at).arg(f[2].at)));
    // The overlapping windows are alive together, each removed on its own.
    QVERIFY(m_delegate->activeFlashWindows().size() >= 2);
    QTRY_VERIFY(m_delegate->activeFlashWindows().isEmpty());
}

void TestPokePlayback::strobeFlashesTheItemPictureTenTimes()
{
    FlashRecorder recorder(*m_delegate);
    m_delegate->playPoke(QStringLiteral("strobe"), m_remote.id, false);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.flashes.size(), 10, 5000);
    const QList<QColor> colors = {QColor(0xFF, 0x45, 0x3A), QColor(0x0A, 0x84, 0xFF),
                                  QColor(0xFF, 0xD6, 0x0A), QColor(0x30, 0xD1, 0x58),
                                  QColor(0xBF, 0x5A, 0xF2), QColor(0xFF, 0x9F, 0x0A)};
    for (int i = 0; i < 10; ++i) {
        // Six colours serve ten flashes, so the list starts over: flash 6 has the colour of flash
        // 0, and flash 9 that of flash 3.
        QCOMPARE(recorder.flashes[i].color, colors[i % 6]);
        QCOMPARE(recorder.flashes[i].duration, 0.13);
        QVERIFY(recorder.flashes[i].hasImage);
    }
    // Ten flashes have nine gaps between them, and 1.35 s is nine times 0.15 s. It is a lower
    // bound because timers may fire late but should not fire early.
    QVERIFY(recorder.flashes[9].at - recorder.flashes[0].at >= 1.35);
    // The strobe does not unclip.
    QVERIFY(m_delegate->friendStatusItems().value(m_remote.id)->animationPlayer().masksToBounds());
}

void TestPokePlayback::flashAndGiftFlashOnce()
{
    FlashRecorder recorder(*m_delegate);
    m_delegate->playPoke(QStringLiteral("flash"), m_remote.id, false);
    m_delegate->playPoke(QStringLiteral("gift_\U0001F381"), m_local.id, false);
    m_delegate->playPoke(QStringLiteral("gift_"), m_local.id, false);
    // Compared without waiting: these three flashes are shown inside playPoke itself, so they are
    // already recorded, in the order of the calls.
    QCOMPARE(recorder.flashes.size(), 3);
    QCOMPARE(recorder.flashes[0].color, QColor(Qt::white));
    QCOMPARE(recorder.flashes[0].duration, 0.15);
    QVERIFY(!recorder.flashes[0].hasImage);
    for (int i : {1, 2}) {
        QCOMPARE(recorder.flashes[i].color, QColor::fromRgbF(0, 0, 0, 0.3f));
        QCOMPARE(recorder.flashes[i].duration, 1.5);
        QVERIFY(recorder.flashes[i].hasImage); // empty for "gift_", but there
    }
}

// Runs animations directly in preview mode on Bob's item, one replacing the other without a reset
// in between. A preview must neither unclip the item nor flash, but it does set the perspective
// that a flip needs.
void TestPokePlayback::previewShowsNoSideEffectsButKeepsPerspective()
{
    FlashRecorder recorder(*m_delegate);
    StatusItem *item = m_delegate->friendStatusItems().value(m_local.id);
    ItemAnimationPlayer &layer = item->animationPlayer();
    for (const char *name : {"nuke", "flash", "gift_x", "escape", "skydive", "orbit", "yeet"}) {
        m_delegate->runItemAnimation(QString::fromLatin1(name), item, true);
        QCOMPARE(layer.animationKey(), QString::fromLatin1(name));
        QVERIFY2(layer.masksToBounds(), name);
        // The largest float stands for looping without end. The float converts to double exactly,
        // so comparing for equality is sound.
        QCOMPARE(layer.animation()->repeatCount, double(std::numeric_limits<float>::max()));
    }
    m_delegate->runItemAnimation(QStringLiteral("strobe"), item, true);
    m_delegate->runItemAnimation(QStringLiteral("backflip"), item, true);
    QVERIFY(layer.masksToBounds());
    // This matrix element gives the perspective: -0.005 is -1/200. The indices count from 1, so
    // (3, 4) is the third row and fourth column.
    QCOMPARE(layer.sublayerTransform().at(3, 4), -0.005);

    // A real strobe on another item: by its tenth flash every flash a preview
    // could have scheduled (0.4 s at most) would have come.
    m_delegate->playPoke(QStringLiteral("strobe"), m_remote.id, false);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.flashes.size(), 10, 5000);
    // The duration tells the sources apart: a strobe flash lasts 0.13 s, while those of nuke,
    // flash and gift last between 0.15 and 1.5 s.
    for (const RecordedFlash &flash : recorder.flashes)
        QCOMPARE(flash.duration, 0.13);

    m_delegate->resetItemAnimation(item);
    QVERIFY(layer.sublayerTransform().isIdentity());
    QVERIFY(!layer.animationKey());
}

void TestPokePlayback::settleResetPutsTheItemBackToRest()
{
    StatusItem *item = m_delegate->friendStatusItems().value(m_remote.id);
    ItemAnimationPlayer &layer = item->animationPlayer();
    // The item's own icon is the resting picture. The tray icon's icon is what is shown at the
    // moment, and it changes with each frame, so the two are compared during and after the
    // animation.
    const QImage resting = item->icon().pixmap(44, 44).toImage();

    m_delegate->playPoke(QStringLiteral("backflip"), m_remote.id, false);
    QVERIFY(!layer.masksToBounds());
    QCOMPARE(layer.sublayerTransform().at(3, 4), -0.005);
    // No tray geometry here: the animation plays inside the icon.
    QVERIFY(!layer.drawsInOverlay());
    // Waits for several frames because one drawn right at the start may still look like the
    // resting picture.
    QTRY_VERIFY(layer.framesDrawn() > 2);
    QVERIFY(item->trayIcon()->icon().pixmap(44, 44).toImage() != resting);

    // The z position returning to 0 signals the reset. The checks after it do not wait, so the
    // clip, the transform, the key and the icon have to be restored in the same step.
    QTRY_COMPARE_WITH_TIMEOUT(layer.zPosition(), 0.0, 3000);
    QVERIFY(layer.masksToBounds());
    QVERIFY(layer.sublayerTransform().isIdentity());
    QVERIFY(!layer.animationKey());
    QCOMPARE(item->trayIcon()->icon().pixmap(44, 44).toImage(), resting);
}

// On a clock started at the first poke, its reset is due at 1.1 s, the second poke comes at 0.5 s,
// and the state is checked at 1.4 s. The second poke's own reset is due at 0.5 + 3.6 = 4.1 s, so
// an item at rest at 1.4 s would mean the old reset had still run.
void TestPokePlayback::laterPokeIsNotCutShortByAnEarlierReset()
{
    StatusItem *item = m_delegate->friendStatusItems().value(m_remote.id);
    ItemAnimationPlayer &layer = item->animationPlayer();
    m_delegate->playPoke(QStringLiteral("wiggle"), m_remote.id, false); // reset at 1.1 s
    QTest::qWait(500);
    m_delegate->playPoke(QStringLiteral("helicopter"), m_remote.id, false); // 3 s, reset at 3.6 s
    // Past the first poke's reset: the helicopter still turns.
    QTest::qWait(900);
    QCOMPARE(layer.animationKey(), QStringLiteral("helicopter"));
    QCOMPARE(layer.zPosition(), 9999.0);
    // About 2.7 s remain until the helicopter's own reset, well within this limit.
    QTRY_COMPARE_WITH_TIMEOUT(layer.zPosition(), 0.0, 5000);
}

// Calls the renderer directly, without a tray item or a timer. The item is 22 points wide and the
// frame 44 pixels, so a point is two pixels. The probed pixels lie away from the edges of the
// shape, where smoothing could mix colours.
void TestPokePlayback::framesAreDrawnIntoTheIcon()
{
    QImage picture(44, 44, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::blue);
    // At rest the frame is the picture.
    const QImage rest = ItemAnimationPlayer::renderFrame(picture, Transform3D(), 22, 44);
    QCOMPARE(rest.pixelColor(2, 2), QColor(Qt::blue));
    QCOMPARE(rest.pixelColor(41, 41), QColor(Qt::blue));
    // Moved 11 points right: the left half is empty, the rest is cut off.
    const QImage moved =
        ItemAnimationPlayer::renderFrame(picture, Transform3D::makeTranslation(11, 0, 0), 22, 44);
    // 11 points are 22 pixels, so the picture now starts at column 22: column 10 is empty and
    // column 33 is inside it.
    QCOMPARE(moved.pixelColor(10, 22).alpha(), 0);
    QCOMPARE(moved.pixelColor(33, 22), QColor(Qt::blue));
    // Half size: a 22-pixel square in the middle.
    const QImage small =
        ItemAnimationPlayer::renderFrame(picture, Transform3D::makeScale(0.5, 0.5, 1), 22, 44);
    // At half size the square covers about pixels 11 to 32 in both directions, so 5 is outside and
    // 22 inside.
    QCOMPARE(small.pixelColor(5, 5).alpha(), 0);
    QCOMPARE(small.pixelColor(22, 22), QColor(Qt::blue));
    // Scale 0 draws nothing at all.
    const QImage gone =
        ItemAnimationPlayer::renderFrame(picture, Transform3D::makeScale(0, 0, 0), 22, 44);
    // A scale of 0 has no inverse, so the renderer has to cope with a transform it cannot turn
    // back.
    QCOMPARE(gone.pixelColor(22, 22).alpha(), 0);
}

void TestPokePlayback::delayedStepsDoNothingOnceTheDelegateIsGone()
{
    m_delegate->playPoke(QStringLiteral("nuke"), m_remote.id, false);
    m_delegate->playPoke(QStringLiteral("strobe"), m_local.id, false);
    // Destroyed while flashes and resets of two pokes are still waiting. None of them may touch
    // the delegate or its items afterwards.
    m_delegate.reset();
    // The delayed flashes and resets would have run by now.
    QTest::qWait(1600);
    // By 1.6 s the strobe's last flash (1.35 s) is overdue as well, so a step that still ran would
    // have crashed or left a window behind.
    QVERIFY(QApplication::topLevelWidgets().size() <= 1); // the debug log window at most
}

void TestPokePlayback::giftImageIsCentredText()
{
    const QImage gift = AppDelegate::makeGiftImage(QStringLiteral("W"));
    // The image is stored in device pixels. Dividing by the ratio gives its logical size, which
    // stays 120 by 120 on a high-density screen.
    QCOMPARE(gift.size() / gift.devicePixelRatio(), QSize(120, 120));
    // The glyph is drawn around the centre, and nothing at the corners.
    QRect inked;
    // Uniting the one-pixel rectangles of all pixels that are not fully transparent gives the
    // bounding box of the text.
    for (int y = 0; y < gift.height(); ++y)
        for (int x = 0; x < gift.width(); ++x)
            if (gift.pixelColor(x, y).alpha() > 0)
                inked |= QRect(x, y, 1, 1);
    QVERIFY(!inked.isEmpty());
    const QPoint centre = inked.center();
    QVERIFY2(qAbs(centre.x() - gift.width() / 2) < gift.width() / 8,
             qPrintable(QString::number(centre.x())));
    // A null text still gives an image, which the poke "gift_" depends on.
    QVERIFY(!AppDelegate::makeGiftImage(QString()).isNull());
}

void TestPokePlayback::flashesStackUpToALimit()
{
    // The loop does not return to the event loop, so no flash can end in between and all 20
    // requests meet the limit together.
    for (int i = 0; i < 20; ++i)
        m_delegate->showScreenFlash(Qt::white, 1, std::nullopt, 0.5);
    QCOMPARE(m_delegate->activeFlashWindows().size(), AppDelegate::maximumFlashWindows);
    QTRY_VERIFY(m_delegate->activeFlashWindows().isEmpty());
    // The limit counts the windows that are open, not the flashes shown so far: once they have
    // closed, a new one is accepted.
    m_delegate->showScreenFlash(Qt::white, 1, std::nullopt, 0.1);
    QCOMPARE(m_delegate->activeFlashWindows().size(), 1);
}

QTEST_MAIN(TestPokePlayback)
#include "tst_pokeplayback.moc"
