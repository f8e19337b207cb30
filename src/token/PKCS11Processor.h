// The token processor: loads the vendor's PKCS#11 module, drives it one step
// at a time and reports every step through PEXLORCBInterface.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "crypto/CertInfo.h"
#include "platform/ModuleLoader.h"
#include "token/AuthDetails.h"
#include "token/CSRDetails.h"
#include "token/CertImportDetails.h"
#include "token/Cryptoki.h"
#include "token/PEXLORCBInterface.h"
#include "token/ProcessorStatus.h"
#include "token/SignDetails.h"

class PKCS11Processor {
public:
    static PKCS11Processor* getInstance();

    void setCallback(PEXLORCBInterface* newCallback);
    void initializeLibrary(PEXLORCBInterface* newCallback, std::string modulePath);
    void deInitToken();
    void endTokenSession();
    void logOutFromToken();

    static std::string ckrToString(CK_RV rv);

    void listTokens();
    void getTokenDetails(CK_SLOT_ID slotId);

    void autorizeToken(AuthDetails authDetails);
    void initSession(AuthDetails authDetails);
    void loginToToken(AuthDetails authDetails);

    void createRSAKeyPair(CSRDetails csrDetails, CK_OBJECT_HANDLE* privateKey, CK_OBJECT_HANDLE* publicKey);
    void getPubKeyData(CK_OBJECT_HANDLE publicKey, unsigned char* modulus, uint32_t* modulusLen,
                       unsigned char* exponent);

    CK_OBJECT_HANDLE getObjectHandle(CK_ATTRIBUTE* searchTemplate, CK_ULONG count);
    // modulus/modulusLen narrow the key search to the pair just generated; with
    // no modulus the search is by class and CKA_ID alone.
    void signData(SignDetails signDetails, const unsigned char* data, CK_ULONG length, unsigned char** signature,
                  CK_ULONG* signatureLength, const unsigned char* modulus = nullptr, CK_ULONG modulusLen = 0);

    void generateCSR(CSRDetails csrDetails);

    void importCertificate(CertImportDetails certImportDetails);
    void createCertObject(CertImportDetails certImportDetails, CertInfo certInfo, std::string nameEntry);

    std::string genCSRWithPkey(CSRDetails csrDetails, std::string privateKeyPem);

    PEXLORCBInterface* callback = nullptr;
    CK_SESSION_HANDLE sessionHandle = 0;
    bool hasError = false;
    bool isLibraryInitialized = false;
    bool isUserLoggedIn = false;
    int32_t statusCode = STATUS_RESET;
    std::string currentStatusMsg;

private:
    PKCS11Processor() = default;
    PKCS11Processor(const PKCS11Processor&) = delete;
    PKCS11Processor& operator=(const PKCS11Processor&) = delete;

    // Object searches leave statusCode alone when they succeed.
    enum class OnSuccess { SetStatusOk, KeepStatus };
    struct ModuleStep {
        int32_t failureStatus;
        OnSuccess onSuccess = OnSuccess::SetStatusOk;
    };

    static platform::ModuleFunction findModuleFunction(const char* functionName);
    // Looks the function (a tag of Fn) up in the loaded module right before the call. A
    // missing function, or no module, answers CKR_FUNCTION_NOT_SUPPORTED without a call.
    template <typename Function, typename... Args>
    static CK_RV callModule(Args... args);
    // The return value's name into currentStatusMsg, then the status word and the sticky flag.
    void recordStep(const char* functionName, CK_RV rv, const ModuleStep& step);
    template <typename Function>
    void recordStep(CK_RV rv, const ModuleStep& step)
    {
        recordStep(Function::name, rv, step);
    }
    // A step's failure status, and the sticky flag when the status table says it stays.
    void recordFailure(int32_t failureStatus);
    template <typename Function, typename... Args>
    CK_RV runStep(const ModuleStep& step, Args... args);
    // Calls one operation on the callback, skipped while none is set; touches nothing afterwards.
    template <typename Operation, typename... Args>
    void report(Operation operation, Args&&... args);

    // generateCSR's steps up to its report; every object they own is released on return.
    void buildTokenRequest(const CSRDetails& csrDetails);

    static constexpr CK_ULONG SLOT_LIST_CAPACITY = 10;
    static constexpr CK_ULONG MODULUS_LENGTH = 256;
    static constexpr CK_ULONG EXPONENT_READ_LENGTH = 4;
    static constexpr CK_ULONG SIGNATURE_BLOCK_LENGTH = 512;
};

template <typename Function, typename... Args>
CK_RV PKCS11Processor::callModule(Args... args)
{
    auto function = reinterpret_cast<typename Function::Pointer>(findModuleFunction(Function::name));
    if (function == nullptr) {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    return function(args...);
}

template <typename Function, typename... Args>
CK_RV PKCS11Processor::runStep(const ModuleStep& step, Args... args)
{
    CK_RV rv = callModule<Function>(args...);
    recordStep<Function>(rv, step);
    return rv;
}

template <typename Operation, typename... Args>
void PKCS11Processor::report(Operation operation, Args&&... args)
{
    if (callback != nullptr) {
        (callback->*operation)(std::forward<Args>(args)...);
    }
}
