/*
 * Holds one process-wide state that a test fills and the intercepted calls read and extend. The
 * pexlorFault_ functions set rules and options; constructing an Interceptor counts the call and
 * picks its rule, answer puts the rule's value in place, and commit appends the finished record to
 * the log. Options are read through small getters, and functions of the real module are looked up
 * by name in a handle opened once. Rules are chosen at construction, so one must be added before
 * the call it is meant for.
 */
#include "faultmodule/CallRecorder.h"

#include <dlfcn.h>

#include <map>

namespace {

// An nth of 0 matches each call of the function; nth 2 matches only the second since the last
// reset. With forward set, the real call still happens and only its answer is replaced.
struct Rule {
    std::string function;
    unsigned long nth = 0;
    CK_RV rv = CKR_OK;
    bool forward = false;
};

struct FaultState {
    std::vector<RecordedCall> log;
    std::map<std::string, unsigned long> callCounts;
    std::vector<Rule> rules;
    bool hideUninitialised = false;
    unsigned long reportedSlots = 0;
    bool signatureLengthSet = false;
    CK_ULONG signatureLength = 0;
    bool garbleSignature = false;
    CK_ULONG modulusLength = 0;
    CK_ULONG modulusPadding = 0;
    bool leaveTokenInfoUnfilled = false;
    bool wideSlotIds = false;
};

FaultState& state()
{
    static FaultState instance;
    return instance;
}

// SoftHSM stays loaded for the life of the process: unloading and loading it
// again between flows is what the tests must not depend on.
void* realModule()
{
    // RTLD_LOCAL keeps the target's C_ functions out of the global scope, where they share names
    // with ours. A failed open is kept as null and not tried again.
    static void* handle = dlopen(PEXLOR_FAULT_TARGET_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return handle;
}

} // namespace

namespace fault {

Interceptor::Interceptor(const char* function)
{
    call.function = function;
    FaultState& current = state();
    // Counted before the rules are searched, so the first call is number 1 and calls that a rule
    // answers count too.
    const unsigned long number = ++current.callCounts[call.function];
    // The first matching rule in order of adding wins, so a rule for one nth must be added before
    // a catch-all for the same function.
    for (const Rule& rule : current.rules) {
        if (rule.function == call.function && (rule.nth == 0 || rule.nth == number)) {
            ruleApplies = true;
            ruleForwards = rule.forward;
            ruleAnswer = rule.rv;
            break;
        }
    }
}

CK_RV Interceptor::answer(CK_RV moduleAnswer)
{
    if (!ruleApplies) {
        return moduleAnswer;
    }
    // Has to happen before commit, which logs a copy of the record.
    call.injected = true;
    return ruleAnswer;
}

CK_RV Interceptor::commit(CK_RV rv)
{
    call.rv = rv;
    state().log.push_back(call);
    return rv;
}

std::vector<RecordedAttribute> copyTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, bool withValues)
{
    std::vector<RecordedAttribute> copies;
    if (attributes == nullptr) {
        return copies;
    }
    for (CK_ULONG index = 0; index < count; ++index) {
        RecordedAttribute copy;
        copy.type = attributes[index].type;
        copy.length = attributes[index].ulValueLen;
        copy.hasValue = attributes[index].pValue != nullptr;
        // PKCS#11 marks an unavailable attribute with a length of all one bits, which must not be
        // taken as a byte count.
        const bool readable = copy.hasValue && copy.length != static_cast<CK_ULONG>(-1);
        if (withValues && readable) {
            const auto* bytes = static_cast<const unsigned char*>(attributes[index].pValue);
            copy.value.assign(bytes, bytes + copy.length);
        }
        copies.push_back(copy);
    }
    return copies;
}

void recordMechanism(RecordedCall& call, const CK_MECHANISM* mechanism)
{
    call.mechanismSet = mechanism != nullptr;
    if (mechanism != nullptr) {
        call.mechanism = mechanism->mechanism;
        call.mechanismParameterNull = mechanism->pParameter == nullptr;
        call.mechanismParameterLength = mechanism->ulParameterLen;
    }
}

bool hidesUninitialised()
{
    return state().hideUninitialised;
}
unsigned long reportedSlotCount()
{
    return state().reportedSlots;
}
bool signatureLengthSet()
{
    return state().signatureLengthSet;
}
CK_ULONG signatureLength()
{
    return state().signatureLength;
}
bool garblesSignature()
{
    return state().garbleSignature;
}
CK_ULONG modulusLength()
{
    return state().modulusLength;
}
CK_ULONG modulusPadding()
{
    return state().modulusPadding;
}
bool leavesTokenInfoUnfilled()
{
    return state().leaveTokenInfoUnfilled;
}
bool widensSlotIds()
{
    return state().wideSlotIds && WIDE_SLOT_BIT != 0;
}

void* realFunction(const char* name)
{
    void* module = realModule();
    // A null handle must not reach dlsym: glibc takes it as the global scope and could find a
    // function of another module.
    return module == nullptr ? nullptr : dlsym(module, name);
}

} // namespace fault

extern "C" {

void pexlorFault_reset()
{
    // Clears log, counts, rules and options together, so nth starts from 1 again; the real module
    // stays open.
    state() = FaultState{};
}

void pexlorFault_failCall(const char* function, unsigned long nth, CK_RV rv, bool forward)
{
    state().rules.push_back(Rule{function, nth, rv, forward});
}

void pexlorFault_hideUninitialised(bool hide)
{
    state().hideUninitialised = hide;
}
void pexlorFault_reportSlots(unsigned long count)
{
    state().reportedSlots = count;
}

void pexlorFault_reportSignatureLength(bool set, CK_ULONG length)
{
    state().signatureLengthSet = set;
    state().signatureLength = length;
}
void pexlorFault_garbleSignature(bool garble)
{
    state().garbleSignature = garble;
}
void pexlorFault_reportModulusLength(CK_ULONG length)
{
    state().modulusLength = length;
}
void pexlorFault_padModulus(CK_ULONG length)
{
    state().modulusPadding = length;
}
void pexlorFault_leaveTokenInfoUnfilled(bool leave)
{
    state().leaveTokenInfoUnfilled = leave;
}
void pexlorFault_wideSlotIds(bool wide)
{
    state().wideSlotIds = wide;
}

unsigned long pexlorFault_callCount(const char* function)
{
    const auto found = state().callCounts.find(function);
    return found == state().callCounts.end() ? 0 : found->second;
}

const std::vector<RecordedCall>* pexlorFault_log()
{
    // This is the live log, not a copy: later calls may move its records and a reset empties it.
    return &state().log;
}
}
