// Counters that the test modules bump on load, unload, C_Initialize and
// C_Finalize. They live in a library that is never unloaded, so they survive
// the modules themselves.
#pragma once

#define PEXLOR_COUNTERS_EXPORT __attribute__((visibility("default")))

// A plain C record, since a C function returns it; ModuleCounts{} is all zero.
struct ModuleCounts {
    unsigned long loads;
    unsigned long unloads;
    unsigned long initializeCalls;
    // C_Initialize calls answered CKR_OK, as the caller saw them.
    unsigned long initializeSucceeded;
    unsigned long finalizeCalls;
};

extern "C" {
PEXLOR_COUNTERS_EXPORT void pexlorCounters_moduleLoaded();
PEXLOR_COUNTERS_EXPORT void pexlorCounters_moduleUnloaded();
PEXLOR_COUNTERS_EXPORT void pexlorCounters_initializeCalled(bool succeeded);
PEXLOR_COUNTERS_EXPORT void pexlorCounters_finalizeCalled();
PEXLOR_COUNTERS_EXPORT ModuleCounts pexlorCounters_get();
PEXLOR_COUNTERS_EXPORT void pexlorCounters_reset();
}
