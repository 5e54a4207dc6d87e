// Hostile profile documents written into a real embedded store by a friend's
// own client, as any friend can: each goes through Bob's whole application
// (the profile listener, the friends list, the tray item and the friend's
// menu) and is checked for what Bob sees, and for the process staying within
// bounded memory.
#include "app/AppDelegate.h"
#include "app/FriendListUpdater.h"
#include "app/StatusItem.h"
#include "backend/Backend.h"
#include "backend/FirebaseService.h"
#include "backend/StoreSession.h"
#include "model/Preferences.h"
#include "platform/Notifier.h"
#include "platform/SystemActivityPlatform.h"

#include "TestSupport.h"
#include "TraySupport.h"

#include <QBuffer>
#include <QCoroTask>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <limits>

namespace {

// Grants authorization without asking anyone and discards each request, so the application
// launches normally while its notifications go nowhere.
class SilentNotifier : public Notifier
{
public:
    void requestAuthorization() override { setAuthorization(Authorization::Authorized); }
    void post(const NotificationRequest &) override {}
};

// The process's resident memory in KiB, from /proc/self/status.
qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Falls through to -1 when no VmRSS line is found, the same value an unopenable file gives.
    for (const QByteArray &line : status.readAll().split('\n')) {
        // For a line such as "VmRSS:   123456 kB", mid(6) drops the label, trimmed() the padding,
        // and the first word gives 123456.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// A one-colour PNG of `side` × `side` pixels: small bytes, a huge picture.
QByteArray hugePng(int side)
{
    // One byte a pixel: a side of 5600 takes 31,360,000 bytes here, yet a single colour compresses
    // to a tiny fraction of that.
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(200);
    QByteArray bytes;
    // The buffer writes straight into bytes through the pointer, so bytes is declared first and
    // outlives it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Every text of a menu and its submenus.
QStringList menuTexts(const QMenu *menu)
{
    // Starts with the menu's own title, then recurses into submenus, so a friend's text is found
    // at whatever depth it was placed.
    QStringList texts{menu->title()};
    for (const QAction *action : menu->actions()) {
        texts.append(action->text());
        texts.append(action->toolTip());
        if (action->menu())
            texts.append(menuTexts(action->menu()));
    }
    return texts;
}

const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

} // namespace

// Qt Test runs init() and cleanup() around each data row, so every hostile document meets a new
// home, store and pair of clients. Only m_hugePhotos is carried from row to row.
class TestHostileDocuments : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void hostileProfileIsShownAsPlainText_data();
    void hostileProfileIsShownAsPlainText();

private:
    std::unique_ptr<TemporaryHome> m_home;
    // Both clients are created from this one configuration, which is what makes them share a store
    // file.
    BackendConfig m_config;
    QHash<int, QByteArray> m_hugePhotos; // by side
    // Ann, the friend: her own client of the store.
    QString m_annId;
    std::unique_ptr<Backend> m_annBackend;
    // Built on *m_annBackend, so it is declared after the backend and released before it.
    std::unique_ptr<FirebaseService> m_ann;
    // Bob, the user: the whole application.
    std::unique_ptr<AppDelegate> m_bob;
};

void TestHostileDocuments::initTestCase()
{
    // Made before any memory is measured; its pixels are freed at once.
    for (const int side : {5600, 6000}) {
        m_hugePhotos.insert(side, hugePng(side));
        QVERIFY(!m_hugePhotos.value(side).isEmpty());
        // Confirms that the uploaded file is small, so that a large growth in memory would come
        // from decoding the picture and not from its bytes.
        QVERIFY(m_hugePhotos.value(side).size() < 5 * 1024 * 1024);
    }
}

void TestHostileDocuments::init()
{
    m_home = std::make_unique<TemporaryHome>();
    m_config = BackendConfig();
    m_config.sqlitePath = m_home->path() + QStringLiteral("/store/backend.sqlite3");

    const Profile bobProfile(QStringLiteral("bob"));
    {
        // The inner scope destroys this object before the application is built on the same
        // profile, with the name already set for its launch.
        Preferences preferences(bobProfile.settingsFile());
        preferences.setString(QString::fromLatin1(PreferenceKey::profileName),
                              QStringLiteral("Bob"));
    }
    m_bob = std::make_unique<AppDelegate>(
        bobProfile,
        std::make_unique<StoreSession>(Backend::create(m_config, bobProfile.backendDir()),
                                       &systemActivityPlatform),
        std::make_unique<SilentNotifier>());
    // Attached before the launch, since a signal emitted during it would otherwise be missed and
    // the wait below would time out.
    QSignalSpy started(m_bob.get(), &AppDelegate::backendStarted);
    m_bob->applicationDidFinishLaunching();
    QVERIFY(eventually([&] { return started.size() == 1; }));

    m_annId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // Ann keeps her local files apart from Bob's profile; the two meet only in the store.
    const QString annDirectory = m_home->path() + QStringLiteral("/ann");
    m_annBackend = Backend::create(m_config, annDirectory);
    QVERIFY(QCoro::waitFor(m_annBackend->signInAnonymously()).ok());
    m_ann = std::make_unique<FirebaseService>(*m_annBackend, m_annId);
    // A valid profile goes in first, so each row then spoils a single field of an otherwise good
    // document.
    QVERIFY(QCoro::waitFor(m_ann->publishProfile(QStringLiteral("Ann"),
                                                 readTestData(QStringLiteral("coffee.png"))))
                .ok());
    QVERIFY(QCoro::waitFor(m_ann->createFriendship(m_bob->store().userId())).ok());
    // Waits for a settled start: the friend listed, her tray item named and no updater task
    // running. Work left over from the first photo would otherwise blur the update count and the
    // memory figure of the test.
    QVERIFY(eventually(
        [&] {
            const auto friends = m_bob->store().friends();
            return friends.size() == 1 && m_bob->friendStatusItems().size() == 1 &&
                   m_bob->friendListUpdater() && m_bob->friendListUpdater()->runningTasks() == 0 &&
                   m_bob->friendStatusItems().cbegin().value()->toolTip() == QStringLiteral("Ann");
        },
        60000));
}

void TestHostileDocuments::cleanup()
{
    // The order matters: the application and Ann's service go before her backend, and the
    // directory holding all their files goes last.
    m_bob.reset();
    m_ann.reset();
    m_annBackend.reset();
    m_home.reset();
}

void TestHostileDocuments::hostileProfileIsShownAsPlainText_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<FieldValue>("value");
    QTest::addColumn<QString>("shown"); // the tooltip as Bob reads it

    // Seven characters repeated 15,000 times, 105,000 in all.
    const QString hundredKB = QStringLiteral("<table>").repeated(15000);
    const QString ann = QStringLiteral("Ann \u2014 ");

    QTest::newRow("name: image of a device file")
        << "name" << FieldValue("<img src=\"/dev/zero\">") << "<img src=\"/dev/zero\">";
    QTest::newRow("name: huge font")
        << "name" << FieldValue("<font size=\"100\">A</font>") << "<font size=\"100\">A</font>";
    // The first 100 characters are 14 whole tags (98) and "<t"; the ellipsis comes on top, making
    // 101.
    QTest::newRow("name: 100 KB of markup, cut")
        << "name" << FieldValue(hundredKB) << hundredKB.left(100) + QChar(0x2026);
    // The override character vanishes without a replacement, unlike the control characters in the
    // next row, which each become a space.
    QTest::newRow("name: right-to-left override")
        << "name" << FieldValue(QStringLiteral("Eve\u202Egnp.exe")) << "Evegnp.exe";
    QTest::newRow("name: control characters")
        << "name" << FieldValue(QStringLiteral("A\u0007B\nC\u001BD")) << "A B C D";
    // A name that is not text is replaced by a fixed word, not converted: 42 must not appear as
    // "42".
    QTest::newRow("name: a number") << "name" << FieldValue(42) << "Unknown";
    QTest::newRow("name: NaN") << "name" << FieldValue(notANumber) << "Unknown";
    QTest::newRow("name: a map") << "name" << FieldValue(FieldMap{{"a", 1}}) << "Unknown";
    QTest::newRow("name: an array") << "name" << FieldValue(FieldArray{"x", 1}) << "Unknown";
    QTest::newRow("status: link") << "status" << FieldValue("<a href=\"x\">me</a>")
                                  << ann + "<a href=\"x\">me</a>";
    // The status is cut at 500 characters, so with the six of "Ann — " and the ellipsis the
    // tooltip has 507.
    QTest::newRow("status: 100 KB of markup, cut")
        << "status" << FieldValue(hundredKB) << ann + hundredKB.left(500) + QChar(0x2026);
    QTest::newRow("status: isolates and embeddings")
        << "status" << FieldValue(QStringLiteral("\u2066a\u202Bb\u2069c")) << ann + "abc";
    // A status of the wrong type counts as none, so the dash goes as well.
    QTest::newRow("status: a boolean") << "status" << FieldValue(true) << "Ann";
    QTest::newRow("status: null") << "status" << FieldValue(nullptr) << "Ann";
    for (const char *field : {"statusUpdatedAt", "lastSeenAt"}) {
        QTest::addRow("%s: NaN", field) << field << FieldValue(notANumber) << "Ann";
        QTest::addRow("%s: infinity", field) << field << FieldValue(-infinity) << "Ann";
        QTest::addRow("%s: text", field) << field << FieldValue("yesterday") << "Ann";
    }
    // 1e308 is finite, so a check for NaN and infinity lets it through, yet it is far beyond a
    // 64-bit integer's range of about 9.2e18.
    for (const char *field : {"mouseDistanceToday", "activeMinutesToday"}) {
        QTest::addRow("%s: NaN", field) << field << FieldValue(notANumber) << "Ann";
        QTest::addRow("%s: infinity", field) << field << FieldValue(infinity) << "Ann";
        QTest::addRow("%s: huge", field) << field << FieldValue(1e308) << "Ann";
        QTest::addRow("%s: text", field) << field << FieldValue("far") << "Ann";
    }
    QTest::newRow("presenceState: markup")
        << "presenceState" << FieldValue("<b>active</b>") << "Ann";
    QTest::newRow("presenceState: a number") << "presenceState" << FieldValue(3) << "Ann";
    QTest::newRow("photoURL: a number") << "photoURL" << FieldValue(7) << "Ann";
    // /dev/zero never ends, so following this URL would show up as growing memory or a wait that
    // times out.
    QTest::newRow("photoURL: a local file")
        << "photoURL" << FieldValue("file:///dev/zero") << "Ann";
    // Filled in by the test: the URL of a photo of this many pixels a side
    // that Ann uploaded (the second is over the decoder's allocation limit).
    QTest::newRow("photoURL: 5600 x 5600 photo") << "photoURL" << FieldValue(5600) << "Ann";
    // At four bytes a pixel this is 144,000,000 bytes, about 137 MiB, against about 120 MiB for
    // the 5600 row.
    QTest::newRow("photoURL: 6000 x 6000 photo") << "photoURL" << FieldValue(6000) << "Ann";
}

void TestHostileDocuments::hostileProfileIsShownAsPlainText()
{
    QFETCH(QString, field);
    QFETCH(FieldValue, value);
    QFETCH(QString, shown);

    // Only the two rows with uploaded pictures have tags ending in " photo". Their value is the
    // side in pixels, and is replaced here by the download URL.
    if (QTest::currentDataTag() && QByteArray(QTest::currentDataTag()).endsWith(" photo")) {
        const QString path = QStringLiteral("photos/") + m_annId + QStringLiteral(".png");
        // The side must be one that initTestCase() prepared, as a missing key would give an empty
        // array.
        const QByteArray photo = m_hugePhotos.value(int(*value.integer()));
        QVERIFY(QCoro::waitFor(m_annBackend->uploadFile(path, photo)).ok());
        const Outcome<QString> url = QCoro::waitFor(m_annBackend->downloadUrl(path));
        QVERIFY(url.ok());
        value = url.value();
    }

    FirebaseService *service = m_bob->firebaseService();
    FriendListUpdater *updater = m_bob->friendListUpdater();
    QVERIFY(service && updater);
    // Created before the write, so that the update it causes cannot slip past.
    QSignalSpy updates(service, &FirebaseService::friendProfileUpdated);
    // Taken after the upload, which runs in this same process and would otherwise count as growth.
    const qint64 before = residentKiB();

    // Ann's client writes the field into her own document.
    QVERIFY(QCoro::waitFor(m_annBackend->setDocument({QStringLiteral("users"), m_annId},
                                                     {{field, value}}, true))
                .ok());
    // Both conditions are needed: before the update arrives no task is running either, so an idle
    // updater alone proves nothing.
    QVERIFY(eventually([&] { return !updates.isEmpty() && updater->runningTasks() == 0; }, 60000));
    QVERIFY(m_bob->store().waitForSaves(10000));
    QTest::qWait(100); // the list's change reaches the items through the event loop
    // Where "Ann" is expected the tooltip matches even before the change, so this check relies on
    // the waits above to let a wrong text appear first. The size is tested before cbegin() is
    // dereferenced.
    QVERIFY(eventually([&] {
        return m_bob->friendStatusItems().size() == 1 &&
               m_bob->friendStatusItems().cbegin().value()->toolTip() == shown;
    }));

    StatusItem *item = m_bob->friendStatusItems().cbegin().value();
    QCOMPARE(item->toolTip(), shown);
    QCOMPARE(toolTipAsShown(item), shown);

    // The friend's menu builds, and every text in it is plain and cut.
    m_bob->friendItemClicked(item, false);
    QMenu *menu = m_bob->friendMenu();
    QVERIFY(menu);
    for (const QString &text : menuTexts(menu)) {
        // 600 leaves room for a status cut at 500 characters plus the words around it. A failure
        // prints just the first 80.
        QVERIFY2(text.size() <= 600, qPrintable(text.left(80)));
        for (const QChar c : text) {
            // Catches characters such as U+0007 and U+001B; a line break is allowed in a menu
            // text.
            QVERIFY2(c.category() != QChar::Other_Control || c == u'\n',
                     qPrintable(QStringLiteral("U+%1 in a menu").arg(c.unicode(), 4, 16)));
            // Embeddings and overrides are format characters, not control characters, so the check
            // above does not catch them.
            QVERIFY2(!(c >= QChar(0x202A) && c <= QChar(0x202E)),
                     qPrintable(QStringLiteral("override in a menu: ") + text.left(80)));
        }
    }
    menu->close();

    // friends.json still saves, and memory stays within a generous bound.
    QVERIFY(m_bob->store().waitForSaves(10000));
    QFile stored(m_bob->store().fileURL());
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QVERIFY(stored.size() > 0);
    QTest::qWait(200);
    // Negative when memory was given back in the meantime, which passes.
    const qint64 grownKiB = residentKiB() - before;
    qInfo("resident memory grew by %lld KiB", grownKiB);
    // The bound is 102,400 KiB. A 5600 x 5600 picture kept at four bytes a pixel would take
    // 122,500 KiB and fail.
    QVERIFY2(grownKiB < 100 * 1024, qPrintable(QString::number(grownKiB)));
}

// Supplies the application object that the menus and tray items need. The moc include follows
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestHostileDocuments)
#include "tst_hostiledocuments.moc"
