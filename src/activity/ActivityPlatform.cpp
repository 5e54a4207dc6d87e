/*
 * Assembles the parts the activity monitor uses in the running application: clock, idle time,
 * pointer and session events.
 */
#include "activity/ActivityPlatform.h"

#include "activity/CursorPointerSource.h"
#include "activity/Login1SessionEvents.h"
#include "activity/ScreenSaverEvents.h"
#include "activity/SessionIdleSource.h"
#include "activity/SystemActivityClock.h"

ActivityPlatform ActivityPlatform::system()
{
    ActivityPlatform platform;
    platform.clock = std::make_unique<SystemActivityClock>();
    platform.idle = std::make_unique<SessionIdleSource>();
    platform.pointer = std::make_unique<CursorPointerSource>();
    // Two event sources stand side by side; the monitor connects to both in the same way.
    platform.events.push_back(std::make_unique<Login1SessionEvents>());
    platform.events.push_back(std::make_unique<ScreenSaverEvents>());
    return platform;
}
