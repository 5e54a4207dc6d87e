/*
 * Checks how a profile is chosen and where its files go, how private directories are created or
 * refused, and when and how an AppImage is moved into the user's Applications folder. The
 * table-driven tests take their rows from the function of the same name ending in _data, which
 * QtTest runs first. Tests that touch the disk create a TemporaryHome and build their paths under
 * it, while select and moveOffer work on plain values. The class has no fields, so each test sets
 * up what it needs itself.
 */
#include "app/AppImageMove.h"
#include "app/PrivateDirectory.h"
#include "app/Profile.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>

// Test table columns store their values through Qt's meta-type system, so the optional has to be
// known to it.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestProfile : public QObject
{
    Q_OBJECT

private slots:
    void select_data();
    void select();
    void profilesHaveSeparateFolders();
    void privateDirectoryIsOwnerOnly();
    void privateDirectoryRefusesLinksAndFiles();
    void moveOffer_data();
    void moveOffer();
    void moveReplacesTheDestination();
    void failedMoveKeepsTheOriginal();
};

// Valid rows give the expected name; for invalid rows the name column is a filler, since select()
// compares it only when the row is valid.
void TestProfile::select_data()
{
    QTest::addColumn<std::optional<QString>>("option");
    QTest::addColumn<QString>("environment"); // value of NOOKLING_PROFILE, "-" for unset
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("name");
    QTest::newRow("nothing: default") << std::optional<QString>() << "-" << true << "";
    QTest::newRow("option") << std::optional<QString>("alice") << "-" << true << "alice";
    QTest::newRow("environment") << std::optional<QString>() << "bob" << true << "bob";
    QTest::newRow("option wins") << std::optional<QString>("alice") << "bob" << true << "alice";
    // An option that is given but empty is a different input from no option at all; both lead to
    // the default profile.
    QTest::newRow("empty means default") << std::optional<QString>("") << "-" << true << "";
    QTest::newRow("digits, dash, underscore")
        << std::optional<QString>("Test_2-b") << "-" << true << "Test_2-b";
    QTest::newRow("parent folder") << std::optional<QString>("..") << "-" << false << "";
    QTest::newRow("slash") << std::optional<QString>("a/b") << "-" << false << "";
    // The environment value has to pass the same check as the option.
    QTest::newRow("bad environment") << std::optional<QString>() << "../../etc" << false << "";
    QTest::newRow("space") << std::optional<QString>("a b") << "-" << false << "";
    // The last character is a letter, but not an ASCII one, so a Unicode-aware letter test would
    // wrongly accept this name.
    QTest::newRow("non-ASCII") << std::optional<QString>("caf\u00e9") << "-" << false << "";
    // This row and the next pin the length limit from both sides: 33 characters are refused, 32
    // are accepted.
    QTest::newRow("too long") << std::optional<QString>(QString(33, 'a')) << "-" << false << "";
    QTest::newRow("longest") << std::optional<QString>(QString(32, 'a')) << "-" << true
                             << QString(32, 'a');
}

void TestProfile::select()
{
    QFETCH(std::optional<QString>, option);
    QFETCH(QString, environment);
    QFETCH(bool, valid);
    QFETCH(QString, name);
    // Starts empty instead of copying the system environment, so a NOOKLING_PROFILE set in the
    // tester's shell does not get into the rows marked "-".
    QProcessEnvironment env;
    if (environment != "-")
        env.insert("NOOKLING_PROFILE", environment);
    QString error;
    const std::optional<Profile> profile = Profile::select(option, env, &error);
    // Has to come before the name is read: on a mismatch QCOMPARE leaves the test, so an empty
    // optional is never dereferenced.
    QCOMPARE(profile.has_value(), valid);
    if (valid)
        QCOMPARE(profile->name(), name);
    else
        QVERIFY(error.contains("Invalid profile name"));
}

void TestProfile::profilesHaveSeparateFolders()
{
    TemporaryHome home;
    const Profile standard, alice("alice"), bob("bob");
    QCOMPARE(standard.applicationSupportDir(), home.dataHome());
    QCOMPARE(standard.settingsFile(), home.configHome() + "/Nookling/Nookling.conf");

    // Sets drop duplicates, so a size of 3 below means that no two profiles share a path; if two
    // did, the size would be 2.
    QSet<QString> folders, settings, runtime;
    for (const Profile &p : {standard, alice, bob}) {
        folders.insert(p.applicationSupportDir());
        settings.insert(p.settingsFile());
        runtime.insert(p.runtimeDir());
        QVERIFY(p.applicationSupportDir().startsWith(home.dataHome()));
        QVERIFY(p.settingsFile().startsWith(home.configHome()));
        QVERIFY(p.runtimeDir().startsWith(home.runtimeDir()));
    }
    QCOMPARE(folders.size(), 3);
    QCOMPARE(settings.size(), 3);
    QCOMPARE(runtime.size(), 3);
    // A profile called "default" is not the default profile.
    QVERIFY(Profile("default").runtimeDir() != standard.runtimeDir());
}

void TestProfile::privateDirectoryIsOwnerOnly()
{
    TemporaryHome home;
    // Neither a nor b exists yet, so the call has to create the parents as well.
    const QString dir = home.path() + "/a/b/private";
    QVERIFY(ensurePrivateDirectory(dir));
    struct stat info
    {
    };
    QCOMPARE(::stat(QFile::encodeName(dir).constData(), &info), 0);
    // The mask drops the file type bits that st_mode also holds. What remains must be 0700: full
    // access for the owner and none for group or others.
    QCOMPARE(info.st_mode & 0777, 0700u);

    // An existing folder that others could enter is closed.
    ::chmod(QFile::encodeName(dir).constData(), 0777);
    // The call succeeds on a folder that already exists and tightens it from 0777 to 0700 instead
    // of refusing it.
    QVERIFY(ensurePrivateDirectory(dir));
    ::stat(QFile::encodeName(dir).constData(), &info);
    QCOMPARE(info.st_mode & 0777, 0700u);
}

void TestProfile::privateDirectoryRefusesLinksAndFiles()
{
    TemporaryHome home;
    const QString target = home.path() + "/elsewhere";
    QDir().mkpath(target);
    const QString link = home.path() + "/link";
    // The link leads to a real directory, so a check that followed links would accept it; the
    // refusal has to come from looking at the link itself.
    QVERIFY(QFile::link(target, link));
    QVERIFY(!ensurePrivateDirectory(link));

    const QString file = home.path() + "/file";
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    QVERIFY(!ensurePrivateDirectory(file));
}

void TestProfile::moveOffer_data()
{
    QTest::addColumn<QString>("appImage");
    QTest::addColumn<bool>("offer");
    QTest::newRow("not an AppImage") << "" << false;
    QTest::newRow("in Downloads") << "/home/u/Downloads/Nookling.AppImage" << true;
    QTest::newRow("in ~/Applications") << "/home/u/Applications/Nookling.AppImage" << false;
    QTest::newRow("deeper in ~/Applications") << "/home/u/Applications/x/N.AppImage" << false;
    // Shares the leading text "/home/u/Applications" with the real folder, so a comparison without
    // the trailing slash would wrongly withhold the offer.
    QTest::newRow("similar name") << "/home/u/ApplicationsOld/Nookling.AppImage" << true;
    // Cleaned up, this path is /home/u/Applications/N.AppImage, which is already in place;
    // compared as written, it would seem to lie in Downloads.
    QTest::newRow("not normalised") << "/home/u/Downloads/../Applications/N.AppImage" << false;
}

void TestProfile::moveOffer()
{
    QFETCH(QString, appImage);
    QFETCH(bool, offer);
    // The home folder is passed in, so the paths in the rows need not exist.
    QCOMPARE(AppImageMove::shouldOffer(appImage, "/home/u"), offer);
}

void TestProfile::moveReplacesTheDestination()
{
    TemporaryHome home;
    // The source carries a suffix that the destination lacks: the target name is fixed, whatever
    // the downloaded file was called.
    const QString source = home.path() + "/Downloads/Nookling-1.AppImage";
    QDir().mkpath(QFileInfo(source).path());
    QFile file(source);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("new");
    file.close();
    const QString destination = AppImageMove::destination(home.path());
    QCOMPARE(destination, home.path() + "/Applications/Nookling.AppImage");
    QDir().mkpath(QFileInfo(destination).path());
    // An older file already occupies the destination. QFile::rename does not overwrite, so a move
    // built on it alone would fail here.
    QFile old(destination);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();

    QString error;
    QVERIFY2(AppImageMove::move(source, destination, &error), qPrintable(error));
    QVERIFY(!QFileInfo::exists(source));
    QFile moved(destination);
    QVERIFY(moved.open(QIODevice::ReadOnly));
    QCOMPARE(moved.readAll(), QByteArray("new"));
    // The source was created by a plain QFile open, which sets no execute bit, so the move has to
    // add it.
    QVERIFY(moved.permissions() & QFileDevice::ExeOwner);
}

void TestProfile::failedMoveKeepsTheOriginal()
{
    TemporaryHome home;
    const QString source = home.path() + "/Nookling.AppImage";
    QFile file(source);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // The destination's folder cannot be made: a file stands in its place.
    QFile blocker(home.path() + "/Applications");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString error;
    // The destination lies inside Applications, which is a plain file here, so the move must fail,
    // give a reason and leave the source where it was.
    QVERIFY(!AppImageMove::move(source, AppImageMove::destination(home.path()), &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(QFileInfo::exists(source));
}

QTEST_MAIN(TestProfile)
#include "tst_profile.moc"
