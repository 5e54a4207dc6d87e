// A module as an older build of Nookling left it: it names its build.
#include "ProbeModule.h"

#include "modules/Modules.h"

namespace {

const ProbeModule stale{[] { return 1; }};
const bool registered = (Modules::provide("stale", &stale, "0.0.1+1.000000000000"), true);

} // namespace
