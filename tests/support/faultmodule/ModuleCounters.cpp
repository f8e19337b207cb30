/*
 * Keeps one process-wide tally behind C-linkage functions: the notifying calls add to it, a read
 * returns a copy that later calls leave alone, and a reset zeroes it.
 */
#include "faultmodule/ModuleCounters.h"

namespace {
ModuleCounts counts;
}

extern "C" {

void pexlorCounters_moduleLoaded()
{
    ++counts.loads;
}
void pexlorCounters_moduleUnloaded()
{
    ++counts.unloads;
}

void pexlorCounters_initializeCalled(bool succeeded)
{
    ++counts.initializeCalls;
    if (succeeded) {
        ++counts.initializeSucceeded;
    }
}

void pexlorCounters_finalizeCalled()
{
    ++counts.finalizeCalls;
}
ModuleCounts pexlorCounters_get()
{
    return counts;
}
void pexlorCounters_reset()
{
    counts = ModuleCounts{};
}
}
