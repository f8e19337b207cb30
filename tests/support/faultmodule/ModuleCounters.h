// Counters that the test modules bump on load, unload, C_Initialize and
// C_Finalize. They live in a library that is never unloaded, so they survive
// the modules themselves.
#pragma once

#define PEXLOR_COUNTERS_EXPORT __attribute__((visibility("default")))

struct ModuleCounts {
    unsigned long loads = 0;
    unsigned long unloads = 0;
    unsigned long initializeCalls = 0;
    // C_Initialize calls answered CKR_OK, as the caller saw them.
    unsigned long initializeSucceeded = 0;
    unsigned long finalizeCalls = 0;
};

extern "C" {
PEXLOR_COUNTERS_EXPORT void pexlorCounters_moduleLoaded();
PEXLOR_COUNTERS_EXPORT void pexlorCounters_moduleUnloaded();
PEXLOR_COUNTERS_EXPORT void pexlorCounters_initializeCalled(bool succeeded);
PEXLOR_COUNTERS_EXPORT void pexlorCounters_finalizeCalled();
PEXLOR_COUNTERS_EXPORT ModuleCounts pexlorCounters_get();
PEXLOR_COUNTERS_EXPORT void pexlorCounters_reset();
}
