#include "app/AppDelegate.h"
#include "app/FriendItemImage.h"
#include "app/FriendItems.h"
#include "app/NoteNotification.h"
#include "app/StatusItem.h"
#include "backend/UnavailableBackend.h"
#include "model/PngData.h"
#include "platform/FreedesktopNotifier.h"
#include "ui/SystemColors.h"

#include "TestSupport.h"
#include "TraySupport.h"

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextDocument>

namespace {

QByteArray solidPng(QColor color)
{
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(color);
    return *pngData(image);
}

Friend makeFriend(const QString &name, QColor color = Qt::red)
{
    Friend f;
    f.id = QUuid::createUuid();
    f.name = name;
    f.imageData = solidPng(color);
    return f;
}

// A photo of one flat colour, encoded as `format`; large ones compress to a
// few kilobytes.
QByteArray flatPhoto(QSize size, QColor color, const char *format = "PNG",
                     QImage::Format pixels = QImage::Format_RGB32)
{
    QImage image(size, pixels);
    if (pixels == QImage::Format_Mono) {
        image.setColorTable({color.rgb(), color.rgb()});
        image.fill(0);
    } else {
        image.fill(color);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Waits for every photo decode asked for to land.
bool photosLanded(AppDelegate &delegate)
{
    return QTest::qWaitFor([&] { return delegate.friendItems().pendingPhotoDecodes() == 0; },
                           60000);
}

bool near(QColor a, QColor b)
{
    // JPEG shifts a flat colour by a few steps.
    return qAbs(a.red() - b.red()) <= 6 && qAbs(a.green() - b.green()) <= 6 &&
           qAbs(a.blue() - b.blue()) <= 6 && qAbs(a.alpha() - b.alpha()) <= 6;
}

std::unique_ptr<AppDelegate> makeDelegate()
{
    return std::make_unique<AppDelegate>(Profile(), std::make_unique<UnavailableBackend>(),
                                         std::make_unique<FreedesktopNotifier>());
}

} // namespace

class TestFriendItems : public QObject
{
    Q_OBJECT

private slots:
    void itemsFollowTheListWithoutRecreatingOthers();
    void itemsAreUpdatedInPlace();
    void toolTip_data();
    void toolTip();
    void title_data();
    void title();
    void hostileTextIsShownAsItIs_data();
    void hostileTextIsShownAsItIs();
    void undecodablePhotoLeavesAnEmptyItem();
    void storeChangesReachTheItems();
    void photosDecodeOncePerChange_data();
    void photosDecodeOncePerChange();
    void overtakenDecodesAreDropped();
    void menuAndNotesUseTheDecodedPhoto();
};

void TestFriendItems::itemsFollowTheListWithoutRecreatingOthers()
{
    TemporaryHome home;
    auto delegate = makeDelegate();
    const Friend ann = makeFriend("Ann"), bob = makeFriend("Bob"), cy = makeFriend("Cy");

    delegate->refreshFriendItems({ann, bob, cy});
    QCOMPARE(delegate->friendStatusItems().size(), 3);
    QPointer<StatusItem> annItem = delegate->friendStatusItems().value(ann.id);
    QPointer<StatusItem> bobItem = delegate->friendStatusItems().value(bob.id);
    QPointer<StatusItem> cyItem = delegate->friendStatusItems().value(cy.id);
    QVERIFY(annItem && bobItem && cyItem);

    // Bob leaves: exactly his item goes, the others stay the same objects.
    delegate->refreshFriendItems({ann, cy});
    QCOMPARE(delegate->friendStatusItems().size(), 2);
    QVERIFY(!bobItem);
    QCOMPARE(delegate->friendStatusItems().value(ann.id), annItem.data());
    QCOMPARE(delegate->friendStatusItems().value(cy.id), cyItem.data());

    // A newcomer gets a new item; a reordered list recreates nothing.
    const Friend dee = makeFriend("Dee");
    delegate->refreshFriendItems({cy, dee, ann});
    QCOMPARE(delegate->friendStatusItems().size(), 3);
    QCOMPARE(delegate->friendStatusItems().value(ann.id), annItem.data());
    QCOMPARE(delegate->friendStatusItems().value(cy.id), cyItem.data());
    QVERIFY(delegate->friendStatusItems().value(dee.id));

    delegate->refreshFriendItems({});
    QVERIFY(delegate->friendStatusItems().isEmpty());
    QVERIFY(!annItem && !cyItem);
}

void TestFriendItems::itemsAreUpdatedInPlace()
{
    TemporaryHome home;
    auto delegate = makeDelegate();
    Friend ann = makeFriend("Ann", Qt::black);
    const Friend bob = makeFriend("Bob");
    delegate->refreshFriendItems({ann, bob});
    StatusItem *item = delegate->friendStatusItems().value(ann.id);
    QVERIFY(photosLanded(*delegate));
    QVERIFY(!item->image()->color());

    ann.name = "Annie";
    ann.status = "at lunch";
    ann.bgColor = "green";
    ann.imageData = solidPng(Qt::transparent);
    delegate->refreshFriendItems({ann, bob});
    QVERIFY(photosLanded(*delegate));

    QCOMPARE(delegate->friendStatusItems().value(ann.id), item);
    QCOMPARE(item->toolTip(), QStringLiteral("Annie \u2014 at lunch"));
    QVERIFY(item->image());
    QCOMPARE(item->image()->color(), std::optional<QColor>(SystemColors::green()));
    // The transparent photo now shows the green disc at the centre.
    QCOMPARE(item->image()->render(22).pixelColor(11, 11), SystemColors::green());
    QCOMPARE(delegate->friendStatusItems().value(bob.id)->toolTip(), QStringLiteral("Bob"));
}

void TestFriendItems::toolTip_data()
{
    QTest::addColumn<std::optional<QString>>("status");
    QTest::addColumn<QString>("toolTip");
    QTest::newRow("no status") << std::optional<QString>() << "Ann";
    QTest::newRow("empty status") << std::optional<QString>(QString()) << "Ann";
    QTest::newRow("one space is a status") << std::optional<QString>(" ") << "Ann \u2014  ";
    QTest::newRow("status") << std::optional<QString>("coding") << "Ann \u2014 coding";
}

void TestFriendItems::toolTip()
{
    QFETCH(std::optional<QString>, status);
    QFETCH(QString, toolTip);
    Friend ann = makeFriend("Ann");
    ann.status = status;
    QCOMPARE(AppDelegate::friendToolTip(ann), toolTip);
}

void TestFriendItems::title_data()
{
    QTest::addColumn<std::optional<QString>>("presence");
    QTest::addColumn<std::optional<QString>>("status");
    QTest::addColumn<QString>("title");
    const std::optional<QString> none;
    QTest::newRow("no presence") << none << none << "Ann, Offline";
    QTest::newRow("active") << std::optional<QString>("active") << none << "Ann, Online";
    QTest::newRow("idle, with a status")
        << std::optional<QString>("idle") << std::optional<QString>("coding")
        << "Ann, Idle \u2014 coding";
    QTest::newRow("away, empty status")
        << std::optional<QString>("away") << std::optional<QString>(QString()) << "Ann, Away";
    QTest::newRow("unknown presence") << std::optional<QString>("Active") << none << "Ann, Offline";
}

void TestFriendItems::title()
{
    QFETCH(std::optional<QString>, presence);
    QFETCH(std::optional<QString>, status);
    QFETCH(QString, title);
    Friend ann = makeFriend("Ann");
    ann.presenceState = presence;
    ann.status = status;
    QCOMPARE(FriendItems::title(ann), title);
}

void TestFriendItems::hostileTextIsShownAsItIs_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("shown"); // the tooltip's text as the user reads it

    QTest::newRow("image of a device file") << "<img src=\"/dev/zero\">"
                                            << ""
                                            << "<img src=\"/dev/zero\">";
    QTest::newRow("bold and a link") << "<b>Bob</b>"
                                     << "<a href=\"x\">me</a>"
                                     << "<b>Bob</b> \u2014 <a href=\"x\">me</a>";
    QTest::newRow("huge font") << "<font size=\"100\">A</font>"
                               << ""
                               << "<font size=\"100\">A</font>";
    QTest::newRow("entities stay as typed") << "Tom &amp; Jerry"
                                            << ""
                                            << "Tom &amp; Jerry";
    QTest::newRow("100 KB of markup, cut")
        << QString("<table>").repeated(15000) << ""
        << QString("<table>").repeated(15000).left(100) + QChar(0x2026);
    QTest::newRow("override inside the name") << QStringLiteral("Eve\u202Egnp.exe") << ""
                                              << "Evegnp.exe";
}

void TestFriendItems::hostileTextIsShownAsItIs()
{
    QFETCH(QString, name);
    QFETCH(QString, status);
    QFETCH(QString, shown);
    TemporaryHome home;
    auto delegate = makeDelegate();
    Friend f = makeFriend(name);
    if (!status.isEmpty())
        f.status = status;
    delegate->refreshFriendItems({f});
    StatusItem *item = delegate->friendStatusItems().value(f.id);
    QVERIFY(item);
    QCOMPARE(item->toolTip(), shown);
    // What the tray gets is either text no tray takes for markup, or markup
    // that shows exactly that text.
    QCOMPARE(toolTipAsShown(item), shown);
}

void TestFriendItems::undecodablePhotoLeavesAnEmptyItem()
{
    TemporaryHome home;
    auto delegate = makeDelegate();
    Friend broken = makeFriend("Broken");
    broken.imageData = "this is not an image";
    broken.bgColor = "red";
    delegate->refreshFriendItems({broken});
    StatusItem *item = delegate->friendStatusItems().value(broken.id);
    QVERIFY(item);
    QVERIFY(photosLanded(*delegate));
    QVERIFY(!item->image());
    QCOMPARE(item->toolTip(), QStringLiteral("Broken"));
    QVERIFY(!item->icon().isNull()); // an empty, still clickable slot
}

void TestFriendItems::storeChangesReachTheItems()
{
    TemporaryHome home;
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    QVERIFY(delegate->friendStatusItems().isEmpty());

    const Friend ann = makeFriend("Ann");
    delegate->store().setFriends({ann});
    // Delivered through the event loop, not during the assignment.
    QVERIFY(delegate->friendStatusItems().isEmpty());
    QTRY_COMPARE(delegate->friendStatusItems().size(), 1);
    QVERIFY(delegate->friendStatusItems().contains(ann.id));

    delegate->store().setFriends({});
    QTRY_VERIFY(delegate->friendStatusItems().isEmpty());
}

void TestFriendItems::photosDecodeOncePerChange_data()
{
    QTest::addColumn<QByteArray>("photo");
    QTest::addColumn<bool>("decodes");
    // 5600 × 5600 flat colour: a few kilobytes that unpack to 125 MB.
    QTest::newRow("huge PNG") << flatPhoto({5600, 5600}, Qt::red) << true;
    QTest::newRow("huge JPEG") << flatPhoto({5600, 5600}, Qt::red, "JPG") << true;
    QTest::newRow("small PNG") << flatPhoto({16, 16}, Qt::red) << true;
    QTest::newRow("wide PNG") << flatPhoto({300, 20}, Qt::red) << true;
    // 8000 × 5000 announced in the header: refused before a pixel is read.
    QTest::newRow("too many pixels")
        << flatPhoto({8000, 5000}, Qt::red, "PNG", QImage::Format_Mono) << false;
    QTest::newRow("not an image") << QByteArray("GIF89a and nothing else") << false;
    QTest::newRow("no bytes") << QByteArray() << false;
}

void TestFriendItems::photosDecodeOncePerChange()
{
    QFETCH(QByteArray, photo);
    QFETCH(bool, decodes);
    TemporaryHome home;
    auto delegate = makeDelegate();
    Friend ann = makeFriend("Ann");
    ann.imageData = photo;
    Friend bob = makeFriend("Bob", Qt::blue);
    QSignalSpy shown(&delegate->friendItems(), &FriendItems::photoShown);

    int decodesBefore = friendPhotoDecodeCount();
    delegate->refreshFriendItems({ann, bob});
    StatusItem *annItem = delegate->friendStatusItems().value(ann.id);
    // Until the decode lands the new item is an empty, still clickable slot.
    QVERIFY(!annItem->image());
    QVERIFY(!annItem->icon().isNull());
    QVERIFY(photosLanded(*delegate));
    QCOMPARE(friendPhotoDecodeCount() - decodesBefore, 2);
    QCOMPARE(shown.count(), 2);
    QCOMPARE(bool(annItem->image()), decodes);
    if (decodes) {
        // Kept at the size the item draws it, whatever the photo's size.
        QCOMPARE(annItem->image()->photo().size(),
                 QSize(ItemImage::photoPixelSize, ItemImage::photoPixelSize));
        QVERIFY(near(annItem->image()->render(44).pixelColor(22, 22), Qt::red));
        QVERIFY(near(annItem->icon().pixmap(44, 44).toImage().pixelColor(22, 22), Qt::red));
    } else {
        QVERIFY(!annItem->icon().isNull());
    }

    // Another friend's status and both names change, as the backend reports
    // every few seconds: nothing is decoded again, also not for a copy of
    // the same bytes.
    decodesBefore = friendPhotoDecodeCount();
    bob.status = "away";
    bob.name = "Bobby";
    ann.name = "Annie";
    ann.imageData = QByteArray(photo.constData(), photo.size());
    for (int round = 0; round < 5; ++round)
        delegate->refreshFriendItems({ann, bob});
    QCOMPARE(delegate->friendItems().pendingPhotoDecodes(), 0);
    QTest::qWait(50);
    QCOMPARE(friendPhotoDecodeCount(), decodesBefore);
    QCOMPARE(shown.count(), 2);
    QCOMPARE(annItem->toolTip(), QStringLiteral("Annie"));

    // A colour change draws the decoded photo over the new colour at once.
    ann.bgColor = "green";
    delegate->refreshFriendItems({ann, bob});
    QCOMPARE(delegate->friendItems().pendingPhotoDecodes(), 0);
    QCOMPARE(friendPhotoDecodeCount(), decodesBefore);
    if (decodes)
        QCOMPARE(annItem->image()->color(), std::optional<QColor>(SystemColors::green()));

    // A new photo is decoded once; until it lands the item shows the old one.
    ann.imageData = flatPhoto({32, 32}, Qt::transparent, "PNG", QImage::Format_ARGB32);
    delegate->refreshFriendItems({ann, bob});
    QCOMPARE(bool(annItem->image()), decodes);
    QVERIFY(photosLanded(*delegate));
    QCOMPARE(friendPhotoDecodeCount() - decodesBefore, 1);
    QCOMPARE(shown.count(), 3);
    QCOMPARE(annItem->image()->photo().size(),
             QSize(ItemImage::photoPixelSize, ItemImage::photoPixelSize));
    // The transparent photo shows the green disc.
    QCOMPARE(annItem->image()->render(22).pixelColor(11, 11), SystemColors::green());
}

void TestFriendItems::overtakenDecodesAreDropped()
{
    TemporaryHome home;
    auto delegate = makeDelegate();
    Friend ann = makeFriend("Ann", Qt::blue);
    delegate->refreshFriendItems({ann});
    QVERIFY(photosLanded(*delegate));
    StatusItem *item = delegate->friendStatusItems().value(ann.id);
    QSignalSpy shown(&delegate->friendItems(), &FriendItems::photoShown);

    // Three photos in a row, the first slow to decode: only the last reaches
    // the item, whatever order the decodes end in.
    const int decodesBefore = friendPhotoDecodeCount();
    ann.imageData = flatPhoto({5600, 5600}, Qt::red);
    delegate->refreshFriendItems({ann});
    ann.imageData = flatPhoto({16, 16}, Qt::yellow);
    delegate->refreshFriendItems({ann});
    ann.imageData = flatPhoto({16, 16}, Qt::green);
    delegate->refreshFriendItems({ann});
    QVERIFY(photosLanded(*delegate));
    QCOMPARE(shown.count(), 1);
    QVERIFY(near(item->image()->render(44).pixelColor(22, 22), Qt::green));
    // The photos overtaken before their turn were not decoded at all.
    QVERIFY(friendPhotoDecodeCount() - decodesBefore <= 2);

    // A friend removed while its photo decodes and added again under the same
    // id: the new item shows only its own photo.
    Friend dee = makeFriend("Dee");
    dee.imageData = flatPhoto({5600, 5600}, Qt::red);
    delegate->refreshFriendItems({ann, dee});
    delegate->refreshFriendItems({ann});
    dee.imageData = flatPhoto({16, 16}, Qt::blue);
    delegate->refreshFriendItems({ann, dee});
    QVERIFY(photosLanded(*delegate));
    QCOMPARE(shown.count(), 2);
    QVERIFY(
        near(delegate->friendStatusItems().value(dee.id)->image()->render(44).pixelColor(22, 22),
             Qt::blue));

    // A photo that stops decoding falls back to the empty slot.
    ann.imageData = "not an image";
    delegate->refreshFriendItems({ann});
    QVERIFY(photosLanded(*delegate));
    QVERIFY(!item->image());
    QCOMPARE(shown.count(), 3);
}

void TestFriendItems::menuAndNotesUseTheDecodedPhoto()
{
    TemporaryHome home;
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    Friend ann = makeFriend("Ann");
    ann.imageData = flatPhoto({5600, 5600}, Qt::red);
    ann.remoteUserId = QStringLiteral("ann-remote");
    delegate->store().setFriends({ann});
    QTRY_VERIFY(delegate->friendStatusItems().contains(ann.id));
    QVERIFY(photosLanded(*delegate));
    const std::optional<QImage> photo = delegate->friendItems().photo(ann.id);
    QVERIFY(photo && !photo->isNull());
    QCOMPARE(photo->size(), QSize(ItemImage::photoPixelSize, ItemImage::photoPixelSize));
    const int decodes = friendPhotoDecodeCount();

    // Opening the friend's menu shows the photo the item has, decoding nothing.
    delegate->friendItemClicked(delegate->friendStatusItems().value(ann.id), false);
    QMenu *menu = delegate->friendMenu();
    QVERIFY(menu);
    const auto *header = menu->findChild<QLabel *>(QStringLiteral("photo"));
    QVERIFY(header);
    QVERIFY(!header->pixmap().isNull());
    menu->close();
    QCOMPARE(friendPhotoDecodeCount(), decodes);

    // So does a note's notification picture of a photo this large.
    const QString directory = noteAttachmentDirectory();
    QVERIFY(!directory.isEmpty());
    const QString attachment = directory + QLatin1Char('/') +
                               ann.id.toString(QUuid::WithoutBraces).toUpper() +
                               QStringLiteral(".png");
    delegate->handleIncomingPoke(QStringLiteral("ann-remote"), QStringLiteral("note"),
                                 QStringLiteral("hello"));
    QCOMPARE(friendPhotoDecodeCount(), decodes);
    QCOMPARE(QImage(attachment).size(), photo->size());

    // Without a decoded photo the record is read within bounds: a picture
    // whose header announces too many pixels is not decoded at all.
    QCOMPARE(readFriendPicture(flatPhoto({8000, 5000}, Qt::red, "PNG", QImage::Format_Mono), 1024),
             QImage());
    QCOMPARE(readFriendPicture(flatPhoto({3000, 1500}, Qt::red), 1024).size(), QSize(1024, 512));
    QCOMPARE(readFriendPicture(flatPhoto({300, 150}, Qt::red), 1024).size(), QSize(300, 150));
}

QTEST_MAIN(TestFriendItems)
#include "tst_frienditems.moc"
