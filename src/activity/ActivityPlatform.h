#pragma once

#include "activity/ActivityClock.h"
#include "activity/IdleSource.h"
#include "activity/PointerSource.h"
#include "activity/SessionEvents.h"

#include <functional>
#include <memory>
#include <vector>

// Everything the activity monitor asks of the desktop and the clock.
struct ActivityPlatform
{
    std::unique_ptr<ActivityClock> clock;
    std::unique_ptr<IdleSource> idle;
    std::unique_ptr<PointerSource> pointer;
    std::vector<std::unique_ptr<SessionEvents>> events;
};

// Builds the platform when the activity monitor is first needed.
using ActivityPlatformFactory = std::function<ActivityPlatform()>;
