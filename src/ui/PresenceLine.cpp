#include "ui/PresenceLine.h"

#include "model/Friend.h"

#include <cmath>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/udisplaycontext.h>
#include <unicode/unistr.h>

namespace {

// The first whole millisecond not before `since`: the elapsed time counted from
// it to a later moment is never more than the true one, so dropping the
// fraction afterwards never shows the next minute or hour early. (Rounding to
// the nearest millisecond would turn 59.9996 s into a whole minute.)
QDateTime roundedUp(const Timestamp &since)
{
    return Timestamp{std::ceil(since.secondsSinceReferenceDate * 1000.0) / 1000.0}.toDateTime();
}

// "Idle", "Idle for 12m", "Idle for 3h 5m": whole seconds from `since` to
// `now`, the fraction dropped; less than a minute, or a date in the future,
// gives the bare word.
QString absenceLine(const QString &word, const std::optional<Timestamp> &since,
                    const QDateTime &now)
{
    if (!since)
        return word;
    const QDateTime date = roundedUp(*since);
    if (!date.isValid() || !now.isValid())
        return word;
    // Integer division truncates toward zero, as the fraction is dropped.
    const qint64 s = date.msecsTo(now) / 1000;
    if (s >= 3600)
        return word + QStringLiteral(" for ") + QString::number(s / 3600) + QStringLiteral("h ") +
               QString::number(s % 3600 / 60) + QStringLiteral("m");
    if (s >= 60)
        return word + QStringLiteral(" for ") + QString::number(s / 60) + QStringLiteral("m");
    return word;
}

// Whole calendar months from `earlier` to `later` (earlier <= later).
qint64 wholeMonths(const QDateTime &earlier, const QDateTime &later)
{
    const QDate a = earlier.date();
    const QDate b = later.date();
    qint64 months = qint64(b.year() - a.year()) * 12 + (b.month() - a.month());
    while (months > 0 && earlier.addMonths(int(months)) > later)
        --months;
    return qMax<qint64>(months, 0);
}

// Whole calendar days from `earlier` to `later` (earlier <= later).
qint64 wholeDays(const QDateTime &earlier, const QDateTime &later)
{
    qint64 days = earlier.date().daysTo(later.date());
    while (days > 0 && earlier.addDays(days) > later)
        --days;
    return qMax<qint64>(days, 0);
}

icu::Locale icuLocaleFor(const QLocale &locale)
{
    // The C locale has no language; its phrases are the POSIX English ones.
    if (locale.language() == QLocale::C)
        return icu::Locale("en_US_POSIX");
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale result = icu::Locale::forLanguageTag(locale.bcp47Name().toStdString(), status);
    if (U_FAILURE(status) || result.isBogus())
        return icu::Locale(locale.name().toUtf8().constData());
    return result;
}

} // namespace

QString presenceWord(const std::optional<QString> &presenceState)
{
    const QString p = presenceState.value_or(QString());
    if (p == QLatin1String("active"))
        return QStringLiteral("Online");
    if (p == QLatin1String("idle"))
        return QStringLiteral("Idle");
    if (p == QLatin1String("away"))
        return QStringLiteral("Away");
    return QStringLiteral("Offline");
}

QString presenceLine(const Friend &f, const QDateTime &now)
{
    const QString word = presenceWord(f.presenceState);
    if (word == QLatin1String("Online"))
        return word;
    if (word != QLatin1String("Offline"))
        return absenceLine(word, f.lastSeenAt ? f.lastSeenAt : f.statusUpdatedAt, now);
    if (!f.lastSeenAt)
        return QStringLiteral("Offline");
    const QString phrase = relativeTimePhrase(roundedUp(*f.lastSeenAt), now);
    // A date beyond what QDateTime holds has no phrase.
    if (phrase.isEmpty())
        return QStringLiteral("Offline");
    return QStringLiteral("Seen ") + phrase;
}

QString relativeTimePhrase(const QDateTime &date, const QDateTime &now, const QLocale &locale)
{
    if (!date.isValid() || !now.isValid())
        return {};
    const bool future = date > now;
    // Local time, so that months and days follow the user's calendar.
    const QDateTime earlier = (future ? now : date).toLocalTime();
    const QDateTime later = (future ? date : now).toLocalTime();

    const qint64 seconds = earlier.msecsTo(later) / 1000;
    const qint64 months = wholeMonths(earlier, later);
    const qint64 days = wholeDays(earlier, later);
    qint64 count = 0;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    if (months >= 12) {
        count = months / 12;
        unit = UDAT_REL_UNIT_YEAR;
    } else if (months >= 1) {
        count = months;
        unit = UDAT_REL_UNIT_MONTH;
    } else if (days >= 7) {
        count = days / 7;
        unit = UDAT_REL_UNIT_WEEK;
    } else if (days >= 1) {
        count = days;
        unit = UDAT_REL_UNIT_DAY;
    } else if (seconds >= 3600) {
        count = seconds / 3600;
        unit = UDAT_REL_UNIT_HOUR;
    } else if (seconds >= 60) {
        count = seconds / 60;
        unit = UDAT_REL_UNIT_MINUTE;
    } else {
        count = seconds;
    }

    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icuLocaleFor(locale), nullptr, UDAT_STYLE_SHORT,
                                             UDISPCTX_CAPITALIZATION_FOR_MIDDLE_OF_SENTENCE,
                                             status);
    if (U_FAILURE(status))
        return {};
    // ICU reads the direction from the sign bit, so the negative zero of "now"
    // still reads as past ("0 sec. ago").
    const double offset = future ? double(count) : -double(count);
    icu::UnicodeString text;
    formatter.formatNumeric(offset, unit, text, status);
    if (U_FAILURE(status))
        return {};
    return QString::fromUtf16(text.getBuffer(), text.length());
}

QString relativeTimeText(const QDateTime &date, const QDateTime &now)
{
    // msecsTo / 1000 truncates toward zero.
    const qint64 elapsed = date.msecsTo(now) / 1000;
    if (elapsed < 60)
        return QString::number(qMax<qint64>(elapsed, 1)) + QStringLiteral("s ago");
    if (elapsed < 3600)
        return QString::number(elapsed / 60) + QStringLiteral("m ago");
    if (elapsed < 86400)
        return QString::number(elapsed / 3600) + QStringLiteral("h ago");
    return QString::number(elapsed / 86400) + QStringLiteral("d ago");
}
