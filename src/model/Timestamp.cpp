#include "Timestamp.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace {
// 2001-01-01 00:00:00 UTC in milliseconds since the Unix epoch.
constexpr qint64 referenceDateMSecs = 978'307'200'000;
} // namespace

Timestamp Timestamp::fromDateTime(const QDateTime &dateTime)
{
    if (!dateTime.isValid())
        return {std::numeric_limits<double>::quiet_NaN()};
    // Subtract in integers first so that whole milliseconds stay exact.
    return {double(dateTime.toMSecsSinceEpoch() - referenceDateMSecs) / 1000.0};
}

Timestamp Timestamp::now()
{
    using namespace std::chrono;
    const qint64 micros =
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() -
        referenceDateMSecs * 1000;
    return {double(micros) / 1e6};
}

QDateTime Timestamp::toDateTime() const
{
    const double msecs = secondsSinceReferenceDate * 1000.0 + double(referenceDateMSecs);
    // Also false for NaN. The bound keeps llround inside qint64.
    if (!(std::abs(msecs) < 9.0e18))
        return {};
    return QDateTime::fromMSecsSinceEpoch(std::llround(msecs), Qt::UTC);
}
