// The fault module's state: call counts, failure rules, options, the call log
// and the real module that every call is forwarded to.
#pragma once

#include "faultmodule/FaultRecord.h"

namespace fault {

// One intercepted call: counts it, finds the rule that applies and, at
// commit, stores the record in the log.
class Interceptor {
public:
    explicit Interceptor(const char* function);
    // Whether the real module is to be asked.
    bool forwards() const { return !ruleApplies || ruleForwards; }
    // The answer the caller gets: the rule's value when a rule applies.
    CK_RV answer(CK_RV moduleAnswer);
    CK_RV commit(CK_RV rv);

    RecordedCall call;

private:
    bool ruleApplies = false;
    bool ruleForwards = false;
    CK_RV ruleAnswer = CKR_OK;
};

std::vector<RecordedAttribute> copyTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, bool withValues);
void recordMechanism(RecordedCall& call, const CK_MECHANISM* mechanism);

bool hidesUninitialised();
unsigned long reportedSlotCount();
// The options of pexlorFault_reportSignatureLength and the ones after it.
bool signatureLengthSet();
CK_ULONG signatureLength();
bool garblesSignature();
CK_ULONG modulusLength();
CK_ULONG modulusPadding();
bool leavesTokenInfoUnfilled();
bool widensSlotIds();

// A function of the real module, or null when it cannot be had.
void* realFunction(const char* name);

template <typename Function>
Function real(const char* name)
{
    return reinterpret_cast<Function>(realFunction(name));
}

} // namespace fault
