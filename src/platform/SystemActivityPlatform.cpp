/*
 * Assembles the clock, idle, pointer and session event sources into one ActivityPlatform that owns
 * them. The two event sources are only constructed here; they follow nothing until start() is
 * called on them.
 */
#include "platform/SystemActivityPlatform.h"

#include "activity/SystemActivityClock.h"
#include "platform/CursorPointerSource.h"
#include "platform/Login1SessionEvents.h"
#include "platform/ScreenSaverEvents.h"
#include "platform/SessionIdleSource.h"

ActivityPlatform systemActivityPlatform()
{
    ActivityPlatform platform;
    platform.clock = std::make_unique<SystemActivityClock>();
    platform.idle = std::make_unique<SessionIdleSource>();
    platform.pointer = std::make_unique<CursorPointerSource>();
    platform.events.push_back(std::make_unique<Login1SessionEvents>());
    platform.events.push_back(std::make_unique<ScreenSaverEvents>());
    return platform;
}
