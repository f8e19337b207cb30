// The interface through which the processor reports each token step.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "token/CertEntry.h"
#include "token/Cryptoki.h"
#include "token/TokenInfoDetails.h"

// Carries step results from the processor to its owner. Calls go through the processor's report(),
// which runs them directly on the calling thread and skips them while no callback is set. Since
// report() touches nothing afterwards, the status and message arguments are all a receiver gets of
// that step.
class PEXLORCBInterface {
public:
    virtual ~PEXLORCBInterface() = default;
    // Gets 1 after C_Initialize succeeds, 9001 when the module does not load, 9002 when
    // C_Initialize fails or is absent.
    virtual void OnPexlorInit(int32_t statusCode) = 0;
    virtual void OnAuthResult(int32_t statusCode, std::string msgIfAny) = 0;
    // slotIds points into the running listTokens' list; read at most tokenCount (<= 10) entries.
    virtual void OnTokensListFound(CK_ULONG tokenCount, CK_SLOT_ID* slotIds) = 0;
    virtual void OnTokenDetailsFound(int32_t statusCode, TokenInfoDetails tokenInfoDetails) = 0;
    virtual void OnPexlorDeInit(int32_t statusCode, std::string msg) = 0;
    virtual void OnCSRGenerationCompleted(int32_t statusCode, std::string data) = 0;
    virtual void OnCertificateImported(int32_t statusCode, std::string data) = 0;
    virtual void OnSigningCompleted(int32_t statusCode, std::string data) = 0;
    virtual void OnResetCompleted(int32_t statusCode, std::string errorMsgIfAny) = 0;
    virtual void OnTokenCertificatesFetched(int32_t statusCode, std::list<CertEntry> certsList,
                                            std::string errorMsgIfAny) = 0;
};
