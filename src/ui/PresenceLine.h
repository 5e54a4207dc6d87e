#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <optional>

struct Friend;

// The line under a friend's name in the friend menu: "Online", "Idle for 3h 5m",
// "Away", "Offline", "Seen 5 min. ago", ... The presence text is compared as
// received: anything but "active", "idle" and "away", or none, reads as offline.
QString presenceLine(const Friend &f, const QDateTime &now);

// The presence alone, as the line above starts it: "Online", "Idle", "Away"
// or "Offline" (anything but "active", "idle" and "away", or none).
QString presenceWord(const std::optional<QString> &presenceState);

// `date` relative to `now` in the abbreviated numeric style of `locale`
// ("5 min. ago", "in 2 hr." in English), counted in the largest unit of which
// at least one whole unit lies between the two. Empty when either date is
// invalid.
QString relativeTimePhrase(const QDateTime &date, const QDateTime &now,
                           const QLocale &locale = QLocale());

// The short age after the user's own status: "45s ago", "3m ago", "2h ago",
// "1d ago", counted in whole seconds from `date` to `now` (the fraction
// dropped); under a second, or a date in the future, gives "1s ago".
QString relativeTimeText(const QDateTime &date, const QDateTime &now);
