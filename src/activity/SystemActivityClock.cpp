#include "activity/SystemActivityClock.h"

QDateTime SystemActivityClock::now() const
{
    return QDateTime::currentDateTime();
}

QString SystemActivityClock::today() const
{
    // Asked twice a second: ISO format is "yyyy-MM-dd" without parsing a
    // format string each time.
    return QDate::currentDate().toString(Qt::ISODate);
}
