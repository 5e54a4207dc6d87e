#pragma once

#include "activity/ActivityPlatform.h"

// The running desktop session: system clock, the idle source the session
// offers, the X server's pointer, logind on the system bus and the screensaver
// on the session bus.
ActivityPlatform systemActivityPlatform();
