#include "app/AppDelegate.h"
#include "app/StatusItem.h"
#include "backend/UnavailableBackend.h"
#include "model/PngData.h"
#include "platform/FreedesktopNotifier.h"
#include "ui/SystemColors.h"

#include "TestSupport.h"
#include "TraySupport.h"

#include <QImage>
#include <QPointer>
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
    void hostileTextIsShownAsItIs_data();
    void hostileTextIsShownAsItIs();
    void undecodablePhotoLeavesAnEmptyItem();
    void storeChangesReachTheItems();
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
    QVERIFY(!item->image()->color());

    ann.name = "Annie";
    ann.status = "at lunch";
    ann.bgColor = "green";
    ann.imageData = solidPng(Qt::transparent);
    delegate->refreshFriendItems({ann, bob});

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

QTEST_MAIN(TestFriendItems)
#include "tst_frienditems.moc"
