#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

struct Friend;

// The line under a friend's name in the friend menu: "Online", "Idle for 3h 5m",
// "Away", "Offline", "Seen 5 min. ago", ... The presence text is compared as
// received: anything but "active", "idle" and "away", or none, reads as offline.
QString presenceLine(const Friend &f, const QDateTime &now);

// `date` relative to `now` in the abbreviated numeric style of `locale`
// ("5 min. ago", "in 2 hr." in English), counted in the largest unit of which
// at least one whole unit lies between the two. Empty when either date is
// invalid.
QString relativeTimePhrase(const QDateTime &date, const QDateTime &now,
                           const QLocale &locale = QLocale());
