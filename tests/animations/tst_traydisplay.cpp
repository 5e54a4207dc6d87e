// Animations and flashes on a real X server with a tray host (run under
// run-in-x-session.sh), with and without a compositing manager.
#include "animations/Compositing.h"
#include "animations/ItemAnimation.h"
#include "animations/ItemAnimationPlayer.h"
#include "animations/ScreenFlashWindow.h"
#include "app/AppDelegate.h"
#include "app/StatusItem.h"
#include "backend/UnavailableBackend.h"
#include "platform/FreedesktopNotifier.h"

#include "TestSupport.h"
#include "TraySupport.h"

#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

namespace {

// Counts the presses that reach it, to show whether a window lying above lets the mouse through.
class ClickTarget : public QWidget
{
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

// Runs the flash's remaining fades to their ends at once.
void finish(ScreenFlashWindow *flash)
{
    // The window may be destroyed when its last fade ends, so the loop watches it through a
    // guarded pointer.
    QPointer<ScreenFlashWindow> alive(flash);
    // A pulse has two fades, in and out. The bound allows one pulse more than needed, so a flash
    // of one pulse gets at most four jumps, and the loop cannot run for ever if the window stays.
    for (int i = 0; alive && i < 2 * (flash->pulseCount() + 1); ++i) {
        // Ending one fade starts the next, so the animation may be running again on each pass. It
        // is paused only then, since Qt warns about pausing a stopped one.
        if (flash->fade().state() == QAbstractAnimation::Running)
            flash->fade().pause();
        // Reaching the full duration stops the animation even when it is paused, and that makes
        // the flash move on to its next step.
        flash->fade().setCurrentTime(flash->fade().duration());
    }
}

} // namespace

// All tests share the delegate and the one tray item made in initTestCase. Each test therefore has
// to leave the item at rest and no flash open before the next begins.
class TestTrayDisplay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void everyAnimationPlaysOnTheTrayIcon_data();
    void everyAnimationPlaysOnTheTrayIcon();
    void flightsLeaveTheSlotInAnOverlay_data();
    void flightsLeaveTheSlotInAnOverlay();
    void flashFadesWithACompositor();
    void flashBlendsItselfWithoutACompositor();
    void clicksPassThroughAFlash();

private:
    std::unique_ptr<TemporaryHome> m_home;
    std::unique_ptr<AppDelegate> m_delegate;
    Friend m_friend;
    StatusItem *m_item = nullptr;
    // The item's slot in the tray, measured once. The flights are measured from its centre.
    QRect m_geometry;
};

// If a check fails here, Qt Test runs none of the test functions, so they can rely on an embedded
// item with a decoded photo.
void TestTrayDisplay::initTestCase()
{
    m_home = std::make_unique<TemporaryHome>();
    m_friend.id = QUuid::createUuid();
    m_friend.name = QStringLiteral("Ann");
    m_friend.imageData = readTestData(QStringLiteral("astronaut.png"));
    m_delegate = std::make_unique<AppDelegate>(Profile(), std::make_unique<UnavailableBackend>(),
                                               std::make_unique<FreedesktopNotifier>());
    m_delegate->store().setFriends({m_friend});
    m_delegate->refreshFriendItems({m_friend});
    m_item = m_delegate->friendStatusItems().value(m_friend.id);
    QVERIFY(m_item);
    // The photo is decoded off the main thread.
    QTRY_VERIFY_WITH_TIMEOUT(m_item->image(), 10000);
    // An item with a known place on the screen is what lets flights play in an overlay window.
    // Without tray geometry the animation stays inside the icon.
    m_geometry = settledGeometry(m_item);
    QVERIFY2(!m_geometry.isEmpty(), "the tray host did not embed the item");
}

void TestTrayDisplay::cleanupTestCase()
{
    // Destroyed here, while the application object still exists and before the temporary home,
    // which goes with the test object.
    m_delegate.reset();
}

void TestTrayDisplay::everyAnimationPlaysOnTheTrayIcon_data()
{
    QTest::addColumn<QString>("name");
    // The rows come from the catalogue itself, so a new animation is tested without a change here.
    // A gift carries its own text in its name, so it gets a row of its own.
    for (const QString &name : AnimationCatalogue::names())
        QTest::newRow(qPrintable(name)) << name;
    QTest::newRow("gift") << QStringLiteral("gift_\U0001F355");
}

void TestTrayDisplay::everyAnimationPlaysOnTheTrayIcon()
{
    QFETCH(QString, name);
    ItemAnimationPlayer &layer = m_item->animationPlayer();
    const QImage resting = m_item->icon().pixmap(44, 44).toImage();
    QList<double> frameTimes;
    bool flightPictureHeld = false;
    // The lambda refers to local variables, and the test object outlives this function. The
    // connection is kept so that it can be cut before those variables go out of scope.
    const auto connection =
        connect(&layer, &ItemAnimationPlayer::frameDrawn, this, [&](double elapsed) {
            frameTimes.append(elapsed);
            // Once true it stays true, so a single frame with the large picture is enough.
            flightPictureHeld |= layer.holdsFlightPicture();
        });

    m_delegate->playPoke(name, m_friend.id, false);
    QCOMPARE(layer.animationKey(), name);
    // The item comes to rest in two stages: the key is cleared when the animation ends, and the z
    // position returns to 0 later, with the reset.
    QTRY_VERIFY_WITH_TIMEOUT(!layer.animationKey(), 5000); // it ran to its end
    disconnect(connection);

    const double length = AnimationCatalogue::animation(name, false)->totalDuration();
    // Also makes sure that there is a last frame time to read in the next check.
    QVERIFY2(frameTimes.size() >= 2, qPrintable(QString::number(frameTimes.size())));
    QVERIFY(frameTimes.last() <= length);
    // Back at rest once its settle delay is over.
    QTRY_COMPARE_WITH_TIMEOUT(layer.zPosition(), 0.0, 4000);
    QVERIFY(layer.masksToBounds());
    QCOMPARE(m_item->trayIcon()->icon().pixmap(44, 44).toImage(), resting);
    // An animation that stays inside the slot may have no overlay at all, while one that left it
    // may keep the window, but hidden.
    QVERIFY(!layer.overlayWindow() || !layer.overlayWindow()->isVisible());
    QTRY_VERIFY(m_delegate->activeFlashWindows().isEmpty());
    // The large picture is drawn only for what enlarges the item past 2.5
    // times (the nuke, up to 8), and not kept afterwards.
    QCOMPARE(flightPictureHeld, name == QLatin1String("nuke"));
    QVERIFY(!layer.holdsFlightPicture());
}

void TestTrayDisplay::flightsLeaveTheSlotInAnOverlay_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QPointF>("furthest"); // the largest offset of the item's centre, in points
    // Offsets are in screen directions: positive x is to the right and positive y is down. A 0
    // means that the item should hardly move along that axis.
    QTest::newRow("yeet") << "yeet" << QPointF(2000, 0);
    QTest::newRow("skydive") << "skydive" << QPointF(0, 400);
    QTest::newRow("escape") << "escape" << QPointF(-400, 0);
    QTest::newRow("orbit") << "orbit" << QPointF(40, 80);
}

// Follows the overlay window frame by frame and keeps the largest offset on each axis. The axes
// are tracked separately, so the orbit need not reach 40 across and 80 down in the same frame.
void TestTrayDisplay::flightsLeaveTheSlotInAnOverlay()
{
    QFETCH(QString, name);
    QFETCH(QPointF, furthest);
    ItemAnimationPlayer &layer = m_item->animationPlayer();
    // Taken as floating point because the centre of an integer QRect is rounded, which would shift
    // an even-sized one by half a pixel.
    const QPointF home = QRectF(m_geometry).center();
    QPointF reached;
    bool iconStayedEmpty = true;
    QVERIFY(!layer.holdsFlightPicture());
    const auto connection = connect(&layer, &ItemAnimationPlayer::frameDrawn, this, [&] {
        ItemOverlayWindow *overlay = layer.overlayWindow();
        if (!overlay || !overlay->isVisible())
            return;
        const QPointF offset = QRectF(overlay->geometry()).center() - home;
        // Sizes are compared without their sign but stored with it, so a flight in the wrong
        // direction fails the check.
        if (std::abs(offset.x()) > std::abs(reached.x()))
            reached.setX(offset.x());
        if (std::abs(offset.y()) > std::abs(reached.y()))
            reached.setY(offset.y());
        // While the overlay shows the item, the icon in the slot must be fully transparent, or the
        // item would be seen twice.
        const QImage icon = m_item->trayIcon()->icon().pixmap(22, 22).toImage();
        for (int y = 0; y < icon.height(); ++y)
            for (int x = 0; x < icon.width(); ++x)
                iconStayedEmpty &= icon.pixelColor(x, y).alpha() == 0;
    });
    m_delegate->playPoke(name, m_friend.id, false);
    // Checked without waiting: playPoke has already chosen between overlay and icon when it
    // returns.
    QVERIFY(layer.drawsInOverlay());
    QTRY_VERIFY_WITH_TIMEOUT(!layer.animationKey(), 5000);
    disconnect(connection);

    // Frames come at intervals, so the very furthest key may fall between two.
    const auto closeTo = [](double actual, double expected) {
        // Allows 15 % of the distance but at least 4: 2000 may be off by 300 and -400 by 60, while
        // an expected 0 still gets 4.
        return std::abs(actual - expected) <= std::max(4.0, std::abs(expected) * 0.15);
    };
    QVERIFY2(closeTo(reached.x(), furthest.x()) && closeTo(reached.y(), furthest.y()),
             qPrintable(QStringLiteral("reached %1, %2").arg(reached.x()).arg(reached.y())));
    QVERIFY(iconStayedEmpty);
    QTRY_VERIFY_WITH_TIMEOUT(layer.masksToBounds(), 4000);
    // The large picture an enlarged flight draws is not kept at rest.
    QVERIFY(!layer.holdsFlightPicture());
}

void TestTrayDisplay::flashFadesWithACompositor()
{
    QProcess compositor;
    compositor.start(QStringLiteral("xcompmgr"), {});
    QVERIFY(compositor.waitForStarted());
    // A started process is not yet a working compositor, so this waits until one is detected. A
    // flash shown earlier could choose to blend itself.
    QTRY_VERIFY(Compositing::isActive());

    // A plain colour is the X server's to draw; at the peak the screen shows
    // 85 % of it over what was there, in every channel.
    QScreen *screen = QGuiApplication::primaryScreen();
    // Grabbed before the flash is shown, because the blend is computed from what lay underneath.
    const QImage before = screen->grabWindow(0).toImage();
    const QColor orange = QColor::fromRgbF(1.0f, 0.6f, 0.0f);
    m_delegate->showScreenFlash(orange, 1, std::nullopt, 1.0);
    ScreenFlashWindow *plain = m_delegate->activeFlashWindows().first();
    QVERIFY(plain->isDrawnByServer());
    plain->fade().pause();
    plain->fade().setCurrentTime(300); // the peak: the fade-out starts from it
    // Jumping to the end of the fade-in has started the fade-out, so it is paused again to hold
    // the peak while the screen is read.
    plain->fade().pause();
    const auto blended = [&](int channelThen, int channelFlash) {
        // With 100 underneath and the orange's green of 153, this gives 15 + 130.05, rounded to
        // 145.
        return qRound(channelThen * 0.15 + channelFlash * 0.85);
    };
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // The screen is grabbed afresh on each try because the compositor paints in its own
            // time. The point is near the left edge and needs a screen more than 700 pixels high.
            const QColor now = screen->grabWindow(0).toImage().pixelColor(5, 700);
            const QColor then = before.pixelColor(5, 700);
            return std::abs(now.red() - blended(then.red(), 255)) <= 3 &&
                   std::abs(now.green() - blended(then.green(), 153)) <= 3 &&
                   std::abs(now.blue() - blended(then.blue(), 0)) <= 3;
        }(),
        3000);
    finish(plain);
    QTRY_VERIFY(m_delegate->activeFlashWindows().isEmpty());

    m_delegate->showScreenFlash(Qt::white, 2, std::nullopt, 1.0);
    QCOMPARE(m_delegate->activeFlashWindows().size(), 1);
    ScreenFlashWindow *flash = m_delegate->activeFlashWindows().first();
    // With a compositor the fade is the window's own opacity, so the checks below read
    // windowOpacity().
    QVERIFY(!flash->blendsItself());
    QCOMPARE(flash->geometry(), QGuiApplication::primaryScreen()->geometry());
    QVERIFY(flash->windowFlags().testFlag(Qt::WindowTransparentForInput));
    QVERIFY(flash->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    for (int pulse = 0; pulse < 2; ++pulse) {
        // Fade-in: 0 → 0.85 over 30 % of the second.
        QVariantAnimation &fade = flash->fade();
        // In the second round this stops the fade-in that started when the first pulse ended.
        // Without the pause, the timer could move the fade between setting a time and reading the
        // opacity.
        fade.pause();
        fade.setCurrentTime(0);
        QCOMPARE(flash->windowOpacity(), 0.0);
        fade.setCurrentTime(150);
        // 150 ms is half of the 300 ms fade-in, and half of 0.85 is 0.425, so the fade has to be
        // linear.
        QVERIFY(std::abs(flash->windowOpacity() - 0.425) < 0.01);
        fade.setCurrentTime(300); // ends the fade-in; the fade-out starts
        QVERIFY(std::abs(flash->windowOpacity() - 0.85) < 0.01);
        // The same animation object now runs the fade-out, which takes the remaining 70 % of the
        // second, so the reference stays good.
        QCOMPARE(fade.duration(), 700);
        fade.pause();
        fade.setCurrentTime(350);
        QVERIFY(std::abs(flash->windowOpacity() - 0.425) < 0.01);
        QCOMPARE(m_delegate->activeFlashWindows().size(), 1);
        // After the last pulse the window is still read below, so it may leave the list at once
        // but must not be deleted before control returns to the event loop.
        fade.setCurrentTime(700); // the pulse is over
        QCOMPARE(flash->windowOpacity(), 0.0);
        QCOMPARE(flash->pulsesDone(), pulse + 1);
    }
    QVERIFY(m_delegate->activeFlashWindows().isEmpty());

    // Overlapping flashes: only the one that ends leaves the list.
    m_delegate->showScreenFlash(Qt::red, 1, std::nullopt, 0.2);
    m_delegate->showScreenFlash(Qt::blue, 1, std::nullopt, 3.0);
    QCOMPARE(m_delegate->activeFlashWindows().size(), 2);
    // New windows go to the end of the list, so the last one is the blue flash of 3 s. The red one
    // ends after 0.2 s although it was shown first.
    ScreenFlashWindow *longer = m_delegate->activeFlashWindows().last();
    QTRY_COMPARE(m_delegate->activeFlashWindows().size(), 1);
    QCOMPARE(m_delegate->activeFlashWindows().first(), longer);
    QTRY_VERIFY_WITH_TIMEOUT(m_delegate->activeFlashWindows().isEmpty(), 5000);

    compositor.terminate();
    QVERIFY(compositor.waitForFinished());
    // The next test needs a screen without a compositor, so this waits until its absence is
    // noticed, not just for the process to end.
    QTRY_VERIFY(!Compositing::isActive());
}

void TestTrayDisplay::flashBlendsItselfWithoutACompositor()
{
    QVERIFY(!Compositing::isActive());
    QScreen *screen = QGuiApplication::primaryScreen();
    const QImage before = screen->grabWindow(0).toImage();
    QImage gift = AppDelegate::makeGiftImage(QStringLiteral("X"));
    m_delegate->showScreenFlash(Qt::white, 1, gift, 2.0);
    ScreenFlashWindow *flash = m_delegate->activeFlashWindows().first();
    QVERIFY(flash->blendsItself());
    // The image: a square of half the shorter side in the middle.
    const int side = qMin(screen->size().width(), screen->size().height()) / 2;
    // On a screen of 1024 by 768 the side is 384, which puts the square at (320, 192).
    QCOMPARE(flash->imageRect(), QRect((screen->size().width() - side) / 2,
                                       (screen->size().height() - side) / 2, side, side));

    flash->fade().pause();
    // The fade-in takes 30 % of the 2 s. The level is read from opacity() because this window
    // mixes the colour with the screen picture itself.
    flash->fade().setCurrentTime(600); // the peak
    QVERIFY(std::abs(flash->opacity() - 0.85) < 0.01);
    flash->fade().pause();
    // What the screen shows at a corner: 85 % white over what was there.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const QColor now = screen->grabWindow(0).toImage().pixelColor(5, 700);
            const QColor then = before.pixelColor(5, 700);
            // With a red of 100 underneath, 15 + 216.75 gives 232. The point lies outside the
            // centred picture, so only the white is mixed in.
            const int expected = qRound(then.red() * 0.15 + 255 * 0.85);
            return std::abs(now.red() - expected) <= 3;
        }(),
        3000);
    finish(flash);
    QTRY_VERIFY(m_delegate->activeFlashWindows().isEmpty());
}

void TestTrayDisplay::clicksPassThroughAFlash()
{
    ClickTarget target;
    target.setGeometry(200, 200, 200, 150);
    target.show();
    // The target is on the screen before the flash opens, so the flash lies above it when the
    // click comes.
    QVERIFY(QTest::qWaitForWindowExposed(&target));

    m_delegate->showScreenFlash(Qt::white, 1, std::nullopt, 10.0);
    ScreenFlashWindow *flash = m_delegate->activeFlashWindows().first();
    QVERIFY(QTest::qWaitForWindowExposed(flash));
    flash->fade().pause();
    // The fade-in takes 3 s of the 10, so at 2 s the flash is clearly visible and, being paused,
    // cannot end before the click.
    flash->fade().setCurrentTime(2000);

    const QPoint centre = target.geometry().center();
    // The click goes through the X server, which picks the window under the pointer. An event sent
    // straight to the target by Qt Test would arrive whatever lay above it.
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"),
                               {QStringLiteral("mousemove"), QString::number(centre.x()),
                                QString::number(centre.y()), QStringLiteral("click"),
                                QStringLiteral("1")}),
             0);
    QTRY_COMPARE(target.presses, 1);
    // The click must not close the flash either, so it is still up before it is run to its end.
    QVERIFY(flash->isVisible());
    finish(flash);
    QTRY_VERIFY(m_delegate->activeFlashWindows().isEmpty());
}

QTEST_MAIN(TestTrayDisplay)
#include "tst_traydisplay.moc"
