// Authorisation: a fresh session on the chosen slot and the user login.
#include "token/PKCS11Processor.h"

#include <openssl/crypto.h>

#include "common/Trace.h"
#include "platform/Sleep.h"

namespace {

// Replaces the current session with a new one and logs the user in, ending in one report to the
// callback. The steps share sessionHandle, statusCode and the sticky hasError: after a failure the
// later steps return at once, so the report carries the earlier status.
constexpr unsigned int PAUSE_BEFORE_SESSION_MS = 100;

} // namespace

void PKCS11Processor::autorizeToken(AuthDetails authDetails)
{
    // Logout needs the session still open, so it precedes the close. If it fails, the close, open
    // and login are skipped and 9007 is reported.
    if (isUserLoggedIn) {
        logOutFromToken();
        isUserLoggedIn = false;
    }
    if (sessionHandle != 0) {
        endTokenSession();
        sessionHandle = 0;
    }
    platform::sleepMilliseconds(PAUSE_BEFORE_SESSION_MS);
    initSession(authDetails);
    loginToToken(authDetails);
    PEXLOR_TRACE("PKCS11Processor::autorizeToken", " status : ", statusCode, " message : ", currentStatusMsg);
    report(&PEXLORCBInterface::OnAuthResult, statusCode, currentStatusMsg);
}

void PKCS11Processor::initSession(AuthDetails authDetails)
{
    if (hasError) {
        return;
    }
    // PKCS#11 requires CKF_SERIAL_SESSION on every open, so both modes set it.
    CK_FLAGS flags =
        authDetails.getOpenMode() == OPEN_MODE_READ_WRITE ? (CKF_RW_SESSION | CKF_SERIAL_SESSION) : CKF_SERIAL_SESSION;
    runStep<Fn::C_OpenSession>({STATUS_OPEN_SESSION_FAILED},
                               authDetails.getSlotId(),
                               flags,
                               CK_VOID_PTR{nullptr},
                               CK_NOTIFY{nullptr},
                               &sessionHandle);
}

void PKCS11Processor::loginToToken(AuthDetails authDetails)
{
    if (hasError) {
        return;
    }
    std::string pin = authDetails.getTokenPin();
    CK_RV rv = callModule<Fn::C_Login>(
        sessionHandle, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), CK_ULONG{pin.size()});
    OPENSSL_cleanse(pin.data(), pin.size());
    if (rv != CKR_OK) {
        // Close the session just opened before the login failure is recorded, so the close still runs.
        endTokenSession();
    }
    // Recorded last so that 9006 and the login's own message replace those the close left behind.
    recordStep<Fn::C_Login>(rv, {STATUS_LOGIN_FAILED});
}
