// What the fault module records of each call, and the control functions it
// exports beside the PKCS#11 ones. The module and the tests are built by the
// same compiler into one process, so the records are shared as C++ values.
#pragma once

#include <string>
#include <vector>

#include "token/Cryptoki.h"

#define PEXLOR_FAULT_EXPORT __attribute__((visibility("default")))

struct RecordedAttribute {
    CK_ATTRIBUTE_TYPE type = 0;
    CK_ULONG length = 0;
    bool hasValue = false;
    std::vector<unsigned char> value; // the bytes the caller gave, or the module wrote
};

// One call; the fields that do not apply to the function stay at their start values.
struct RecordedCall {
    std::string function;
    CK_RV rv = CKR_OK;
    bool injected = false; // the answer came from a failure rule, not from the module

    bool argumentNull = false; // C_Initialize/C_Finalize argument, C_OpenSession application and notify
    CK_SLOT_ID slotId = 0;
    CK_SESSION_HANDLE session = 0;
    CK_FLAGS flags = 0; // C_OpenSession flags, C_GetSlotList tokenPresent
    CK_USER_TYPE userType = 0;
    CK_ULONG pinLength = 0;
    bool mechanismSet = false;
    CK_MECHANISM_TYPE mechanism = 0;
    bool mechanismParameterNull = false;
    CK_ULONG mechanismParameterLength = 0;
    CK_OBJECT_HANDLE object = 0;       // the object or key a call works on, or the handle it made
    CK_OBJECT_HANDLE secondObject = 0; // C_GenerateKeyPair: the private key's handle
    CK_ULONG countIn = 0;              // slot-list room, template count, objects asked for, data length
    CK_ULONG countOut = 0;             // slots reported, objects found, signature length
    CK_ULONG signatureRoom = 0;
    std::vector<CK_SLOT_ID> slots;
    std::vector<unsigned char> data;
    std::vector<RecordedAttribute> firstTemplate;  // the template; the public one of C_GenerateKeyPair
    std::vector<RecordedAttribute> secondTemplate; // the private template of C_GenerateKeyPair
    std::vector<RecordedAttribute> resultTemplate; // C_GetAttributeValue: the values written back
};

extern "C" {
// Forget the log, the call counts, every rule and every option.
PEXLOR_FAULT_EXPORT void pexlorFault_reset();
// Answer the nth call (1-based, counted since the last reset) of the named
// function with rv; nth 0 means every call. Without forwarding, the real
// module is not asked and out-counts are set to 0; with forwarding, the call
// reaches the module and rv replaces its answer.
PEXLOR_FAULT_EXPORT void pexlorFault_failCall(const char* function, unsigned long nth, CK_RV rv, bool forward);
// Leave tokens that are not initialised out of C_GetSlotList.
PEXLOR_FAULT_EXPORT void pexlorFault_hideUninitialised(bool hide);
// Answer C_GetSlotList as a module holding this many tokens would (ids
// 0x5000 onwards); 0 switches the fake list off.
PEXLOR_FAULT_EXPORT void pexlorFault_reportSlots(unsigned long count);
// After the real C_Sign: answer CKR_OK with this signature length (set), or
// leave the length alone (not set).
PEXLOR_FAULT_EXPORT void pexlorFault_reportSignatureLength(bool set, CK_ULONG length);
// After the real C_Sign: flip every bit of the signature the module wrote.
PEXLOR_FAULT_EXPORT void pexlorFault_garbleSignature(bool garble);
// C_GetAttributeValue reports this length for CKA_MODULUS; 0 leaves it alone.
PEXLOR_FAULT_EXPORT void pexlorFault_reportModulusLength(CK_ULONG length);
// C_GetAttributeValue moves a shorter modulus to the end of this many bytes,
// zero bytes in front, when the caller gave that much room; 0 leaves it alone.
PEXLOR_FAULT_EXPORT void pexlorFault_padModulus(CK_ULONG length);
// C_GetTokenInfo answers CKR_OK without writing the structure.
PEXLOR_FAULT_EXPORT void pexlorFault_leaveTokenInfoUnfilled(bool leave);
// C_GetSlotList reports each slot id with bit 32 set (64-bit CK_ULONG only);
// the slot calls take that id for the real slot and refuse the id without it.
PEXLOR_FAULT_EXPORT void pexlorFault_wideSlotIds(bool wide);
PEXLOR_FAULT_EXPORT unsigned long pexlorFault_callCount(const char* function);
PEXLOR_FAULT_EXPORT const std::vector<RecordedCall>* pexlorFault_log();
}

constexpr CK_SLOT_ID FAKE_SLOT_ID_BASE = 0x5000;
// The bit that wide slot ids carry; 0 where CK_ULONG has 32 bits.
constexpr CK_SLOT_ID WIDE_SLOT_BIT = sizeof(CK_SLOT_ID) > 4 ? static_cast<CK_SLOT_ID>(0x100000000ULL) : 0;
