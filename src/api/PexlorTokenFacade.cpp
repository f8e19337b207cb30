// Token facade: forwards every step to the process-wide processor.
#include "api/PexlorTokenFacade.h"

#include <utility>

#include "common/Trace.h"
#include "token/PKCS11Processor.h"

PexlorToken* PexlorToken::getInstance()
{
    static PexlorToken instance;
    return &instance;
}

// The processor is created first so that it is destroyed after the facade:
// the facade's destructor still needs it at unload.
PexlorToken::PexlorToken()
{
    PKCS11Processor::getInstance();
}

// Runs at unload: shuts down a module that a flow left initialised.
PexlorToken::~PexlorToken()
{
    try {
        PKCS11Processor::getInstance()->deInitToken();
    } catch (...) {
    }
}

void PexlorToken::PEXLOR_Init(PEXLORCBInterface* newCallback, int32_t reserved, std::string modulePath)
{
    PEXLOR_TRACE("PexlorToken::PEXLOR_Init", " reserved ", reserved);
    PKCS11Processor::getInstance()->initializeLibrary(newCallback, std::move(modulePath));
}

void PexlorToken::PEXLOR_ListTokens()
{
    PKCS11Processor::getInstance()->listTokens();
}

void PexlorToken::PEXLOR_GetTokenDetails(CK_SLOT_ID slotId)
{
    PKCS11Processor::getInstance()->getTokenDetails(slotId);
}

void PexlorToken::PEXLOR_SetCallback(PEXLORCBInterface* newCallback)
{
    callback = newCallback;
    PKCS11Processor::getInstance()->setCallback(newCallback);
}

void PexlorToken::PEXLOR_Authorize(AuthDetails authDetails)
{
    PKCS11Processor::getInstance()->autorizeToken(authDetails);
}

void PexlorToken::PEXLOR_GenerateCSR(CSRDetails csrDetails)
{
    PKCS11Processor::getInstance()->generateCSR(csrDetails);
}

void PexlorToken::PEXLOR_ImportCertificate(CertImportDetails certImportDetails)
{
    PKCS11Processor::getInstance()->importCertificate(certImportDetails);
}

void PexlorToken::PEXLOR_DeInit()
{
    PKCS11Processor::getInstance()->deInitToken();
}
