// The local store from start to save, one run of the application per store:
// loading, the failures and what they leave on disk, saves off the main thread,
// the observable properties. Longer than most files for its edge cases.
#include "model/FriendStore.h"
#include "model/PhotoFiles.h"
#include "model/Preferences.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <limits>
#include <memory>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// The tests compare what the store prints on standard output with these beginnings, so both have
// to match the store's own wording, down to the dash, which is U+2013 and not a hyphen.
const QString loadPrefix = QStringLiteral("FriendStore: failed to load \u2013 ");
const QString savePrefix = QStringLiteral("FriendStore: failed to save \u2013 ");

// One application run: its preferences file and its store.
struct Run
{
    // The order of the two members matters. Members are destroyed in reverse, so the store goes
    // first, while the preferences it was constructed with still exist. Returning a Run moves only
    // the pointers; the objects stay where they are.
    std::unique_ptr<Preferences> preferences;
    std::unique_ptr<FriendStore> store;
};

// Starts the store as the application does. QSettings caches INI files per
// process, so each later run reads a fresh copy of the previous run's
// preferences file: it sees only what really reached the disk.
Run start(const QString &supportDir, const QString &iniPath,
          FriendStore::Loading loading = FriendStore::Loading::Now)
{
    Run run;
    run.preferences = std::make_unique<Preferences>(iniPath);
    run.store = std::make_unique<FriendStore>(supportDir, *run.preferences, nullptr, loading);
    return run;
}

QString copyOf(const QString &iniPath)
{
    // The counter gives each copy a path not used before in this process, such as
    // Nookling.conf.run1. If there is no file to copy, the path is returned all the same and the
    // next run starts without preferences.
    static int copies = 0;
    const QString copyPath = QStringLiteral("%1.run%2").arg(iniPath).arg(++copies);
    if (QFile::exists(iniPath))
        QFile::copy(iniPath, copyPath);
    return copyPath;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened and an empty one give the same result, so callers compare with
    // content that is not empty.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

Friend makeFriend(const QString &name, const std::optional<QString> &remoteUserId = {})
{
    Friend f;
    // Each call makes a new id, so two friends of the same name are different records. Tests that
    // reload a list have to keep the friends they made and cannot make them again for the
    // comparison.
    f.id = QUuid::createUuid();
    f.name = name;
    f.imageData = readTestData(QStringLiteral("coffee.png"));
    f.remoteUserId = remoteUserId;
    return f;
}

QStringList namesOf(const QList<Friend> &friends)
{
    QStringList names;
    for (const Friend &f : friends)
        names.append(f.name);
    return names;
}

// Saves and waits for the write, as the quit path does.
bool saveAndWait(FriendStore &store)
{
    // save() only hands the list over; the result comes from waiting. The tests expect true once
    // the write is done and false if it failed.
    store.save();
    return store.waitForSaves(10000);
}

int lineCount(const QString &text)
{
    return int(text.count(u'\n'));
}

// A friends.json that cannot be loaded, in the forms it takes in practice.
enum class BadFile { Content, Huge, Directory, Pipe };

} // namespace

// The declaration has to stand outside any namespace, so the unnamed one is closed before it and
// opened again afterwards. Without it BadFile could not be the type of a table column.
Q_DECLARE_METATYPE(BadFile)

namespace {

// Sets the process umask for a scope.
class Umask
{
public:
    // umask() sets the new mask and returns the old one, so a single call does both. The mask
    // belongs to the whole process, which is why it is put back when the scope ends, also when a
    // failed check leaves the test early.
    explicit Umask(mode_t mask) : m_saved(::umask(mask)) {}
    ~Umask() { ::umask(m_saved); }

private:
    mode_t m_saved;
};

} // namespace

// Qt Test calls init() before and cleanup() after each test function, and for a table once per
// row. The three members below are set anew each time, so no row sees the files of another.
class TestFriendStore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void cleanStart();
    void saveAndReload();
    void readingSetsAsideWhatTheFileHolds();
    void readsTheListInTheBackground_data();
    void readsTheListInTheBackground();
    void readsTheListWhenAsked_data();
    void readsTheListWhenAsked();
    void badFileIsReportedAndKept_data();
    void badFileIsReportedAndKept();
    void firstSaveKeepsUnreadableCopy_data();
    void firstSaveKeepsUnreadableCopy();
    void directoryInPlaceOfFileFailsToSave();
    void nonFiniteNumbersNeverFailASave_data();
    void nonFiniteNumbersNeverFailASave();
    void uncreatableFolder();
    void setColor_data();
    void setColor();
    void userStatus_data();
    void userStatus();
    void userPhoto();
    void unreadablePhotoIsAbsent();
    void everyAssignmentIsSignalled();
    void friendWithRemoteUserId_data();
    void friendWithRemoteUserId();
    void signalsCrossQueuedConnections();
    void savesAreWrittenInOrderLatestLast();
    void destroyingTheStoreWaitsForTheLastSave();
    void filesArePrivate_data();
    void filesArePrivate();
    void photosAreKeptInFilesOfTheirOwn();

private:
    std::unique_ptr<TemporaryHome> m_home;
    QString m_supportDir;
    QString m_iniPath;
    // The paths are worked out on each call, so a test that gives m_supportDir another value, as
    // cleanStart() and uncreatableFolder() do, gets matching paths without further changes.
    QString folder() const { return m_supportDir + "/Perchly"; }
    QString friendsPath() const { return folder() + "/friends.json"; }
};

void TestFriendStore::init()
{
    m_home = std::make_unique<TemporaryHome>();
    m_supportDir = m_home->dataHome();
    m_iniPath = m_home->configHome() + "/Nookling/Nookling.conf";
}

void TestFriendStore::cleanup()
{
    // The runs are local to the test functions and are gone by now. Their stores have finished
    // writing before the temporary home is released.
    m_home.reset();
}

void TestFriendStore::cleanStart()
{
    // Missing parents are created too.
    m_supportDir = m_home->dataHome() + "/not/yet";
    QVERIFY(!QFileInfo::exists(m_supportDir));

    // The store reports failures on standard output, so empty output is the proof that starting
    // without a file counts as normal and not as a failure to load.
    StdoutCapture output;
    Run first = start(m_supportDir, m_iniPath);
    QCOMPARE(output.text(), QString());

    FriendStore &store = *first.store;
    QVERIFY(QFileInfo(folder()).isDir());
    QCOMPARE(store.folder(), folder());
    QCOMPARE(store.fileURL(), friendsPath());
    QVERIFY(!QFileInfo::exists(friendsPath())); // starting writes no file
    QVERIFY(store.friends().isEmpty());
    QCOMPARE(store.userPhoto(), std::nullopt);
    QCOMPARE(store.userStatus(), std::nullopt);
    QCOMPARE(store.userStatusUpdatedAt(), std::nullopt);

    // The anchored pattern must match the whole text, so braces, small letters or anything before
    // or after the id would fail.
    static const QRegularExpression upperUuid(
        QRegularExpression::anchoredPattern("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                            "[0-9A-F]{12}"));
    QVERIFY2(upperUuid.match(store.userId()).hasMatch(), qPrintable(store.userId()));
    QVERIFY(!QUuid::fromString(store.userId()).isNull());

    StdoutCapture secondOutput;
    // The first run is still alive while its preferences are copied, so the id can be in the copy
    // only if it was written as soon as it was made. Otherwise the second run would make up
    // another one.
    Run second = start(m_supportDir, copyOf(m_iniPath));
    QCOMPARE(secondOutput.text(), QString());
    QCOMPARE(second.store->userId(), store.userId());
    QCOMPARE(second.preferences->string(PreferenceKey::userId),
             std::optional<QString>(store.userId()));
}

void TestFriendStore::saveAndReload()
{
    Friend full = makeFriend("Ann", "remote-ann");
    full.bgColor = "blue";
    full.status = "at the lake";
    full.statusUpdatedAt = Timestamp{700'000'000.123'456'7};
    full.presenceState = "away";
    full.lastSeenAt = Timestamp{700'000'100.5};
    full.mouseDistanceToday = 12'345.678;
    full.activeMinutesToday = 42;
    full.photoURL = "https://example.org/ann.png";
    Friend notAPicture = makeFriend("Bo");
    notAPicture.imageData = "these bytes are no image";

    {
        // The scope ends the first run before the files are looked at and the next run starts, as
        // quitting the application would.
        Run run = start(m_supportDir, m_iniPath);
        run.store->setFriends({full, notAPicture});
        StdoutCapture output;
        QVERIFY(saveAndWait(*run.store));
        QCOMPARE(output.text(), QString());
    }

    // Replaced atomically: no temporary file is left beside it.
    QCOMPARE(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList{"friends.json"});
    const QByteArray written = readFile(friendsPath());
    // The file holds exactly what the encoder gives for the list, with nothing around it. A
    // picture that is not really one is stored just as faithfully.
    QCOMPARE(written, encodeFriendList({full, notAPicture}).value());

    StdoutCapture output;
    Run next = start(m_supportDir, copyOf(m_iniPath));
    QCOMPARE(output.text(), QString());
    QCOMPARE(next.store->friends().size(), 2);
    QVERIFY(next.store->friends().at(0) == full);
    QVERIFY(next.store->friends().at(1) == notAPicture);
}

namespace {

// The process's address space now, from /proc/self/status (VmSize).
qint64 addressSpaceInUse()
{
    // The kernel gives the size in units of 1024 bytes. If the line is missing, the result is -1,
    // which the caller refuses before it sets a limit with it.
    static const QRegularExpression vmSize(QStringLiteral("VmSize:\\s+(\\d+) kB"));
    const QRegularExpressionMatch match =
        vmSize.match(QString::fromLatin1(readFile(QStringLiteral("/proc/self/status"))));
    return match.hasMatch() ? match.captured(1).toLongLong() * 1024 : -1;
}

} // namespace

// Reading the list sets aside room for what the file holds, not for the
// largest file it takes (256 MB): with the address space limited to 128 MB
// more than in use, as where memory is not overcommitted, the list is read.
void TestFriendStore::readingSetsAsideWhatTheFileHolds()
{
    {
        Run run = start(m_supportDir, m_iniPath);
        run.store->setFriends({makeFriend("Ann"), makeFriend("Bo")});
        QVERIFY(saveAndWait(*run.store));
    }
    // The copy is made before the limit is set, so that only the start of the store and the checks
    // after it run with little address space.
    const QString iniPath = copyOf(m_iniPath);

    rlimit unlimited{};
    QCOMPARE(getrlimit(RLIMIT_AS, &unlimited), 0);
    const qint64 inUse = addressSpaceInUse();
    QVERIFY(inUse > 0);
    rlimit limited = unlimited;
    // Only the soft limit is lowered. The hard one keeps its value, so the process may raise the
    // soft limit again afterwards without special rights. A buffer of 256 MB cannot fit into the
    // 128 MB left, while the small list does.
    limited.rlim_cur = rlim_t(inUse + 128 * 1024 * 1024);
    QCOMPARE(setrlimit(RLIMIT_AS, &limited), 0);
    // The checks below leave the function when they fail. The guard lifts the limit in that case
    // too, or the tests that follow in the same process would run out of memory.
    const auto restore = qScopeGuard([&] { setrlimit(RLIMIT_AS, &unlimited); });

    StdoutCapture output;
    Run next = start(m_supportDir, iniPath, FriendStore::Loading::Now);
    QCOMPARE(namesOf(next.store->friends()), (QStringList{"Ann", "Bo"}));
    QCOMPARE(output.text(), QString());
}

void TestFriendStore::badFileIsReportedAndKept_data()
{
    QTest::addColumn<BadFile>("kind");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("descriptionMentions");

    // A valid list is the starting point for several rows, which then spoil it in one place each.
    // What the message has to mention shows that the store names that place and not just any
    // failure.
    const QByteArray good = encodeFriendList({makeFriend("Ann")}).value();
    QTest::newRow("corrupt") << BadFile::Content << QByteArray("[{\"id\": ]]") << "offset";
    QTest::newRow("truncated") << BadFile::Content << good.left(good.size() / 2) << "offset";
    QTest::newRow("empty") << BadFile::Content << QByteArray() << "offset";
    // The two bytes ff and fe never occur in UTF-8. The brackets and quotation marks around them
    // are in order, so only the encoding of the text is wrong; an empty last column accepts any
    // description.
    QTest::newRow("not UTF-8") << BadFile::Content << QByteArray("[\"\xff\xfe\"]") << "";
    QTest::newRow("object instead of array")
        << BadFile::Content << QByteArray("{\"friends\":[]}") << "array";
    // A member with a text where a number belongs is put in front of the colour. The rest of the
    // record stays valid, so the message can only be about the date.
    QTest::newRow("date as text") << BadFile::Content
                                  << QByteArray(good).replace(
                                         "\"bgColor\"", "\"statusUpdatedAt\":\"today\",\"bgColor\"")
                                  << "\"statusUpdatedAt\"";
    // The letter in front makes the id 37 characters long. One such record in the list is enough
    // for the whole file to count as unreadable.
    QTest::newRow("single malformed record")
        << BadFile::Content << QByteArray(good).replace("\"id\":\"", "\"id\":\"x") << "\"id\"";
    // Refused for its size, not read and then found undecodable.
    QTest::newRow("huge") << BadFile::Huge << QByteArray() << "limit of 268435456 bytes";
    QTest::newRow("directory") << BadFile::Directory << QByteArray() << "not a regular file";
    // Must not block waiting for a writer.
    QTest::newRow("named pipe") << BadFile::Pipe << QByteArray() << "not a regular file";
}

void TestFriendStore::badFileIsReportedAndKept()
{
    QFETCH(BadFile, kind);
    QFETCH(QByteArray, content);
    QFETCH(QString, descriptionMentions);

    QVERIFY(QDir().mkpath(folder()));
    switch (kind) {
    case BadFile::Content:
        QVERIFY(writeFile(friendsPath(), content));
        break;
    case BadFile::Huge: {
        // Sparse: costs no disk space and is never read.
        QFile file(friendsPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // One byte more than 256 * 1024 * 1024, which is 268435456, the limit named in the
        // message. A file of exactly that size would not be over it.
        QVERIFY(file.resize(qint64(256) * 1024 * 1024 + 1));
        break;
    }
    case BadFile::Directory:
        // The folder inside makes sure that the directory is not empty, so it cannot be removed by
        // a simple rmdir() either.
        QVERIFY(QDir().mkpath(friendsPath() + "/inside"));
        break;
    case BadFile::Pipe:
        // Opening a pipe for reading normally waits until somebody opens it for writing, which
        // nobody does here. The store has to find out the kind of file without such an open, or
        // the test would hang.
        QCOMPARE(::mkfifo(QFile::encodeName(friendsPath()).constData(), 0600), 0);
        break;
    }
    const QFileInfo before(friendsPath());

    StdoutCapture output;
    {
        Run run = start(m_supportDir, m_iniPath);
        // A failed load still gives a usable store, with an empty list and a user id. The id comes
        // from the preferences and does not depend on the friends file.
        QVERIFY(run.store->friends().isEmpty());
        QVERIFY(!run.store->userId().isEmpty());
    }
    const QString printed = output.text();
    QVERIFY2(printed.startsWith(loadPrefix), qPrintable(printed));
    // One failure gives one line, however many things are wrong in the file.
    QCOMPARE(lineCount(printed), 1);
    QVERIFY(printed.endsWith('\n'));
    QVERIFY(printed.size() > loadPrefix.size() + 1); // a description follows
    QVERIFY2(printed.contains(descriptionMentions), qPrintable(printed));

    // Loading touched nothing.
    const QFileInfo after(friendsPath());
    QCOMPARE(after.isDir(), before.isDir());
    QCOMPARE(after.size(), before.size());
    QCOMPARE(after.lastModified(), before.lastModified());
    if (kind == BadFile::Content)
        QCOMPARE(readFile(friendsPath()), content);
    // The copy of an unreadable file is made by the first save and not by the load. A run that
    // only starts and ends leaves the folder as it found it.
    QVERIFY(!QFileInfo::exists(friendsPath() + ".unreadable"));
}

void TestFriendStore::firstSaveKeepsUnreadableCopy_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("olderCopyExists");

    const QByteArray good = encodeFriendList({makeFriend("Ann")}).value();
    QTest::newRow("corrupt") << QByteArray("[{\"id\": ]]") << false;
    QTest::newRow("truncated") << good.left(good.size() - 5) << false;
    QTest::newRow("wrong type") << QByteArray("[\"Ann\"]") << false;
    // The replacement turns "name":"Ann" into "name":1,"x":"Ann". The text remains valid JSON,
    // with a number where the name belongs and the old value under a key that is ignored.
    QTest::newRow("single malformed record")
        << QByteArray(good).replace("\"name\":", "\"name\":1,\"x\":") << false;
    QTest::newRow("older copy replaced") << QByteArray("[1,2,3]") << true;
}

void TestFriendStore::readsTheListInTheBackground_data()
{
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("waitFirst");
    // The rows combine a readable and an unreadable file with the two moments at which the list
    // can first be used: while the reading may still be going on, and after its end was announced.
    QTest::newRow("used before it is read") << true << false;
    QTest::newRow("used once it is read") << true << true;
    QTest::newRow("unreadable, used before it is read") << false << false;
    QTest::newRow("unreadable, used once it is read") << false << true;
}

// As the application starts: the list is read off the main thread; a use
// before it arrives waits for it, and whenLoaded() says when it is there.
void TestFriendStore::readsTheListInTheBackground()
{
    QFETCH(bool, readable);
    QFETCH(bool, waitFirst);
    const QList<Friend> stored = {makeFriend("Ann", "remote-ann"), makeFriend("Bo", "remote-bo")};
    QVERIFY(QDir().mkpath(folder()));
    const QByteArray content = readable ? *encodeFriendList(stored) : QByteArray("[{\"id\": ]]");
    QVERIFY(writeFile(friendsPath(), content));

    StdoutCapture output;
    Run run = start(m_supportDir, m_iniPath, FriendStore::Loading::InBackground);
    int loaded = 0;
    // The callbacks belong to this object. It is declared after the run and therefore destroyed
    // before it.
    QObject context;
    run.store->whenLoaded(&context, [&loaded] { ++loaded; });
    QCOMPARE(loaded, 0); // never during the call
    // Waiting here runs the event loop, through which the callback arrives. In the other rows
    // friends() is called straight away and has to wait by itself, without an event loop.
    if (waitFirst)
        QTRY_COMPARE(loaded, 1);

    QCOMPARE(namesOf(run.store->friends()), readable ? namesOf(stored) : QStringList());
    QCOMPARE(run.store->friendWithRemoteUserId("remote-bo").has_value(), readable);
    // A use that waited for the list does not swallow the announcement: the callback still comes,
    // and the count is 1 in each of the four rows.
    QTRY_COMPARE(loaded, 1);
    // Told once, as a store that reads the list at once tells.
    QCOMPARE(output.text().startsWith(loadPrefix), !readable);
    QCOMPARE(lineCount(output.text()), readable ? 0 : 1);

    // Saving keeps the unreadable file, as always.
    run.store->setFriends({makeFriend("Cleo")});
    QVERIFY(saveAndWait(*run.store));
    // The store has to remember that its load failed, also when the load ran in the background,
    // because the first save decides by that whether the old file is kept under the second name.
    QCOMPARE(QFile::exists(friendsPath() + ".unreadable"), !readable);

    // Once read, whenLoaded() answers at once, still through the event loop.
    run.store->whenLoaded(&context, [&loaded] { ++loaded; });
    // The count is still 1 right after the call, so a callback never runs inside whenLoaded(),
    // loaded or not. Callers can rely on one order of events in both cases.
    QCOMPARE(loaded, 1);
    QTRY_COMPARE(loaded, 2);
}

void TestFriendStore::readsTheListWhenAsked_data()
{
    QTest::addColumn<bool>("asked");
    QTest::newRow("startLoading()") << true;
    QTest::newRow("the list used first") << false;
}

// As the application starts: nothing is read until the own icon is up and
// the reading is asked for, or the list is needed before.
void TestFriendStore::readsTheListWhenAsked()
{
    QFETCH(bool, asked);
    QVERIFY(QDir().mkpath(folder()));
    QVERIFY(writeFile(friendsPath(), *encodeFriendList({makeFriend("Ann")})));

    // Creating the store in this mode opens nothing yet, and registering a callback does not start
    // the reading either.
    Run run = start(m_supportDir, m_iniPath, FriendStore::Loading::OnRequest);
    int loaded = 0;
    QObject context;
    run.store->whenLoaded(&context, [&loaded] { ++loaded; });
    // Not read yet: what the file holds when the reading starts is the list.
    QVERIFY(writeFile(friendsPath(), *encodeFriendList({makeFriend("Bo"), makeFriend("Cy")})));
    if (asked) {
        // In this row the reading starts on request and its end is awaited through the callback.
        // In the other row nobody asks, and the call of friends() further down starts the reading
        // itself and waits for it.
        run.store->startLoading();
        QTRY_COMPARE(loaded, 1);
        run.store->startLoading(); // once only
    }
    // Ann was in the file when the store was created, and Bo and Cy took her place afterwards.
    // Seeing these two proves that the file was not read too early.
    QCOMPARE(namesOf(run.store->friends()), QStringList({"Bo", "Cy"}));
    QTRY_COMPARE(loaded, 1);
    QCOMPARE(QFileInfo(folder() + "/photos").isDir(), true);
}

void TestFriendStore::firstSaveKeepsUnreadableCopy()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, olderCopyExists);

    const QString copyPath = friendsPath() + ".unreadable";
    QVERIFY(QDir().mkpath(folder()));
    QVERIFY(writeFile(friendsPath(), content));
    if (olderCopyExists)
        QVERIFY(writeFile(copyPath, "from an earlier failure"));

    const Friend added = makeFriend("Cleo", "remote-cleo");
    {
        StdoutCapture startOutput;
        Run run = start(m_supportDir, m_iniPath);
        // The failed load prints its one line here, under a capture of its own. The later capture
        // can then show that the saves themselves print nothing.
        QCOMPARE(lineCount(startOutput.text()), 1);

        StdoutCapture output;
        // The list is empty after the failed load, so this saves Cleo alone. A save like this
        // replaces the only copy of the old data, which is why that data has to be set aside
        // first.
        run.store->setFriends(run.store->friends() + QList<Friend>{added});
        QVERIFY(saveAndWait(*run.store));
        // The copy has the very bytes of the unreadable file. In the row with an older copy it has
        // also taken that one's place, so the latest failure is the one kept.
        QCOMPARE(readFile(copyPath), content);

        // Later saves leave the copy alone.
        Friend changed = added;
        changed.status = "second save";
        // By now friends.json holds what the store wrote itself. If each save set the current file
        // aside, the second one would overwrite the kept data with Cleo's record.
        run.store->setFriends({changed});
        QVERIFY(saveAndWait(*run.store));
        QCOMPARE(readFile(copyPath), content);
        QCOMPARE(output.text(), QString());
    }

    StdoutCapture output;
    Run next = start(m_supportDir, copyOf(m_iniPath));
    QCOMPARE(output.text(), QString());
    QCOMPARE(namesOf(next.store->friends()), QStringList{"Cleo"});
    QCOMPARE(next.store->friends().at(0).status, std::optional<QString>("second save"));
}

void TestFriendStore::directoryInPlaceOfFileFailsToSave()
{
    // mkpath() makes a directory where the file should be. A file cannot be renamed over a
    // directory, not even by root, so the write is bound to fail.
    QVERIFY(QDir().mkpath(friendsPath()));
    StdoutCapture startOutput;
    Run run = start(m_supportDir, m_iniPath);
    QVERIFY(startOutput.text().startsWith(loadPrefix));

    StdoutCapture output;
    run.store->setFriends({makeFriend("Ann")});
    QVERIFY(!saveAndWait(*run.store));
    const QString printed = output.text();
    QVERIFY2(printed.startsWith(savePrefix), qPrintable(printed));
    QCOMPARE(lineCount(printed), 1);
    // The directory is neither removed nor moved out of the way to make room for the file.
    QVERIFY(QFileInfo(friendsPath()).isDir());
    // A failed save does not take back the assignment: the list in memory stays as it was set, and
    // a later save can still write it.
    QCOMPARE(namesOf(run.store->friends()), QStringList{"Ann"});
}

void TestFriendStore::nonFiniteNumbersNeverFailASave_data()
{
    QTest::addColumn<Friend>("odd");

    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    Friend f = makeFriend("Bo", "remote-bo");
    // One record is passed on from row to row, and the columns take copies of it. The distance is
    // reset before the dates are tried, so that each row up to there has one odd value only.
    f.mouseDistanceToday = nan;
    QTest::newRow("NaN distance") << f;
    f.mouseDistanceToday = infinity;
    QTest::newRow("infinite distance") << f;
    f.mouseDistanceToday = -infinity;
    QTest::newRow("minus infinite distance") << f;
    f.mouseDistanceToday.reset();
    f.lastSeenAt = Timestamp{infinity};
    QTest::newRow("infinite date") << f;
    f.statusUpdatedAt = Timestamp{nan};
    f.lastSeenAt = Timestamp{-infinity};
    f.mouseDistanceToday = nan;
    f.activeMinutesToday = 3;
    f.status = QStringLiteral("here");
    QTest::newRow("NaN in every double") << f;
}

void TestFriendStore::nonFiniteNumbersNeverFailASave()
{
    QFETCH(Friend, odd);

    Friend readBack = odd;
    // isfinite() is false for NaN and for both infinities, so one test covers all the odd values.
    // The record built here is what the file must return: the same friend without those numbers.
    auto finiteOnly = [](std::optional<double> number) {
        return number && std::isfinite(*number) ? number : std::nullopt;
    };
    readBack.mouseDistanceToday = finiteOnly(readBack.mouseDistanceToday);
    if (readBack.lastSeenAt && !std::isfinite(readBack.lastSeenAt->secondsSinceReferenceDate))
        readBack.lastSeenAt.reset();
    if (readBack.statusUpdatedAt &&
        !std::isfinite(readBack.statusUpdatedAt->secondsSinceReferenceDate))
        readBack.statusUpdatedAt.reset();

    const Friend ann = makeFriend("Ann", "remote-ann");
    const Friend cy = makeFriend("Cy", "remote-cy");
    {
        Run run = start(m_supportDir, m_iniPath);
        StdoutCapture output;
        // The odd record stands between two ordinary ones, so losing it, its neighbours or
        // everything after it would all be noticed.
        run.store->setFriends({ann, odd, cy});
        QVERIFY(saveAndWait(*run.store));
        // The list in memory is as it was assigned.
        QCOMPARE(namesOf(run.store->friends()), (QStringList{"Ann", "Bo", "Cy"}));
        // What is in the file differs from what is in memory: the store keeps the odd number,
        // while the file leaves it out.
        QCOMPARE(decodeFriendList(readFile(friendsPath())),
                 std::optional(QList<Friend>{ann, readBack, cy}));

        // A removal after it is kept, too.
        run.store->setFriends({run.store->friends().at(0), run.store->friends().at(1)});
        QVERIFY(saveAndWait(*run.store));
        QCOMPARE(output.text(), QString());
    }
    StdoutCapture output;
    Run next = start(m_supportDir, m_iniPath);
    QCOMPARE(output.text(), QString());
    // The removal of Cy reached the disk although the odd record was still in the list. A save
    // that failed because of it would have left three friends in the file.
    QCOMPARE(next.store->friends(), (QList<Friend>{ann, readBack}));
}

void TestFriendStore::uncreatableFolder()
{
    // The Perchly folder would have to live inside a regular file. (The tests
    // run as root, for whom permissions would not stop the writes.)
    m_supportDir = m_home->dataHome() + "/plain-file";
    QVERIFY(writeFile(m_supportDir, "not a folder"));

    StdoutCapture startOutput;
    Run run = start(m_supportDir, m_iniPath);
    // A friends file that is not there is no failure to load, even if the folder for it cannot be
    // created. The problem is reported only once something has to be written.
    QCOMPARE(startOutput.text(), QString());
    QVERIFY(run.store->friends().isEmpty());
    QVERIFY(!run.store->userId().isEmpty());

    StdoutCapture output;
    run.store->setFriends({makeFriend("Ann")});
    QVERIFY(!saveAndWait(*run.store));
    run.store->setUserPhoto(readTestData("astronaut.png"));
    run.store->setUserPhoto(std::nullopt);
    // The status is kept in the preferences, whose file lies elsewhere, so it works without the
    // folder of the store.
    run.store->setUserStatus("still works");
    const QString printed = output.text();
    QVERIFY2(printed.startsWith(savePrefix), qPrintable(printed));
    QCOMPARE(lineCount(printed), 1);
    // The file in the way is left alone; the store does not replace it with a folder.
    QCOMPARE(readFile(m_supportDir), QByteArray("not a folder"));
    QCOMPARE(run.store->userStatus(), std::optional<QString>("still works"));
}

void TestFriendStore::setColor_data()
{
    QTest::addColumn<int>("target"); // index into the list, -1 for an unknown id
    QTest::addColumn<bool>("lastTwoShareId");
    QTest::addColumn<QStringList>("expectedColors");

    QTest::newRow("first friend") << 0 << false << QStringList{"green", "none", "none"};
    QTest::newRow("last friend") << 2 << false << QStringList{"none", "none", "green"};
    QTest::newRow("shared id: first match only")
        << 1 << true << QStringList{"none", "green", "none"};
    QTest::newRow("unknown id") << -1 << false << QStringList{"none", "none", "none"};
}

void TestFriendStore::setColor()
{
    QFETCH(int, target);
    QFETCH(bool, lastTwoShareId);
    QFETCH(QStringList, expectedColors);

    QList<Friend> friends = {makeFriend("Ann"), makeFriend("Bo"), makeFriend("Cy")};
    // Two friends with the same id should be rare, yet a list may hold them. Only the first of the
    // two may change, so the third friend keeps none in this row.
    if (lastTwoShareId)
        friends[2].id = friends[1].id;
    const QUuid id = target >= 0 ? friends.at(target).id : QUuid::createUuid();

    Run run = start(m_supportDir, m_iniPath);
    // Assigning the list does not write it, so the marker stays in place until setColor() saves.
    // The folder it is written to was made when the store started.
    run.store->setFriends(friends);
    // A marker in place of the file shows whether anything was written.
    const QByteArray marker = "untouched";
    QVERIFY(writeFile(friendsPath(), marker));
    QSignalSpy changed(run.store.get(), &FriendStore::friendsChanged);

    run.store->setColor("green", id);
    QVERIFY(run.store->waitForSaves(10000));

    QStringList colors;
    for (const Friend &f : run.store->friends())
        colors.append(f.bgColor);
    QCOMPARE(colors, expectedColors);
    // For an unknown id nothing happens at all: no signal and no write, so the marker survives.
    // Otherwise the one call has changed the list, sent one signal with the new list and saved it.
    if (target < 0) {
        QCOMPARE(changed.count(), 0);
        QCOMPARE(readFile(friendsPath()), marker);
    } else {
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).value<QList<Friend>>(), run.store->friends());
        QCOMPARE(decodeFriendList(readFile(friendsPath())), std::optional(run.store->friends()));
    }
}

void TestFriendStore::userStatus_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("text") << "Out for lunch \u2615";
    // An empty status is a status. It must come back as an engaged optional with an empty text,
    // and not as the absence that nullopt stands for.
    QTest::newRow("empty text") << "";
}

void TestFriendStore::userStatus()
{
    QFETCH(QString, text);

    QDateTime setAt;
    {
        Run run = start(m_supportDir, m_iniPath);
        QSignalSpy statusSpy(run.store.get(), &FriendStore::userStatusChanged);
        QSignalSpy updatedSpy(run.store.get(), &FriendStore::userStatusUpdatedAtChanged);

        // The store takes the time itself. The readings before and after the call enclose it, so
        // the test needs no fixed clock.
        const QDateTime before = QDateTime::currentDateTime();
        run.store->setUserStatus(text);
        const QDateTime after = QDateTime::currentDateTime();

        QCOMPARE(run.store->userStatus(), std::optional(text));
        QVERIFY(run.store->userStatusUpdatedAt());
        setAt = *run.store->userStatusUpdatedAt();
        QVERIFY(before <= setAt && setAt <= after);
        QCOMPARE(statusSpy.count(), 1);
        QCOMPARE(statusSpy.at(0).at(0).value<std::optional<QString>>(), std::optional(text));
        QCOMPARE(updatedSpy.count(), 1);
        QCOMPARE(run.preferences->string(PreferenceKey::userStatus), std::optional(text));
        // The stored date has to be equal to the one in memory, so the preferences must keep the
        // milliseconds and not round to seconds.
        QCOMPARE(run.preferences->date(PreferenceKey::userStatusUpdatedAt), std::optional(setAt));
    }

    const QString restartedIni = copyOf(m_iniPath);
    {
        Run run = start(m_supportDir, restartedIni);
        QCOMPARE(run.store->userStatus(), std::optional(text));
        QCOMPARE(run.store->userStatusUpdatedAt(), std::optional(setAt));

        QSignalSpy statusSpy(run.store.get(), &FriendStore::userStatusChanged);
        QSignalSpy updatedSpy(run.store.get(), &FriendStore::userStatusUpdatedAtChanged);
        // Clearing the status clears its time with it and sends both signals. The keys are removed
        // from the preferences and not left with empty values, because an empty value already
        // means an empty status.
        run.store->setUserStatus(std::nullopt);
        QCOMPARE(run.store->userStatus(), std::nullopt);
        QCOMPARE(run.store->userStatusUpdatedAt(), std::nullopt);
        QCOMPARE(statusSpy.count(), 1);
        QCOMPARE(updatedSpy.count(), 1);
        QVERIFY(!run.preferences->contains(PreferenceKey::userStatus));
        QVERIFY(!run.preferences->contains(PreferenceKey::userStatusUpdatedAt));
    }

    // A third run from a fresh copy shows that the removal of the keys was written to the file,
    // too.
    Run restarted = start(m_supportDir, copyOf(restartedIni));
    QCOMPARE(restarted.store->userStatus(), std::nullopt);
    QCOMPARE(restarted.store->userStatusUpdatedAt(), std::nullopt);
    QVERIFY(!restarted.preferences->contains(PreferenceKey::userStatus));
    QVERIFY(!restarted.preferences->contains(PreferenceKey::userStatusUpdatedAt));
}

void TestFriendStore::userPhoto()
{
    const QByteArray photo = readTestData("astronaut.png");
    QVERIFY(!photo.isEmpty());
    const QString photoPath = folder() + "/userPhoto.png";

    {
        // Clearing a photo that was never set is no error.
        StdoutCapture output;
        Run run = start(m_supportDir, m_iniPath);
        run.store->setUserPhoto(std::nullopt);
        QVERIFY(run.store->waitForSaves(5000));
        QCOMPARE(output.text(), QString());
        QVERIFY(!QFileInfo::exists(photoPath));

        // Known at once; on disk once the writes are done, in the order set.
        run.store->setUserPhoto(readTestData("coffee.png"));
        // Two photos are set without waiting in between. The file must end up with the second, so
        // the writes may not overtake each other.
        run.store->setUserPhoto(photo);
        QCOMPARE(run.store->userPhoto(), std::optional(photo));
        QVERIFY(run.store->waitForSaves(5000));
        QCOMPARE(readFile(photoPath), photo);
    }
    {
        Run run = start(m_supportDir, copyOf(m_iniPath));
        // This run has only the file to go by, so the photo is read back from disk here. Clearing
        // it deletes the file once the writes are done.
        QCOMPARE(run.store->userPhoto(), std::optional(photo));
        run.store->setUserPhoto(std::nullopt);
        QCOMPARE(run.store->userPhoto(), std::nullopt);
        QVERIFY(run.store->waitForSaves(5000));
        QVERIFY(!QFileInfo::exists(photoPath));
    }
    Run run = start(m_supportDir, copyOf(m_iniPath));
    QCOMPARE(run.store->userPhoto(), std::nullopt);
}

void TestFriendStore::unreadablePhotoIsAbsent()
{
    QVERIFY(QDir().mkpath(folder() + "/userPhoto.png"));
    StdoutCapture output;
    Run run = start(m_supportDir, m_iniPath);
    // A photo that cannot be read counts as none, and nothing is printed about it, in contrast to
    // an unreadable friends file.
    QCOMPARE(run.store->userPhoto(), std::nullopt);
    run.store->setUserPhoto(readTestData("coffee.png")); // cannot replace a directory
    run.store->setUserPhoto(std::nullopt);               // nor delete it
    // The wait lets both attempts run to their end before the output is checked. Its result is not
    // used; what counts is that they print nothing and leave the directory there.
    run.store->waitForSaves(5000);
    QCOMPARE(output.text(), QString());
    QVERIFY(QFileInfo(folder() + "/userPhoto.png").isDir());
}

void TestFriendStore::everyAssignmentIsSignalled()
{
    Run run = start(m_supportDir, m_iniPath);
    FriendStore *store = run.store.get();
    QSignalSpy friendsSpy(store, &FriendStore::friendsChanged);
    QSignalSpy photoSpy(store, &FriendStore::userPhotoChanged);
    QSignalSpy statusSpy(store, &FriendStore::userStatusChanged);
    QSignalSpy updatedSpy(store, &FriendStore::userStatusUpdatedAtChanged);

    const QList<Friend> friends = {makeFriend("Ann"), makeFriend("Bo")};
    // The same list is assigned twice and then an empty one. The store does not compare with the
    // old value, so this makes three signals and not two.
    store->setFriends(friends);
    store->setFriends(friends);
    store->setFriends({});
    QCOMPARE(friendsSpy.count(), 3);
    QCOMPARE(friendsSpy.at(1).at(0).value<QList<Friend>>(), friends);
    QVERIFY(friendsSpy.at(2).at(0).value<QList<Friend>>().isEmpty());

    const QByteArray photo = readTestData("coffee.png");
    store->setUserPhoto(photo);
    store->setUserPhoto(photo);
    store->setUserPhoto(std::nullopt);
    // Clearing what is already clear is signalled as well, hence four signals for the photo.
    // Receivers must not take a signal as proof that the value differs.
    store->setUserPhoto(std::nullopt);
    QCOMPARE(photoSpy.count(), 4);
    QCOMPARE(photoSpy.at(1).at(0).value<std::optional<QByteArray>>(), std::optional(photo));
    QCOMPARE(photoSpy.at(3).at(0).value<std::optional<QByteArray>>(), std::nullopt);

    store->setUserStatus("same");
    store->setUserStatus("same");
    store->setUserStatus(std::nullopt);
    store->setUserStatus(std::nullopt);
    QCOMPARE(statusSpy.count(), 4);
    // The time of the status goes along with each assignment of the status, so both spies count
    // four, even when the text stays the same.
    QCOMPARE(updatedSpy.count(), 4);
    QVERIFY(updatedSpy.at(1).at(0).value<std::optional<QDateTime>>().has_value());
    QCOMPARE(updatedSpy.at(3).at(0).value<std::optional<QDateTime>>(), std::nullopt);

    // Assigning is not saving.
    QVERIFY(!QFileInfo::exists(friendsPath()));
}

void TestFriendStore::friendWithRemoteUserId_data()
{
    QTest::addColumn<QString>("remoteUserId");
    QTest::addColumn<QString>("expectedName"); // empty: nothing found

    QTest::newRow("unique") << "u-bo"
                            << "Bo";
    QTest::newRow("first of two") << "u-shared"
                                  << "Ann";
    QTest::newRow("case differs") << "U-BO"
                                  << "";
    QTest::newRow("prefix only") << "u-b"
                                 << "";
    QTest::newRow("unknown") << "u-zed"
                             << "";
    // The first friend in the list has no remote id. An empty search text must not be treated as
    // equal to an absent id, or that friend would be found here.
    QTest::newRow("empty text") << ""
                                << "";
}

void TestFriendStore::friendWithRemoteUserId()
{
    QFETCH(QString, remoteUserId);
    QFETCH(QString, expectedName);

    Run run = start(m_supportDir, m_iniPath);
    // Two friends share an id, with another one between them. The search goes by the order of the
    // list, so Ann is found and Cy is not.
    run.store->setFriends({makeFriend("Local only"), makeFriend("Ann", "u-shared"),
                           makeFriend("Bo", "u-bo"), makeFriend("Cy", "u-shared")});

    const std::optional<Friend> found = run.store->friendWithRemoteUserId(remoteUserId);
    if (expectedName.isEmpty()) {
        QVERIFY(!found);
    } else {
        QVERIFY(found);
        QCOMPARE(found->name, expectedName);
    }
}

void TestFriendStore::signalsCrossQueuedConnections()
{
    Run run = start(m_supportDir, m_iniPath);
    QObject receiver;
    QList<Friend> receivedFriends;
    std::optional<QByteArray> receivedPhoto;
    std::optional<QString> receivedStatus;
    std::optional<QDateTime> receivedUpdatedAt;
    // A queued connection copies the arguments into an event, which works only if Qt knows how to
    // store their types. A direct connection would hide a type that is not known to it.
    connect(
        run.store.get(), &FriendStore::friendsChanged, &receiver,
        [&](const QList<Friend> &friends) { receivedFriends = friends; }, Qt::QueuedConnection);
    connect(
        run.store.get(), &FriendStore::userPhotoChanged, &receiver,
        [&](const std::optional<QByteArray> &photo) { receivedPhoto = photo; },
        Qt::QueuedConnection);
    connect(
        run.store.get(), &FriendStore::userStatusChanged, &receiver,
        [&](const std::optional<QString> &status) { receivedStatus = status; },
        Qt::QueuedConnection);
    connect(
        run.store.get(), &FriendStore::userStatusUpdatedAtChanged, &receiver,
        [&](const std::optional<QDateTime> &at) { receivedUpdatedAt = at; }, Qt::QueuedConnection);

    const QList<Friend> friends = {makeFriend("Ann", "u-ann")};
    run.store->setFriends(friends);
    run.store->setUserPhoto(QByteArray("png"));
    run.store->setUserStatus("queued");
    // Nothing has arrived yet, which proves that the connections are really queued.
    QVERIFY(receivedFriends.isEmpty());

    // This delivers the waiting events at once, without running an event loop.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(receivedFriends, friends);
    QCOMPARE(receivedPhoto, std::optional<QByteArray>("png"));
    QCOMPARE(receivedStatus, std::optional<QString>("queued"));
    QCOMPARE(receivedUpdatedAt, run.store->userStatusUpdatedAt());
}

void TestFriendStore::savesAreWrittenInOrderLatestLast()
{
    Run run = start(m_supportDir, m_iniPath);
    QList<Friend> friends;
    for (int i = 0; i < 40; ++i) {
        friends.append(makeFriend(QStringLiteral("Friend %1").arg(i)));
        // Each round has one friend more than the last and asks for a save without waiting for the
        // one before. Whatever happens to the saves in between, the file must end with all forty.
        run.store->setFriends(friends);
        // The list is the store's at once; only the file follows later.
        QCOMPARE(run.store->friends(), friends);
        run.store->save();
    }
    QVERIFY(run.store->waitForSaves(10000));
    QCOMPARE(readFile(friendsPath()), encodeFriendList(friends).value());
    QCOMPARE(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList{"friends.json"});

    // A failing save between two good ones: the last one still wins. (A
    // folder in the file's place makes the write fail.)
    QVERIFY(QFile::remove(friendsPath()));
    QVERIFY(QDir().mkpath(friendsPath()));
    // Each of the two later saves has one friend fewer, 39 and then 38, so the file tells which of
    // the lists was written last.
    friends.removeLast();
    run.store->setFriends(friends);
    StdoutCapture output;
    QVERIFY(!saveAndWait(*run.store));
    QVERIFY(output.text().startsWith(savePrefix));
    QVERIFY(QDir().rmdir(friendsPath()));
    friends.removeLast();
    run.store->setFriends(friends);
    // The earlier failure must not stick: the wait reports on the new save and returns true again.
    // The directory had to be removed first, which rmdir() can do because it is empty.
    QVERIFY(saveAndWait(*run.store));
    QCOMPARE(decodeFriendList(readFile(friendsPath())), std::optional(friends));
}

void TestFriendStore::destroyingTheStoreWaitsForTheLastSave()
{
    QList<Friend> friends;
    for (int i = 0; i < 20; ++i)
        friends.append(makeFriend(QStringLiteral("Friend %1").arg(i)));
    {
        // Nothing in this scope waits for the writes. If the store let go of a pending save when
        // it is destroyed, the file would hold one friend or be missing.
        Run run = start(m_supportDir, m_iniPath);
        run.store->setFriends(friends.mid(0, 1));
        run.store->save();
        run.store->setFriends(friends);
        run.store->save();
    }
    QCOMPARE(readFile(friendsPath()), encodeFriendList(friends).value());
}

void TestFriendStore::photosAreKeptInFilesOfTheirOwn()
{
    // Two friends with photos and one with a small picture; a photo file an
    // earlier run left that nobody uses any more.
    const Friend ann = makeFriend("Ann");
    Friend bo = makeFriend("Bo");
    bo.imageData = readTestData(QStringLiteral("astronaut.png"));
    Friend cy = makeFriend("Cy");
    cy.imageData = readTestData(QStringLiteral("astronaut-person-mask.png"));
    const QString photos = folder() + "/photos";
    QVERIFY(QDir().mkpath(photos));
    QVERIFY(writeFile(friendsPath(), encodeFriendList({ann, bo, cy}).value()));
    // No friend has this photo, so the file has to disappear when the list is loaded.
    QVERIFY(writeFile(photos + "/0123456789abcdef.photo", "old"));

    Run run = start(m_supportDir, m_iniPath, FriendStore::Loading::InBackground);
    // The list is used at once, so this call waits for the reading in the background and returns
    // with the photos already in their files.
    const QList<Friend> loaded = run.store->friends();
    QVERIFY(loaded == QList<Friend>({ann, bo, cy}));
    QVERIFY(PhotoFiles::isMapped(loaded.at(0).imageData));
    QVERIFY(PhotoFiles::isMapped(loaded.at(1).imageData));
    // The small picture stays in ordinary memory. That leaves two files, for Ann and Bo, and shows
    // that the old one was deleted: it would have been the third.
    QVERIFY(!PhotoFiles::isMapped(loaded.at(2).imageData));
    QCOMPARE(QDir(photos).entryList(QDir::Files).size(), 2);

    // A photo that arrives later (downloaded, chosen) joins them.
    Friend dee = makeFriend("Dee");
    // Writing to the byte array gives Dee a copy of her own. Her picture has the size of Ann's but
    // differs in its last byte, so it counts as another photo and not as the same one used twice.
    dee.imageData[dee.imageData.size() - 1] = 'd';
    run.store->setFriends(loaded + QList<Friend>{dee});
    // The photo moves to its file when the list is assigned, before any save. The comparison after
    // it shows that the bytes are the same as before.
    QVERIFY(PhotoFiles::isMapped(run.store->friends().last().imageData));
    QVERIFY(run.store->friends().last() == dee);

    // A save reads every photo; afterwards none of their pages stays in the
    // process. The file holds the photos' bytes as before.
    QVERIFY(saveAndWait(*run.store));
    QCOMPARE(PhotoFiles::residentBytes(), 0);
    QCOMPARE(readFile(friendsPath()), encodeFriendList({ann, bo, cy, dee}).value());

    // A friend who leaves takes the photo's file along; a photo still held
    // stays whole.
    const QByteArray annPhoto = run.store->friends().at(0).imageData;
    // Bo, Cy and Dee remain, and Cy's small picture has no file, so two files are left. Linux
    // keeps the pages of a mapped file until the mapping ends, even after the file has been
    // deleted.
    run.store->setFriends(run.store->friends().mid(1));
    QCOMPARE(QDir(photos).entryList(QDir::Files).size(), 2);
    QCOMPARE(annPhoto, ann.imageData);
    // As "Reset Entire App..." empties the list.
    run.store->setFriends({});
    QCOMPARE(QDir(photos).entryList(QDir::Files), QStringList());
}

// This defines main() with a QCoreApplication, which the queued calls and the waiting for
// callbacks need. The functions below still belong to the test, since the class above declares
// them.
QTEST_GUILESS_MAIN(TestFriendStore)
void TestFriendStore::filesArePrivate_data()
{
    QTest::addColumn<bool>("olderFiles");
    QTest::addColumn<bool>("writeAgain");

    // A first start that writes nothing is not in the table, because the friends file and the
    // photo checked at the end would not exist then.
    QTest::newRow("first start") << false << true;
    QTest::newRow("files of an older version, only read") << true << false;
    QTest::newRow("files of an older version, written again") << true << true;
}

void TestFriendStore::filesArePrivate()
{
    QFETCH(bool, olderFiles);
    QFETCH(bool, writeAgain);

    // The usual umask, under which new files are 0644 and folders 0755.
    const Umask usual(022);
    const QString iniFolder = QFileInfo(m_iniPath).absolutePath();
    const QString photoPath = folder() + "/userPhoto.png";
    if (olderFiles) {
        QVERIFY(QDir().mkpath(folder()));
        QVERIFY(QDir().mkpath(iniFolder));
        QVERIFY(writeFile(friendsPath(), encodeFriendList({makeFriend("Ann")}).value()));
        QVERIFY(writeFile(photoPath, readTestData(QStringLiteral("coffee.png"))));
        QVERIFY(writeFile(m_iniPath, "[General]\nPerchly_userId=0A1B2C3D-0000-4000-8000-"
                                     "000000000001\nPerchly_userStatus=here\n"));
        // The modes are set explicitly, so the starting point of these rows is certain and the
        // store has something to tighten.
        for (const QString &file : {friendsPath(), photoPath, m_iniPath})
            QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
        for (const QString &dir : {folder(), iniFolder})
            QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);
    }

    // In the row that only reads, this start is the sole thing that can change the modes. They
    // have to be corrected on files that are merely opened, not just on those written anew.
    Run run = start(m_supportDir, m_iniPath);
    if (writeAgain) {
        run.store->setFriends({makeFriend("Bo")});
        QVERIFY(saveAndWait(*run.store));
        run.store->setUserPhoto(readTestData(QStringLiteral("astronaut.png")));
        run.store->setUserStatus(QStringLiteral("away for lunch"));
        QVERIFY(run.store->waitForSaves(5000)); // the photo is written on its own thread
    }
    QCOMPARE(run.store->userId().isEmpty(), false);

    QCOMPARE(modeOf(folder()), 0700);
    QCOMPARE(modeOf(iniFolder), 0700);
    QCOMPARE(modeOf(friendsPath()), 0600);
    QCOMPARE(modeOf(photoPath), 0600);
    QCOMPARE(modeOf(m_iniPath), 0600);
    // Nothing else in the folder is left readable by others either, the
    // friends' photos included.
    QCOMPARE(modeOf(folder() + "/photos"), 0700);
    // The mask 077 picks out the rights of the group and of others: 0644 gives 044 and fails, 0600
    // gives 0 and passes. Hidden files are included, so a leftover temporary file would be noticed
    // as well.
    for (const QString &dir : {folder(), folder() + "/photos"})
        for (const QFileInfo &entry : QDir(dir).entryInfoList(QDir::Files | QDir::Hidden))
            QVERIFY2((modeOf(entry.filePath()) & 077) == 0, qPrintable(entry.fileName()));
    // The data itself is as it was.
    QCOMPARE(namesOf(run.store->friends()).size(), 1);
    // The status comes from the preferences file written above, so changing its mode has not cost
    // its content.
    if (olderFiles && !writeAgain)
        QCOMPARE(run.store->userStatus(), std::optional<QString>("here"));
}

#include "tst_friendstore.moc"
