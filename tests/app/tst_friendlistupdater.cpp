// The friends list following the backend's friend events, against a real
// embedded store: the user's own Backend and FirebaseService on a SQLite file,
// a second service in the role of the friend who publishes a profile with a
// photo, and files and documents the service would never write put straight
// into the store.
// (One suite around one fixture of two users on one store: longer than the
// usual file on purpose.)
#include "TestSupport.h"

#include "app/FriendListUpdater.h"
#include "backend/Backend.h"
#include "backend/FirebaseService.h"
#include "backend/SqliteEngine.h"
#include "model/Friend.h"
#include "model/FriendStore.h"
#include "model/Preferences.h"
#include "ui/SystemColors.h"

#include <QBuffer>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <sqlite3.h>

#include <memory>

namespace {

// Generous: the valgrind run is many times slower.
constexpr int waitMs = 20000;

// Gives a new upper-case UUID on each call. The suite shares one store, so a fresh id gives a test
// a user, profile document or folder that no earlier test has written.
QString uniqueId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString describe(const BackendError &error)
{
    return error.fullDescription();
}

Timestamp at(double seconds)
{
    return Timestamp{seconds};
}

// One installation: a signed-in backend of its own and its service.
struct User
{
    QString id;
    // The service is built from a reference to this backend. Members are destroyed in reverse
    // order of declaration, so the service goes before the backend it was given.
    std::unique_ptr<Backend> backend;
    std::unique_ptr<FirebaseService> service;
};

// A friends list of its own: its folder, preferences, store and updater.
struct Shell
{
    // Each shell gets a folder with a new name, so no friends file exists at the start. Tests rely
    // on this when they take a missing file as proof that nothing was saved.
    Shell(const QString &base, FirebaseService &service)
        : folder(base + "/" + uniqueId()), preferences(folder + "/settings.ini"),
          store(folder, preferences), updater(store, service)
    {
    }

    // What the last save left on disk; nothing when the file is missing or unreadable.
    std::optional<QList<Friend>> onDisk()
    {
        // Wait for pending saves before reading, or the file could still hold an older state. On a
        // timeout the result is nullopt, which equals no list, not even an empty one, so a
        // comparison with an expected list fails. An empty list as the result therefore means that
        // a file was really written.
        if (!store.waitForSaves(10000))
            return std::nullopt;
        QFile file(store.fileURL());
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return decodeFriendList(file.readAll());
    }

    bool waitForTasks()
    {
        // The handlers count a new task before they return, so calling this directly after an
        // event cannot see zero too early. The wait turns the event loop, which the downloads need
        // to make progress.
        return eventually([this] { return updater.runningTasks() == 0; });
    }

    // Declaration order is construction order here: the preferences need the folder, the store
    // needs both, and the updater needs the store. Reordering these members would pass objects
    // that are not yet constructed.
    QString folder;
    Preferences preferences;
    FriendStore store;
    FriendListUpdater updater;
};

// Builds a record with a new local id and the astronaut picture. Bob publishes the coffee picture
// instead, so a download that replaces the stored picture can be told from one that leaves it
// alone.
Friend storedFriend(const QString &remoteUserId, const QString &name)
{
    Friend record;
    record.id = QUuid::createUuid();
    record.name = name;
    record.imageData = readTestData("astronaut.png");
    record.remoteUserId = remoteUserId;
    return record;
}

} // namespace

// Runs the updater's handlers against services and a store that are set up once for the whole
// suite. Each test brings its own Shell, so friends lists and their files stay separate, while
// profile documents and uploaded photos are shared. A test that needs a profile of its own writes
// it under a new user id.
class TestFriendListUpdater : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void placeholderIsAGreyDisc();

    void friendAddedCreatesFriend_data();
    void friendAddedCreatesFriend();
    void friendAddedTwiceCreatesOne();
    void friendAddedForAStoredFriendDoesNothing();
    void friendRemovedWhileAddingCreatesNothing();

    void friendRemovedRemovesEveryMatch_data();
    void friendRemovedRemovesEveryMatch();

    void profileUpdateMerges_data();
    void profileUpdateMerges();
    void profileUpdateForUnknownFriendIsDropped_data();
    void profileUpdateForUnknownFriendIsDropped();
    void profileReportedBeforeTheFriendIsAddedIsApplied();
    void friendRemovedDuringDownloadDropsUpdate();

private:
    bool makeUser(User &user, bool signIn);
    // A file put straight into the store's table, past the upload size check.
    bool storeFile(const QString &path, const QByteArray &bytes);
    bool deleteStoredFile(const QString &path);
    QString fileUrl(const QString &path);
    // The users document of `userId` with a name and, when given, a photo URL.
    bool writeProfile(const QString &userId, const std::optional<QString> &photoURL);
    QString urlOf(const QString &kind) const;
    QString shellsFolder() const { return m_home->path() + "/shells"; }

    // Holds the store file and the users' profile folders, so it has to be made before everything
    // else and released last.
    std::unique_ptr<TemporaryHome> m_home;
    BackendConfig m_config;
    // A second connection to the same store with an account of its own. It writes documents and
    // files directly, without going through a FirebaseService.
    std::unique_ptr<SqliteEngine> m_raw;
    User m_me;
    User m_offline; // never signed in: every read fails
    User m_bob;     // publishes a profile with a photo
    // The published bytes, compared as they are with a friend's picture: a download has to be kept
    // byte for byte, not encoded again.
    QByteArray m_bobPhoto;
    QByteArray m_placeholder;
    QString m_bobPhotoUrl;
    QString m_textUrl;
    QString m_oversizedUrl;
    QString m_tooManyPixelsUrl;
    QString m_missingUrl;
    QString m_otherPhotoUrl;
};

// Creates a user with a profile folder of its own on the shared store file. Returns false only
// when the sign-in fails, and then the user has a backend but no service. Without `signIn` both
// are built, but the backend has no account.
bool TestFriendListUpdater::makeUser(User &user, bool signIn)
{
    // The user id is made here and handed to the service below. It does not come from the
    // anonymous sign-in, whose result is only checked for success.
    user.id = uniqueId();
    const QString directory = m_home->path() + "/profiles/" + user.id;
    QDir().mkpath(directory);
    user.backend = std::make_unique<Backend>(Backend::engineFactory(m_config),
                                             m_config.storeIdentity(), directory);
    if (signIn) {
        // Turns an event loop until the coroutine has finished, which makes the sign-in
        // synchronous for the caller.
        const Outcome<QString> signedIn = QCoro::waitFor(user.backend->signInAnonymously());
        if (!signedIn.ok()) {
            qWarning("sign-in failed: %s", qPrintable(describe(signedIn.error())));
            return false;
        }
    }
    user.service = std::make_unique<FirebaseService>(*user.backend, user.id);
    return true;
}

// Writes a row through a plain SQLite connection that is opened and closed within the call. An
// existing row with the same path is replaced. Returns true only when the insert ran to its end.
bool TestFriendListUpdater::storeFile(const QString &path, const QByteArray &bytes)
{
    sqlite3 *db = nullptr;
    bool stored = false;
    // Opened without the create flag: the file and its `files` table must already exist, so this
    // can run only after an engine has set up the store. A wrong path fails here instead of
    // leaving a new empty database.
    if (sqlite3_open_v2(QFile::encodeName(m_config.sqlitePath).constData(), &db,
                        SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        // Other connections in this process have the same file open. With the timeout, a lock held
        // by one of them is waited for; without it, the insert would fail at once as busy.
        sqlite3_busy_timeout(db, waitMs);
        sqlite3_stmt *insert = nullptr;
        const char *sql = "INSERT OR REPLACE INTO files (path, bytes, version, uploaded_at) "
                          "VALUES (?1, ?2, 1, 0)";
        const QByteArray utf8Path = path.toUtf8();
        if (sqlite3_prepare_v2(db, sql, -1, &insert, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(insert, 1, utf8Path.constData(), int(utf8Path.size()),
                              SQLITE_TRANSIENT);
            // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, so the binding does
            // not depend on the lifetime of the caller's buffer.
            sqlite3_bind_blob(insert, 2, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
            stored = sqlite3_step(insert) == SQLITE_DONE;
        }
        // Reached after a failed prepare as well. The statement is then still null, and finalizing
        // null does nothing.
        sqlite3_finalize(insert);
    }
    // A failed open usually still hands out a connection, so it is closed on both paths. The
    // statement has to be finalized before this, or the close would be refused as busy.
    sqlite3_close(db);
    return stored;
}

// Removes a file's row behind the engine's back, so that a URL handed out earlier points to
// nothing.
bool TestFriendListUpdater::deleteStoredFile(const QString &path)
{
    sqlite3 *db = nullptr;
    bool deleted = false;
    if (sqlite3_open_v2(QFile::encodeName(m_config.sqlitePath).constData(), &db,
                        SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, waitMs);
        sqlite3_stmt *remove = nullptr;
        const QByteArray utf8Path = path.toUtf8();
        if (sqlite3_prepare_v2(db, "DELETE FROM files WHERE path = ?1", -1, &remove, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(remove, 1, utf8Path.constData(), int(utf8Path.size()),
                              SQLITE_TRANSIENT);
            // A DELETE that matches no row also ends with SQLITE_DONE. The change count tells the
            // two apart: exactly one row must have gone, so a mistyped path is reported as a
            // failure.
            deleted = sqlite3_step(remove) == SQLITE_DONE && sqlite3_changes(db) == 1;
        }
        sqlite3_finalize(remove);
    }
    sqlite3_close(db);
    return deleted;
}

// Returns an empty string when the engine has no URL to give. initTestCase checks the URLs it
// takes from here for that.
QString TestFriendListUpdater::fileUrl(const QString &path)
{
    const Outcome<QString> url = m_raw->downloadUrl(path);
    return url.ok() ? url.value() : QString();
}

bool TestFriendListUpdater::writeProfile(const QString &userId,
                                         const std::optional<QString> &photoURL)
{
    // The name and status differ from those the tests put into their events, so a value taken from
    // the document instead of the event would be noticed. Without a photo URL the field is left
    // out altogether, not written as an empty string.
    FieldMap fields{{"name", "Profile name"}, {"status", "Profile status"}};
    if (photoURL)
        fields.insert("photoURL", *photoURL);
    return m_raw->writeDocument({"users", userId}, fields, StorageEngine::WriteMode::Set).ok();
}

// Translates the short names in the data tables into URLs. The tables need names because the URLs
// exist only once initTestCase has run. An unknown name gives a null string, and callers deal with
// the empty name, meaning no URL, before they call.
QString TestFriendListUpdater::urlOf(const QString &kind) const
{
    if (kind == "photo")
        return m_bobPhotoUrl;
    if (kind == "other photo")
        return m_otherPhotoUrl;
    if (kind == "not an image")
        return m_textUrl;
    if (kind == "oversized")
        return m_oversizedUrl;
    if (kind == "too many pixels")
        return m_tooManyPixelsUrl;
    if (kind == "missing file")
        return m_missingUrl;
    return {};
}

void TestFriendListUpdater::initTestCase()
{
    m_home = std::make_unique<TemporaryHome>();
    m_config.sqlitePath = m_home->path() + "/store/backend.sqlite3";
    // A QVERIFY that fails in initTestCase makes Qt Test skip the test functions, so they can rely
    // on everything prepared here.
    QVERIFY(makeUser(m_me, true));
    QVERIFY(makeUser(m_offline, false));
    QVERIFY(makeUser(m_bob, true));

    m_raw = std::make_unique<SqliteEngine>(m_config.sqlitePath);
    QVERIFY(m_raw->connect().ok());
    // This connection needs an account and a sign-in of its own before the uploads and document
    // writes below. The accounts of the users above belong to their backends.
    const Outcome<AccountCredentials> account = m_raw->createAccount();
    QVERIFY(account.ok());
    QVERIFY(m_raw->signIn(account.value()).ok());

    m_bobPhoto = readTestData("coffee.png");
    QVERIFY(!m_bobPhoto.isEmpty());
    const Completion published =
        QCoro::waitFor(m_bob.service->publishProfile(QStringLiteral("Bob"), m_bobPhoto));
    QVERIFY2(published.ok(), "publishing the friend's profile failed");
    const Outcome<DocumentSnapshot> bobDocument = m_raw->getDocument({"users", m_bob.id});
    QVERIFY(bobDocument.ok());
    // The URL is read back from the published document, so the tests compare with what a friend
    // would really find there. A missing field or one that is not a string becomes empty and is
    // caught by the next check.
    m_bobPhotoUrl = bobDocument.value().fields.value("photoURL").string().value_or(QString());
    QVERIFY(!m_bobPhotoUrl.isEmpty());

    // The path ends in .png, so nothing but the content shows that this is not a picture.
    QVERIFY(m_raw->uploadFile("photos/text.png", "not a picture at all").ok());
    m_textUrl = fileUrl("photos/text.png");
    QVERIFY(m_raw->uploadFile("photos/other.png", readTestData("astronaut.png")).ok());
    m_otherPhotoUrl = fileUrl("photos/other.png");
    // One byte over the limit; uploads refuse it, so it goes straight into the table.
    QByteArray huge = readTestData("coffee.png");
    // The padding is the limit plus one minus the present size, so the total is always one byte
    // over. With the 5 MiB named in the data rows, that makes 5,242,881 bytes. The zeros follow
    // the end of the PNG data, so the picture itself still decodes and size is the only reason to
    // refuse it.
    huge.append(QByteArray(FriendListUpdater::maximumPhotoBytes + 1 - huge.size(), '\0'));
    QVERIFY(storeFile("photos/huge.png", huge));
    m_oversizedUrl = fileUrl("photos/huge.png");
    // 8000 × 5000 in a few kilobytes: its header alone refuses it.
    QImage wide(8000, 5000, QImage::Format_Mono);
    // A new QImage has undefined pixels. One uniform value makes the content predictable and lets
    // it compress to almost nothing, so the file stays far below the byte limit while its 40
    // million pixels exceed the 36 million allowed.
    wide.fill(0);
    QByteArray widePng;
    QBuffer wideBuffer(&widePng);
    wideBuffer.open(QIODevice::WriteOnly);
    QVERIFY(wide.save(&wideBuffer, "PNG"));
    QVERIFY(m_raw->uploadFile("photos/wide.png", widePng).ok());
    m_tooManyPixelsUrl = fileUrl("photos/wide.png");
    QVERIFY(m_raw->uploadFile("photos/gone.png", readTestData("coffee.png")).ok());
    // The URL is taken while the file still exists and the file is deleted afterwards. This gives
    // a well-formed URL whose download fails.
    m_missingUrl = fileUrl("photos/gone.png");
    QVERIFY(deleteStoredFile("photos/gone.png"));
    for (const QString &url :
         {m_textUrl, m_otherPhotoUrl, m_oversizedUrl, m_missingUrl, m_tooManyPixelsUrl})
        QVERIFY(!url.isEmpty());

    m_placeholder = FriendListUpdater::makePlaceholderPhoto();
    QVERIFY(!m_placeholder.isEmpty());
}

// Releases in dependency order: the direct connection, then each user's service before its
// backend, and the temporary folder last, when no connection to the store file inside it is left.
void TestFriendListUpdater::cleanupTestCase()
{
    m_raw.reset();
    for (User *user : {&m_bob, &m_offline, &m_me}) {
        user->service.reset();
        user->backend.reset();
    }
    m_home.reset();
}

void TestFriendListUpdater::placeholderIsAGreyDisc()
{
    QImage image;
    QVERIFY(image.loadFromData(m_placeholder, "PNG"));
    QCOMPARE(image.size(), QSize(64, 64));
    // Converted to a format with plain, not premultiplied, alpha, so that the colour and alpha
    // reads below work on one known layout.
    image = image.convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image.pixelColor(32, 32), SystemColors::gray());
    // This point lies 20 pixels left of the centre, well inside a radius of 32, so the disc has to
    // be filled and not just a dot or a ring.
    QCOMPARE(image.pixelColor(12, 32), SystemColors::gray());
    // A corner is about 45 pixels from the centre, beyond the radius of 32, and has to be fully
    // transparent.
    for (const QPoint corner : {QPoint(0, 0), QPoint(63, 0), QPoint(0, 63), QPoint(63, 63)})
        QCOMPARE(qAlpha(image.pixel(corner)), 0);
    // Anti-aliased: the rim has partly covered pixels; the disc touches all
    // four sides.
    int partlyCovered = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const int alpha = qAlpha(image.pixel(x, y));
            partlyCovered += alpha > 0 && alpha < 255 ? 1 : 0;
        }
    }
    QVERIFY(partlyCovered > 0);
    for (const QPoint side : {QPoint(32, 0), QPoint(0, 32), QPoint(63, 32), QPoint(32, 63)})
        QVERIFY(qAlpha(image.pixel(side)) > 0);
    // Deterministic, so that a stored placeholder compares equal to a new one.
    QCOMPARE(FriendListUpdater::makePlaceholderPhoto(), m_placeholder);
}

// `profile` names what the service finds for the new friend, and `downloaded` tells whether the
// photo arrives. In every other row the friend is still created, with the placeholder: a missing
// or unusable photo must not cost the user the friend.
void TestFriendListUpdater::friendAddedCreatesFriend_data()
{
    QTest::addColumn<QString>("profile");
    QTest::addColumn<bool>("downloaded");

    QTest::newRow("profile with photo") << "photo" << true;
    QTest::newRow("profile without photo URL") << "no photo URL" << false;
    QTest::newRow("no profile") << "no profile" << false;
    QTest::newRow("profile read fails") << "read fails" << false;
    QTest::newRow("photo over 5 MiB") << "oversized" << false;
    QTest::newRow("photo is no picture") << "not an image" << false;
    QTest::newRow("photo over 36 megapixels") << "too many pixels" << false;
    QTest::newRow("photo file missing") << "missing file" << false;
}

void TestFriendListUpdater::friendAddedCreatesFriend()
{
    QFETCH(QString, profile);
    QFETCH(bool, downloaded);

    // The failing read needs no faulty store: the service of the user who never signed in is
    // enough.
    FirebaseService &service = profile == "read fails" ? *m_offline.service : *m_me.service;
    // A new id has no users document. The rows "no profile" and "read fails" leave it that way,
    // and the branches below write a document or switch to Bob.
    QString userId = uniqueId();
    if (profile == "photo")
        userId = m_bob.id;
    else if (profile == "no photo URL")
        QVERIFY(writeProfile(userId, std::nullopt));
    else if (profile != "no profile" && profile != "read fails")
        QVERIFY(writeProfile(userId, urlOf(profile)));

    Shell shell(shellsFolder(), service);
    QSignalSpy finished(&shell.updater, &FriendListUpdater::taskFinished);
    shell.updater.handleFriendAdded(userId, QStringLiteral("Bob from the event"));
    // The listener is registered within the call, before the profile has been read, so later
    // changes to the profile are not missed while the task is running.
    QVERIFY(service.profileListeners().contains(userId));
    QCOMPARE(shell.updater.runningTasks(), 1);
    QVERIFY(shell.waitForTasks());
    QCOMPARE(finished.count(), 1);

    const QList<Friend> friends = shell.store.friends();
    QCOMPARE(friends.size(), 1);
    const Friend &created = friends.constFirst();
    QVERIFY(!created.id.isNull());
    // The event's name, not the profile's; the profile's status is not used.
    QCOMPARE(created.name, QStringLiteral("Bob from the event"));
    QCOMPARE(created.remoteUserId, std::optional<QString>(userId));
    QCOMPARE(created.bgColor, QStringLiteral("none"));
    if (downloaded) {
        QVERIFY(created.imageData == m_bobPhoto);
        QCOMPARE(created.photoURL, std::optional<QString>(m_bobPhotoUrl));
    } else {
        // A photo that could not be fetched leaves the URL unset too. A later profile update with
        // that URL then counts as new and is downloaded, whereas an equal URL would be skipped.
        QVERIFY(created.imageData == m_placeholder);
        QCOMPARE(created.photoURL, std::nullopt);
    }
    QCOMPARE(created.status, std::nullopt);
    QCOMPARE(created.statusUpdatedAt, std::nullopt);
    QCOMPARE(created.presenceState, std::nullopt);
    QCOMPARE(created.lastSeenAt, std::nullopt);
    QCOMPARE(created.mouseDistanceToday, std::nullopt);
    QCOMPARE(created.activeMinutesToday, std::nullopt);
    QVERIFY(shell.onDisk() == friends);
}

void TestFriendListUpdater::friendAddedTwiceCreatesOne()
{
    Shell shell(shellsFolder(), *m_me.service);
    const Friend other = storedFriend(uniqueId(), "Carl");
    // A friend who is already stored shows that the new one is appended behind him and that his
    // record stays as it was.
    shell.store.setFriends({other});

    // Both tasks wait for the profile at the same time; the second finds the
    // friend the first appended.
    shell.updater.handleFriendAdded(m_bob.id, "Bob");
    shell.updater.handleFriendAdded(m_bob.id, "Bob again");
    // Neither event finds Bob in the store, so both start a task. The list has to be looked at
    // again after the wait, since the check made at the event cannot prevent the duplicate.
    QCOMPARE(shell.updater.runningTasks(), 2);
    QVERIFY(shell.waitForTasks());
    QList<Friend> friends = shell.store.friends();
    QCOMPARE(friends.size(), 2);
    QVERIFY(friends.at(0) == other);
    QCOMPARE(friends.at(1).name, QStringLiteral("Bob"));

    // Once stored, a new event starts nothing.
    shell.updater.handleFriendAdded(m_bob.id, "Bob once more");
    QCOMPARE(shell.updater.runningTasks(), 0);
    QVERIFY(shell.store.friends() == friends);
    QVERIFY(shell.onDisk() == friends);
}

void TestFriendListUpdater::friendAddedForAStoredFriendDoesNothing()
{
    Shell shell(shellsFolder(), *m_me.service);
    const QString userId = uniqueId();
    // The profile has a photo that differs from the stored one, so an update made by mistake would
    // have something to change.
    QVERIFY(writeProfile(userId, m_bobPhotoUrl));
    const Friend stored = storedFriend(userId, "Dora");
    shell.store.setFriends({stored});
    // Created after setFriends, so that the change made by the setup is not counted.
    QSignalSpy changes(&shell.store, &FriendStore::friendsChanged);

    shell.updater.handleFriendAdded(userId, "Dora from the event");
    QCOMPARE(shell.updater.runningTasks(), 0);
    QVERIFY(!m_me.service->profileListeners().contains(userId));
    QCOMPARE(changes.count(), 0);
    // Saves run in the background. Only after waiting does a missing file show that none was
    // started; setFriends alone does not write one.
    QVERIFY(shell.store.waitForSaves(10000));
    QVERIFY(!QFile::exists(shell.store.fileURL()));
}

void TestFriendListUpdater::friendRemovedWhileAddingCreatesNothing()
{
    Shell shell(shellsFolder(), *m_me.service);
    shell.updater.handleFriendAdded(m_bob.id, "Bob");
    // Removed before control returns to the event loop, so the task is still waiting for the
    // profile. When it resumes, it has to notice that the friendship has ended in the meantime.
    shell.updater.handleFriendRemoved(m_bob.id);
    QVERIFY(shell.waitForTasks());
    QVERIFY(shell.store.friends().isEmpty());
    // The removal saves even though nobody was stored yet, so an empty list is on disk, not a
    // missing file.
    QVERIFY(shell.onDisk() == QList<Friend>());

    // A friendship made again afterwards is added as usual.
    shell.updater.handleFriendAdded(m_bob.id, "Bob");
    QVERIFY(shell.waitForTasks());
    QCOMPARE(shell.store.friends().size(), 1);
}

void TestFriendListUpdater::friendRemovedRemovesEveryMatch_data()
{
    QTest::addColumn<QString>("removed");
    QTest::addColumn<QList<int>>("kept");
    // The stored list: 0 and 2 are "bob", 1 is "carl", 3 has no backend id.
    QTest::newRow("every match, order kept") << "bob" << QList<int>{1, 3};
    QTest::newRow("single match") << "carl" << QList<int>{0, 2, 3};
    QTest::newRow("no match still saves") << "nobody" << QList<int>{0, 1, 2, 3};
    QTest::newRow("empty id matches no local friend") << "" << QList<int>{0, 1, 2, 3};
}

void TestFriendListUpdater::friendRemovedRemovesEveryMatch()
{
    QFETCH(QString, removed);
    QFETCH(QList<int>, kept);

    Shell shell(shellsFolder(), *m_me.service);
    Friend local = storedFriend("unused", "Local");
    // A friend without a backend id. The row with the empty id makes sure that "no id" is not
    // treated as equal to an empty one.
    local.remoteUserId.reset();
    const QList<Friend> stored{storedFriend("bob", "Bob"), storedFriend("carl", "Carl"),
                               storedFriend("bob", "Bob twice"), local};
    shell.store.setFriends(stored);
    shell.store.save();
    QVERIFY(shell.store.waitForSaves(10000));
    // The file is deleted after a finished save, so a file found later can only come from the
    // removal handler. This is how the "no match" rows prove that it saves even when the list
    // stays the same.
    QVERIFY(QFile::remove(shell.store.fileURL()));

    shell.updater.handleFriendRemoved(removed);
    QList<Friend> expected;
    // The expected list is put together from the original records by index. For "bob" the indexes
    // 1 and 3 give Carl and Local, in that order.
    for (int index : kept)
        expected.append(stored.at(index));
    QVERIFY(shell.store.friends() == expected);
    QVERIFY(shell.onDisk() == expected);
}

// Covers the choice between merging at once and downloading first. A new URL is stored even when
// its download fails, while the old picture stays; an update without a URL leaves both as they
// are. Two equal URLs start no download.
void TestFriendListUpdater::profileUpdateMerges_data()
{
    QTest::addColumn<QString>("storedUrl");   // "" for none
    QTest::addColumn<QString>("updateUrl");   // "" for none
    QTest::addColumn<bool>("everyField");     // else only name and photo URL
    QTest::addColumn<bool>("downloads");      // a task is started
    QTest::addColumn<QString>("expectedUrl"); // "" for none
    QTest::addColumn<bool>("newPhoto");       // the friend's picture becomes Bob's photo

    struct Case
    {
        const char *name;
        const char *storedUrl;
        const char *updateUrl;
        bool downloads;
        const char *expectedUrl;
        bool newPhoto;
    };
    const Case cases[] = {
        {"first photo URL replaces the placeholder", "", "photo", true, "photo", true},
        {"new photo URL replaces the photo", "other photo", "photo", true, "photo", true},
        // The stored file now holds Bob's photo: a download would show.
        {"same photo URL is not fetched", "photo", "photo", false, "photo", false},
        {"no photo URL keeps photo and URL", "other photo", "", false, "other photo", false},
        {"failed download keeps the photo", "other photo", "missing file", true, "missing file",
         false},
        {"oversized photo keeps the photo", "", "oversized", true, "oversized", false},
        {"no picture keeps the photo", "other photo", "not an image", true, "not an image", false},
        {"photo over 36 megapixels keeps the photo", "other photo", "too many pixels", true,
         "too many pixels", false},
    };
    // Each of the eight cases runs once with all fields set and once with the optional ones
    // absent, which makes sixteen rows.
    for (const Case &c : cases) {
        for (const bool everyField : {true, false}) {
            QTest::addRow("%s, %s", c.name, everyField ? "every field" : "absent fields")
                << QString(c.storedUrl) << QString(c.updateUrl) << everyField << c.downloads
                << QString(c.expectedUrl) << c.newPhoto;
        }
    }
}

void TestFriendListUpdater::profileUpdateMerges()
{
    QFETCH(QString, storedUrl);
    QFETCH(QString, updateUrl);
    QFETCH(bool, everyField);
    QFETCH(bool, downloads);
    QFETCH(QString, expectedUrl);
    QFETCH(bool, newPhoto);

    Shell shell(shellsFolder(), *m_me.service);
    Friend stored = storedFriend(m_bob.id, "Bob");
    // The stored picture differs from whatever the store holds at the URL.
    stored.imageData = storedUrl.isEmpty() ? m_placeholder : readTestData("astronaut.png");
    // The stored URL is Bob's, but the stored picture is the placeholder. A needless download
    // would replace it and be noticed, which it would not be if the picture were already Bob's.
    if (storedUrl == "photo")
        stored.imageData = FriendListUpdater::makePlaceholderPhoto();
    stored.photoURL = storedUrl.isEmpty() ? std::nullopt : std::optional(urlOf(storedUrl));
    stored.status = "Old status";
    // The old values here and the new ones below all differ, so the result shows for each field
    // whether it was kept or replaced.
    stored.statusUpdatedAt = at(700000000);
    stored.presenceState = "idle";
    stored.lastSeenAt = at(700000100);
    stored.mouseDistanceToday = 12.5;
    stored.activeMinutesToday = 7;
    const Friend other = storedFriend(uniqueId(), "Carl");
    shell.store.setFriends({other, stored});

    FriendProfileUpdate update;
    update.userId = m_bob.id;
    update.name = "Bob renamed";
    if (!updateUrl.isEmpty())
        update.photoURL = urlOf(updateUrl);
    if (everyField) {
        update.status = "New status";
        update.statusUpdatedAt = at(710000000);
        update.presenceState = "active";
        update.lastSeenAt = at(710000100);
        update.mouseDistanceToday = 99.25;
        update.activeMinutesToday = 42;
    }

    shell.updater.handleFriendProfileUpdated(update);
    QCOMPARE(shell.updater.runningTasks(), downloads ? 1 : 0);
    // Without a download the update is in place at once.
    if (downloads) {
        // The whole update waits for the download, not only the picture: the old name is still
        // there. Name and photo then change together.
        QCOMPARE(shell.store.friends().at(1).name, QStringLiteral("Bob"));
        QVERIFY(shell.waitForTasks());
    }

    Friend expected = stored;
    expected.name = "Bob renamed";
    expected.photoURL = expectedUrl.isEmpty() ? std::nullopt : std::optional(urlOf(expectedUrl));
    if (newPhoto)
        expected.imageData = m_bobPhoto;
    // Status is copied even when absent, so an update without one clears it. The other optional
    // fields keep their stored value when absent: in the "absent fields" rows "Old status" becomes
    // nothing while the distance stays 12.5.
    expected.status = update.status;
    if (everyField) {
        expected.statusUpdatedAt = update.statusUpdatedAt;
        expected.presenceState = update.presenceState;
        expected.lastSeenAt = update.lastSeenAt;
        expected.mouseDistanceToday = update.mouseDistanceToday;
        expected.activeMinutesToday = update.activeMinutesToday;
    }
    const QList<Friend> friends = shell.store.friends();
    QCOMPARE(friends.size(), 2);
    QVERIFY(friends.at(0) == other);
    const Friend &merged = friends.at(1);
    // The single comparisons come first because they name the field that is wrong; the comparison
    // of whole records below reports only that something differs.
    QCOMPARE(merged.name, expected.name);
    QCOMPARE(merged.photoURL, expected.photoURL);
    QVERIFY2(merged.imageData == expected.imageData, "unexpected picture");
    QCOMPARE(merged.status, expected.status);
    QVERIFY(merged == expected);
    QVERIFY(shell.onDisk() == friends);
}

void TestFriendListUpdater::profileUpdateForUnknownFriendIsDropped_data()
{
    QTest::addColumn<QString>("updateUrl");
    QTest::newRow("without photo URL") << "";
    QTest::newRow("with photo URL, after the download") << "photo";
}

// Bob is not in the list, so the update has no record to go to. With a photo URL this is found out
// only after the download, so both paths have to end without a change, a signal or a save.
void TestFriendListUpdater::profileUpdateForUnknownFriendIsDropped()
{
    QFETCH(QString, updateUrl);
    Shell shell(shellsFolder(), *m_me.service);
    const QList<Friend> stored{storedFriend(uniqueId(), "Carl")};
    shell.store.setFriends(stored);
    QSignalSpy changes(&shell.store, &FriendStore::friendsChanged);

    FriendProfileUpdate update;
    update.userId = m_bob.id;
    update.name = "Bob";
    update.status = "Here";
    if (!updateUrl.isEmpty())
        update.photoURL = urlOf(updateUrl);
    shell.updater.handleFriendProfileUpdated(update);
    QVERIFY(shell.waitForTasks());
    QCOMPARE(changes.count(), 0);
    QVERIFY(shell.store.friends() == stored);
    QVERIFY(shell.store.waitForSaves(10000));
    QVERIFY(!QFile::exists(shell.store.fileURL()));
}

void TestFriendListUpdater::profileReportedBeforeTheFriendIsAddedIsApplied()
{
    Shell shell(shellsFolder(), *m_me.service);
    // The profile listener reports Bob's presence before the friend exists.
    FriendProfileUpdate update;
    update.userId = m_bob.id;
    update.name = "Bob";
    update.status = "Here";
    update.presenceState = "away";
    update.photoURL = m_bobPhotoUrl;
    shell.updater.handleFriendProfileUpdated(update);
    QVERIFY(shell.waitForTasks());
    // An update alone never creates a friend here. It is kept aside until an added event for the
    // same user arrives.
    QVERIFY(shell.store.friends().isEmpty());

    shell.updater.handleFriendAdded(m_bob.id, "Bob");
    QVERIFY(shell.waitForTasks());
    QCOMPARE(shell.store.friends().size(), 1);
    QCOMPARE(shell.store.friends().first().presenceState, QStringLiteral("away"));
    QCOMPARE(shell.store.friends().first().status, QStringLiteral("Here"));

    // Held back only until used: removed and added again, the friend starts afresh.
    shell.updater.handleFriendRemoved(m_bob.id);
    shell.updater.handleFriendAdded(m_bob.id, "Bob");
    QVERIFY(shell.waitForTasks());
    QCOMPARE(shell.store.friends().size(), 1);
    // The profile document is there for the second add as well, but presence is not taken from it.
    // A value here could only come from the earlier update, which has been used up.
    QVERIFY(!shell.store.friends().first().presenceState);
}

void TestFriendListUpdater::friendRemovedDuringDownloadDropsUpdate()
{
    Shell shell(shellsFolder(), *m_me.service);
    Friend stored = storedFriend(m_bob.id, "Bob");
    stored.imageData = m_placeholder;
    const Friend other = storedFriend(uniqueId(), "Carl");
    // Bob comes first on purpose: once he is removed, Carl moves to index 0. A task that
    // remembered Bob's position across the download would write the update into Carl's record.
    shell.store.setFriends({stored, other});

    FriendProfileUpdate update;
    update.userId = m_bob.id;
    update.name = "Bob renamed";
    update.photoURL = m_bobPhotoUrl;
    shell.updater.handleFriendProfileUpdated(update);
    QCOMPARE(shell.updater.runningTasks(), 1);
    shell.updater.handleFriendRemoved(m_bob.id);
    // Created after the removal, so the removal's own signal is not counted and any signal seen
    // here comes from the download task.
    QSignalSpy changes(&shell.store, &FriendStore::friendsChanged);
    QVERIFY(shell.waitForTasks());
    QCOMPARE(changes.count(), 0);
    QVERIFY(shell.store.friends() == QList<Friend>{other});
    QVERIFY(shell.onDisk() == QList<Friend>{other});
}

// The generated main runs the private slots in the order of their declaration, with initTestCase
// first and cleanupTestCase last.
QTEST_MAIN(TestFriendListUpdater)
#include "tst_friendlistupdater.moc"
