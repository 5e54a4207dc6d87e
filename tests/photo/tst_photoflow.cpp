/*
 * Drives PhotoFlow from a taken picture or a chosen file to the photo kept by FriendStore. The
 * image work runs in the global thread pool, so the tests wait on signal spies or on the crop
 * window and then look at the store. init() builds a fresh home, preferences and store for each
 * run, and cleanup() lets the pool run empty before it takes them down. badFiles() is run once for
 * each row of badFiles_data(), with a file written into the temporary home.
 */
#include "model/FriendStore.h"
#include "model/Preferences.h"
#include "photo/ManualCropView.h"
#include "photo/PhotoFile.h"
#include "photo/PhotoFlow.h"

#include "TestSupport.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <memory>

namespace {

QImage decodePng(const QByteArray &bytes)
{
    QImage image;
    // Bytes that cannot be decoded leave the image null, which the callers test with isNull().
    image.loadFromData(bytes, "PNG");
    return image;
}

// The QFile closes when it goes out of scope, so the bytes are flushed before the path is handed
// to the flow.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray encoded(const QImage &image, const char *format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // A quality of -1 keeps the format's default.
    writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

// `jpeg` with the size in its frame header (the first SOF0 or SOF2 marker)
// changed: a small file that claims a picture of any size.
QByteArray withJpegSize(QByteArray jpeg, quint16 width, quint16 height)
{
    // Starts behind the two-byte start marker and stops early enough that i + 8 stays inside the
    // array. From the marker's 0xFF the header holds the marker, two length bytes and the
    // precision, then the height and the width, high byte first: 65000 is 0xFDE8 and becomes 0xFD,
    // 0xE8. Data without such a marker is returned unchanged.
    for (qsizetype i = 2; i + 9 < jpeg.size(); ++i) {
        const uchar marker = uchar(jpeg[i + 1]);
        if (uchar(jpeg[i]) != 0xFF || (marker != 0xC0 && marker != 0xC2))
            continue;
        jpeg[i + 5] = char(height >> 8);
        jpeg[i + 6] = char(height & 0xFF);
        jpeg[i + 7] = char(width >> 8);
        jpeg[i + 8] = char(width & 0xFF);
        break;
    }
    return jpeg;
}

// Waits until no image work is left in the thread pool and its results have
// been delivered.
void settle()
{
    // The order matters: once the workers are done their results are at most queued for the main
    // thread, and the wait that follows runs the event loop to deliver them.
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(20);
}

} // namespace

class TestPhotoFlow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void photoTakenIsStoredAsASticker();
    void aPhotoWithoutPixelsStoresNothing();
    void fileThroughTheCropWindow();
    void badFiles_data();
    void badFiles();
    void exifOrientationIsApplied();
    void aNewerPhotoDropsTheOlderResult();
    void resultAfterTheFlowIsGoneIsDropped();
    void onlyImagesInTheFileFilter();

private:
    std::unique_ptr<TemporaryHome> m_home;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<FriendStore> m_store;
};

void TestPhotoFlow::init()
{
    m_home = std::make_unique<TemporaryHome>();
    m_preferences = std::make_unique<Preferences>(m_home->path() + QStringLiteral("/prefs.ini"));
    m_store = std::make_unique<FriendStore>(m_home->dataHome(), *m_preferences);
}

void TestPhotoFlow::cleanup()
{
    // Work still under way must end while the store exists. The members then go in the reverse of
    // their order in init(), because the store was given the preferences and both use paths inside
    // the home.
    settle();
    closeCropWindow();
    QTest::qWait(0);
    m_store.reset();
    m_preferences.reset();
    m_home.reset();
}

void TestPhotoFlow::photoTakenIsStoredAsASticker()
{
    PhotoFlow flow(*m_store);
    QSignalSpy stored(&flow, &PhotoFlow::photoStored);
    flow.handlePhotoTaken(QImage(testDataPath(QStringLiteral("astronaut.png"))));
    // The call returns before the picture is processed, so the flow is busy here and free again
    // once photoStored has arrived.
    QVERIFY(flow.isBusy());
    QVERIFY(stored.wait(20000));
    QVERIFY(!flow.isBusy());
    QVERIFY(m_store->userPhoto());
    const QImage photo = decodePng(*m_store->userPhoto());
    QVERIFY(!photo.isNull());
    QVERIFY(photo.hasAlphaChannel());
    // The source is 512 pixels wide, so a narrower result shows that it was cropped.
    QVERIFY(photo.width() < 512);
    // Also written to the store's folder.
    QVERIFY(m_store->waitForSaves(5000));
    QFile file(m_store->folder() + QStringLiteral("/userPhoto.png"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file must hold the very bytes kept in memory, not a second encoding of the picture.
    QCOMPARE(file.readAll(), *m_store->userPhoto());
}

void TestPhotoFlow::aPhotoWithoutPixelsStoresNothing()
{
    PhotoFlow flow(*m_store);
    QSignalSpy failed(&flow, &PhotoFlow::photoFailed);
    QSignalSpy changed(m_store.get(), &FriendStore::userPhotoChanged);
    flow.handlePhotoTaken(QImage());
    // Waiting for the failure first makes the zero count below meaningful: by then the flow has
    // finished with the picture.
    QVERIFY(failed.wait(20000));
    QCOMPARE(changed.count(), 0);
    QVERIFY(!m_store->userPhoto());
}

void TestPhotoFlow::fileThroughTheCropWindow()
{
    PhotoFlow flow(*m_store);
    QSignalSpy stored(&flow, &PhotoFlow::photoStored);
    flow.usePhotoFile(testDataPath(QStringLiteral("astronaut.png")));
    // The window opens later than the call, after the file has been read and searched for a face.
    QTRY_VERIFY(cropWindow());
    auto *view = cropWindow()->findChild<ManualCropView *>();
    QVERIFY(view);
    QVERIFY(view->faceRect());
    QVERIFY(QTest::qWaitForWindowExposed(cropWindow()));
    // The handle's position is read after this wait, since the square must have been placed in the
    // laid-out view.
    QTRY_VERIFY(view->initialized());
    // The square starts close around the face; the user widens it by its
    // bottom-right handle to take in the hair and the neck.
    const QPoint corner = view->cropArea()->cornerPoint(CropArea::bottomRight).toPoint();
    // The drag goes in ten steps of 4 pixels and is released at its last point, 40 pixels out on
    // both axes.
    QTest::mousePress(view->cropArea(), Qt::LeftButton, {}, corner);
    for (int step = 1; step <= 10; ++step)
        QTest::mouseMove(view->cropArea(), corner + QPoint(4 * step, 4 * step));
    QTest::mouseRelease(view->cropArea(), Qt::LeftButton, {}, corner + QPoint(40, 40));
    QTest::mouseClick(view->useButton(), Qt::LeftButton);
    QVERIFY(stored.wait(20000));
    const QImage photo = decodePng(*m_store->userPhoto());
    QVERIFY(photo.hasAlphaChannel());
    // A see-through corner shows that the background was removed from the chosen crop too.
    QCOMPARE(qAlpha(photo.pixel(1, 1)), 0);
}

// The last column tells the two accepted outcomes apart: true when the crop window must open,
// false when photoFailed must come instead.
void TestPhotoFlow::badFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("opensCropWindow");

    const QImage astronaut(testDataPath(QStringLiteral("astronaut.png")));
    const QByteArray jpeg = encoded(astronaut, "jpg", 90);
    QImage onePixel(1, 1, QImage::Format_ARGB32);
    onePixel.fill(Qt::blue);
    QImage transparent(200, 150, QImage::Format_ARGB32);
    transparent.fill(Qt::transparent);
    // One byte a pixel keeps this 108-megapixel picture at about 108 MB; with four bytes it would
    // take 432 MB.
    QImage huge(12000, 9000, QImage::Format_Grayscale8);
    huge.fill(128);
    QImage big(6000, 6000, QImage::Format_Grayscale8);
    big.fill(128);

    QTest::newRow("not an image") << "notes.png" << QByteArray("just some text\n") << false;
    QTest::newRow("empty file") << "empty.jpg" << QByteArray() << false;
    QTest::newRow("JPEG cut after its header") << "cut.jpg" << jpeg.left(600) << false;
    // Half of the data still yields a picture, unlike the 600-byte cut above, so the user gets to
    // crop it.
    QTest::newRow("JPEG cut in half") << "half.jpg" << jpeg.left(jpeg.size() / 2) << true;
    // Over 36 megapixels: refused from the header, before any decoding.
    QTest::newRow("12000 x 9000 JPEG") << "huge.jpg" << encoded(huge, "jpg", 50) << false;
    QTest::newRow("JPEG whose header claims 65000 x 65000")
        << "claims.jpg" << withJpegSize(jpeg, 65000, 65000) << false;
    // Exactly 36 megapixels, so the limit itself is still accepted.
    QTest::newRow("6000 x 6000 JPEG") << "big.jpg" << encoded(big, "jpg", 50) << true;
    QTest::newRow("12000 x 9000 PNG") << "huge.png" << encoded(huge, "png") << false;
    QTest::newRow("no face") << "coffee.png" << readTestData(QStringLiteral("coffee.png")) << true;
    QTest::newRow("face at the very edge")
        << "edge.png" << encoded(astronaut.copy(185, 0, 327, 512), "png") << true;
    QTest::newRow("one pixel") << "one.png" << encoded(onePixel, "png") << true;
    QTest::newRow("transparent PNG") << "clear.png" << encoded(transparent, "png") << true;
}

void TestPhotoFlow::badFiles()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, opensCropWindow);
    const QString path = m_home->path() + QLatin1Char('/') + name;
    writeFile(path, bytes);

    PhotoFlow flow(*m_store);
    // Both spies are connected before the file is handed over, so that an early signal is not
    // missed.
    QSignalSpy failed(&flow, &PhotoFlow::photoFailed);
    QSignalSpy stored(&flow, &PhotoFlow::photoStored);
    flow.usePhotoFile(path);
    // Ends on whichever outcome comes first, so a wrong one fails in the checks below rather than
    // by a timeout.
    QVERIFY(eventually([&] { return cropWindow() || failed.count() > 0; }));
    if (!opensCropWindow) {
        QVERIFY(!cropWindow());
        // The signal's first argument is the message for the user, and a refusal has to say
        // something.
        QVERIFY(!failed.first().first().toString().isEmpty());
        QVERIFY(!m_store->userPhoto());
        return;
    }
    // The message expression can be evaluated even when the check passes, so it must not call
    // first() on an empty spy.
    QVERIFY2(failed.isEmpty(),
             failed.isEmpty() ? "" : qPrintable(failed.first().first().toString()));
    auto *view = cropWindow()->findChild<ManualCropView *>();
    QVERIFY(view);
    // Never more than the working size, whatever the file.
    QVERIFY(std::max(view->image().width(), view->image().height()) <= 2048);
    // The window paints a copy of at most the preview's size, made off the
    // main thread, of the same shape.
    const QSize preview = view->preview().size();
    QVERIFY(std::max(preview.width(), preview.height()) <= ManualCropView::previewEdge);
    // The preview's sides are whole pixels, so its shape can differ slightly from the image's;
    // 0.01 allows for that rounding.
    QVERIFY(qAbs(double(preview.width()) / preview.height() -
                 double(view->image().width()) / view->image().height()) < 0.01);
    QVERIFY(QTest::qWaitForWindowExposed(cropWindow()));
    QTRY_VERIFY(view->initialized());
    QTest::mouseClick(view->useButton(), Qt::LeftButton);
    // Whether such a picture can become a photo is left open. What is fixed is that the store
    // holds a readable photo after photoStored and none after photoFailed.
    QVERIFY(eventually([&] { return stored.count() + failed.count() > 0; }));
    if (stored.count()) {
        QVERIFY(m_store->userPhoto());
        QVERIFY(!decodePng(*m_store->userPhoto()).isNull());
    } else {
        QVERIFY(!m_store->userPhoto());
    }
}

void TestPhotoFlow::exifOrientationIsApplied()
{
    // A 60 x 40 picture stored with "rotate 90" in its EXIF orientation is an
    // upright 40 x 60 photo.
    QImage wide(60, 40, QImage::Format_RGB32);
    wide.fill(Qt::red);
    const QString path = m_home->path() + QStringLiteral("/rotated.jpg");
    QImageWriter writer(path, "jpg");
    // For JPEG the turn is written as metadata while the pixels stay 60 x 40, so the reader has to
    // apply it.
    writer.setTransformation(QImageIOHandler::TransformationRotate90);
    QVERIFY(writer.write(wide));
    const PhotoFile file = PhotoFile::read(path);
    QVERIFY(file.error.isEmpty());
    QCOMPARE(file.image.size(), QSize(40, 60));
}

void TestPhotoFlow::aNewerPhotoDropsTheOlderResult()
{
    PhotoFlow flow(*m_store);
    QSignalSpy changed(m_store.get(), &FriendStore::userPhotoChanged);
    flow.handlePhotoTaken(QImage(testDataPath(QStringLiteral("astronaut.png"))));
    // Before the sticker is stored, the user picks a file instead.
    flow.usePhotoFile(testDataPath(QStringLiteral("coffee.png")));
    QTRY_VERIFY(cropWindow());
    // Lets the astronaut's processing run to its end, so that an unchanged store means its result
    // was dropped and not merely late. The coffee picture is not stored either, as nobody accepts
    // its crop.
    settle();
    QCOMPARE(changed.count(), 0);
    QVERIFY(!m_store->userPhoto());
}

void TestPhotoFlow::resultAfterTheFlowIsGoneIsDropped()
{
    QSignalSpy changed(m_store.get(), &FriendStore::userPhotoChanged);
    {
        // The inner scope destroys the flow right after the work was started. The spy watches the
        // store, which lives on, so a result delivered despite that would be counted.
        PhotoFlow flow(*m_store);
        flow.handlePhotoTaken(QImage(testDataPath(QStringLiteral("astronaut.png"))));
    }
    settle();
    QCOMPARE(changed.count(), 0);
}

void TestPhotoFlow::onlyImagesInTheFileFilter()
{
    const QString filter = PhotoFile::nameFilter();
    QVERIFY(filter.startsWith(QStringLiteral("Images (")));
    QVERIFY(filter.contains(QStringLiteral("*.png")));
    QVERIFY(filter.contains(QStringLiteral("*.jpg")));
    // A pattern that matches any file would let the user pick what the reader has to refuse.
    QVERIFY(!filter.contains(QStringLiteral("*.*")));
}

// The crop window is a widget, so this test needs a full application object.
QTEST_MAIN(TestPhotoFlow)
#include "tst_photoflow.moc"
