#pragma once

#include "activity/ActivityClock.h"

// The system clock and the time zone the process runs in.
class SystemActivityClock : public ActivityClock
{
public:
    QDateTime now() const override;
    QString today() const override;
};
