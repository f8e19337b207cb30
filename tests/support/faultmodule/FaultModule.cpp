// A PKCS#11 module for tests: exports the functions the processor calls
// (token/CryptokiFunctions.h), forwards each to SoftHSM, records it and fails
// it on request. A build with PEXLOR_FAULT_OMIT_<name> leaves that one
// function out.
#include <cstring>
#include <vector>

#include "faultmodule/CallRecorder.h"
#include "faultmodule/ModuleCounters.h"
#include "token/ModuleExports.h"

// C linkage keeps the plain PKCS#11 names that a lookup by dlsym needs, and default visibility
// exports them even in a build that hides symbols.
#define PEXLOR_CK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Runs while the library is being loaded, so a load is counted even when no PKCS#11 function is
// called afterwards.
__attribute__((constructor)) void moduleLoaded()
{
    pexlorCounters_moduleLoaded();
}
__attribute__((destructor)) void moduleUnloaded()
{
    pexlorCounters_moduleUnloaded();
}

// The module's answer when SoftHSM or one of its functions cannot be had.
constexpr CK_RV NO_REAL_MODULE = CKR_GENERAL_ERROR;

// Function is a tag of Fn: the real module's function of that name and type.
template <typename Function, typename... Arguments>
CK_RV forward(Arguments... arguments)
{
    // Name and pointer type come from the same tag, so they cannot drift apart. A function that is
    // not found gives an error code instead of a call through null.
    const auto function = fault::real<typename Function::Pointer>(Function::name);
    return function == nullptr ? NO_REAL_MODULE : function(arguments...);
}

// The interceptor of one listed function, named by its tag.
template <typename Function>
struct Intercepted : fault::Interceptor {
    // Creating this object counts the call and picks its rule, so an exported function must make
    // exactly one per call.
    Intercepted() : fault::Interceptor(Function::name) {}
};

// Asks the real module unless a rule answers instead; returns the answer
// the caller gets.
template <typename Function, typename... Arguments>
CK_RV passOn(Intercepted<Function>& interceptor, Arguments... arguments)
{
    // This value reaches the caller only if the module was asked: forwards is false only when a
    // rule applies, and answer then returns the rule's value. With a forwarding rule the real
    // effect remains, so a session may be open although the caller is told that opening failed.
    CK_RV rv = CKR_OK;
    if (interceptor.forwards()) {
        rv = forward<Function>(arguments...);
    }
    return interceptor.answer(rv);
}

// The calls that take a session handle and nothing else.
template <typename Function>
[[maybe_unused]] CK_RV sessionCall(CK_SESSION_HANDLE hSession)
{
    Intercepted<Function> interceptor;
    interceptor.call.session = hSession;
    return interceptor.commit(passOn(interceptor, hSession));
}

// Slot ids that the list answer is made of, when it is not SoftHSM's own.
[[maybe_unused]] bool listedSlots(CK_BBOOL tokenPresent, std::vector<CK_SLOT_ID>& slots, CK_RV& rv)
{
    // Made-up slots take precedence over the other slot options, and SoftHSM is not asked. A count
    // of 3 gives the base id, base + 1 and base + 2.
    if (fault::reportedSlotCount() > 0) {
        for (CK_ULONG index = 0; index < fault::reportedSlotCount(); ++index) {
            slots.push_back(FAKE_SLOT_ID_BASE + index);
        }
        rv = CKR_OK;
        return true;
    }
    // False tells the caller to forward the request with its own buffer; rv is left untouched.
    if (!fault::hidesUninitialised() && !fault::widensSlotIds()) {
        return false;
    }
    CK_ULONG count = 0;
    // The first call, without a buffer, asks for the number of slots and the second fetches the
    // ids. Both use forward directly, so they are neither counted nor logged and no rule applies
    // to them.
    rv = forward<Fn::C_GetSlotList>(tokenPresent, static_cast<CK_SLOT_ID*>(nullptr), &count);
    std::vector<CK_SLOT_ID> all(count);
    if (rv == CKR_OK && count > 0) {
        rv = forward<Fn::C_GetSlotList>(tokenPresent, all.data(), &count);
        // The second call may report fewer slots than the first; without the resize, the leftover
        // zero entries would be listed as slot 0.
        all.resize(count);
    }
    for (const CK_SLOT_ID slot : all) {
        CK_TOKEN_INFO info{};
        // Token info is asked for only while uninitialised tokens are hidden. A slot whose info
        // cannot be read is dropped as well.
        if (fault::hidesUninitialised() &&
            (forward<Fn::C_GetTokenInfo>(slot, &info) != CKR_OK || (info.flags & CKF_TOKEN_INITIALIZED) == 0)) {
            continue;
        }
        // The bit is added only now because the token info call above needs SoftHSM's own id.
        slots.push_back(fault::widensSlotIds() ? (slot | WIDE_SLOT_BIT) : slot);
    }
    return true;
}

// The real slot behind an id the module listed; false for an id without the
// bit while wide slot ids are on.
[[maybe_unused]] bool realSlot(CK_SLOT_ID listed, CK_SLOT_ID& real)
{
    // The bit is cleared whether or not the option is on. While it is on, slot 5 is listed as 5
    // with the bit and maps back to 5, but a plain 5 is refused, which exposes a caller that loses
    // the bit on the way.
    real = listed & ~WIDE_SLOT_BIT;
    return !fault::widensSlotIds() || (listed & WIDE_SLOT_BIT) != 0;
}

// Answers a slot-list call from a list of our own, with PKCS#11's rules for
// a missing or too small buffer.
[[maybe_unused]] CK_RV answerSlotList(const std::vector<CK_SLOT_ID>& slots, CK_SLOT_ID* pSlotList, CK_ULONG* pulCount)
{
    // The buffer size has to be read before the count is overwritten. With 3 slots and room for 2,
    // the count becomes 3, no id is written and the answer is CKR_BUFFER_TOO_SMALL.
    const CK_ULONG room = *pulCount;
    *pulCount = slots.size();
    if (pSlotList == nullptr) {
        return CKR_OK;
    }
    if (room < slots.size()) {
        return CKR_BUFFER_TOO_SMALL;
    }
    for (size_t index = 0; index < slots.size(); ++index) {
        pSlotList[index] = slots[index];
    }
    return CKR_OK;
}

// A modulus the module wrote, moved to the end of the padded length with zero
// bytes in front, as a module that reports its keys at a fixed width would.
[[maybe_unused]] void padModulus(CK_ATTRIBUTE& modulus, CK_ULONG room)
{
    // With padding to 260 and 256 bytes written into a buffer of 300, the modulus moves to offset
    // 4 behind four zero bytes and its length becomes 260. Nothing changes for a length query, for
    // a modulus already that long, or when the padded length exceeds the room.
    const CK_ULONG padded = fault::modulusPadding();
    const CK_ULONG written = modulus.ulValueLen;
    if (padded == 0 || modulus.pValue == nullptr || written >= padded || padded > room) {
        return;
    }
    auto* bytes = static_cast<unsigned char*>(modulus.pValue);
    // Source and target overlap, hence memmove, and the move must come before the zeros are
    // written over the old start.
    std::memmove(bytes + (padded - written), bytes, written);
    std::memset(bytes, 0, padded - written);
    modulus.ulValueLen = padded;
}

} // namespace

#ifndef PEXLOR_FAULT_OMIT_C_Initialize
PEXLOR_CK_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    Intercepted<Fn::C_Initialize> interceptor;
    interceptor.call.argumentNull = pInitArgs == nullptr;
    const CK_RV rv = passOn(interceptor, pInitArgs);
    // The counter is given the answer after any rule, so an initialisation failed on request
    // counts as failed even if SoftHSM did initialise.
    pexlorCounters_initializeCalled(rv == CKR_OK);
    return interceptor.commit(rv);
}
#endif

#ifndef PEXLOR_FAULT_OMIT_C_Finalize
PEXLOR_CK_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    Intercepted<Fn::C_Finalize> interceptor;
    interceptor.call.argumentNull = pReserved == nullptr;
    // Counted before the call is passed on, and therefore also when a rule blocks it or SoftHSM
    // refuses.
    pexlorCounters_finalizeCalled();
    return interceptor.commit(passOn(interceptor, pReserved));
}
#endif

#ifndef PEXLOR_FAULT_OMIT_C_GetSlotList
PEXLOR_CK_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* pSlotList, CK_ULONG* pulCount)
{
    Intercepted<Fn::C_GetSlotList> interceptor;
    RecordedCall& call = interceptor.call;
    call.flags = tokenPresent;
    call.argumentNull = pSlotList == nullptr;
    // Taken before the call because the same variable carries the buffer size in and the slot
    // count out.
    call.countIn = pulCount != nullptr ? *pulCount : 0;
    CK_RV rv = CKR_OK;
    // SoftHSM is not asked without a count to write to, though a rule can still replace this
    // answer.
    if (pulCount == nullptr) {
        rv = CKR_ARGUMENTS_BAD;
    } else if (!interceptor.forwards()) {
        *pulCount = 0;
    } else {
        std::vector<CK_SLOT_ID> slots;
        if (listedSlots(tokenPresent, slots, rv)) {
            if (rv == CKR_OK) {
                rv = answerSlotList(slots, pSlotList, pulCount);
            }
        } else {
            rv = forward<Fn::C_GetSlotList>(tokenPresent, pSlotList, pulCount);
        }
    }
    // The rule comes last, so a forwarding rule can return an error after the list and count have
    // been written.
    rv = interceptor.answer(rv);
    if (pulCount != nullptr) {
        call.countOut = *pulCount;
        // With CKR_BUFFER_TOO_SMALL the count is larger than the caller's buffer, so the ids are
        // not read then.
        if (rv == CKR_OK && pSlotList != nullptr) {
            call.slots.assign(pSlotList, pSlotList + *pulCount);
        }
    }
    return interceptor.commit(rv);
}
#endif

#ifndef PEXLOR_FAULT_OMIT_C_GetTokenInfo
PEXLOR_CK_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* pInfo)
{
    Intercepted<Fn::C_GetTokenInfo> interceptor;
    // The log keeps the id as the caller passed it, including the wide bit, while SoftHSM gets the
    // id without it.
    interceptor.call.slotId = slotID;
    CK_SLOT_ID real = 0;
    if (!realSlot(slotID, real)) {
        return interceptor.commit(interceptor.answer(CKR_SLOT_ID_INVALID));
    }
    // pInfo is not touched although the default answer is CKR_OK, so the caller is left with
    // whatever the structure held before.
    if (fault::leavesTokenInfoUnfilled()) {
        return interceptor.commit(interceptor.answer(CKR_OK));
    }
    return interceptor.commit(passOn(interceptor, real, pInfo));
}
#endif

#ifndef PEXLOR_FAULT_OMIT_C_OpenSession
PEXLOR_CK_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                                     CK_SESSION_HANDLE* phSession)
{
    Intercepted<Fn::C_OpenSession> interceptor;
    RecordedCall& call = interceptor.call;
    call.slotId = slotID;
    call.flags = flags;
    // True only when both the application pointer and the callback are null.
    call.argumentNull = pApplication == nullptr && Notify == nullptr;
    CK_SLOT_ID real = 0;
    if (!realSlot(slotID, real)) {
        return interceptor.commit(interceptor.answer(CKR_SLOT_ID_INVALID));
    }
    const CK_RV rv = passOn(interceptor, real, flags, pApplication, Notify, phSession);
    // A failed open need not write the handle, so it is read only after CKR_OK.
    if (phSession != nullptr && rv == CKR_OK) {
        call.session = *phSession;
    }
    return interceptor.commit(rv);
}
#endif

#ifndef PEXLOR_FAULT_OMIT_C_CloseSession
PEXLOR_CK_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return sessionCall<Fn::C_CloseSession>(hSession);
}
#endif

#ifndef PEXLOR_FAULT_OMIT_C_Login
PEXLOR_CK_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen)
{
    Intercepted<Fn::C_Login> interceptor;
    RecordedCall& call = interceptor.call;
    call.session = hSession;
    call.userType = userType;
    // Only the length of the PIN goes into the log, not the PIN itself.
    call.pinLength = ulPinLen;
    return interceptor.commit(passOn(interceptor, hSession, userType, pPin, ulPinLen));
}
#endif

#ifndef PEXLOR_FAULT_OMIT_C_Logout
PEXLOR_CK_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return sessionCall<Fn::C_Logout>(hSession);
}
#endif

#ifndef PEXLOR_FAULT_OMIT_C_GenerateKeyPair
PEXLOR_CK_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                                         CK_ATTRIBUTE* pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                         CK_ATTRIBUTE* pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                         CK_OBJECT_HANDLE* phPublicKey, CK_OBJECT_HANDLE* phPrivateKey)
{
    Intercepted<Fn::C_GenerateKeyPair> interceptor;
    RecordedCall& call = interceptor.call;
    call.session = hSession;
    fault::recordMechanism(call, pMechanism);
    // Both templates are copied with their values before the call, so the log shows what was asked
    // for even if key generation fails.
    call.firstTemplate = fault::copyTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount, true);
    call.secondTemplate = fault::copyTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, true);
    const CK_RV rv = passOn(interceptor,
                            hSession,
                            pMechanism,
                            pPublicKeyTemplate,
                            ulPublicKeyAttributeCount,
                            pPrivateKeyTemplate,
                            ulPrivateKeyAttributeCount,
                            phPublicKey,
                            phPrivateKey);
    if (rv == CKR_OK && phPublicKey != nullptr && phPrivateKey != nullptr) {
        call.object = *phPublicKey;
        call.secondObject = *phPrivateKey;
    }
    return interceptor.commit(rv);
}
#endif

#ifndef PEXLOR_FAULT_OMIT_C_GetAttributeValue
PEXLOR_CK_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                           CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    Intercepted<Fn::C_GetAttributeValue> interceptor;
    RecordedCall& call = interceptor.call;
    call.session = hSession;
    call.object = hObject;
    call.countIn = ulCount;
    // Copied before the call and without values, since the buffers are still to be filled. The
    // lengths kept here are the buffer sizes, which the module overwrites with the lengths it
    // wrote.
    call.firstTemplate = fault::copyTemplate(pTemplate, ulCount, false);
    CK_RV rv = CKR_OK;
    // Uses forward instead of passOn so that the steps below go by the module's own answer; the
    // rule's value is put in at the very end.
    if (interceptor.forwards()) {
        rv = forward<Fn::C_GetAttributeValue>(hSession, hObject, pTemplate, ulCount);
    }
    for (CK_ULONG index = 0; rv == CKR_OK && index < ulCount; ++index) {
        if (pTemplate[index].type == CKA_MODULUS) {
            // The length saved before the call is the room the caller offered, which padModulus
            // needs to decide whether the padded value fits.
            padModulus(pTemplate[index], call.firstTemplate[index].length);
            // Set after the padding and therefore wins over it. Only the reported length changes;
            // the bytes stay as they are.
            if (fault::modulusLength() != 0) {
                pTemplate[index].ulValueLen = fault::modulusLength();
            }
        }
    }
    if (rv == CKR_OK) {
        // Taken after the modulus changes, so the log holds the attributes as the caller gets
        // them.
        call.resultTemplate = fault::copyTemplate(pTemplate, ulCount, true);
    }
    return interceptor.commit(interceptor.answer(rv));
}
#endif

#ifndef PEXLOR_FAULT_OMIT_C_CreateObject
PEXLOR_CK_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                      CK_OBJECT_HANDLE* phObject)
{
    Intercepted<Fn::C_CreateObject> interceptor;
    RecordedCall& call = interceptor.call;
    call.session = hSession;
    call.countIn = ulCount;
    call.firstTemplate = fault::copyTemplate(pTemplate, ulCount, true);
    const CK_RV rv = passOn(interceptor, hSession, pTemplate, ulCount, phObject);
    // The new object's handle is logged only on success; otherwise the record keeps its default.
    if (rv == CKR_OK && phObject != nullptr) {
        call.object = *phObject;
    }
    return interceptor.commit(rv);
}
#endif

#ifndef PEXLOR_FAULT_OMIT_C_FindObjectsInit
PEXLOR_CK_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    Intercepted<Fn::C_FindObjectsInit> interceptor;
    RecordedCall& call = interceptor.call;
    call.session = hSession;
    call.countIn = ulCount;
    call.firstTemplate = fault::copyTemplate(pTemplate, ulCount, true);
    return interceptor.commit(passOn(interceptor, hSession, pTemplate, ulCount));
}
#endif

#ifndef PEXLOR_FAULT_OMIT_C_FindObjects
PEXLOR_CK_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE* phObject, CK_ULONG ulMaxObjectCount,
                                     CK_ULONG* pulObjectCount)
{
    Intercepted<Fn::C_FindObjects> interceptor;
    RecordedCall& call = interceptor.call;
    call.session = hSession;
    call.countIn = ulMaxObjectCount;
    // When a rule blocks the call nobody else sets the count. Zero makes a rule that answers
    // CKR_OK look like a search without matches instead of leaving an old number in place.
    if (!interceptor.forwards() && pulObjectCount != nullptr) {
        *pulObjectCount = 0;
    }
    const CK_RV rv = passOn(interceptor, hSession, phObject, ulMaxObjectCount, pulObjectCount);
    if (pulObjectCount != nullptr) {
        call.countOut = *pulObjectCount;
        // Only the first handle found is logged; countOut tells how many there were.
        if (*pulObjectCount > 0 && phObject != nullptr) {
            call.object = *phObject;
        }
    }
    return interceptor.commit(rv);
}
#endif

#ifndef PEXLOR_FAULT_OMIT_C_FindObjectsFinal
PEXLOR_CK_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return sessionCall<Fn::C_FindObjectsFinal>(hSession);
}
#endif

#ifndef PEXLOR_FAULT_OMIT_C_SignInit
PEXLOR_CK_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey)
{
    Intercepted<Fn::C_SignInit> interceptor;
    RecordedCall& call = interceptor.call;
    call.session = hSession;
    call.object = hKey;
    // The mechanism is logged here because C_Sign does not receive one.
    fault::recordMechanism(call, pMechanism);
    return interceptor.commit(passOn(interceptor, hSession, pMechanism, hKey));
}
#endif

#ifndef PEXLOR_FAULT_OMIT_C_Sign
PEXLOR_CK_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                              CK_ULONG* pulSignatureLen)
{
    Intercepted<Fn::C_Sign> interceptor;
    RecordedCall& call = interceptor.call;
    call.session = hSession;
    call.countIn = ulDataLen;
    if (pData != nullptr) {
        call.data.assign(pData, pData + ulDataLen);
    }
    // Read before the call, while it still holds the size of the caller's signature buffer.
    call.signatureRoom = pulSignatureLen != nullptr ? *pulSignatureLen : 0;
    const CK_RV rv = passOn(interceptor, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
    // A length query, with no signature buffer, keeps SoftHSM's answer: neither option below
    // applies to it.
    if (rv == CKR_OK && pulSignatureLen != nullptr && pSignature != nullptr) {
        // Flips the bits of each byte, so 0x0F becomes 0xF0, and keeps the length. It has to run
        // before the length is replaced, because the loop is bounded by the length SoftHSM wrote.
        for (CK_ULONG index = 0; fault::garblesSignature() && index < *pulSignatureLen; ++index) {
            pSignature[index] = static_cast<CK_BYTE>(~pSignature[index]);
        }
        // A flag of its own decides this, so that a length of 0 can be reported too.
        if (fault::signatureLengthSet()) {
            *pulSignatureLen = fault::signatureLength();
        }
    }
    if (pulSignatureLen != nullptr) {
        // Read after the override, so the log shows the length the caller sees.
        call.countOut = *pulSignatureLen;
    }
    return interceptor.commit(rv);
}
#endif
