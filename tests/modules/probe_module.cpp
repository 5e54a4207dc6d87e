/*
 * Gives the "probe" module an entry whose answer is 42.
 */
#include "ProbeModule.h"

#include "modules/Modules.h"

namespace {

const ProbeModule probe{[] { return 42; }};

} // namespace

NOOKLING_MODULE("probe", probe)
