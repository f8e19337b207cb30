// The callback chain of the token exports.
#include "api/TokenInterfaceImpl.h"

#include <algorithm>

#include "api/CallState.h"
#include "api/PexlorTokenFacade.h"
#include "common/Trace.h"
#include "token/ProcessorStatus.h"

TokenInterfaceImpl tokenInterface;

void TokenInterfaceImpl::OnPexlorInit(int32_t statusCode)
{
    PEXLOR_TRACE("TokenInterfaceImpl::OnPexlorInit", " statusCode ", statusCode);
    status = statusCode;
    stickyFailure = 0;
    if (statusCode == STATUS_OK) {
        PexlorToken::getInstance()->PEXLOR_ListTokens();
    } else {
        errorMessage = INIT_FAILED_MESSAGE;
    }
}

void TokenInterfaceImpl::OnTokensListFound(CK_ULONG tokenCount, CK_SLOT_ID* slotIds)
{
    PEXLOR_TRACE("TokenInterfaceImpl::OnTokensListFound", " tokenCount ", tokenCount);
    if (tokenCount == 0) {
        status = STATUS_NO_TOKEN;
        return;
    }
    moduleReleased = false;
    tokenTaken = false;
    const CK_ULONG listed = std::min(tokenCount, MAX_LISTED_TOKENS);
    for (CK_ULONG index = 0; index < listed && !moduleReleased; ++index) {
        const CK_SLOT_ID slotId = slotIds[index];
        currentSlotId = static_cast<int32_t>(static_cast<uint32_t>(slotId));
        PexlorToken::getInstance()->PEXLOR_GetTokenDetails(slotId);
    }
    // Every listed token passed over: the flow ends as if none were listed.
    if (operationCode != OP_GET_TOKEN_SERIAL_DETAILS && !tokenTaken && stickyFailure == 0) {
        status = STATUS_NO_TOKEN;
    }
}

void TokenInterfaceImpl::OnTokenDetailsFound(int32_t statusCode, TokenInfoDetails tokenInfoDetails)
{
    PEXLOR_TRACE("TokenInterfaceImpl::OnTokenDetailsFound", " statusCode ", statusCode);
    const bool logsIn = operationCode != OP_GET_TOKEN_SERIAL_DETAILS;
    // The login flows pass over a token that is not initialised, and importPFX
    // every token while no PIN is known: no session, no login, no status.
    if (logsIn && statusCode == STATUS_OK &&
        ((tokenInfoDetails.getFlags() & CKF_TOKEN_INITIALIZED) == 0 ||
         (operationCode == OP_IMPORT_PFX && !requestPinKnown()))) {
        return;
    }
    if (logsIn) {
        tokenTaken = true;
    }
    status = statusCode;
    if (statusCode != STATUS_OK) {
        noteFailure(statusCode);
        return;
    }
    if (operationCode == OP_GET_TOKEN_SERIAL_DETAILS) {
        // Token texts are fixed-width and short: this always fits.
        static_cast<void>(writeResultBuffer(serialDetailsBuffer,
                                            tokenInfoDetails.getSerialNumber() + SERIAL_DETAILS_SEPARATOR +
                                                tokenInfoDetails.getManufacturerID()));
        return;
    }
    AuthDetails authDetails = makeAuthDetails(tokenInfoDetails.getSlotId());
    PexlorToken* facade = PexlorToken::getInstance();
    facade->PEXLOR_SetCallback(&tokenInterface);
    facade->PEXLOR_Authorize(authDetails);
}

void TokenInterfaceImpl::OnAuthResult(int32_t statusCode, std::string /*msgIfAny*/)
{
    PEXLOR_TRACE("TokenInterfaceImpl::OnAuthResult", " statusCode ", statusCode);
    status = statusCode;
    if (statusCode != STATUS_OK) {
        noteFailure(statusCode);
        return;
    }
    // No session was opened for this token: report the failure that stopped it.
    if (stickyFailure != 0) {
        status = stickyFailure;
        return;
    }
    if (operationCode == OP_IMPORT_PFX) {
        return;
    }
    // Past a successful login the record is read; without one there is no job.
    if (currentRequest == nullptr) {
        return;
    }
    if (operationCode == OP_GENERATE_CSR) {
        PexlorToken::getInstance()->PEXLOR_GenerateCSR(makeCSRDetails(*currentRequest));
    } else {
        PexlorToken::getInstance()->PEXLOR_ImportCertificate(makeCertImportDetails(*currentRequest));
    }
}

void TokenInterfaceImpl::OnCSRGenerationCompleted(int32_t statusCode, std::string data)
{
    PEXLOR_TRACE("TokenInterfaceImpl::OnCSRGenerationCompleted", " statusCode ", statusCode);
    status = statusCode;
    PexlorToken::getInstance()->PEXLOR_DeInit();
    moduleReleased = true;
    // A request too long for the buffer is not handed out cut short.
    if (!writeResultBuffer(csrBuffer, data) && status == STATUS_OK) {
        status = STATUS_CSR_BUILD_FAILED;
    }
}

void TokenInterfaceImpl::OnCertificateImported(int32_t statusCode, std::string /*data*/)
{
    PEXLOR_TRACE("TokenInterfaceImpl::OnCertificateImported", " statusCode ", statusCode);
    status = statusCode;
    // A parsing code leaves the processor usable; a failed object creation does not.
    noteFailure(statusCode);
}

void TokenInterfaceImpl::noteFailure(int32_t statusCode)
{
    if (stickyFailure == 0 && statusLeavesStickyError(statusCode)) {
        stickyFailure = statusCode;
    }
}

void TokenInterfaceImpl::OnPexlorDeInit(int32_t statusCode, std::string /*msg*/)
{
    PEXLOR_TRACE("TokenInterfaceImpl::OnPexlorDeInit", " statusCode ", statusCode);
}

void TokenInterfaceImpl::OnSigningCompleted(int32_t statusCode, std::string /*data*/)
{
    PEXLOR_TRACE("TokenInterfaceImpl::OnSigningCompleted", " statusCode ", statusCode);
}

void TokenInterfaceImpl::OnResetCompleted(int32_t statusCode, std::string /*errorMsgIfAny*/)
{
    PEXLOR_TRACE("TokenInterfaceImpl::OnResetCompleted", " statusCode ", statusCode);
}

void TokenInterfaceImpl::OnTokenCertificatesFetched(int32_t statusCode, std::list<CertEntry> certsList,
                                                    std::string /*errorMsgIfAny*/)
{
    PEXLOR_TRACE(
        "TokenInterfaceImpl::OnTokenCertificatesFetched", " statusCode ", statusCode, " entries ", certsList.size());
}
