#pragma once

#include <QDateTime>

// A point in time as seconds since 2001-01-01 00:00:00 UTC, the form in which
// friends.json stores dates. Kept as a plain double so that a value read from
// the file is written back bit for bit; QDateTime would round it to whole
// milliseconds.
struct Timestamp
{
    double secondsSinceReferenceDate = 0;

    // An invalid date gives NaN, which encoding then refuses.
    static Timestamp fromDateTime(const QDateTime &dateTime);
    static Timestamp now();

    // UTC, rounded to the nearest millisecond; invalid for a non-finite value
    // or one outside the range QDateTime can hold.
    QDateTime toDateTime() const;

    bool operator==(const Timestamp &) const = default;
};
