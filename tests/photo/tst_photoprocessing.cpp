/*
 * Checks the PhotoProcessing functions without windows or threads: face detection, the crop around
 * a face, the person mask and the finished sticker. Results are compared with known boxes, a
 * reference mask, hand-computed rectangles or single pixels. Face rectangles are normalised with a
 * bottom-left origin while crops are in pixels from the top left, and normalised() and toPixels()
 * convert between the two. Tests with a _data() function run once for each of its rows.
 */
#include "photo/PhotoProcessing.h"

#include "TestSupport.h"

#include <QPainter>
#include <QTest>

#include <opencv2/core.hpp>

using namespace PhotoProcessing;

namespace {

// Where OpenCV's frontal-face cascade puts the astronaut's face (pixels,
// top-left origin), as the test photo's notes give it.
const QRectF astronautFace(177, 67, 93, 93);

// A pixel face box (top-left origin) as a normalised bottom-left face rect.
QRectF normalised(const QRectF &pixels, const QSizeF &size)
{
    // The vertical axis is flipped, so the box's bottom edge gives y. In a 400 x 300 image the box
    // 150,100 100x100 ends at 200, which gives x 0.375, y 1 - 200/300 = 0.333, width 0.25 and
    // height 0.333.
    return QRectF(pixels.x() / size.width(), 1.0 - pixels.bottom() / size.height(),
                  pixels.width() / size.width(), pixels.height() / size.height());
}

QRectF toPixels(const QRectF &face, const QSizeF &size)
{
    // The inverse of normalised(): the top edge is what remains above the face, so y 0.333 and
    // height 0.333 in 300 pixels give 100 again.
    return QRectF(face.x() * size.width(), (1.0 - face.y() - face.height()) * size.height(),
                  face.width() * size.width(), face.height() * size.height());
}

double overlap(const QRectF &a, const QRectF &b)
{
    // Boxes that do not meet have an empty intersection, so the result is 0. The shared area is in
    // both areas and is subtracted once from their sum to get the union.
    const QRectF i = a & b;
    const double inter = i.width() * i.height();
    return inter / (a.width() * a.height() + b.width() * b.height() - inter);
}

QImage astronaut()
{
    return QImage(testDataPath(QStringLiteral("astronaut.png")));
}

// Intersection over union of two 8-bit masks, each thresholded at half.
double maskIoU(const cv::Mat &a, const cv::Mat &b)
{
    // The comparisons give masks of 0 and 255, so the bitwise operators act as intersection and
    // union. Both masks must have the same size.
    const cv::Mat ba = a > 127, bb = b > 127;
    const double inter = cv::countNonZero(ba & bb);
    const double uni = cv::countNonZero(ba | bb);
    // Two empty masks count as no match, which also avoids dividing by zero.
    return uni > 0 ? inter / uni : 0;
}

} // namespace

class TestPhotoProcessing : public QObject
{
    Q_OBJECT

private slots:
    void faceBoxLandsOnTheAstronautsFace();
    void noFaceInACoffeeCup();
    void faceCropRect_data();
    void faceCropRect();
    void noFaceKeepsTheWholePhoto();
    void maskHasContent_data();
    void maskHasContent();
    void stickerOfTheAstronaut();
    void segmentationRecoversTheReferenceMask();
    void manualCrop_data();
    void manualCrop();
    void oddImages_data();
    void oddImages();
};

void TestPhotoProcessing::faceBoxLandsOnTheAstronautsFace()
{
    const QImage image = astronaut();
    QVERIFY(!image.isNull());
    const std::optional<QRectF> face = detectFaceRect(image);
    QVERIFY(face);
    const QRectF pixels = toPixels(*face, QSizeF(image.size()));
    // For boxes of equal size, 0.7 allows a shift of 16 pixels along one axis (77/109 = 0.706) but
    // not of 17 (76/110 = 0.691).
    QVERIFY2(overlap(pixels, astronautFace) > 0.7, qPrintable(QStringLiteral("face at %1,%2 %3x%4")
                                                                  .arg(pixels.x())
                                                                  .arg(pixels.y())
                                                                  .arg(pixels.width())
                                                                  .arg(pixels.height())));
    // Bottom-left origin: the face lies in the upper half, so y is large.
    QVERIFY(face->y() > 0.5);
}

void TestPhotoProcessing::noFaceInACoffeeCup()
{
    QVERIFY(!detectFaceRect(QImage(testDataPath(QStringLiteral("coffee.png")))));
}

// The expected boxes follow from these steps: add 15 % of the face's width at the sides and below
// and 25 % of its height above, cut to the image, widen the shorter side to a square as far as the
// image allows, then push the box inside.
void TestPhotoProcessing::faceCropRect_data()
{
    QTest::addColumn<QSize>("imageSize");
    QTest::addColumn<QRectF>("face"); // pixels, top-left origin
    QTest::addColumn<QRectF>("expected");

    // Padded to 130 x 140 from 135,75. The width grows by 5 on both sides to 140, which moves the
    // left edge to 130.
    QTest::newRow("centred face, margins and square")
        << QSize(400, 300) << QRectF(150, 100, 100, 100) << QRectF(130, 75, 140, 140);
    QTest::newRow("face at the left edge is pushed inside")
        << QSize(400, 300) << QRectF(0, 100, 80, 80) << QRectF(0, 80, 112, 112);
    // The padded box is cut to 69 x 62.5. A square of 69 around its centre would end at 303.25, so
    // it moves up to start at 300 - 69 = 231.
    QTest::newRow("face in the bottom-right corner")
        << QSize(400, 300) << QRectF(340, 250, 60, 50) << QRectF(331, 231, 69, 69);
    // The sides reach 390, but the image has 300 rows, so the result cannot be square.
    QTest::newRow("padded box taller than the image is cut")
        << QSize(400, 300) << QRectF(50, 0, 300, 300) << QRectF(5, 0, 390, 300);
    // The margins are 37.5 above and 30 below, which makes 217.5 high; the width stops at the
    // image's 200.
    QTest::newRow("face as wide as the image")
        << QSize(200, 400) << QRectF(0, 150, 200, 150) << QRectF(0, 112.5, 200, 217.5);
    QTest::newRow("face at the top edge: the top margin is cut")
        << QSize(400, 400) << QRectF(100, 0, 100, 100) << QRectF(85, 0, 130, 130);
}

void TestPhotoProcessing::faceCropRect()
{
    QFETCH(QSize, imageSize);
    QFETCH(QRectF, face);
    QFETCH(QRectF, expected);
    const QRectF crop =
        PhotoProcessing::faceCropRect(imageSize, normalised(face, QSizeF(imageSize)));
    // The face goes through normalised coordinates and back, so the values are compared with a
    // small tolerance rather than exactly.
    QVERIFY2(std::abs(crop.x() - expected.x()) < 1e-6 && std::abs(crop.y() - expected.y()) < 1e-6 &&
                 std::abs(crop.width() - expected.width()) < 1e-6 &&
                 std::abs(crop.height() - expected.height()) < 1e-6,
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(crop.x())
                            .arg(crop.y())
                            .arg(crop.width())
                            .arg(crop.height())));

    // The image crop takes the whole pixels the rectangle covers.
    QImage image(imageSize, QImage::Format_ARGB32);
    image.fill(Qt::gray);
    const QImage cropped = autoCropAroundFace(image, normalised(face, QSizeF(imageSize)));
    // The size comes from the expected rectangle through the same rounding to pixels that the
    // other tests rely on, not from the computed crop.
    QCOMPARE(cropped.size(), pixelCrop(expected, imageSize).size());
}

void TestPhotoProcessing::noFaceKeepsTheWholePhoto()
{
    const QImage coffee(testDataPath(QStringLiteral("coffee.png")));
    // Without a face the picture must come back pixel for pixel.
    QCOMPARE(autoCropAroundFace(coffee, std::nullopt), coffee);
    const std::optional<QImage> picture = processCapturedPhoto(coffee);
    QVERIFY(picture);
    QCOMPARE(picture->size(), coffee.size());
    // No person: the plain photo, opaque, no outline.
    QCOMPARE(qAlpha(picture->pixel(0, 0)), 255);
    // Both pixels are read in the result's format, so that a change of format alone is not taken
    // for a change of colour.
    QCOMPARE(picture->pixel(300, 200), coffee.convertToFormat(picture->format()).pixel(300, 200));
    // Stored without an alpha channel, as the opaque photo it is; a photo
    // with see-through parts keeps them.
    QVERIFY(!picture->hasAlphaChannel());
    QImage clear = coffee.convertToFormat(QImage::Format_ARGB32);
    // A single see-through pixel is enough to keep the alpha channel.
    clear.setPixel(0, 0, qRgba(0, 0, 0, 0));
    const std::optional<QImage> seeThrough = processCapturedPhoto(clear);
    QVERIFY(seeThrough && seeThrough->hasAlphaChannel());
    QCOMPARE(qAlpha(seeThrough->pixel(0, 0)), 0);
}

// The rows fit a sampling step of a twentieth of the side on each axis, at least 1. A pixel at
// -1,-1 stands for a mask left all zero.
void TestPhotoProcessing::maskHasContent_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("expected");

    // 100 x 100: samples every 5th column of every 5th row, from 0.
    QTest::newRow("8-bit, empty") << CV_8UC1 << QSize(100, 100) << QPoint(-1, -1) << 0.0 << false;
    QTest::newRow("8-bit, set between the samples")
        << CV_8UC1 << QSize(100, 100) << QPoint(3, 7) << 255.0 << false;
    QTest::newRow("8-bit, set in a sampled column of an unsampled row")
        << CV_8UC1 << QSize(100, 100) << QPoint(10, 12) << 255.0 << false;
    QTest::newRow("8-bit, 11 on a sample")
        << CV_8UC1 << QSize(100, 100) << QPoint(10, 15) << 11.0 << true;
    // Together with the row above this pins the limit for 8-bit masks: a sample must be greater
    // than 10.
    QTest::newRow("8-bit, 10 on a sample is not enough")
        << CV_8UC1 << QSize(100, 100) << QPoint(10, 15) << 10.0 << false;
    QTest::newRow("8-bit, the first sample")
        << CV_8UC1 << QSize(100, 100) << QPoint(0, 0) << 200.0 << true;
    QTest::newRow("8-bit, 3 x 3 samples every pixel")
        << CV_8UC1 << QSize(3, 3) << QPoint(2, 1) << 255.0 << true;
    // 45 / 20 gives a step of 2. Row 4 is sampled but column 3 is not.
    QTest::newRow("8-bit, 45 wide: step 2")
        << CV_8UC1 << QSize(45, 45) << QPoint(3, 4) << 255.0 << false;
    QTest::newRow("float, empty") << CV_32FC1 << QSize(100, 100) << QPoint(-1, -1) << 0.0 << false;
    QTest::newRow("float, set between the samples")
        << CV_32FC1 << QSize(100, 100) << QPoint(3, 7) << 1.0 << false;
    QTest::newRow("float, 0.06 on a sample")
        << CV_32FC1 << QSize(100, 100) << QPoint(95, 95) << 0.06 << true;
    // As a float 0.05 is slightly larger than the double 0.05, so this row holds only if the limit
    // is compared in float.
    QTest::newRow("float, 0.05 on a sample is not enough")
        << CV_32FC1 << QSize(100, 100) << QPoint(95, 95) << 0.05 << false;
    // The steps are 32 across and 24 down, so column 64 and row 48 are both sampled; column 63 in
    // the next row is not.
    QTest::newRow("float, 640 x 480")
        << CV_32FC1 << QSize(640, 480) << QPoint(64, 48) << 0.5 << true;
    QTest::newRow("float, 640 x 480 off the grid")
        << CV_32FC1 << QSize(640, 480) << QPoint(63, 48) << 0.5 << false;
}

void TestPhotoProcessing::maskHasContent()
{
    QFETCH(int, type);
    QFETCH(QSize, size);
    QFETCH(QPoint, pixel);
    QFETCH(double, value);
    QFETCH(bool, expected);
    // OpenCV takes rows before columns, here and in at(), hence height before width and y before
    // x. The type given to at() must match the mask's, or the wrong bytes are written.
    cv::Mat mask(size.height(), size.width(), type, cv::Scalar(0));
    if (pixel.x() >= 0) {
        if (type == CV_8UC1)
            mask.at<uchar>(pixel.y(), pixel.x()) = uchar(value);
        else
            mask.at<float>(pixel.y(), pixel.x()) = float(value);
    }
    QCOMPARE(PhotoProcessing::maskHasContent(mask), expected);
}

void TestPhotoProcessing::stickerOfTheAstronaut()
{
    const QImage image = astronaut();
    const std::optional<QImage> sticker = processCapturedPhoto(image);
    QVERIFY(sticker);
    QVERIFY(sticker->hasAlphaChannel());
    // Cropped around the face, nominally 22 x 22 points.
    QVERIFY(sticker->width() < image.width());
    QVERIFY(std::abs(sticker->width() - sticker->height()) <= 1); // whole pixels of a square
    // The picture carries a device pixel ratio that makes its width 22 points, whatever its width
    // in pixels.
    QCOMPARE(qRound(sticker->deviceIndependentSize().width()), 22);

    const QImage pixels = sticker->convertToFormat(QImage::Format_ARGB32);
    // The top corners are background.
    QCOMPARE(qAlpha(pixels.pixel(1, 1)), 0);
    QCOMPARE(qAlpha(pixels.pixel(pixels.width() - 2, 1)), 0);

    // The face keeps its own pixels, opaque.
    const std::optional<QRectF> face = detectFaceRect(image);
    QVERIFY(face);
    // Repeats the crop with the functions under test to learn where it starts in the photo;
    // subtracting that corner turns a photo position into a sticker position.
    const QRect crop = pixelCrop(PhotoProcessing::faceCropRect(image.size(), *face), image.size());
    const QPoint centre = toPixels(*face, QSizeF(image.size())).center().toPoint();
    const QRgb person = pixels.pixel(centre - crop.topLeft());
    QCOMPARE(qAlpha(person), 255);
    // The cut-out may change the alpha but not the colours inside the person.
    QCOMPARE(person, image.convertToFormat(QImage::Format_ARGB32).pixel(centre));

    // Along the row through the face, from the left: transparency, then a
    // dark grey band about 2 % of the side wide, then the person.
    const int y = centre.y() - crop.top();
    // A sticker 130 pixels wide gives round(2.6) = 3, and the check at the end then accepts a band
    // of 2 to 5 pixels.
    const int radius = qRound(0.02 * pixels.width());
    int x = 0;
    // Skips the half-transparent pixels of a smoothed edge too, so the count starts at the first
    // nearly opaque one.
    while (x < pixels.width() && qAlpha(pixels.pixel(x, y)) < 250)
        ++x;
    // At x = 0 the row would start opaque, with no background removed; past the middle the scan
    // would have missed the outline beside the face.
    QVERIFY2(x > 0 && x < pixels.width() / 2, "no outline left of the face");
    int band = 0;
    while (x + band < pixels.width()) {
        const QRgb c = pixels.pixel(x + band, y);
        // The outline's grey is 38 in all three channels, and 32 to 44 still counts. The first
        // other colour ends the band.
        if (std::abs(qRed(c) - 38) > 6 || std::abs(qGreen(c) - 38) > 6 ||
            std::abs(qBlue(c) - 38) > 6)
            break;
        ++band;
    }
    QVERIFY2(band >= radius - 1 && band <= radius + 2,
             qPrintable(QStringLiteral("band %1, radius %2").arg(band).arg(radius)));
}

void TestPhotoProcessing::segmentationRecoversTheReferenceMask()
{
    // The hand-drawn person mask of the astronaut photo (tests/data): the
    // cut-out must recover most of it. The benchmark reports the exact
    // figure; this only catches a method that has clearly broken.
    const QImage reference(testDataPath(QStringLiteral("astronaut-person-mask.png")));
    QVERIFY(!reference.isNull());
    const QImage grey = reference.convertToFormat(QImage::Format_Grayscale8);
    // The matrix uses the memory of `grey` without copying it, so `grey` has to live as long as
    // the matrix. The line length is passed because QImage may pad its lines; the const_cast is
    // there for the constructor, and the mask is only read.
    const cv::Mat referenceMask(grey.height(), grey.width(), CV_8UC1,
                                const_cast<uchar *>(grey.constBits()), size_t(grey.bytesPerLine()));
    const std::optional<cv::Mat> mask = personMask(astronaut());
    QVERIFY(mask);
    // The mask has to be as large as the photo for this comparison, so personMask() must not
    // return it at a reduced working size.
    const double iou = maskIoU(*mask, referenceMask);
    qInfo("segmentation IoU on the astronaut photo: %.3f", iou);
    QVERIFY2(iou > 0.75, qPrintable(QString::number(iou)));
}

void TestPhotoProcessing::manualCrop_data()
{
    QTest::addColumn<QRectF>("rect");
    QTest::addColumn<QSize>("expected"); // empty: no result

    QTest::newRow("around the face") << QRectF(150, 40, 150, 150) << QSize(150, 150);
    // Whole on one axis, half a pixel off on the other: still square.
    QTest::newRow("fractional edges") << QRectF(150, 40.5, 150, 150) << QSize(150, 150);
    // The photo ends at 512, so 512 - 450 = 62 pixels remain on both axes.
    QTest::newRow("partly outside is cut") << QRectF(450, 450, 100, 100) << QSize(62, 62);
    QTest::newRow("wholly outside") << QRectF(600, 600, 50, 50) << QSize();
    QTest::newRow("empty") << QRectF(0, 0, 0, 0) << QSize();
}

void TestPhotoProcessing::manualCrop()
{
    QFETCH(QRectF, rect);
    QFETCH(QSize, expected);
    const std::optional<QImage> picture = processManualCrop(astronaut(), rect);
    QCOMPARE(bool(picture), !expected.isEmpty());
    if (picture) {
        QCOMPARE(picture->size(), expected);
        // A picture that is not square cannot be 22 points on both axes, so the nominal size is
        // checked for squares.
        if (expected.width() == expected.height())
            QCOMPARE(picture->deviceIndependentSize(), QSizeF(22, 22));
    }
}

// Of these inputs the null image alone gives no result. The others must pass through with their
// odd size, format or content.
void TestPhotoProcessing::oddImages_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<bool>("hasResult");

    QImage onePixel(1, 1, QImage::Format_RGB32);
    onePixel.fill(Qt::red);
    QImage transparent(64, 64, QImage::Format_ARGB32);
    transparent.fill(Qt::transparent);
    QImage huge(6000, 4500, QImage::Format_RGB32);
    huge.fill(Qt::darkGreen);
    // The face starts at about x = 177, so a copy from 180 loses its left edge, and 180 + 332
    // reaches the photo's right edge at 512.
    QImage faceAtEdge = astronaut().copy(180, 0, 332, 512); // the face cut at the left edge

    QTest::newRow("null image") << QImage() << false;
    QTest::newRow("one pixel") << onePixel << true;
    QTest::newRow("fully transparent") << transparent << true;
    QTest::newRow("6000 x 4500 is worked on scaled down") << huge << true;
    QTest::newRow("face at the very edge") << faceAtEdge << true;
    QTest::newRow("grey 8-bit") << astronaut().convertToFormat(QImage::Format_Grayscale8) << true;
}

void TestPhotoProcessing::oddImages()
{
    QFETCH(QImage, image);
    QFETCH(bool, hasResult);
    // The bound checked below matters most for the 6000-pixel row; the smaller pictures are under
    // it from the start.
    const std::optional<QImage> picture = processCapturedPhoto(image);
    QCOMPARE(bool(picture), hasResult);
    if (picture)
        QVERIFY(std::max(picture->width(), picture->height()) <= workingMaxSide);
}

// The functions work on images in memory, so no GUI application is started.
QTEST_GUILESS_MAIN(TestPhotoProcessing)
#include "tst_photoprocessing.moc"
