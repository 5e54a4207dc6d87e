// Notes from friends as desktop notifications over real D-Bus: a private
// session bus with python-dbusmock's notification daemon, whose recorded
// Notify calls are read back through its mock interface.
#include "PrivateBus.h"
#include "TestSupport.h"

#include "app/NoteNotification.h"
#include "model/Friend.h"
#include "platform/FreedesktopNotifier.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <sys/stat.h>

#include <memory>

namespace {

const QString notifications = QStringLiteral("org.freedesktop.Notifications");
// The mock daemon answers both on this one object: Notify through the notification interface, and
// ClearCalls through the mock interface named below.
const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString mockInterface = QStringLiteral("org.freedesktop.DBus.Mock");
constexpr int waitMs = 20000;

// python-dbusmock's notification daemon on `bus`.
class MockNotificationServer
{
public:
    // `capabilities`: what GetCapabilities answers, space-separated; empty for
    // the template's own list (which holds "body-markup").
    explicit MockNotificationServer(const PrivateBus &bus, const QString &capabilities = {})
    {
        // Starts from the whole environment of the test and overrides just the bus address, so the
        // daemon joins the bus given here and not the one of the user's desktop.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        m_process.setProcessEnvironment(environment);
        // The daemon's error output appears among the test's own, so a Python traceback is visible
        // when it fails to start.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments = {QStringLiteral("-m"), QStringLiteral("dbusmock"),
                                 QStringLiteral("--template"),
                                 QStringLiteral("notification_daemon")};
        // For example, "body body-markup" is passed on as a JSON object whose "capabilities" is
        // that string. The text goes in without escaping, so it must hold no quotes or
        // backslashes.
        if (!capabilities.isEmpty())
            arguments << QStringLiteral("--parameters")
                      << QStringLiteral("{\"capabilities\": \"%1\"}").arg(capabilities);
        // Returns long before the daemon owns its name on the bus. Whoever creates this object has
        // to wait for the name before calling or posting anything.
        m_process.start(QStringLiteral("/usr/bin/python3"), arguments);
    }
    ~MockNotificationServer()
    {
        // Asks the daemon to end and then blocks until it has, so that it is gone before its bus
        // is taken down.
        m_process.terminate();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
};

// Notify's arguments as the server received them.
struct NotifyCall
{
    QString appName;
    // The default differs from the 0 that noteIsPosted expects, so a field left unfilled cannot
    // pass. The same holds for expireTimeout, which starts at 0 where -1 is expected.
    uint replacesId = 99;
    QString appIcon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expireTimeout = 0;
};

// Remembers each request before posting it over D-Bus as usual.
class RecordingNotifier : public FreedesktopNotifier
{
public:
    using FreedesktopNotifier::FreedesktopNotifier;

    void post(const NotificationRequest &request) override
    {
        // Stored before the base class runs, so the list shows what was asked for even when there
        // is no bus to send it over; withoutServerNothingFails relies on that.
        requests.append(request);
        FreedesktopNotifier::post(request);
    }

    QList<NotificationRequest> requests;
};

QString uuidText(const QUuid &uuid)
{
    // QUuid writes lower-case hex digits in braces. The picture files are named after the friend's
    // id in upper case without braces, and the tests build the expected file names with this.
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

QImage normalized(const QImage &image)
{
    // QImage's comparison also fails when the pixel formats differ, and a decoded PNG may come in
    // several. Both sides are brought to one format so that only size and pixels count.
    return image.convertToFormat(QImage::Format_ARGB32);
}

Friend makeFriend(const QByteArray &photo)
{
    Friend record;
    // A new id each time gives each friend a picture file name of its own. All tests share one
    // attachment folder, so a file left by an earlier row cannot be mistaken for the new one.
    record.id = QUuid::createUuid();
    record.name = QStringLiteral("Bob Example");
    record.imageData = photo;
    record.remoteUserId = QStringLiteral("REMOTE-BOB");
    return record;
}

} // namespace

class TestNoteNotification : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void attachmentDirectoryIsPrivate();
    void noteIsPosted_data();
    void noteIsPosted();
    void twoNotesShareTheFile();
    void plantedLinkIsReplaced();
    void withoutServerNothingFails_data();
    void withoutServerNothingFails();
    void bodyIsEscapedWhereTheServerReadsMarkup_data();
    void bodyIsEscapedWhereTheServerReadsMarkup();

private:
    QList<NotifyCall> notifyCalls(const QDBusConnection &bus);
    // Reads the shared server of initTestCase; tests that start a bus of their own pass its
    // connection to the other overload.
    QList<NotifyCall> notifyCalls() { return notifyCalls(m_bus->connection()); }
    bool waitForCalls(int count);

    // Declared in the order they are built. Members are destroyed in reverse, so even without
    // cleanupTestCase the server goes before its bus, and the bus before the home.
    std::unique_ptr<TemporaryHome> m_home;
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<MockNotificationServer> m_server;
    QByteArray m_photo;
};

QList<NotifyCall> TestNoteNotification::notifyCalls(const QDBusConnection &bus)
{
    QList<NotifyCall> calls;
    for (const QVariantList &arguments :
         recordedMethodCalls(bus, notifications, notificationsPath, QStringLiteral("Notify"))) {
        // Notify has eight arguments. A record of another length is left out, which keeps the
        // indexes 0 to 7 below within range.
        if (arguments.size() != 8)
            continue;
        NotifyCall notify;
        notify.appName = arguments.at(0).toString();
        notify.replacesId = arguments.at(1).toUInt();
        notify.appIcon = arguments.at(2).toString();
        notify.summary = arguments.at(3).toString();
        notify.body = arguments.at(4).toString();
        // qdbus_cast copes with both forms a container can arrive in: already converted, or still
        // packed in a QDBusArgument.
        notify.actions = qdbus_cast<QStringList>(arguments.at(5));
        notify.hints = qdbus_cast<QVariantMap>(arguments.at(6));
        notify.expireTimeout = arguments.at(7).toInt();
        calls.append(notify);
    }
    return calls;
}

bool TestNoteNotification::waitForCalls(int count)
{
    // Waits until at least `count` calls are recorded, then reads again and demands exactly that
    // many. With count 1 and two calls recorded, the wait succeeds but the comparison fails, so a
    // doubled notification is noticed.
    return eventually([&] { return notifyCalls().size() >= count; }) &&
           notifyCalls().size() == count;
}

void TestNoteNotification::initTestCase()
{
    // A missing interpreter and a missing module both give a non-zero result here. Failing in
    // initTestCase makes Qt Test run none of the test functions.
    if (QProcess::execute(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral("-c"), QStringLiteral("import dbusmock")}) != 0)
        QFAIL("python3-dbusmock is missing (scripts/install-deps --tests installs it)");
    m_home = std::make_unique<TemporaryHome>();
    m_bus = std::make_unique<PrivateBus>(QStringLiteral("notification-bus"));
    QVERIFY(m_bus->connection().isConnected());
    m_server = std::make_unique<MockNotificationServer>(*m_bus);
    // The daemon needs a moment to load and claim its name. Without this wait the ClearCalls in
    // init() could find nobody to answer it.
    QVERIFY(eventually([this] {
        return m_bus->connection().interface()->isServiceRegistered(notifications).value();
    }));
    m_photo = readTestData("coffee.png");
    QVERIFY(!m_photo.isEmpty());
}

void TestNoteNotification::cleanupTestCase()
{
    // The server is stopped while its bus still runs, then the bus, and the home directory last.
    m_server.reset();
    m_bus.reset();
    m_home.reset();
}

void TestNoteNotification::init()
{
    // Qt Test calls init() before each data row as well as before each plain test, so recorded
    // calls count from zero every time. An error reply, as from a daemon that has died, fails here
    // and not later in a misleading place.
    const QDBusMessage cleared =
        m_bus->connection().call(QDBusMessage::createMethodCall(notifications, notificationsPath,
                                                                mockInterface, "ClearCalls"),
                                 QDBus::Block, 10000);
    QCOMPARE(cleared.type(), QDBusMessage::ReplyMessage);
}

void TestNoteNotification::attachmentDirectoryIsPrivate()
{
    const QString expected = m_home->runtimeDir() + "/nookling/attachments";
    // A folder left open by someone is closed again.
    QVERIFY(QDir().mkpath(expected));
    // These flags make mode 0705: everything for the owner, reading and entering for others. The
    // call below has to bring an existing folder back to 0700, not just create new ones properly.
    QVERIFY(QFile::setPermissions(expected, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                QFileDevice::ExeOther));
    QCOMPARE(noteAttachmentDirectory(), expected);
    QCOMPARE(modeOf(expected), 0700);

    // A link in the folder's place is refused, not followed.
    const QString moved = m_home->path() + "/elsewhere";
    QVERIFY(QDir().rename(expected, moved));
    // The link leads to the very folder that was accepted a moment ago, with mode 0700, so the
    // refusal can only be due to the link itself.
    QVERIFY(QFile::link(moved, expected));
    QCOMPARE(noteAttachmentDirectory(), QString());
    // Removes the link, not the folder it leads to. The folder is then put back, since the later
    // tests use the same path.
    QVERIFY(QFile::remove(expected));
    QVERIFY(QDir().rename(moved, expected));
    QCOMPARE(noteAttachmentDirectory(), expected);
}

void TestNoteNotification::noteIsPosted_data()
{
    QTest::addColumn<QByteArray>("photo");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("folder"); // "private", "unusable" or "none"
    QTest::addColumn<bool>("withImage");

    const QByteArray photo = readTestData("coffee.png");
    QTest::newRow("note with photo") << photo << "See you at five"
                                     << "private" << true;
    QTest::newRow("empty message") << photo << ""
                                   << "private" << true;
    // Outer spaces, the line break and the markup must all survive in the request. Only the text
    // sent over D-Bus has its angle brackets and ampersand escaped.
    QTest::newRow("message kept as received") << photo << "  <b>two</b>\nlines & more  "
                                              << "private" << true;
    // The explicit QByteArray is needed: Qt Test stores a bare literal as a QString, which does
    // not fit this column. The note must still go out, just without a picture.
    QTest::newRow("undecodable photo") << QByteArray("not a picture") << "Hi"
                                       << "private" << false;
    QTest::newRow("no photo") << QByteArray() << "Hi"
                              << "private" << false;
    // The folder's path names an ordinary file, so no picture can be created beneath it. The note
    // is expected to be posted all the same.
    QTest::newRow("folder is a file") << photo << "Hi"
                                      << "unusable" << false;
    QTest::newRow("no folder") << photo << "Hi"
                               << "none" << false;
}

void TestNoteNotification::noteIsPosted()
{
    // Checks each note at two levels: first the request handed to the notifier, then the arguments
    // that the server received for it.
    QFETCH(QByteArray, photo);
    QFETCH(QString, message);
    QFETCH(QString, folder);
    QFETCH(bool, withImage);

    QString directory;
    if (folder == "private") {
        directory = noteAttachmentDirectory();
        QVERIFY(!directory.isEmpty());
    } else if (folder == "unusable") {
        directory = m_home->path() + "/plain-file";
        QFile file(directory);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    RecordingNotifier notifier(m_bus->connection());
    const Friend friendRecord = makeFriend(photo);
    showNoteNotification(notifier, friendRecord, message, directory);

    QCOMPARE(notifier.requests.size(), 1);
    const NotificationRequest &request = notifier.requests.constFirst();
    // fromString gives a null id for text that is no UUID, so this rejects an empty or malformed
    // identifier; the next line demands upper case.
    QVERIFY(!QUuid::fromString(request.identifier).isNull());
    QCOMPARE(request.identifier, request.identifier.toUpper());
    QCOMPARE(request.title, friendRecord.name);
    QCOMPARE(request.body, message);
    QVERIFY(request.sound);

    // Must come before constFirst() below, which may not be called on an empty list; a failed
    // QVERIFY leaves the function.
    QVERIFY(waitForCalls(1));
    const NotifyCall call = notifyCalls().constFirst();
    QCOMPARE(call.appName, QStringLiteral("Nookling"));
    // In Notify, 0 asks for a new notification instead of replacing one on show. The timeout of -1
    // further down leaves it to the server how long the note stays.
    QCOMPARE(call.replacesId, 0u);
    QCOMPARE(call.appIcon, QString());
    QCOMPARE(call.summary, friendRecord.name);
    // The test server reads markup in bodies: the text goes escaped, so that
    // it shows as received.
    QCOMPARE(call.body, message.toHtmlEscaped());
    QCOMPARE(call.actions, QStringList());
    QCOMPARE(call.expireTimeout, -1);
    QCOMPARE(call.hints.value("sound-name").toString(), QStringLiteral("message-new-instant"));
    QCOMPARE(call.hints.contains("image-path"), withImage);
    // The sound is always there and the picture adds one more, so any hint beyond these two fails
    // the row.
    QCOMPARE(call.hints.size(), withImage ? 2 : 1);
    if (!withImage) {
        QCOMPARE(request.imagePath, std::nullopt);
        return;
    }

    // The hint carries a file URL while the request holds the plain path; toLocalFile() turns the
    // one into the other for the comparisons.
    const QUrl url(call.hints.value("image-path").toString());
    QCOMPARE(url.scheme(), QStringLiteral("file"));
    const QString path = url.toLocalFile();
    QCOMPARE(path, directory + "/" + uuidText(friendRecord.id) + ".png");
    QCOMPARE(request.imagePath, std::optional<QString>(path));
    QVERIFY(QFileInfo(path).isFile());
    QCOMPARE(modeOf(QFileInfo(path).path()), 0700);
    QImage written;
    QVERIFY(written.load(path, "PNG"));
    // Compares decoded pixels and not file bytes, as the picture may have been encoded anew. PNG
    // loses nothing, so the pixels must match exactly.
    QCOMPARE(normalized(written), normalized(QImage::fromData(photo)));
}

void TestNoteNotification::twoNotesShareTheFile()
{
    const QString directory = noteAttachmentDirectory();
    RecordingNotifier notifier(m_bus->connection());
    Friend friendRecord = makeFriend(m_photo);
    showNoteNotification(notifier, friendRecord, "First", directory);
    // The later note's picture replaces the earlier one in the same file.
    friendRecord.imageData = readTestData("astronaut.png");
    showNoteNotification(notifier, friendRecord, "Second", directory);

    QCOMPARE(notifier.requests.size(), 2);
    // Sharing a picture file must not make the two notes share an identifier.
    QVERIFY(notifier.requests.at(0).identifier != notifier.requests.at(1).identifier);
    QVERIFY(waitForCalls(2));
    const QList<NotifyCall> calls = notifyCalls();
    // Messages sent over one connection arrive in the order they were sent, so the calls can be
    // checked by position.
    QCOMPARE(calls.at(0).body, QStringLiteral("First"));
    QCOMPARE(calls.at(1).body, QStringLiteral("Second"));
    const QString first = calls.at(0).hints.value("image-path").toString();
    QVERIFY(!first.isEmpty());
    QCOMPARE(calls.at(1).hints.value("image-path").toString(), first);
    QImage written;
    QVERIFY(written.load(QUrl(first).toLocalFile(), "PNG"));
    // By now both notes are out, so the one file has to hold the second picture, astronaut.png,
    // and not coffee.png.
    QCOMPARE(normalized(written), normalized(QImage::fromData(friendRecord.imageData)));
}

void TestNoteNotification::plantedLinkIsReplaced()
{
    const QString directory = noteAttachmentDirectory();
    const Friend friendRecord = makeFriend(m_photo);
    const QString path = directory + "/" + uuidText(friendRecord.id) + ".png";
    const QString target = m_home->path() + "/victim.txt";
    {
        // The inner block closes the file, so its text is on disk before the note is posted.
        QFile victim(target);
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.write("keep me");
    }
    // The file name follows from the friend's id, so the link can be put in the picture's place
    // before the note is shown.
    QVERIFY(QFile::link(target, path));

    RecordingNotifier notifier(m_bus->connection());
    showNoteNotification(notifier, friendRecord, "Hello", directory);
    QVERIFY(waitForCalls(1));
    QCOMPARE(QUrl(notifyCalls().constFirst().hints.value("image-path").toString()).toLocalFile(),
             path);

    QFile victim(target);
    QVERIFY(victim.open(QIODevice::ReadOnly));
    // Had the picture been written through the link, this text would be gone. Loading the image
    // alone would not show that, since loading follows links too.
    QCOMPARE(victim.readAll(), QByteArray("keep me"));
    QVERIFY(!QFileInfo(path).isSymLink());
    QImage written;
    QVERIFY(written.load(path, "PNG"));
    QCOMPARE(normalized(written), normalized(QImage::fromData(m_photo)));
}

void TestNoteNotification::withoutServerNothingFails_data()
{
    QTest::addColumn<bool>("withBus");
    QTest::newRow("bus without notification server") << true;
    QTest::newRow("no bus at all") << false;
}

void TestNoteNotification::withoutServerNothingFails()
{
    QFETCH(bool, withBus);
    // Declared outside the branch so that the bus lives until the end of the test, for as long as
    // `connection` is used.
    std::unique_ptr<PrivateBus> empty;
    // QDBusConnection has no default constructor. A name under which nothing was opened gives an
    // unconnected object, which both branches then replace.
    QDBusConnection connection(QStringLiteral("none"));
    if (withBus) {
        empty = std::make_unique<PrivateBus>(QStringLiteral("empty-bus"));
        connection = empty->connection();
        QVERIFY(connection.isConnected());
    } else {
        // No socket exists at this path, so connecting fails, but Qt still keeps the connection
        // under the name "no-bus" until it is released at the end of the test.
        connection = QDBusConnection::connectToBus(QStringLiteral("unix:path=") + m_home->path() +
                                                       "/no-such-socket",
                                                   QStringLiteral("no-bus"));
        QVERIFY(!connection.isConnected());
    }

    RecordingNotifier notifier(connection);
    showNoteNotification(notifier, makeFriend(m_photo), "Anyone there?", noteAttachmentDirectory());
    QCOMPARE(notifier.requests.size(), 1);
    if (withBus) {
        // The bus answers in order: once this call returns, the refusal of
        // Notify has arrived too, and handling it must not disturb anything.
        const QDBusReply<QStringList> names = connection.interface()->registeredServiceNames();
        QVERIFY(names.isValid());
        // Confirms what the row is about: nothing on this bus owns the notification name.
        QVERIFY(!names.value().contains(notifications));
        // Lets replies already queued for this thread be handled before the connection is checked.
        QCoreApplication::processEvents();
        QVERIFY(connection.isConnected());
    } else {
        QDBusConnection::disconnectFromBus(QStringLiteral("no-bus"));
    }
    // Nothing reached the server of the other bus either.
    QCOMPARE(notifyCalls().size(), 0);
}

void TestNoteNotification::bodyIsEscapedWhereTheServerReadsMarkup_data()
{
    QTest::addColumn<QString>("capabilities");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("title"); // as sent
    QTest::addColumn<QString>("body");  // as sent

    const QString markup = QStringLiteral("<a href=\"https://x\">link</a> & <img src=/dev/zero>");
    QTest::newRow("server reads markup") << "body body-markup"
                                         << "Bob" << markup << "Bob" << markup.toHtmlEscaped();
    QTest::newRow("server shows bodies as they are") << "body"
                                                     << "Bob" << markup << "Bob" << markup;
    // Overrides and control characters cannot reorder or hide what follows;
    // right-to-left text is isolated.
    QTest::newRow("override in the name") << "body" << QStringLiteral("Eve\u202Egnp.exe") << "hi"
                                          << QStringLiteral("Evegnp.exe") << "hi";
    QTest::newRow("control characters") << "body" << QStringLiteral("A\u0007B\u0000C")
                                        << QStringLiteral("one\ntwo\u001Bthree") << "A B C"
                                        << "one\ntwo three";
    // The name comes out between U+2068 and U+2069, which keep its direction from affecting the
    // text around it. The left-to-right body is not wrapped.
    QTest::newRow("right-to-left name") << "body" << QStringLiteral("\u05D3\u05E0\u05D4") << "hi"
                                        << QStringLiteral("\u2068\u05D3\u05E0\u05D4\u2069") << "hi";
    // Of 50000 characters the first 2000 remain, followed by a single ellipsis character: 2001 in
    // all.
    QTest::newRow("long message cut for display")
        << "body"
        << "Bob" << QString(50000, QLatin1Char('x')) << "Bob"
        << QString(2000, QLatin1Char('x')) + QChar(0x2026);
}

void TestNoteNotification::bodyIsEscapedWhereTheServerReadsMarkup()
{
    QFETCH(QString, capabilities);
    QFETCH(QString, name);
    QFETCH(QString, message);
    QFETCH(QString, title);
    QFETCH(QString, body);

    // Capabilities are fixed when the daemon starts, so each row needs a bus and a daemon of its
    // own. The server is declared after the bus and therefore destroyed before it.
    PrivateBus bus(QStringLiteral("capabilities-bus"));
    QVERIFY(bus.connection().isConnected());
    MockNotificationServer server(bus, capabilities);
    QVERIFY(eventually([&bus] {
        return bus.connection().interface()->isServiceRegistered(notifications).value();
    }));

    FreedesktopNotifier notifier(bus.connection());
    // No photo and, below, no folder: only the title and body matter here.
    Friend friendRecord = makeFriend(QByteArray());
    friendRecord.name = name;
    // Posted before the server has said what it reads: the note waits for it.
    showNoteNotification(notifier, friendRecord, message, QString());
    QVERIFY(eventually([&] { return notifyCalls(bus.connection()).size() == 1; }));
    const NotifyCall call = notifyCalls(bus.connection()).constFirst();
    QCOMPARE(call.summary, title);
    QCOMPARE(call.body, body);
}

QTEST_MAIN(TestNoteNotification)
#include "tst_notenotification.moc"
