/*
 * Checks the icon that uncachedIcon builds from a list of pixmaps: which pixmap it picks for a
 * size, how far it scales it, where it paints, and that the pixels are let go when the icon is
 * destroyed. Solid colours tell the pixmaps apart, red for the 22 pixel one and blue for the 44
 * pixel one, so a single pixel shows which was used. The pixmap cache is shared by the whole
 * process, so it is emptied before each run.
 */
#include "animations/UncachedIcon.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QTest>

namespace {

QPixmap solid(int side, QColor color)
{
    QPixmap pixmap(side, side);
    pixmap.fill(color);
    return pixmap;
}

} // namespace

class TestUncachedIcon : public QObject
{
    Q_OBJECT

private slots:
    void init() { QPixmapCache::clear(); }
    void sizesAreThoseOfAPixmapIcon_data();
    void sizesAreThoseOfAPixmapIcon();
    void nothingOutlivesTheIcon_data();
    void nothingOutlivesTheIcon();
    void paintsItsPixmap();
    void noPixmapsIsANullIcon();
};

void TestUncachedIcon::sizesAreThoseOfAPixmapIcon_data()
{
    QTest::addColumn<QSize>("asked");
    QTest::addColumn<QSize>("given");
    QTest::addColumn<QColor>("color"); // which pixmap it comes from
    QTest::newRow("small exactly") << QSize(22, 22) << QSize(22, 22) << QColor(Qt::red);
    QTest::newRow("large exactly") << QSize(44, 44) << QSize(44, 44) << QColor(Qt::blue);
    QTest::newRow("between: the larger shrunk")
        << QSize(30, 30) << QSize(30, 30) << QColor(Qt::blue);
    QTest::newRow("below: the smaller shrunk") << QSize(16, 16) << QSize(16, 16) << QColor(Qt::red);
    QTest::newRow("beyond: never enlarged") << QSize(100, 100) << QSize(44, 44) << QColor(Qt::blue);
    // Asked for 44 by 22, the red pixmap is too narrow to cover the width, so the blue one is
    // taken and shrunk with its proportions kept: 44 by 44 becomes 22 by 22.
    QTest::newRow("not square: the one that covers it, fitted")
        << QSize(44, 22) << QSize(22, 22) << QColor(Qt::blue);
}

void TestUncachedIcon::sizesAreThoseOfAPixmapIcon()
{
    QFETCH(QSize, asked);
    QFETCH(QSize, given);
    QFETCH(QColor, color);
    const QIcon icon = uncachedIcon({solid(44, Qt::blue), solid(22, Qt::red)});
    QCOMPARE(icon.actualSize(asked), given);
    const QPixmap pixmap = icon.pixmap(asked, 1.0);
    QCOMPARE(pixmap.size(), given);
    QCOMPARE(pixmap.toImage().pixelColor(given.width() / 2, given.height() / 2), color);
    QCOMPARE(icon.availableSizes().size(), 2);
}

void TestUncachedIcon::nothingOutlivesTheIcon_data()
{
    QTest::addColumn<QSize>("asked");
    QTest::newRow("own size") << QSize(22, 22);
    QTest::newRow("other size") << QSize(30, 30);
    // An invalid size sends this row down the painting branch instead of icon.pixmap().
    QTest::newRow("painted") << QSize();
}

void TestUncachedIcon::nothingOutlivesTheIcon()
{
    // A frame's pixels must go with the frame's icon: nothing else (the
    // process-wide pixmap cache above all) may hold on to them.
    QFETCH(QSize, asked);
    QPixmap small = solid(22, Qt::red);
    QPixmap large = solid(44, Qt::blue);
    {
        const QIcon icon = uncachedIcon({small, large});
        if (asked.isValid()) {
            QVERIFY(!icon.pixmap(asked, 1.0).isNull());
            QVERIFY(!icon.pixmap(asked, 2.0).isNull());
        } else {
            QImage target(24, 24, QImage::Format_ARGB32_Premultiplied);
            QPainter painter(&target);
            icon.paint(&painter, target.rect());
        }
        // isDetached() is false while another QPixmap shares the data. Here the icon does, which
        // shows that the checks after the scope can tell the difference.
        QVERIFY(!small.isDetached());
    }
    QVERIFY(small.isDetached());
    QVERIFY(large.isDetached());
}

void TestUncachedIcon::paintsItsPixmap()
{
    const QIcon icon = uncachedIcon({solid(22, Qt::red), solid(44, Qt::blue)});
    QImage target(44, 44, QImage::Format_ARGB32_Premultiplied);
    target.fill(Qt::transparent);
    QPainter painter(&target);
    icon.paint(&painter, QRect(11, 11, 22, 22));
    painter.end();
    // The rectangle covers 11 to 32 both ways, so (22, 22) lies inside it and (5, 5) outside,
    // where the transparent fill must still show.
    QCOMPARE(target.pixelColor(22, 22), QColor(Qt::red));
    QCOMPARE(target.pixelColor(5, 5).alpha(), 0);
}

void TestUncachedIcon::noPixmapsIsANullIcon()
{
    QVERIFY(uncachedIcon({}).isNull());
    QVERIFY(uncachedIcon({QPixmap()}).isNull());
}

QTEST_MAIN(TestUncachedIcon)
#include "tst_uncachedicon.moc"
