/*
 * Opens the real camera and crop windows, works them with simulated mouse and key events, and
 * checks geometry, callbacks and lifetime. The current window is reached through cameraWindow()
 * and cropWindow(), and a QPointer kept by a test shows when an older one has been destroyed. Most
 * crop tests go through openCropView(), which returns the view once it is laid out, and compare
 * its square with values worked out from imageRect(). cleanup() closes both windows after each
 * test, because they are global and would otherwise reach the next one.
 */
#include "model/FriendStore.h"
#include "model/Preferences.h"
#include "photo/CameraCaptureView.h"
#include "photo/ManualCropView.h"
#include "photo/PhotoFlow.h"

#include "../ui/LayoutChecks.h"
#include "TestSupport.h"

#include <QApplication>
#include <QMediaDevices>
#include <QPushButton>
#include <QTest>

namespace {

QImage solidImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return image;
}

// Hidden windows are left out, because a closed one can stay in the application's list until it is
// deleted.
int visibleWindowsTitled(const QString &title)
{
    int count = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowTitle() == title)
            ++count;
    return count;
}

// Presses at `from`, moves in small steps to `to` and releases there, as a
// pointer does.
void drag(QWidget *widget, QPointF from, QPointF to, int steps = 8)
{
    // Positions are rounded to whole pixels here, so a test that expects an exact place must round
    // its target in the same way.
    QTest::mousePress(widget, Qt::LeftButton, {}, from.toPoint());
    // The last step has the factor 1 and lands exactly on `to`, so the release adds no movement of
    // its own.
    for (int i = 1; i <= steps; ++i)
        QTest::mouseMove(widget, (from + (to - from) * (double(i) / steps)).toPoint());
    QTest::mouseRelease(widget, Qt::LeftButton, {}, to.toPoint());
}

// Returns null when the window is not exposed or the view not initialized in time, so callers
// check the result before using it. The square and the image rectangle depend on the layout and
// are not to be read earlier.
ManualCropView *openCropView(const QImage &image, const std::optional<QRectF> &face,
                             std::function<void(const QRectF &)> onCrop = {},
                             std::function<void()> onCancel = {})
{
    // Passing the face, even as nullopt, opens the window within the call. The overload without it
    // looks for a face first and opens later.
    showCropWindow(image, face, std::move(onCrop), std::move(onCancel));
    QWidget *window = cropWindow();
    if (!window || !QTest::qWaitForWindowExposed(window))
        return nullptr;
    auto *view = window->findChild<ManualCropView *>();
    if (!view || !eventually([view] { return view->initialized(); }))
        return nullptr;
    return view;
}

} // namespace

class TestPhotoWindows : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void cameraWindowWithoutACameraStaysNotReady();
    void onlyOneCameraWindow();
    void cameraCancelAndTitleBarClose();
    void cameraWindowByKeys();
    void cameraWindowFitsLargerText();
    void theFlowOpensTheCameraWindow();
    void onlyOneCropWindow();
    void cropWindowWaitsForFaceDetection();
    void placementWithoutAFace();
    void placementWithAFace_data();
    void placementWithAFace();
    void smallMovesDoNotDrag();
    void moveFollowsThePointerAndStopsAtTheEdge();
    void resizeStopsAtTheMinimum();
    void resizeNearAnEdgeIsLimitedByTheEdge();
    void resizingTheWindowKeepsTheSquare();
    void useThisCropAndRetake();
};

void TestPhotoWindows::cleanup()
{
    closeCameraWindow();
    closeCropWindow();
    QTest::qWait(0);
    // Windows waiting on deleteLater are destroyed now, so the next test does not find them among
    // the top-level widgets.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestPhotoWindows::cameraWindowWithoutACameraStaysNotReady()
{
    // With a real camera the view could become ready, and the checks below would fail for no fault
    // of the code.
    if (!QMediaDevices::videoInputs().isEmpty())
        QSKIP("this machine has a camera");
    showCameraWindow([](const QImage &) { QFAIL("no photo without a camera"); }, [] {});
    QWidget *window = cameraWindow();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->windowTitle(), QStringLiteral("Take Your Photo"));
    // 300 x 350, grown where the toolkit's buttons and margins need more.
    QCOMPARE(window->width(), 300);
    QVERIFY(window->height() >= 350 && window->height() < 380);
    auto *view = window->findChild<CameraCaptureView *>();
    QVERIFY(view);
    QCOMPARE(view->takePhotoButton()->text(), QStringLiteral("Take Photo"));
    QCOMPARE(view->cancelButton()->text(), QStringLiteral("Cancel"));
    // Give the media back end every chance to report a device.
    QTest::qWait(300);
    QVERIFY(!view->camera().isReady());
    QVERIFY(!view->takePhotoButton()->isEnabled());
    // Clicking the disabled button takes nothing.
    QTest::mouseClick(view->takePhotoButton(), Qt::LeftButton);
    // Leaves time for a photo callback, which would fail the test.
    QTest::qWait(50);
}

// As the onboarding's "Take Photo" does: the camera's code is loaded off the
// main thread, then the window opens; "Cancel" closes it.
void TestPhotoWindows::theFlowOpensTheCameraWindow()
{
    // Declared so that the flow is destroyed first, then the store, the preferences and the home
    // they were built on.
    TemporaryHome home;
    Preferences preferences(home.path() + "/settings.ini");
    FriendStore store(home.path(), preferences);
    PhotoFlow flow(store);
    flow.openCamera();
    // (The window may open within the call when the module's loading ends
    // before the continuation is attached, as a built-in module's can.)
    QTRY_VERIFY(cameraWindow());
    auto *view = cameraWindow()->findChild<CameraCaptureView *>();
    QVERIFY(view);
    QVERIFY(QTest::qWaitForWindowExposed(cameraWindow()));
    QTest::mouseClick(view->cancelButton(), Qt::LeftButton);
    QTRY_VERIFY(!cameraWindow());
    // Cancelling must also release the flow, or it would go on reporting that it is busy.
    QVERIFY(!flow.isBusy());
}

void TestPhotoWindows::onlyOneCameraWindow()
{
    showCameraWindow({}, {});
    // A QPointer turns null when its widget is destroyed; a plain pointer would dangle after the
    // second call.
    QPointer<QWidget> first = cameraWindow();
    QVERIFY(first);
    showCameraWindow({}, {});
    QPointer<QWidget> second = cameraWindow();
    QVERIFY(second && second != first);
    // The replaced window may still exist when the new one opens, so its end is waited for.
    QTRY_VERIFY(!first);
    QCOMPARE(visibleWindowsTitled(QStringLiteral("Take Your Photo")), 1);
}

void TestPhotoWindows::cameraCancelAndTitleBarClose()
{
    int cancels = 0;
    showCameraWindow({}, [&cancels] {
        ++cancels;
        // The callback closes the window from inside the button's own click, so the window may
        // outlive the click for a moment and its end is waited for.
        closeCameraWindow();
    });
    QPointer<QWidget> window = cameraWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto *view = window->findChild<CameraCaptureView *>();
    QTest::mouseClick(view->cancelButton(), Qt::LeftButton);
    // The callback runs within the click, so the count can be checked at once.
    QCOMPARE(cancels, 1);
    QTRY_VERIFY(!window);

    // The title bar's close button: neither completion, the window (and with
    // it the camera) goes.
    showCameraWindow([](const QImage &) { QFAIL("no photo"); }, [&cancels] { ++cancels; });
    window = cameraWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    window->close();
    QTRY_VERIFY(!window);
    // Still 1 from the first window: closing by the title bar is not reported as a cancel.
    QCOMPARE(cancels, 1);
    QVERIFY(!cameraWindow());
}

// Without a camera the keyboard starts on "Cancel": Return presses it, and so
// does Escape anywhere in the window.
void TestPhotoWindows::cameraWindowByKeys()
{
    if (!QMediaDevices::videoInputs().isEmpty())
        QSKIP("this machine has a camera");
    int cancels = 0;
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        showCameraWindow([](const QImage &) { QFAIL("no photo"); },
                         [&cancels] {
                             ++cancels;
                             closeCameraWindow();
                         });
        QPointer<QWidget> window = cameraWindow();
        // Keyboard focus needs an active window, not just an exposed one.
        QVERIFY(QTest::qWaitForWindowActive(window));
        auto *view = window->findChild<CameraCaptureView *>();
        QCOMPARE(window->focusWidget(), view->cancelButton());
        // With autoDefault, Return presses this button too when it has the focus, instead of the
        // dialog's default.
        QVERIFY(view->takePhotoButton()->autoDefault());
        QTest::keyClick(window->focusWidget(), key);
        QTRY_VERIFY(!window);
    }
    // One cancel for each key, so neither key was ignored or reported twice.
    QCOMPARE(cancels, 2);
}

// At 200 % text the window grows: the hint, the preview and both buttons
// have their room, inside it and over no other.
void TestPhotoWindows::cameraWindowFitsLargerText()
{
    // Set before the window opens, so that its first layout already uses the larger text.
    const LargerText larger(2.0);
    showCameraWindow({}, {});
    QWidget *window = cameraWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    const QStringList faults = layoutFaults(window, window);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
}

void TestPhotoWindows::onlyOneCropWindow()
{
    QVERIFY(openCropView(solidImage(400, 300), std::nullopt));
    QPointer<QWidget> first = cropWindow();
    QVERIFY(openCropView(solidImage(300, 400), std::nullopt));
    // The second window has replaced the first, whose deletion may come later.
    QTRY_VERIFY(!first);
    QCOMPARE(visibleWindowsTitled(QStringLiteral("Crop Photo")), 1);
    QCOMPARE(cropWindow()->size(), QSize(500, 560));
}

void TestPhotoWindows::cropWindowWaitsForFaceDetection()
{
    const QImage astronaut(testDataPath(QStringLiteral("astronaut.png")));
    // Two requests in a row: only the second one opens a window.
    showCropWindow(solidImage(200, 200), {}, {});
    showCropWindow(astronaut, {}, {});
    QTRY_VERIFY(cropWindow());
    auto *view = cropWindow()->findChild<ManualCropView *>();
    QVERIFY(view);
    // The size tells the requests apart: the first picture was 200 x 200.
    QCOMPARE(view->image().size(), astronaut.size());
    QVERIFY(view->faceRect());
    // Gives a late result of the first request time to open a second window, which the count below
    // would show.
    QTest::qWait(200);
    QCOMPARE(visibleWindowsTitled(QStringLiteral("Crop Photo")), 1);
}

void TestPhotoWindows::placementWithoutAFace()
{
    ManualCropView *view = openCropView(solidImage(400, 300), std::nullopt);
    QVERIFY(view);
    QCOMPARE(view->containerSize(), QSizeF(view->cropArea()->size()));
    // The window is 560 high, which leaves 120 for everything around the crop area.
    QCOMPARE(view->containerSize().height(), 440.0);
    const QRectF shown = view->imageRect();
    // Fitted, aspect ratio kept, centred.
    QCOMPARE(shown.width() / shown.height(), 400.0 / 300.0);
    QCOMPARE(shown.center(), QRectF(QPointF(0, 0), view->containerSize()).center());
    // Without a face the square is half the shorter side of the shown image and sits in its
    // centre.
    QCOMPARE(view->cropSize(), 0.5 * std::min(shown.width(), shown.height()));
    QCOMPARE(QRectF(view->cropOrigin(), QSizeF(view->cropSize(), view->cropSize())).center(),
             shown.center());
}

void TestPhotoWindows::placementWithAFace_data()
{
    QTest::addColumn<QRectF>("face"); // normalised, bottom-left origin
    QTest::newRow("face in the middle") << QRectF(0.4, 0.4, 0.2, 0.2);
    QTest::newRow("face at the top-left corner: pushed inside") << QRectF(0.0, 0.85, 0.15, 0.15);
    QTest::newRow("face at the bottom-right corner") << QRectF(0.9, 0.0, 0.1, 0.1);
    QTest::newRow("tiny face: minimum size") << QRectF(0.5, 0.5, 0.01, 0.01);
    // For this 4:3 image 0.85 of the shown width is 1.13 times its height, so the height sets the
    // square's size.
    QTest::newRow("huge face: at most the image") << QRectF(0.0, 0.0, 1.0, 1.0);
}

void TestPhotoWindows::placementWithAFace()
{
    QFETCH(QRectF, face);
    ManualCropView *view = openCropView(solidImage(400, 300), face);
    QVERIFY(view);
    const QRectF r = view->imageRect();
    // The square is 0.85 of the face's longer shown side, then at most the image's shorter side,
    // then at least 40 points. The minimum is applied last, so for placement it wins.
    const double expectedSize = std::max(
        40.0, std::min({r.width(), r.height(),
                        0.85 * std::max(face.width() * r.width(), face.height() * r.height())}));
    QCOMPARE(view->cropSize(), expectedSize);
    // The face has a bottom-left origin and the view a top-left one, so y is flipped: a face at y
    // 0.4 with height 0.2 has its centre at 0.5 either way, one at y 0.85 with height 0.15 at
    // 0.075 from the top.
    const QPointF centre(r.left() + (face.x() + face.width() / 2) * r.width(),
                         r.top() + (1 - (face.y() + face.height() / 2)) * r.height());
    QPointF origin = centre - QPointF(expectedSize / 2, expectedSize / 2);
    // Clamped to the right and bottom first and to the left and top last, so that the square ends
    // up inside the image.
    origin.setX(std::max(r.left(), std::min(origin.x(), r.right() - expectedSize)));
    origin.setY(std::max(r.top(), std::min(origin.y(), r.bottom() - expectedSize)));
    QCOMPARE(view->cropOrigin(), origin);
    QVERIFY(r.contains(QRectF(view->cropOrigin(), QSizeF(expectedSize, expectedSize))));
}

void TestPhotoWindows::smallMovesDoNotDrag()
{
    ManualCropView *view = openCropView(solidImage(400, 300), std::nullopt);
    QVERIFY(view);
    const QPointF before = view->cropOrigin();
    // This point lies outside the centred square. A real drag from here would pull the square's
    // centre to the pointer, so even a slight start of one would show.
    const QPointF start = view->imageRect().topLeft() + QPointF(30, 30);
    // The distance is the root of 36 + 49, about 9.2, which is still too short to begin a drag.
    drag(view->cropArea(), start, start + QPointF(6, 7), 3); // 9.2 points
    QCOMPARE(view->cropOrigin(), before);
}

void TestPhotoWindows::moveFollowsThePointerAndStopsAtTheEdge()
{
    ManualCropView *view = openCropView(solidImage(400, 300), std::nullopt);
    QVERIFY(view);
    const QRectF r = view->imageRect();
    const double size = view->cropSize();
    // A drag anywhere puts the square's centre under the pointer.
    const QPointF target = r.center() + QPointF(40, -20);
    drag(view->cropArea(), r.center() + QPointF(-60, 50), target);
    QCOMPARE(view->cropSize(), size);
    // The pointer starts away from the square's centre, so a move that kept this offset would end
    // elsewhere. The target is rounded because drag() sends whole pixels.
    QCOMPARE(view->cropOrigin(), target.toPoint() - QPointF(size / 2, size / 2));

    // Past the bottom-right corner: the square stops at the image's edges.
    drag(view->cropArea(), r.center(), QPointF(view->containerSize().width() - 2, 430));
    // The pointer is beyond where the centre can go, and the square stops with its size unchanged.
    QCOMPARE(view->cropOrigin(), QPointF(r.right() - size, r.bottom() - size));
    // Past the top-left corner.
    drag(view->cropArea(), r.center(), QPointF(2, 2));
    QCOMPARE(view->cropOrigin(), r.topLeft());

    // In image pixels: the top-left corner, the square's side scaled.
    const QRectF pixels = view->cropRectInImagePixels();
    QCOMPARE(pixels.topLeft(), QPointF(0, 0));
    // The shown width stands for 400 pixels. The square is half the shown height, so its side
    // comes to 150 pixels.
    QCOMPARE(pixels.width(), size * 400 / r.width());
}

void TestPhotoWindows::resizeStopsAtTheMinimum()
{
    ManualCropView *view = openCropView(solidImage(400, 300), std::nullopt);
    QVERIFY(view);
    // Kept from before the first drag: resizing must leave the centre in place, and it is compared
    // again after later drags.
    const QPointF centre = view->square().centre();
    const QPointF corner = view->cropArea()->cornerPoint(CropArea::bottomRight);
    // Towards the centre and beyond: no smaller than 40 points.
    drag(view->cropArea(), corner, centre + QPointF(3, 3), 12);
    QCOMPARE(view->cropSize(), 40.0);
    // The pointer ends 3 points from the centre, yet the square neither moves nor turns inside
    // out.
    QVERIFY(QLineF(view->square().centre(), centre).length() < 1e-9);
    // Outwards again from the top-left handle: all corners alike.
    const QPointF topLeft = view->cropArea()->cornerPoint(CropArea::topLeft);
    drag(view->cropArea(), topLeft, topLeft - QPointF(30, 10));
    // The handle starts 20 points from the centre and moves 30 across and 10 up. The larger
    // distance counts, so half the side becomes 50 and the side 100, give or take the rounding to
    // whole pixels.
    QVERIFY2(std::abs(view->cropSize() - 2 * (20.0 + 30.0)) <= 1.0,
             qPrintable(QString::number(view->cropSize())));
    QVERIFY(QLineF(view->square().centre(), centre).length() < 1e-9);
    // Far outwards: limited by the nearest edge of the image.
    const QRectF r = view->imageRect();
    const QPointF bottomRight = view->cropArea()->cornerPoint(CropArea::bottomRight);
    drag(view->cropArea(), bottomRight, QPointF(view->containerSize().width() - 1, 439));
    // The square grows evenly around its centre, so the nearest edge allows twice its distance
    // from there.
    QCOMPARE(view->cropSize(), 2 * std::min({centre.x() - r.left(), r.right() - centre.x(),
                                             centre.y() - r.top(), r.bottom() - centre.y()}));
}

void TestPhotoWindows::resizeNearAnEdgeIsLimitedByTheEdge()
{
    // A panorama shown 1/20 as high as wide: the centre is always less than
    // 20 points from the top and bottom edges, and the edge wins over the
    // minimum size.
    ManualCropView *view = openCropView(solidImage(2000, 100), std::nullopt);
    QVERIFY(view);
    const QRectF r = view->imageRect();
    // Makes sure the case is real: the 40-point minimum cannot fit in this height.
    QVERIFY(r.height() < 40);
    const QPointF corner = view->cropArea()->cornerPoint(CropArea::bottomRight);
    drag(view->cropArea(), corner, corner + QPointF(40, 40));
    // The pointer asks for more, but the centre is half the height from both edges, so the full
    // height is the most there is.
    QCOMPARE(view->cropSize(), r.height());
    drag(view->cropArea(), view->cropArea()->cornerPoint(CropArea::bottomRight),
         view->square().centre() + QPointF(1, 1));
    QVERIFY(view->cropSize() < 40);
    // Dragging inwards changes nothing: the minimum asks for 40 and the edge allows less, so the
    // square stays at the edge's limit.
    QCOMPARE(view->cropSize(), r.height());
}

void TestPhotoWindows::resizingTheWindowKeepsTheSquare()
{
    ManualCropView *view = openCropView(solidImage(400, 300), std::nullopt);
    QVERIFY(view);
    const QPointF origin = view->cropOrigin();
    const double size = view->cropSize();
    const QSizeF before = view->containerSize();
    cropWindow()->resize(700, 600);
    // The new size reaches the crop area through the layout, after resize() has returned.
    QTRY_VERIFY(view->containerSize() != before);
    QCOMPARE(view->containerSize(), QSizeF(view->cropArea()->size()));
    // The square keeps its place and size in the view's own coordinates; it is not scaled along
    // with the shown image.
    QCOMPARE(view->cropOrigin(), origin);
    QCOMPARE(view->cropSize(), size);
}

void TestPhotoWindows::useThisCropAndRetake()
{
    std::optional<QRectF> cropped;
    int cancels = 0;
    ManualCropView *view = openCropView(
        solidImage(800, 600), std::nullopt, [&cropped](const QRectF &rect) { cropped = rect; },
        [&cancels] { ++cancels; });
    QVERIFY(view);
    QPointer<QWidget> window = cropWindow();
    // Taken before the keys are pressed, because the square must be back here when the crop is
    // accepted.
    const QRectF expected = view->cropRectInImagePixels();
    // The square, half the shorter side of the shown image, centred: in
    // pixels half of 600, centred in 800 x 600.
    QCOMPARE(expected, QRectF(250, 150, 300, 300));
    QCOMPARE(view->useButton()->text(), QStringLiteral("Use This Crop"));
    QVERIFY(view->useButton()->isDefault());
    // The keyboard moves and resizes the square, and puts it back.
    QVERIFY(QTest::qWaitForWindowActive(window));
    // The arrow keys work without a click first, as the crop area has the focus from the start.
    QCOMPARE(QApplication::focusWidget(), view->cropArea());
    const CropGeometry::Square placed = view->square();
    QTest::keyClick(view->cropArea(), Qt::Key_Right);
    QTest::keyClick(view->cropArea(), Qt::Key_Down, Qt::ShiftModifier);
    // A plain arrow moves by keyStep and one with Shift by a single point, so the two presses
    // differ in x and y.
    QCOMPARE(view->square().origin, placed.origin + QPointF(CropArea::keyStep, 1));
    QTest::keyClick(view->cropArea(), Qt::Key_Plus);
    // Plus changes the side by keyStep as a whole, not by that much on each side of the centre.
    QCOMPARE(view->square().size, placed.size + CropArea::keyStep);
    QTest::keyClick(view->cropArea(), Qt::Key_Minus);
    QTest::keyClick(view->cropArea(), Qt::Key_Left);
    QTest::keyClick(view->cropArea(), Qt::Key_Up, Qt::ShiftModifier);
    // The opposite keys in any order undo the changes without a remainder.
    QCOMPARE(view->square().rect(), placed.rect());
    // Return answers the default button.
    QTest::keyClick(window, Qt::Key_Return);
    QVERIFY(cropped);
    // The callback receives image pixels, not view coordinates, and gets them before the window
    // has gone.
    QCOMPARE(*cropped, expected);
    QTRY_VERIFY(!window);

    // The first window is gone, so the other button is tried on a new one with the same callbacks.
    view = openCropView(
        solidImage(800, 600), std::nullopt, [&cropped](const QRectF &rect) { cropped = rect; },
        [&cancels] { ++cancels; });
    QVERIFY(view);
    window = cropWindow();
    QTest::mouseClick(view->retakeButton(), Qt::LeftButton);
    // Exactly one cancel over both windows, so accepting the crop earlier did not count as one.
    QCOMPARE(cancels, 1);
    QTRY_VERIFY(!window);
}

// These are real widgets with focus and exposure, so a full application object is needed.
QTEST_MAIN(TestPhotoWindows)
#include "tst_photowindows.moc"
