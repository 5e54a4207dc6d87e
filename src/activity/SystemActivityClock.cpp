/*
 * Answers the time and the local date from one replaceable millisecond source, keeping the date
 * string between calls until its validity window ends or the clock steps back.
 */
#include "activity/SystemActivityClock.h"

#include <algorithm>

SystemActivityClock::SystemActivityClock(std::function<qint64()> wallClockMs)
    : m_wallClockMs(std::move(wallClockMs))
{
    if (!m_wallClockMs)
        m_wallClockMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

QDateTime SystemActivityClock::now() const
{
    return QDateTime::fromMSecsSinceEpoch(m_wallClockMs());
}

QString SystemActivityClock::today() const
{
    const qint64 nowMs = m_wallClockMs();
    if (!m_today.isEmpty() && nowMs >= m_computedAtMs && nowMs < m_validUntilMs)
        return m_today;
    ++m_lookups;
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(nowMs);
    const QDate date = local.date();
    // ISO format is "yyyy-MM-dd" without parsing a format string.
    m_today = date.toString(Qt::ISODate);
    m_computedAtMs = nowMs;
    const qint64 midnightMs = QDateTime(date.addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
    // At 23:59:30 midnight comes first and the date is kept 30 seconds; at noon recheckMs limits
    // it to 60.
    m_validUntilMs = std::min(midnightMs, nowMs + recheckMs);
    return m_today;
}
