// Listing the slots that hold a token, and reading one token's information.
#include "token/PKCS11Processor.h"

#include "common/Trace.h"

namespace {

// Token text fields keep their full width, blanks and zero bytes included.
template <size_t Width>
std::string fixedWidthText(const CK_UTF8CHAR (&field)[Width])
{
    return std::string(reinterpret_cast<const char*>(field), Width);
}

} // namespace

void PKCS11Processor::listTokens()
{
    // Not cleared: only the entries the module reports are read.
    CK_SLOT_ID slotList[SLOT_LIST_CAPACITY];
    CK_ULONG slotCount = SLOT_LIST_CAPACITY;
    CK_RV rv = runStep<Fn::C_GetSlotList>({STATUS_NO_TOKEN}, CK_TRUE, slotList, &slotCount);
    if (rv != CKR_OK) {
        // The module may have left a count above the list's room, or entries unset.
        slotCount = 0;
    }
    PEXLOR_TRACE("PKCS11Processor::listTokens", " token count : ", slotCount);
    report(&PEXLORCBInterface::OnTokensListFound, slotCount, slotList);
}

void PKCS11Processor::getTokenDetails(CK_SLOT_ID slotId)
{
    // Zeroed, so that a module that answers without filling it leaves no stack bytes behind.
    CK_TOKEN_INFO tokenInfo{};
    CK_RV rv = runStep<Fn::C_GetTokenInfo>({STATUS_NO_TOKEN}, slotId, &tokenInfo);

    TokenInfoDetails tokenInfoDetails;
    if (rv == CKR_OK) {
        tokenInfoDetails.setLabel(fixedWidthText(tokenInfo.label));
        tokenInfoDetails.setManufacturerID(fixedWidthText(tokenInfo.manufacturerID));
        tokenInfoDetails.setModel(fixedWidthText(tokenInfo.model));
        tokenInfoDetails.setSerialNumber(fixedWidthText(tokenInfo.serialNumber));
        tokenInfoDetails.setFlags(static_cast<uint32_t>(tokenInfo.flags));
        tokenInfoDetails.setMaxSessionCount(static_cast<uint32_t>(tokenInfo.ulMaxSessionCount));
        tokenInfoDetails.setSessionCount(static_cast<uint32_t>(tokenInfo.ulSessionCount));
        tokenInfoDetails.setMaxRwSessionCount(static_cast<uint32_t>(tokenInfo.ulMaxRwSessionCount));
        tokenInfoDetails.setRwSessionCount(static_cast<uint32_t>(tokenInfo.ulRwSessionCount));
        tokenInfoDetails.setMaxPinLen(static_cast<uint32_t>(tokenInfo.ulMaxPinLen));
        tokenInfoDetails.setMinPinLen(static_cast<uint32_t>(tokenInfo.ulMinPinLen));
        tokenInfoDetails.setTotalPublicMemory(static_cast<uint32_t>(tokenInfo.ulTotalPublicMemory));
        tokenInfoDetails.setFreePublicMemory(static_cast<uint32_t>(tokenInfo.ulFreePublicMemory));
        tokenInfoDetails.setTotalPrivateMemory(static_cast<uint32_t>(tokenInfo.ulTotalPrivateMemory));
        tokenInfoDetails.setFreePrivateMemory(static_cast<uint32_t>(tokenInfo.ulFreePrivateMemory));
        tokenInfoDetails.setHardwareVersionMinor(tokenInfo.hardwareVersion.minor);
        tokenInfoDetails.setHardwareVersionMajor(tokenInfo.hardwareVersion.major);
        tokenInfoDetails.setFirmwareVersionMinor(tokenInfo.firmwareVersion.minor);
        tokenInfoDetails.setFirmwareVersionMajor(tokenInfo.firmwareVersion.major);
        tokenInfoDetails.setSlotId(slotId);
    }
    PEXLOR_TRACE("PKCS11Processor::getTokenDetails", " slot : ", slotId, " status : ", statusCode);
    report(&PEXLORCBInterface::OnTokenDetailsFound, statusCode, tokenInfoDetails);
}
