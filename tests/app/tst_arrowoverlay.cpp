// The first-launch arrow overlay on a real X server (Xvfb, with a tray host):
// where its windows go for an item at the top or the bottom of the screen,
// the arrow's path in its 240 × 150 frame and the drawing it makes, clicks
// passing through to the window below, and dismissal leaving no window.
#include "TestSupport.h"

#include "animations/Compositing.h"
#include "app/ArrowOverlay.h"

#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <memory>

namespace {

// Stands in for the application below the overlay. It only counts presses, so a test can tell one
// delivered click from none or several.
class ClickTarget : public QWidget
{
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

// The overlay's windows that are still open.
QList<QWidget *> overlayWindows()
{
    // Starts from Qt's own list of top-level widgets rather than from an ArrowOverlay, so windows
    // the overlay no longer tracks, such as those still fading out, are found too. Hidden windows
    // awaiting deletion don't count.
    QList<QWidget *> windows;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->objectName().startsWith(QLatin1String("arrowOverlay")) && window->isVisible())
            windows.append(window);
    }
    return windows;
}

// Flattens a path to its coordinates, Bézier control points included. The element types are lost
// here, so a test that cares about them has to check them separately, as loopyArrowPath does.
QList<QPointF> pathPoints(const QPainterPath &path)
{
    QList<QPointF> points;
    for (int i = 0; i < path.elementCount(); ++i)
        points.append(QPointF(path.elementAt(i)));
    return points;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot of the same name. The compositor test comes last because the
// others are meant to run without one.
class TestArrowOverlay : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void arrowPlacement_data();
    void arrowPlacement();
    void drawnOnTheScreenWithTheHeadOverTheItem_data();
    void drawnOnTheScreenWithTheHeadOverTheItem();
    void dimmedArea_data();
    void dimmedArea();
    void loopyArrowPath();
    void arrowheadPath();
    void drawing_data();
    void drawing();
    void label();
    void showAndDismiss();
    void showingAgainReplaces();
    void nothingWithoutItemGeometry();
    void overlayOnScreenAtQuit();
    void clicksPassThrough();
    void withoutACompositor();
    void fadesWithACompositor();
};

void TestArrowOverlay::cleanup()
{
    // Qt Test calls this after each test function and each data row. Waiting gives a fade time to
    // end, and a window left open fails the test that left it instead of disturbing the next one.
    QVERIFY(eventually([] { return overlayWindows().isEmpty(); }, 5000));
}

// Each row works out one placement for a label 170 wide. In "top tray" the item's centre is 600 +
// 11 = 611, the window's middle 611 - 60 = 551 and its left edge 551 - 150 = 401. Its top is the
// item's lower edge, 22.
void TestArrowOverlay::arrowPlacement_data()
{
    QTest::addColumn<QRect>("item");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<bool>("flipped");
    QTest::addColumn<QRect>("window");
    QTest::addColumn<bool>("mirrored");
    QTest::addColumn<int>("drawingShift");
    QTest::addColumn<int>("labelShift");
    // The head's centre is 60 right of the window's middle: the window's
    // middle 60 left of the item's centre.
    QTest::newRow("top tray") << QRect(600, 0, 22, 22) << QRect(0, 0, 1280, 800) << false
                              << QRect(401, 22, 300, 280) << false << 0 << 0;
    // The window stays on the screen, the drawing moves right within it, the
    // label left to end at the screen's edge.
    QTest::newRow("top tray, right edge")
        << QRect(1254, 2, 22, 22) << QRect(0, 0, 1280, 800) << false << QRect(980, 24, 300, 280)
        << false << 75 << -10;
    // The loop would run off the left: the arrow comes from the right.
    QTest::newRow("top tray, left edge") << QRect(0, 4, 24, 24) << QRect(0, 0, 1280, 800) << false
                                         << QRect(0, 28, 300, 280) << true << -78 << 13;
    // Flipped, the window ends where the item starts: 774 - 280 = 494. Its ideal left edge is 1211
    // - 210 = 1001, but 1280 - 300 = 980 is the furthest right that fits, so the drawing moves by
    // the missing 21. The label then ends at 150 + 21 + 85 = 256, inside the 300, and needs no
    // shift.
    QTest::newRow("bottom tray") << QRect(1200, 774, 22, 26) << QRect(0, 0, 1280, 774) << true
                                 << QRect(980, 494, 300, 280) << false << 21 << 0;
    // The second screen starts at x = 1280, so this row fails if the placement takes coordinates
    // as relative to the screen: 1500 + 11 - 210 = 1301.
    QTest::newRow("second screen, top") << QRect(1500, 0, 22, 22) << QRect(1280, 0, 1024, 768)
                                        << false << QRect(1301, 22, 300, 280) << false << 0 << 0;
}

void TestArrowOverlay::arrowPlacement()
{
    QFETCH(QRect, item);
    QFETCH(QRect, available);
    QFETCH(bool, flipped);
    QFETCH(QRect, window);
    QFETCH(bool, mirrored);
    QFETCH(int, drawingShift);
    QFETCH(int, labelShift);
    // isBottomTray is given more than the available area: 26 rows are added below it to make room
    // for a bottom panel. In the "bottom tray" row that turns 774 rows into 800, which takes in
    // the item at 774 to 799.
    QCOMPARE(ArrowOverlay::isBottomTray(item, available.adjusted(0, 0, 0, 26)), flipped);
    const ArrowOverlay::Placement placement =
        ArrowOverlay::arrowPlacement(item, available, flipped, 170);
    QCOMPARE(placement.window, window);
    QCOMPARE(placement.mirrored, mirrored);
    QCOMPARE(placement.drawingShift, drawingShift);
    QCOMPARE(placement.labelShift, labelShift);
}

void TestArrowOverlay::drawnOnTheScreenWithTheHeadOverTheItem_data()
{
    QTest::addColumn<QRect>("item");
    QTest::newRow("middle") << QRect(629, 2, 22, 22);
    QTest::newRow("right edge") << QRect(1254, 2, 22, 22);
    // Only 10 pixels wide and touching the screen's edge, so its centre is 5 from the edge. The
    // window stops at x = 980 and the drawing has to make up the remaining 85.
    QTest::newRow("last pixels") << QRect(1270, 2, 10, 22);
    QTest::newRow("left edge") << QRect(0, 2, 22, 22);
}

void TestArrowOverlay::drawnOnTheScreenWithTheHeadOverTheItem()
{
    // As drawn: every painted pixel on the screen, the label whole, and the
    // drawing's top (the arrowhead's tip) over the item's centre.
    QFETCH(QRect, item);
    const QRect screen(0, 0, 1280, 800);
    // Uses the label's real width, unlike the fixed 170 of the arrowPlacement rows, because the
    // label's shift has to suit the text that is really drawn.
    const int labelWidth = ArrowView::labelSize().width();
    const ArrowOverlay::Placement placement =
        ArrowOverlay::arrowPlacement(item, screen, false, labelWidth);
    QVERIFY(screen.contains(placement.window));
    ArrowView view(false);
    // The view knows nothing of the screen. Mirroring and both shifts must be handed over from the
    // placement, or the drawing would stay centred in a window that was pushed back from the edge.
    view.setMirrored(placement.mirrored);
    view.setShifts(placement.drawingShift, placement.labelShift);
    view.resize(ArrowOverlay::arrowWindowSize);
    const QImage image = view.render();
    QVERIFY(QRectF(QPointF(0, 0), QSizeF(image.size())).contains(view.labelRect()));
    int tipX = -1;
    // Scans from the top row down and stops at the first pixel that is more than half opaque, so
    // faint antialiased edges aren't taken for the tip. Setting tipX also ends the outer loop.
    for (int y = 0; y < image.height() && tipX < 0; ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 128) {
                tipX = x;
                break;
            }
    QVERIFY(tipX >= 0);
    // Adding the window's x turns the image column into a screen coordinate. The slack of 6 covers
    // rounding and the scan taking the leftmost pixel of the tip's row. For "middle", the window
    // is at 640 - 210 = 430 and the head's centre at 430 + 210 = 640, against an integer item
    // centre of 639.
    QVERIFY2(qAbs(placement.window.x() + tipX - item.center().x()) <= 6,
             qPrintable(QStringLiteral("tip at %1, item centre %2")
                            .arg(placement.window.x() + tipX)
                            .arg(item.center().x())));
}

void TestArrowOverlay::dimmedArea_data()
{
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<bool>("flipped");
    QTest::addColumn<QRect>("area");
    QTest::newRow("top panel") << QRect(0, 0, 1280, 800) << QRect(0, 28, 1280, 772) << false
                               << QRect(0, 28, 1280, 772);
    QTest::newRow("bottom panel, flipped")
        << QRect(0, 0, 1280, 800) << QRect(0, 0, 1280, 760) << true << QRect(0, 0, 1280, 760);
    QTest::newRow("no panel") << QRect(0, 0, 1280, 800) << QRect(0, 0, 1280, 800) << false
                              << QRect(0, 0, 1280, 800);
    // Space reserved at the side doesn't narrow the dimmed area: the available area starts at x =
    // 64, yet the full 1280 columns are expected. In these rows only a panel above or below the
    // available area trims it.
    QTest::newRow("side dock only")
        << QRect(0, 0, 1280, 800) << QRect(64, 0, 1216, 800) << false << QRect(0, 0, 1280, 800);
    QTest::newRow("second screen") << QRect(1280, 0, 1024, 768) << QRect(1280, 24, 1024, 744)
                                   << false << QRect(1280, 24, 1024, 744);
}

void TestArrowOverlay::dimmedArea()
{
    QFETCH(QRect, screen);
    QFETCH(QRect, available);
    QFETCH(bool, flipped);
    QFETCH(QRect, area);
    QCOMPARE(ArrowOverlay::dimmedArea(screen, available, flipped), area);
}

void TestArrowOverlay::loopyArrowPath()
{
    // The points are fixed fractions of the rectangle's size: the start is 0.05 × 240 = 12 across
    // and 0.85 × 150 = 127.5 down. In each curve row the first two points are control points and
    // the third is where the curve ends.
    const QList<QPointF> expected = {{12, 127.5},                           // move
                                     {36, 142.5}, {96, 135},   {132, 105},  // curve 1
                                     {168, 90},   {156, 60},   {72, 75},    // curve 2
                                     {36, 82.5},  {72, 97.5},  {156, 67.5}, // curve 3
                                     {192, 52.5}, {192, 22.5}, {180, 7.5}}; // curve 4
    const QPainterPath path = LoopyArrowShape::path(QRectF(0, 0, 240, 150));
    // One move plus four cubic curves of three elements each gives 13. QPainterPath stores a cubic
    // as one CurveToElement followed by two CurveToDataElements, which is why the loop steps by 3.
    QCOMPARE(path.elementCount(), 13);
    QCOMPARE(path.elementAt(0).type, QPainterPath::MoveToElement);
    for (int i = 1; i < 13; i += 3) {
        QCOMPARE(path.elementAt(i).type, QPainterPath::CurveToElement);
        QCOMPARE(path.elementAt(i + 1).type, QPainterPath::CurveToDataElement);
        QCOMPARE(path.elementAt(i + 2).type, QPainterPath::CurveToDataElement);
    }
    QCOMPARE(pathPoints(path), expected);
    // Only the size counts, not where the rectangle is.
    QCOMPARE(pathPoints(LoopyArrowShape::path(QRectF(50, 70, 240, 150))), expected);
}

void TestArrowOverlay::arrowheadPath()
{
    // Here the rectangle's position does count, unlike for the loopy path. The tip is at the
    // middle of the top edge, 10 + 16 / 2 = 18, and the fourth element is the line back to it that
    // closes the triangle.
    const QPainterPath path = ArrowheadShape::path(QRectF(10, 20, 16, 16));
    QCOMPARE(path.elementCount(), 4);
    QCOMPARE(pathPoints(path), (QList<QPointF>{{18, 20}, {26, 36}, {10, 36}, {18, 20}}));
}

void TestArrowOverlay::drawing_data()
{
    QTest::addColumn<bool>("flipped");
    QTest::newRow("pointing up") << false;
    QTest::newRow("pointing down") << true;
}

void TestArrowOverlay::drawing()
{
    QFETCH(bool, flipped);
    ArrowView view(flipped);
    view.resize(ArrowOverlay::arrowWindowSize);
    const QRectF frame = view.arrowFrame();
    QCOMPARE(frame.size(), QSizeF(240, 150));
    // The window is 300 wide, so a centred frame starts at x = 30. The head at 180 in the frame is
    // then at 210 in the window, the 60 right of the middle that the placement counts on.
    QCOMPARE(frame.center().x(), 150.0);
    const QImage image = view.render();
    // Saved when NOOKLING_UI_SCREENSHOTS names a folder.
    const QString folder = qEnvironmentVariable("NOOKLING_UI_SCREENSHOTS");
    if (!folder.isEmpty()) {
        // The drawing is white on a transparent background, so it is laid over dark grey to be
        // visible in the saved picture.
        QImage shown(image.size(), QImage::Format_RGB32);
        shown.fill(QColor(40, 40, 40));
        QPainter(&shown).drawImage(0, 0, image);
        QVERIFY(shown.save(folder + (flipped ? "/arrow-down.png" : "/arrow-up.png")));
    }
    // Takes a point of the upright frame and reads the matching pixel. Flipping mirrors only the
    // y: (132, 105) is read at (132, 45) when pointing down, so the same points serve both rows.
    const auto at = [&](QPointF framePoint) {
        if (flipped)
            framePoint.setY(150 - framePoint.y());
        return image.pixelColor((frame.topLeft() + framePoint).toPoint());
    };
    // The shaft's ends and the head's centre are white; the loop's inside is clear.
    QCOMPARE(at({12, 127.5}), QColor(Qt::white));
    QCOMPARE(at({132, 105}), QColor(Qt::white));
    QCOMPARE(at({180, 7}), QColor(Qt::white));
    QCOMPARE(at({100, 40}).alpha(), 0);
    // The tip points at the item: the drawing's top (bottom when flipped) is
    // the arrow, the label is on the far side.
    QVERIFY(flipped ? view.labelRect().bottom() < frame.top()
                    : view.labelRect().top() > frame.bottom());
    // The label sits 12 points from the window's far edge.
    QCOMPARE(flipped ? view.labelRect().top() : 280 - view.labelRect().bottom(), 12.0);
}

void TestArrowOverlay::label()
{
    // U+FFFC is Unicode's object replacement character, which holds a place in the text for
    // something that isn't text. An empty build number is shown as a question mark.
    QCOMPARE(ArrowView::labelText(QStringLiteral("42")),
             QStringLiteral("start here \uFFFC build 42"));
    QCOMPARE(ArrowView::labelText(QString()), QStringLiteral("start here \uFFFC build ?"));
}

void TestArrowOverlay::showAndDismiss()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    const QRect item(screen->geometry().center().x(), screen->geometry().top(), 22, 22);
    ArrowOverlay overlay;
    overlay.show(item);
    QCOMPARE(overlay.dimWindows().size(), QGuiApplication::screens().size());
    // Taking the first window for the primary screen's relies on Qt listing the primary screen
    // first and on the overlay keeping that order.
    QWidget *dim = overlay.dimWindows().first();
    QCOMPARE(dim->geometry(),
             ArrowOverlay::dimmedArea(screen->geometry(), screen->availableGeometry(), false));
    QVERIFY(overlay.arrowWindow());
    QCOMPARE(overlay.arrowWindow()->geometry(),
             ArrowOverlay::arrowPlacement(item, screen->availableGeometry(), false,
                                          ArrowView::labelSize().width())
                 .window);
    // A window must be exposed before the later checks mean anything. The three flags let clicks
    // through, refuse the keyboard focus and keep the window above others.
    for (QWidget *window : {dim, overlay.arrowWindow()}) {
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(window->windowFlags().testFlag(Qt::WindowTransparentForInput));
        QVERIFY(window->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    }
    QVERIFY(!QApplication::activeWindow());
    QVERIFY(eventually([&] { return dim->windowOpacity() == 1.0; }, 5000));
    // The drawing bounces.
    auto *view = overlay.arrowWindow()->findChild<ArrowView *>();
    QVERIFY(view);
    // An offset above 4 can only be seen while the animation runs, so this polls for it instead of
    // looking once.
    QVERIFY(eventually([&] { return view->bounceOffset() > 4; }, 5000));

    overlay.dismiss();
    // The accessors forget the windows at once, while the windows themselves may still be closing.
    // That is why the next check has to wait.
    QVERIFY(!overlay.arrowWindow());
    QVERIFY(overlay.dimWindows().isEmpty());
    QVERIFY(eventually([] { return overlayWindows().isEmpty(); }, 5000));
    QCOMPARE(overlay.fadingWindows(), 0);

    // A dismissal with nothing shown changes nothing; showing works again.
    overlay.dismiss();
    overlay.show(item);
    QVERIFY(overlay.arrowWindow());
    overlay.dismiss();
}

void TestArrowOverlay::showingAgainReplaces()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    const QRect item(screen->geometry().center().x(), screen->geometry().top(), 22, 22);
    ArrowOverlay overlay;
    overlay.show(item);
    // A QPointer becomes null when its widget is destroyed, so waiting for that proves the first
    // arrow window was deleted and not merely hidden.
    QPointer<QWidget> firstArrow = overlay.arrowWindow();
    overlay.show(item.translated(100, 0));
    QVERIFY(eventually([&] { return firstArrow.isNull(); }, 5000));
    // One dimming window for each screen plus a single arrow window: the first set must be gone
    // and the second complete.
    QVERIFY(eventually(
        [&] { return overlayWindows().size() == QGuiApplication::screens().size() + 1; }));
    overlay.dismiss();
}

void TestArrowOverlay::nothingWithoutItemGeometry()
{
    ArrowOverlay overlay;
    // A null rectangle stands for a tray item whose position isn't known. There is nothing to
    // point at, so the dimming must stay away as well.
    overlay.show(QRect());
    QVERIFY(!overlay.arrowWindow());
    QVERIFY(overlay.dimWindows().isEmpty());
    QVERIFY(overlayWindows().isEmpty());
}

void TestArrowOverlay::clicksPassThrough()
{
    ClickTarget target;
    target.setGeometry(200, 200, 200, 150);
    target.show();
    QVERIFY(QTest::qWaitForWindowExposed(&target));
    ArrowOverlay overlay;
    // The arrow window lies over the target too.
    overlay.show(QRect(290, 150, 22, 22));
    QVERIFY(QTest::qWaitForWindowExposed(overlay.arrowWindow()));
    // Guards the test itself, since a click beside the overlay would prove nothing. The item's
    // centre is 301, which puts the window at x 91 to 390 and y 172 to 451, around the target's
    // centre at (299, 274).
    QVERIFY(overlay.arrowWindow()->geometry().contains(target.geometry().center()));

    const QPoint centre = target.geometry().center();
    // The click has to come from the X server, which then picks the window to receive it.
    // QTest::mouseClick would hand the event straight to the widget and skip that choice. A result
    // of 0 also shows that xdotool was found and succeeded.
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"),
                               {QStringLiteral("mousemove"), QString::number(centre.x()),
                                QString::number(centre.y()), QStringLiteral("click"),
                                QStringLiteral("1")}),
             0);
    QVERIFY(eventually([&] { return target.presses == 1; }, 5000));
    QVERIFY(overlay.arrowWindow()->isVisible());
    QVERIFY(!overlay.arrowWindow()->isActiveWindow());
    overlay.dismiss();
}

void TestArrowOverlay::overlayOnScreenAtQuit()
{
    // Held by pointer so that the test decides when the destructor runs, which must be after the
    // windows are gone.
    auto overlay = std::make_unique<ArrowOverlay>();
    overlay->show(QRect(400, 0, 22, 22));
    QVERIFY(overlay->arrowWindow());
    // Quitting closes every window and deletes those that ask for it before
    // the overlay itself goes.
    for (QWidget *window : QApplication::topLevelWidgets())
        window->close();
    // Deferred deletions normally wait for the event loop, which isn't running here, so they are
    // delivered by hand. The overlay must notice that its windows were deleted from outside, or
    // the reset below would touch dead widgets.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(overlay->dimWindows().isEmpty());
    QVERIFY(!overlay->arrowWindow());
    overlay.reset();
}

void TestArrowOverlay::withoutACompositor()
{
    // Without a compositor, window opacity has no visible effect on X11, so the overlay has to use
    // masks. The check makes the test fail early if a compositor is running.
    QVERIFY(!Compositing::isActive());
    ArrowOverlay overlay;
    overlay.show(QRect(400, 0, 22, 22));
    // Every other line of black, at once; the arrow window has the drawing's shape.
    QWidget *dim = overlay.dimWindows().first();
    QCOMPARE(dim->windowOpacity(), 1.0);
    QVERIFY(!dim->mask().isEmpty());
    // Odd rows are cut out of the mask and even rows kept, so half of the screen below stays
    // visible.
    QVERIFY(!dim->mask().contains(QPoint(10, 1)));
    QVERIFY(dim->mask().contains(QPoint(10, 2)));
    QWidget *arrow = overlay.arrowWindow();
    QVERIFY(!arrow->mask().isEmpty());
    // A point near the corner lies outside both arrow and label. If it were in the mask, the
    // window would show as a solid block.
    QVERIFY(!arrow->mask().contains(QPoint(2, 2)));
    overlay.dismiss();
    QVERIFY(overlay.dimWindows().isEmpty());
}

void TestArrowOverlay::fadesWithACompositor()
{
    QProcess compositor;
    compositor.start(QStringLiteral("xcompmgr"), {});
    QVERIFY(compositor.waitForStarted());
    // The process having started isn't enough: the overlay picks masks or fading when it is shown,
    // so the compositor must have announced itself first.
    QVERIFY(eventually([] { return Compositing::isActive(); }, 5000));
    {
        // The inner scope destroys the overlay while the compositor is still running.
        ArrowOverlay overlay;
        overlay.show(QRect(400, 0, 22, 22));
        QWidget *dim = overlay.dimWindows().first();
        QVERIFY(dim->mask().isEmpty());
        QVERIFY(overlay.arrowWindow()->mask().isEmpty());
        // Read right after show, before the event loop has run the fade to its end.
        QVERIFY(dim->windowOpacity() < 1.0);
        QVERIFY(eventually([&] { return dim->windowOpacity() == 1.0; }, 5000));
        overlay.dismiss();
        // The darkening fades out; the arrow is gone at once.
        QVERIFY(!overlay.arrowWindow());
        QCOMPARE(overlay.fadingWindows(), QGuiApplication::screens().size());
        QVERIFY(eventually([&] { return overlay.fadingWindows() == 0; }, 5000));
    }
    compositor.terminate();
    QVERIFY(compositor.waitForFinished());
    // Waits until the compositor's absence is noticed, so nothing that runs afterwards sees the
    // old state. If a check above fails, the QProcess destructor kills the program instead.
    QVERIFY(eventually([] { return !Compositing::isActive(); }, 5000));
}

// Creates the QApplication that the widgets need. The moc include after it is required because a
// class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestArrowOverlay)
#include "tst_arrowoverlay.moc"
