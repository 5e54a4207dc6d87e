#pragma once

#include <QDateTime>
#include <QString>

// Where the activity monitor reads the time: the system clock in the running
// application, a clock the test steps in tests.
class ActivityClock
{
public:
    virtual ~ActivityClock() = default;

    virtual QDateTime now() const = 0;
    // The local day of now() in the user's time zone, "yyyy-MM-dd".
    virtual QString today() const = 0;
};
