/*
 * Checks two functions against a fixed moment: the presence text built from a Friend, and the
 * relative phrase for a date in a given locale. Two tables feed the checks, and the test runner
 * calls the matching slot once for each row. Presence rows hold dates as offsets from that moment,
 * which a helper turns into optional timestamps before they go into a new Friend. The setup slot
 * runs first and fixes the process-wide time zone and default locale, on which the expected
 * strings depend.
 */
#include "model/Friend.h"
#include "ui/PresenceLine.h"

#include <QTest>

#include <ctime>

namespace {

// A fixed "now" in the middle of a month, so that calendar units are plain.
const QDateTime now(QDate(2024, 3, 15), QTime(12, 0), Qt::UTC);

// A table cell for an optional date: milliseconds before `now` (negative:
// after; a double for a fraction of a millisecond), or an invalid QVariant for
// no date.
std::optional<Timestamp> msecsAgo(const QVariant &cell)
{
    // An invalid cell and a zero offset are different cases: ago(0) is a valid QVariant and gives
    // a timestamp equal to `now`, while a default QVariant gives no date.
    if (!cell.isValid())
        return std::nullopt;
    // QDateTime holds whole milliseconds, so a fractional offset is subtracted in seconds as a
    // double instead. 59'999.6 becomes 59.9996 s before `now`; going through QDateTime would lose
    // the fraction that those rows test.
    if (cell.typeId() == QMetaType::Double)
        return Timestamp{Timestamp::fromDateTime(now).secondsSinceReferenceDate -
                         cell.toDouble() / 1000.0};
    // The sign flip makes positive cells lie in the past: ago(-120) holds -120000, so the result
    // is two minutes after `now`.
    return Timestamp::fromDateTime(now.addMSecs(-cell.toLongLong()));
}

QVariant ago(qint64 seconds)
{
    // The product stays a qint64, so msecsAgo() takes the whole-millisecond path and not the
    // double one.
    return QVariant(seconds * 1000);
}

QVariant agoMs(qint64 msecs)
{
    return QVariant(msecs);
}

} // namespace

class TestPresenceLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test pairs a slot with its table by the `_data` suffix, so the two must be renamed
    // together.
    void presenceLine_data();
    void presenceLine();
    void relativePhraseEnglish_data();
    void relativePhraseEnglish();
    void relativePhraseFollowsLocale();
    void relativePhraseOfInvalidDateIsEmpty();
};

void TestPresenceLine::initTestCase()
{
    // Calendar units are counted in local time; the expectations are for a
    // zone without daylight saving time.
    qputenv("TZ", "UTC");
    // Makes the C library read the changed TZ value before a test converts to local time.
    tzset();
    // "Seen ..." uses the default locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TestPresenceLine::presenceLine_data()
{
    // The first three columns are QVariant so that a cell can be left invalid. Each row must
    // stream its values in this column order, with the same types that QFETCH names later.
    QTest::addColumn<QVariant>("presence"); // invalid: no presence
    QTest::addColumn<QVariant>("lastSeen"); // milliseconds ago
    QTest::addColumn<QVariant>("statusUpdated");
    QTest::addColumn<QString>("expected");

    const QVariant none;
    const QVariant idle = QStringLiteral("idle");
    const QVariant away = QStringLiteral("away");

    QTest::newRow("no presence, no dates") << none << none << none << "Offline";
    QTest::newRow("no presence, seen 5 min ago") << none << ago(300) << none << "Seen 5 min. ago";
    // The elapsed time is cut down, not rounded: 59.9996 s must read as 59 seconds, not as one
    // minute.
    QTest::newRow("offline, seen 59.9996 s ago")
        << QVariant(QStringLiteral("offline")) << QVariant(59'999.6) << none << "Seen 59 sec. ago";
    // A status date alone does not produce a "Seen" text; only the last-seen date does.
    QTest::newRow("no presence, only a status date") << none << none << ago(600) << "Offline";
    QTest::newRow("offline, seen 2 h ago")
        << QVariant(QStringLiteral("offline")) << ago(7200) << none << "Seen 2 hr. ago";
    QTest::newRow("offline, seen 3 days ago")
        << QVariant(QStringLiteral("offline")) << ago(3 * 86400 + 10) << none << "Seen 3 days ago";
    QTest::newRow("unknown text reads as offline")
        << QVariant(QStringLiteral("busy")) << none << ago(60) << "Offline";
    QTest::newRow("comparison is case-sensitive")
        << QVariant(QStringLiteral("Idle")) << ago(300) << none << "Seen 5 min. ago";
    // A QVariant holding a null QString is still valid, so this row sets the presence to an empty
    // text, unlike the rows with `none`.
    QTest::newRow("empty text reads as offline")
        << QVariant(QString()) << none << none << "Offline";

    QTest::newRow("active") << QVariant(QStringLiteral("active")) << none << none << "Online";
    QTest::newRow("active with dates")
        << QVariant(QStringLiteral("active")) << ago(9000) << ago(9000) << "Online";

    // 3 * 3600 + 5 * 60 is 11100 s, which splits into 3 hours and 5 minutes.
    QTest::newRow("idle 3 h 5 min") << idle << ago(3 * 3600 + 5 * 60) << none << "Idle for 3h 5m";
    QTest::newRow("idle 59 s") << idle << ago(59) << none << "Idle";
    QTest::newRow("idle 59.9 s, fraction dropped") << idle << agoMs(59'900) << none << "Idle";
    QTest::newRow("idle 59.9996 s, not rounded up to a minute")
        << idle << QVariant(59'999.6) << none << "Idle";
    QTest::newRow("idle exactly 60 s") << idle << ago(60) << none << "Idle for 1m";
    QTest::newRow("idle 119 s") << idle << ago(119) << none << "Idle for 1m";
    QTest::newRow("idle 3599.999 s") << idle << agoMs(3'599'999) << none << "Idle for 59m";
    QTest::newRow("idle 3599.9996 s, not rounded up to an hour")
        << idle << QVariant(3'599'999.6) << none << "Idle for 59m";
    QTest::newRow("idle exactly 3600 s") << idle << ago(3600) << none << "Idle for 1h 0m";
    // Hours run on past 24 with no day unit: 95400 s is 26 hours and 30 minutes.
    QTest::newRow("idle over a day")
        << idle << ago(26 * 3600 + 30 * 60) << none << "Idle for 26h 30m";
    QTest::newRow("idle 0 s") << idle << ago(0) << none << "Idle";
    QTest::newRow("idle without dates") << idle << none << none << "Idle";
    // A negative elapsed time drops the duration and leaves the bare word, as does anything under
    // a minute.
    QTest::newRow("idle, date in the future") << idle << ago(-120) << none << "Idle";
    QTest::newRow("idle, date far in the future") << idle << ago(-5 * 3600) << none << "Idle";
    QTest::newRow("idle falls back to the status date")
        << idle << none << ago(600) << "Idle for 10m";
    QTest::newRow("idle prefers the last-seen date")
        << idle << ago(120) << ago(5 * 3600) << "Idle for 2m";
    // The status date stands in only when the last-seen date is absent. Here the last-seen date
    // exists but lies a minute ahead, so the five-hour-old status date must not yield "Idle for 5h
    // 0m".
    QTest::newRow("idle, future last-seen not replaced by status date")
        << idle << ago(-60) << ago(5 * 3600) << "Idle";

    QTest::newRow("away 3 h 5 min") << away << ago(3 * 3600 + 5 * 60) << none << "Away for 3h 5m";
    QTest::newRow("away 30 s") << away << ago(30) << none << "Away";
    QTest::newRow("away exactly 60 s") << away << ago(60) << none << "Away for 1m";
    QTest::newRow("away exactly 3600 s") << away << ago(3600) << none << "Away for 1h 0m";
    QTest::newRow("away without dates") << away << none << none << "Away";
    QTest::newRow("away, date in the future") << away << ago(-3600) << none << "Away";
    QTest::newRow("away falls back to the status date")
        << away << none << ago(45 * 60) << "Away for 45m";
}

void TestPresenceLine::presenceLine()
{
    QFETCH(QVariant, presence);
    QFETCH(QVariant, lastSeen);
    QFETCH(QVariant, statusUpdated);
    QFETCH(QString, expected);

    Friend f;
    f.id = QUuid::createUuid();
    f.name = QStringLiteral("Robin");
    // With an invalid cell the field keeps its default, which is how a row expresses a friend
    // without presence.
    if (presence.isValid())
        f.presenceState = presence.toString();
    f.lastSeenAt = msecsAgo(lastSeen);
    f.statusUpdatedAt = msecsAgo(statusUpdated);

    // The leading `::` is needed because the test slot of the same name would otherwise hide the
    // free function.
    QCOMPARE(::presenceLine(f, now), expected);
}

void TestPresenceLine::relativePhraseEnglish_data()
{
    QTest::addColumn<QDateTime>("date");
    QTest::addColumn<QString>("expected");

    QTest::newRow("now") << now << "0 sec. ago";
    QTest::newRow("30 s") << now.addSecs(-30) << "30 sec. ago";
    QTest::newRow("59.9 s") << now.addMSecs(-59'900) << "59 sec. ago";
    QTest::newRow("1 min") << now.addSecs(-60) << "1 min. ago";
    QTest::newRow("5 min") << now.addSecs(-300) << "5 min. ago";
    QTest::newRow("59 min 59 s") << now.addSecs(-3599) << "59 min. ago";
    QTest::newRow("1 h") << now.addSecs(-3600) << "1 hr. ago";
    // 3 * 3600 - 60 is 10740 s, one minute short of three hours, so the phrase must stay at two.
    QTest::newRow("2 h 59 min") << now.addSecs(-(3 * 3600 - 60)) << "2 hr. ago";
    QTest::newRow("23 h") << now.addSecs(-23 * 3600) << "23 hr. ago";
    QTest::newRow("1 day") << now.addDays(-1) << "1 day ago";
    QTest::newRow("3 days") << now.addDays(-3) << "3 days ago";
    QTest::newRow("6 days 23 h") << now.addSecs(-(7 * 86400 - 3600)) << "6 days ago";
    // Whole weeks take over from days here: 14 days make 2 weeks.
    QTest::newRow("2 weeks") << now.addDays(-14) << "2 wk. ago";
    // 28 days before the 15th of March is the 16th of February: not yet a month.
    QTest::newRow("28 days") << now.addDays(-28) << "4 wk. ago";
    // Goes back to the 15th of February, 29 days earlier because 2024 is a leap year. One day more
    // than the row above changes the unit from weeks to months.
    QTest::newRow("1 month") << now.addMonths(-1) << "1 mo. ago";
    QTest::newRow("3 months") << now.addMonths(-3) << "3 mo. ago";
    QTest::newRow("11 months") << now.addMonths(-11) << "11 mo. ago";
    QTest::newRow("1 year") << now.addYears(-1) << "1 yr. ago";
    // The extra 40 days must not change the count: only completed years are shown.
    QTest::newRow("2 years") << now.addYears(-2).addDays(-40) << "2 yr. ago";

    // Dates after `now` use the same units but the "in ..." form.
    QTest::newRow("in 45 s") << now.addSecs(45) << "in 45 sec.";
    QTest::newRow("in 10 min") << now.addSecs(600) << "in 10 min.";
    QTest::newRow("in 2 h") << now.addSecs(7200) << "in 2 hr.";
    QTest::newRow("in 3 days") << now.addDays(3) << "in 3 days";
    QTest::newRow("in 1 year") << now.addYears(1) << "in 1 yr.";
}

void TestPresenceLine::relativePhraseEnglish()
{
    QFETCH(QDateTime, date);
    QFETCH(QString, expected);
    // Passed explicitly, so these rows do not rely on the default locale set in initTestCase().
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    QCOMPARE(relativeTimePhrase(date, now, english), expected);
}

void TestPresenceLine::relativePhraseFollowsLocale()
{
    const QDateTime date = now.addSecs(-300);
    const QString english = relativeTimePhrase(date, now, QLocale(QLocale::English));
    const QString german =
        relativeTimePhrase(date, now, QLocale(QLocale::German, QLocale::Germany));
    const QString french = relativeTimePhrase(date, now, QLocale(QLocale::French, QLocale::France));
    QCOMPARE(english, QStringLiteral("5 min. ago"));
    QCOMPARE(german, QStringLiteral("vor 5 Min."));
    // The French wording is not pinned down: the phrase must only contain the number and differ
    // from the English one. The actual text is printed on failure.
    QVERIFY2(french.contains(QLatin1Char('5')) && french != english, qPrintable(french));
    // The C locale still gives English phrases.
    QCOMPARE(relativeTimePhrase(date, now, QLocale::c()), QStringLiteral("5 min. ago"));
}

void TestPresenceLine::relativePhraseOfInvalidDateIsEmpty()
{
    // Either argument being invalid is enough for an empty result, so each position is tried with
    // a valid date in the other.
    QVERIFY(relativeTimePhrase(QDateTime(), now).isEmpty());
    QVERIFY(relativeTimePhrase(now, QDateTime()).isEmpty());
}

// The guiless main creates a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestPresenceLine)
#include "tst_presenceline.moc"
