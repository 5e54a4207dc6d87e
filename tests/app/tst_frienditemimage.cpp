/*
 * Checks how a friend's photo bytes and a colour name become a tray image. Most tests pass encoded
 * bytes to makeFriendItemImage(), then render the result at 22 or 44 pixels and probe single
 * pixels, since a disc in the named colour may show only where the photo is transparent. Pictures
 * are built in memory or read from the test data, and undecodable bytes must give an empty
 * optional. No state is shared between the tests, so they can run in any order.
 */
#include "app/FriendItemImage.h"
#include "ui/SystemColors.h"

#include "TestSupport.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QTest>

namespace {

// A 64 × 64 photo whose left half is transparent and right half opaque
// white, like a cut-out portrait against nothing.
QByteArray halfTransparentPng()
{
    // The format needs an alpha channel, and the fill must come before painting because a new
    // QImage holds uninitialised pixels.
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.fillRect(QRect(32, 0, 32, 64), Qt::white);
    // Painting ends before the image is saved, so the file holds the finished drawing.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A failed save is not reported here: it leaves the array without a usable picture, which the
// calling test has to notice.
QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Allows two steps per channel for rounding when the photo is scaled and blended: 253 passes for
// 255, 252 does not.
bool near(QColor a, QColor b)
{
    return qAbs(a.red() - b.red()) <= 2 && qAbs(a.green() - b.green()) <= 2 &&
           qAbs(a.blue() - b.blue()) <= 2 && qAbs(a.alpha() - b.alpha()) <= 2;
}

} // namespace

class TestFriendItemImage : public QObject
{
    Q_OBJECT

private slots:
    void discShowsOnlyUnderTransparentPixels_data();
    void discShowsOnlyUnderTransparentPixels();
    void colorForNameIsExact_data();
    void colorForNameIsExact();
    void decodesAnyFormat_data();
    void decodesAnyFormat();
    void undecodableDataGivesNothing_data();
    void undecodableDataGivesNothing();
    void iconHasNormalAndHighDensitySizes();
};

void TestFriendItemImage::discShowsOnlyUnderTransparentPixels_data()
{
    QTest::addColumn<QString>("colorName");
    QTest::addColumn<QColor>("disc"); // invalid: no disc
    QTest::newRow("red") << "red" << SystemColors::red();
    QTest::newRow("orange") << "orange" << SystemColors::orange();
    QTest::newRow("green") << "green" << SystemColors::green();
    QTest::newRow("blue") << "blue" << SystemColors::blue();
    QTest::newRow("purple") << "purple" << SystemColors::purple();
    QTest::newRow("none") << "none" << QColor();
    // Names match by exact case, so this one gets no disc although "red" does.
    QTest::newRow("capitalised") << "Red" << QColor();
    QTest::newRow("outside the table") << "pink" << QColor();
    QTest::newRow("empty") << "" << QColor();
}

void TestFriendItemImage::discShowsOnlyUnderTransparentPixels()
{
    QFETCH(QString, colorName);
    QFETCH(QColor, disc);
    const std::optional<ItemImage> item = makeFriendItemImage(halfTransparentPng(), colorName);
    QVERIFY(item);

    // At 22 the probes are x = 5 and x = 16 around the photo's edge at 11; at 44 they are 11 and
    // 33 around 22. Both stay clear of the middle, where smooth scaling may mix the halves.
    for (int side : {22, 44}) {
        const QImage image = item->render(side);
        QCOMPARE(image.size(), QSize(side, side));
        const int mid = side / 2;
        // Left half of the disc: the photo is transparent there.
        const QColor underTransparent = image.pixelColor(side / 4, mid);
        if (disc.isValid())
            QVERIFY2(near(underTransparent, disc),
                     qPrintable(underTransparent.name(QColor::HexArgb)));
        else
            QCOMPARE(underTransparent.alpha(), 0);
        // Right half: the opaque photo covers any disc.
        QVERIFY(near(image.pixelColor(side * 3 / 4, mid), Qt::white));
        // Corners lie outside the disc and stay empty, colour or not.
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
        QCOMPARE(image.pixelColor(side - 1, side - 1).alpha(), 0);
    }
}

void TestFriendItemImage::colorForNameIsExact_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("hasColor");
    QTest::newRow("red") << "red" << true;
    QTest::newRow("purple") << "purple" << true;
    QTest::newRow("none") << "none" << false;
    QTest::newRow("upper case") << "BLUE" << false;
    // The leading space counts: names are not trimmed before the lookup.
    QTest::newRow("padded") << " green" << false;
    QTest::newRow("yellow is not a tag") << "yellow" << false;
}

void TestFriendItemImage::colorForNameIsExact()
{
    QFETCH(QString, name);
    QFETCH(bool, hasColor);
    QCOMPARE(colorForName(name).has_value(), hasColor);
}

void TestFriendItemImage::decodesAnyFormat_data()
{
    QTest::addColumn<QByteArray>("data");
    // If this file cannot be loaded the image is null, nothing is encoded from it, and the rows
    // built from it fail at the emptiness check.
    const QImage astronaut(testDataPath(QStringLiteral("astronaut.png")));
    QTest::newRow("png photo") << readTestData(QStringLiteral("astronaut.png"));
    QTest::newRow("jpeg") << encoded(astronaut, "JPEG");
    QTest::newRow("bmp") << encoded(astronaut.scaled(40, 40), "BMP");
    QTest::newRow("non-square") << readTestData(QStringLiteral("coffee.png"));
}

void TestFriendItemImage::decodesAnyFormat()
{
    QFETCH(QByteArray, data);
    // Separates a missing test file or image format from a decoding failure, as empty data would
    // give no item either.
    QVERIFY(!data.isEmpty());
    // With no disc behind the photo, an opaque centre can only come from the photo itself.
    const std::optional<ItemImage> item = makeFriendItemImage(data, QStringLiteral("none"));
    QVERIFY(item);
    // The photo is stretched over the whole disc: its centre is opaque.
    QCOMPARE(item->render(22).pixelColor(11, 11).alpha(), 255);
}

void TestFriendItemImage::undecodableDataGivesNothing_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("text") << QByteArray("not a picture at all");
    // 200 bytes still hold the PNG signature and header, so the data is recognised as a PNG and
    // fails only later, when its pixels run out.
    QTest::newRow("truncated png") << readTestData(QStringLiteral("coffee.png")).left(200);
}

void TestFriendItemImage::undecodableDataGivesNothing()
{
    QFETCH(QByteArray, data);
    // A valid colour is passed on purpose: without a photo there must be no item at all, not a
    // bare red disc.
    QVERIFY(!makeFriendItemImage(data, QStringLiteral("red")));
}

void TestFriendItemImage::iconHasNormalAndHighDensitySizes()
{
    const std::optional<ItemImage> item = makeFriendItemImage(halfTransparentPng(), "blue");
    QVERIFY(item);
    // The 44 pixel size serves screens with a scale factor of 2. Further sizes in the icon would
    // not fail the test.
    const QList<QSize> sizes = item->icon().availableSizes();
    QVERIFY(sizes.contains(QSize(22, 22)));
    QVERIFY(sizes.contains(QSize(44, 44)));
}

QTEST_MAIN(TestFriendItemImage)
#include "tst_frienditemimage.moc"
