/*
 * Checks the typed key-value store that Preferences keeps in an INI file: what absent keys read
 * as, which values survive a restart, how hand-written text is read, and when the file is written.
 * Tests work on a prefs.ini inside a TemporaryHome of their own. Values are first read from the
 * live object, which may answer from memory, and then from reopenedCopy(), which shows what is on
 * disk. Data-driven tests carry a Kind in each row and switch on it to pick the matching getter or
 * setter.
 */
#include "model/Preferences.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Names the typed accessor a data row is meant for, so that one test body can serve string(),
// boolean(), integer(), number() and date().
enum class Kind { String, Boolean, Integer, Number, Date };

// QSettings keeps a per-process cache of every INI file it has opened, typed
// values included. Reading a copy under a new name forces a real parse of
// what is on disk, as the next start of the application would.
std::unique_ptr<Preferences> reopenedCopy(const QString &iniPath)
{
    // QFile::copy() fails if the target exists, so the number goes up with each call:
    // prefs.ini.copy1, then prefs.ini.copy2.
    static int copies = 0;
    const QString copyPath = iniPath + QStringLiteral(".copy%1").arg(++copies);
    // A failed copy gives null and not a Preferences on a missing file, which would look like a
    // store where every key is absent.
    if (!QFile::copy(iniPath, copyPath))
        return nullptr;
    return std::make_unique<Preferences>(copyPath);
}

// Returns void because QVERIFY and QCOMPARE leave the function with a plain return when they fail.
// The QFile closes on return, so the content is on disk before the caller opens a Preferences.
void writeTextFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

} // namespace

// Makes Kind known to the meta-type system, so that addColumn<Kind>() and QFETCH can carry it. The
// macro has to stand outside the namespace.
Q_DECLARE_METATYPE(Kind)

class TestPreferences : public QObject
{
    Q_OBJECT

private slots:
    void absentKeysReadEmpty_data();
    void absentKeysReadEmpty();
    void valuesSurviveReopening_data();
    void valuesSurviveReopening();
    void readsHandWrittenFile_data();
    void readsHandWrittenFile();
    void textUnderDateKeyIsNoDate();
    void removeForgetsKey();
    void createsMissingFolder();
    void batchWritesTheFileOnce();
};

// Each row pairs a PreferenceKey constant with its name spelled out. Changing a constant alone
// therefore fails the test, where it would otherwise make existing files read as if the value had
// never been set.
void TestPreferences::absentKeysReadEmpty_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("storedName");
    QTest::addColumn<Kind>("kind");

    // The stored names are what earlier runs left on disk: they must not drift.
    QTest::newRow("userId") << QString(PreferenceKey::userId) << "Perchly_userId" << Kind::String;
    QTest::newRow("userStatus") << QString(PreferenceKey::userStatus) << "Perchly_userStatus"
                                << Kind::String;
    QTest::newRow("userStatusUpdatedAt") << QString(PreferenceKey::userStatusUpdatedAt)
                                         << "Perchly_userStatusUpdatedAt" << Kind::Date;
    QTest::newRow("profileName") << QString(PreferenceKey::profileName) << "Perchly_profileName"
                                 << Kind::String;
    QTest::newRow("inviteCode") << QString(PreferenceKey::inviteCode) << "Perchly_inviteCode"
                                << Kind::String;
    QTest::newRow("isOnline") << QString(PreferenceKey::isOnline) << "Perchly_isOnline"
                              << Kind::Boolean;
    QTest::newRow("launchAtLogin")
        << QString(PreferenceKey::launchAtLogin) << "Perchly_launchAtLogin" << Kind::Boolean;
    QTest::newRow("pokeNotifications") << QString(PreferenceKey::pokeNotifications)
                                       << "Perchly_pokeNotifications" << Kind::Boolean;
    QTest::newRow("onboardingStep")
        << QString(PreferenceKey::onboardingStep) << "Perchly_onboardingStep" << Kind::Integer;
    QTest::newRow("onboardingCompleted") << QString(PreferenceKey::onboardingCompleted)
                                         << "Perchly_onboardingCompleted" << Kind::Boolean;
    QTest::newRow("mouseDistanceToday") << QString(PreferenceKey::mouseDistanceToday)
                                        << "Perchly_mouseDistanceToday" << Kind::Number;
    QTest::newRow("activeMinutesToday") << QString(PreferenceKey::activeMinutesToday)
                                        << "Perchly_activeMinutesToday" << Kind::Integer;
    // Kept as text in spite of its name: the batch test stores "2026-12-16" with setString(). It
    // is read with string(), since date() accepts no text.
    QTest::newRow("activityDate") << QString(PreferenceKey::activityDate) << "Perchly_activityDate"
                                  << Kind::String;
}

void TestPreferences::absentKeysReadEmpty()
{
    QFETCH(QString, key);
    QFETCH(QString, storedName);
    QFETCH(Kind, kind);

    QCOMPARE(key, storedName);

    TemporaryHome home;
    const QString iniPath = home.configHome() + "/prefs.ini";
    // Another key present, so that the file exists and is parsed.
    writeTextFile(iniPath, "[General]\nPerchly_somethingElse=1\n");
    Preferences preferences(iniPath);

    // False, 0 and 0.0 can also be stored values, so for those kinds only contains() tells an
    // absent key from a stored one. string() and date() show absence in their own result.
    QVERIFY(!preferences.contains(key));
    switch (kind) {
    case Kind::String:
        QCOMPARE(preferences.string(key), std::nullopt);
        break;
    case Kind::Boolean:
        QCOMPARE(preferences.boolean(key), false);
        break;
    case Kind::Integer:
        QCOMPARE(preferences.integer(key), 0);
        break;
    case Kind::Number:
        QCOMPARE(preferences.number(key), 0.0);
        break;
    case Kind::Date:
        QVERIFY(!preferences.date(key));
        break;
    }
}

void TestPreferences::valuesSurviveReopening_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QVariant>("value");

    // The dash U+2013 lies outside Latin-1, so this row fails if the text is narrowed on its way
    // to the file.
    QTest::newRow("text") << Kind::String << QVariant(QStringLiteral("Busy \u2013 back at 3"));
    // Empty text is a value, not an absence: the key must be present and string() must return an
    // optional that holds an empty string.
    QTest::newRow("empty text") << Kind::String << QVariant(QString());
    // QSettings reads an unquoted comma as a list separator. The text has to come back as one
    // string, unlike the hand-written "a, b" in readsHandWrittenFile_data().
    QTest::newRow("text with a comma") << Kind::String << QVariant(QStringLiteral("a, b"));
    // QSettings marks encoded values with a leading @, so literal text that begins with one has to
    // be escaped in the file.
    QTest::newRow("text starting with @") << Kind::String << QVariant(QStringLiteral("@Variant"));
    QTest::newRow("text that reads as a boolean")
        << Kind::String << QVariant(QStringLiteral("true"));
    QTest::newRow("true") << Kind::Boolean << QVariant(true);
    QTest::newRow("false") << Kind::Boolean << QVariant(false);
    // This is 2^53 + 1. A detour through double would give 9007199254740992, one less.
    QTest::newRow("integer beyond a double")
        << Kind::Integer << QVariant(qint64(9'007'199'254'740'993));
    QTest::newRow("negative integer") << Kind::Integer << QVariant(qint64(-5));
    // The sum is 0.30000000000000004 as a double, which takes 17 significant digits to write
    // exactly.
    QTest::newRow("number with long fraction") << Kind::Number << QVariant(0.1 + 0.2);
    // Fixed notation with few decimals would turn this into zero. QCOMPARE allows doubles a
    // relative tolerance only, so a zero does not pass for it.
    QTest::newRow("tiny negative number") << Kind::Number << QVariant(-1e-300);
    // The 123 milliseconds must survive, which a text form with whole seconds would lose.
    QTest::newRow("local date") << Kind::Date
                                << QVariant(QDateTime(QDate(2024, 5, 1), QTime(10, 0, 0, 123)));
    // QDateTime compares moments in time. If the UTC mark were lost, 23:59 would be taken as local
    // time and differ wherever local time is not UTC.
    QTest::newRow("UTC date") << Kind::Date
                              << QVariant(QDateTime(QDate(1999, 12, 31), QTime(23, 59), Qt::UTC));
}

void TestPreferences::valuesSurviveReopening()
{
    QFETCH(Kind, kind);
    QFETCH(QVariant, value);

    TemporaryHome home;
    const QString iniPath = home.configHome() + "/prefs.ini";
    const QString key = QStringLiteral("Perchly_value");
    Preferences preferences(iniPath);

    // Shared by the live object and the reopened one, so both are held to the same expectations.
    // contains() comes first, because a lost false or zero would otherwise read back as correct.
    auto check = [&](const Preferences &p) {
        QVERIFY(p.contains(key));
        switch (kind) {
        case Kind::String:
            QCOMPARE(p.string(key), std::optional<QString>(value.toString()));
            break;
        case Kind::Boolean:
            QCOMPARE(p.boolean(key), value.toBool());
            break;
        case Kind::Integer:
            QCOMPARE(p.integer(key), value.toLongLong());
            break;
        case Kind::Number:
            QCOMPARE(p.number(key), value.toDouble());
            break;
        case Kind::Date:
            QCOMPARE(p.date(key), std::optional<QDateTime>(value.toDateTime()));
            break;
        }
    };

    switch (kind) {
    case Kind::String:
        preferences.setString(key, value.toString());
        break;
    case Kind::Boolean:
        preferences.setBoolean(key, value.toBool());
        break;
    case Kind::Integer:
        preferences.setInteger(key, value.toLongLong());
        break;
    case Kind::Number:
        preferences.setNumber(key, value.toDouble());
        break;
    case Kind::Date:
        preferences.setDate(key, value.toDateTime());
        break;
    }
    check(preferences);

    // Written through without an explicit sync().
    const std::unique_ptr<Preferences> reopened = reopenedCopy(iniPath);
    // Stops the test if the copy failed, before the pointer is dereferenced.
    QVERIFY(reopened);
    check(*reopened);
}

// The rows hold raw text as someone might type it, without the quoting or type marks that a setter
// may add. They settle how each getter treats text that does not fit its type.
void TestPreferences::readsHandWrittenFile_data()
{
    QTest::addColumn<QByteArray>("storedText");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QVariant>("expected"); // null: absent

    QTest::newRow("boolean true") << QByteArray("true") << Kind::Boolean << QVariant(true);
    QTest::newRow("boolean TRUE") << QByteArray("TRUE") << Kind::Boolean << QVariant(true);
    QTest::newRow("boolean 1") << QByteArray("1") << Kind::Boolean << QVariant(true);
    QTest::newRow("boolean false") << QByteArray("false") << Kind::Boolean << QVariant(false);
    QTest::newRow("boolean 0") << QByteArray("0") << Kind::Boolean << QVariant(false);
    // Text that is no known boolean reads as false, the same as an absent key.
    QTest::newRow("boolean other text") << QByteArray("maybe") << Kind::Boolean << QVariant(false);
    QTest::newRow("integer") << QByteArray("42") << Kind::Integer << QVariant(qint64(42));
    // The fraction is cut off, not rounded: 3.9 gives 3 and not 4.
    QTest::newRow("integer with fraction")
        << QByteArray("3.9") << Kind::Integer << QVariant(qint64(3));
    QTest::newRow("integer text") << QByteArray("three") << Kind::Integer << QVariant(qint64(0));
    QTest::newRow("number") << QByteArray("12.5") << Kind::Number << QVariant(12.5);
    QTest::newRow("number text") << QByteArray("far") << Kind::Number << QVariant(0.0);
    // Text that looks like a date is still text, so date() returns nothing for it.
    QTest::newRow("ISO text under a date key")
        << QByteArray("2024-05-01T10:00:00") << Kind::Date << QVariant();
    // QSettings parses the unquoted comma into a list of two strings, and string() reports a list
    // as absent instead of joining it.
    QTest::newRow("list under a string key") << QByteArray("a, b") << Kind::String << QVariant();
    // A bare 7 carries no type in an INI file, so it is valid text as well as a number.
    QTest::newRow("number under a string key")
        << QByteArray("7") << Kind::String << QVariant(QStringLiteral("7"));
}

void TestPreferences::readsHandWrittenFile()
{
    QFETCH(QByteArray, storedText);
    QFETCH(Kind, kind);
    QFETCH(QVariant, expected);

    TemporaryHome home;
    const QString iniPath = home.configHome() + "/prefs.ini";
    writeTextFile(iniPath, "[General]\nPerchly_value=" + storedText + "\n");
    Preferences preferences(iniPath);
    const QString key = QStringLiteral("Perchly_value");

    switch (kind) {
    case Kind::String:
        // A null QVariant in the row stands for std::nullopt, which is different from an optional
        // holding an empty string.
        QCOMPARE(preferences.string(key),
                 expected.isNull() ? std::nullopt : std::optional<QString>(expected.toString()));
        break;
    case Kind::Boolean:
        QCOMPARE(preferences.boolean(key), expected.toBool());
        break;
    case Kind::Integer:
        QCOMPARE(preferences.integer(key), expected.toLongLong());
        break;
    case Kind::Number:
        QCOMPARE(preferences.number(key), expected.toDouble());
        break;
    case Kind::Date:
        // The date branch only tests for absence. This check fails a row that expects a real date,
        // which would otherwise be ignored.
        QVERIFY(expected.isNull());
        QVERIFY(!preferences.date(key));
        break;
    }
}

void TestPreferences::textUnderDateKeyIsNoDate()
{
    TemporaryHome home;
    const QString iniPath = home.configHome() + "/prefs.ini";
    Preferences preferences(iniPath);

    // The type a value was stored with decides, not how its text looks. Both directions are
    // checked live and on a reopened copy, because a value's type is held in memory at first but
    // has to be recovered from the file's text later.
    preferences.setString(PreferenceKey::userStatusUpdatedAt, "2024-05-01T10:00:00");
    QVERIFY(!preferences.date(PreferenceKey::userStatusUpdatedAt));
    QVERIFY(!reopenedCopy(iniPath)->date(PreferenceKey::userStatusUpdatedAt));

    // And the other way round: a date is no text.
    preferences.setDate(PreferenceKey::userStatus, QDateTime::currentDateTime());
    QCOMPARE(preferences.string(PreferenceKey::userStatus), std::nullopt);
    QCOMPARE(reopenedCopy(iniPath)->string(PreferenceKey::userStatus), std::nullopt);
}

void TestPreferences::removeForgetsKey()
{
    TemporaryHome home;
    const QString iniPath = home.configHome() + "/prefs.ini";
    Preferences preferences(iniPath);

    preferences.setInteger(PreferenceKey::onboardingStep, 4);
    // A second key that must outlive the removal, showing that remove() takes away one entry and
    // not the whole file.
    preferences.setString(PreferenceKey::profileName, "Ann");
    preferences.remove(PreferenceKey::onboardingStep);

    QVERIFY(!preferences.contains(PreferenceKey::onboardingStep));
    QCOMPARE(preferences.integer(PreferenceKey::onboardingStep), 0);
    const std::unique_ptr<Preferences> reopened = reopenedCopy(iniPath);
    // Removal is written through like an assignment. If it stayed in memory, the old step 4 would
    // return at the next start.
    QVERIFY(!reopened->contains(PreferenceKey::onboardingStep));
    QCOMPARE(reopened->string(PreferenceKey::profileName), std::optional<QString>("Ann"));
}

void TestPreferences::createsMissingFolder()
{
    TemporaryHome home;
    const QString iniPath = home.configHome() + "/not/yet/there/prefs.ini";
    {
        // The scope ends the first Preferences before the file is looked at. Three folder levels
        // are missing, so creating just the last one would not be enough.
        Preferences preferences(iniPath);
        preferences.setBoolean(PreferenceKey::isOnline, true);
    }
    // Checked apart from the value, since a second Preferences on the same path could be answered
    // from the per-process cache with no file there.
    QVERIFY(QFile::exists(iniPath));
    QVERIFY(Preferences(iniPath).boolean(PreferenceKey::isOnline));
}

void TestPreferences::batchWritesTheFileOnce()
{
    TemporaryHome home;
    const QString iniPath = home.configHome() + "/prefs.ini";
    Preferences preferences(iniPath);
    preferences.setString(PreferenceKey::profileName, "Ann");
    // Outside a batch one assignment means one file write, which sets the base for the counts
    // below.
    QCOMPARE(preferences.fileWrites(), 1);
    {
        // A batch lasts as long as its object, so it needs a name: an unnamed temporary would end
        // within the same statement.
        const Preferences::Batch outer(preferences);
        preferences.setNumber(PreferenceKey::mouseDistanceToday, 12.5);
        {
            // Ending this nested batch must not write. Its changes wait for the outer one, which
            // the count of 1 after the inner scope confirms.
            const Preferences::Batch inner(preferences);
            preferences.setInteger(PreferenceKey::activeMinutesToday, 7);
            preferences.remove(PreferenceKey::profileName);
        }
        preferences.setString(PreferenceKey::activityDate, "2026-12-16");
        // Nothing on disk until the outermost batch ends; reads see it all.
        QCOMPARE(preferences.fileWrites(), 1);
        QCOMPARE(preferences.integer(PreferenceKey::activeMinutesToday), 7);
        // The copy is taken from the file in mid-batch, so it still reads 0 while the live object
        // already gives 7.
        QCOMPARE(reopenedCopy(iniPath)->integer(PreferenceKey::activeMinutesToday), 0);
    }
    // Two assignments of numbers, one of text and one removal add a single write: 1 + 1 = 2.
    QCOMPARE(preferences.fileWrites(), 2);
    const std::unique_ptr<Preferences> reopened = reopenedCopy(iniPath);
    QCOMPARE(reopened->number(PreferenceKey::mouseDistanceToday), 12.5);
    QCOMPARE(reopened->integer(PreferenceKey::activeMinutesToday), 7);
    QCOMPARE(reopened->string(PreferenceKey::activityDate), std::optional<QString>("2026-12-16"));
    // The name was on disk before the batch began, so its absence shows that removals are held
    // back and written together with the assignments.
    QVERIFY(!reopened->contains(PreferenceKey::profileName));

    // A batch that changes nothing writes nothing.
    {
        const Preferences::Batch idle(preferences);
    }
    QCOMPARE(preferences.fileWrites(), 2);
}

QTEST_GUILESS_MAIN(TestPreferences)
#include "tst_preferences.moc"
