/*
 * Checks that pngData() turns an image into PNG bytes that decode to the same pixels, and gives no
 * value for a null image. The round trip runs on two photos and on a drawn picture with varying
 * alpha.
 */
#include "model/PngData.h"

#include "TestSupport.h"

#include <QTest>

class TestPngData : public QObject
{
    Q_OBJECT

private slots:
    void encodesLosslessly_data();
    void encodesLosslessly();
    void nullImageGivesNothing();
};

void TestPngData::encodesLosslessly_data()
{
    QTest::addColumn<QImage>("image");

    QTest::newRow("astronaut") << QImage(testDataPath("astronaut.png"));
    QTest::newRow("coffee") << QImage(testDataPath("coffee.png"));

    // Partly transparent, as a cut-out photo is.
    QImage cutOut(44, 30, QImage::Format_ARGB32);
    // A QImage made from a size starts with undefined pixels, and the loop sets only those with x
    // < y.
    cutOut.fill(Qt::transparent);
    for (int y = 0; y < cutOut.height(); ++y) {
        // In the last row x reaches 28, so alpha runs from 40 to 40 + 28 * 4 = 152: partly
        // transparent throughout the triangle.
        for (int x = 0; x < y; ++x)
            cutOut.setPixel(x, y, qRgba(x * 5, y * 8, 200, 40 + x * 4));
    }
    QTest::newRow("transparent cut-out") << cutOut;
}

void TestPngData::encodesLosslessly()
{
    QFETCH(QImage, image);
    QVERIFY(!image.isNull());

    const std::optional<QByteArray> png = pngData(image);
    QVERIFY(png);
    QVERIFY(png->startsWith("\x89PNG\r\n\x1a\n"));

    QImage decoded;
    QVERIFY(decoded.loadFromData(*png, "PNG"));
    QCOMPARE(decoded.size(), image.size());
    // The decoder may choose another pixel format, so both sides are brought to ARGB32 first.
    QCOMPARE(decoded.convertToFormat(QImage::Format_ARGB32),
             image.convertToFormat(QImage::Format_ARGB32));
}

void TestPngData::nullImageGivesNothing()
{
    QCOMPARE(pngData(QImage()), std::nullopt);
    // A width of zero also makes a null QImage.
    QCOMPARE(pngData(QImage(0, 10, QImage::Format_ARGB32)), std::nullopt);
}

QTEST_GUILESS_MAIN(TestPngData)
#include "tst_pngdata.moc"
