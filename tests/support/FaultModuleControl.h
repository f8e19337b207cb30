// Test-side handle on the fault module: loads the same module file the
// processor loads, so both share one instance, and drives its controls.
#pragma once

#include <string>
#include <vector>

#include "faultmodule/FaultRecord.h"
#include "faultmodule/ModuleCounters.h"

// The full fault module, one variant built without the named function, and
// the module that exports no C_Initialize.
std::string faultModulePath();
std::string faultModuleWithoutPath(const std::string& function);
std::string noInitializeModulePath();

class FaultModule {
public:
    explicit FaultModule(const std::string& path = faultModulePath());
    ~FaultModule();
    FaultModule(const FaultModule&) = delete;
    FaultModule& operator=(const FaultModule&) = delete;

    const std::string& path() const { return modulePath; }

    void reset();
    // Answer the nth call of function with rv (nth 0: every call), without
    // asking SoftHSM unless forward is set.
    void failCall(const std::string& function, unsigned long nth, CK_RV rv, bool forward = false);
    void hideUninitialised(bool hide);
    void reportSlots(unsigned long count);
    // After the real signature: report this length (CKR_OK stays), or flip its bits.
    void reportSignatureLength(CK_ULONG length);
    void garbleSignature();
    // Report this many modulus bytes written, whatever the module wrote.
    void reportModulusLength(CK_ULONG length);
    // Hand a shorter modulus back as this many bytes, zero bytes in front.
    void padModulus(CK_ULONG length);
    // Answer C_GetTokenInfo with CKR_OK and write nothing.
    void leaveTokenInfoUnfilled();
    // List every slot with bit 32 set, and take only such ids (64-bit CK_ULONG).
    void wideSlotIds();
    unsigned long callCount(const std::string& function) const;

    // Any function the module exports, for calling it behind the processor's back.
    void* symbol(const std::string& name) const;

    std::vector<RecordedCall> calls() const;
    // The names of the functions called, in order.
    std::vector<std::string> sequence() const;
    // The calls of one function, in order.
    std::vector<RecordedCall> callsOf(const std::string& function) const;

private:
    template <typename Function>
    Function control(const char* name) const;

    std::string modulePath;
    void* handle = nullptr;
};

ModuleCounts moduleCounts();
