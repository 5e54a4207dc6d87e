#pragma once

#include "activity/ActivityClock.h"

#include <functional>

// The system clock and the time zone the process runs in.
//
// today() is asked twice a second. Finding the local date reads the time
// zone again (Qt calls tzset, which looks at /etc/localtime each time), so
// the answer is kept until the next local midnight, and at most
// `recheckMs` in any case, so that a change of time zone shows within a
// minute. A clock set back recomputes at once.
class SystemActivityClock : public ActivityClock
{
public:
    static constexpr qint64 recheckMs = 60 * 1000;

    // `wallClockMs` gives milliseconds since the epoch (tests step it).
    explicit SystemActivityClock(std::function<qint64()> wallClockMs = {});

    QDateTime now() const override;
    QString today() const override;

    // How often the local date was worked out (for tests).
    int dateLookups() const { return m_lookups; }

private:
    std::function<qint64()> m_wallClockMs;
    mutable QString m_today;
    mutable qint64 m_computedAtMs = 0;
    mutable qint64 m_validUntilMs = 0;
    mutable int m_lookups = 0;
};
