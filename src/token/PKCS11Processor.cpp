// The processor instance, module loading and shutdown, and the rules every
// module call follows.
#include "token/PKCS11Processor.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "common/Trace.h"

namespace {

// The loaded vendor module; null while none is loaded.
platform::ModuleHandle pkcs11Module = nullptr;

constexpr const char* DEFAULT_MODULE_PATH = "eTPKCS11.dll";

} // namespace

PKCS11Processor* PKCS11Processor::getInstance()
{
    static PKCS11Processor instance;
    return &instance;
}

void PKCS11Processor::setCallback(PEXLORCBInterface* newCallback)
{
    callback = newCallback;
}

platform::ModuleFunction PKCS11Processor::findModuleFunction(const char* functionName)
{
    return platform::findFunction(pkcs11Module, functionName);
}

void PKCS11Processor::recordStep(const char* functionName, CK_RV rv, const ModuleStep& step)
{
    currentStatusMsg = ckrToString(rv);
    if (rv != CKR_OK) {
        recordFailure(step.failureStatus);
    } else if (step.onSuccess == OnSuccess::SetStatusOk) {
        statusCode = STATUS_OK;
    }
    PEXLOR_TRACE("PKCS11Processor::recordStep", functionName, " : ", currentStatusMsg);
}

void PKCS11Processor::recordFailure(int32_t failureStatus)
{
    statusCode = failureStatus;
    if (statusLeavesStickyError(failureStatus)) {
        hasError = true;
    }
}

void PKCS11Processor::initializeLibrary(PEXLORCBInterface* newCallback, std::string modulePath)
{
    callback = newCallback;

    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    ERR_load_ASN1_strings();
    ERR_load_CRYPTO_strings();
    ERR_load_ERR_strings();

    if (modulePath.empty()) {
        modulePath = DEFAULT_MODULE_PATH;
    }
    // An earlier handle is replaced without unloading its module.
    const platform::ModuleHandle earlierModule = pkcs11Module;
    pkcs11Module = platform::loadModule(modulePath);
    PEXLOR_TRACE("PKCS11Processor::initializeLibrary", " module loaded : ", pkcs11Module != nullptr);
    if (pkcs11Module == nullptr) {
        // An initialisation still in force keeps the module it was made with,
        // so that deInitToken can still finalise and unload it.
        if (isLibraryInitialized) {
            pkcs11Module = earlierModule;
        }
        report(&PEXLORCBInterface::OnPexlorInit, STATUS_LOAD_LIBRARY_FAILED);
        return;
    }
    if (callModule<Fn::C_Initialize>(CK_VOID_PTR{nullptr}) != CKR_OK) {
        // deInitToken never unloads a module that is not initialised, so one
        // kept here would stay loaded after the export.
        platform::unloadModule(pkcs11Module);
        pkcs11Module = isLibraryInitialized ? earlierModule : nullptr;
        report(&PEXLORCBInterface::OnPexlorInit, STATUS_INITIALIZE_FAILED);
        return;
    }
    isLibraryInitialized = true;
    report(&PEXLORCBInterface::OnPexlorInit, STATUS_OK);
}

void PKCS11Processor::deInitToken()
{
    if (!isLibraryInitialized) {
        return;
    }
    callback = nullptr;
    isLibraryInitialized = false;
    statusCode = STATUS_RESET;
    currentStatusMsg.clear();

    if (isUserLoggedIn) {
        logOutFromToken();
    }
    isUserLoggedIn = false;

    endTokenSession();
    sessionHandle = 0;

    // Its result is of no use here; a module without it is unloaded all the same.
    callModule<Fn::C_Finalize>(CK_VOID_PTR{nullptr});
    platform::unloadModule(pkcs11Module);

    hasError = false;
    pkcs11Module = nullptr;
    PEXLOR_TRACE("PKCS11Processor::deInitToken", " status : ", statusCode);
}

void PKCS11Processor::endTokenSession()
{
    if (hasError) {
        return;
    }
    runStep<Fn::C_CloseSession>({STATUS_CLOSE_SESSION_FAILED}, sessionHandle);
}

void PKCS11Processor::logOutFromToken()
{
    if (hasError) {
        return;
    }
    runStep<Fn::C_Logout>({STATUS_LOGOUT_FAILED}, sessionHandle);
}
