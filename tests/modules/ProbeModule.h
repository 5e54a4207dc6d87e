#pragma once

// The entry of the test modules.
struct ProbeModule
{
    int (*answer)();
};
