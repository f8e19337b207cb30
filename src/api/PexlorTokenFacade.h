// The facade through which the exports and the callback chain reach the
// token processor: one operation per token step, each forwarded as it is.
#pragma once

#include <cstdint>
#include <string>

#include "token/AuthDetails.h"
#include "token/CSRDetails.h"
#include "token/CertImportDetails.h"
#include "token/Cryptoki.h"
#include "token/PEXLORCBInterface.h"

class PexlorToken {
public:
    static PexlorToken* getInstance();

    // reserved is not used; every caller passes 0.
    void PEXLOR_Init(PEXLORCBInterface* newCallback, int32_t reserved, std::string modulePath);
    void PEXLOR_ListTokens();
    void PEXLOR_GetTokenDetails(CK_SLOT_ID slotId);
    void PEXLOR_SetCallback(PEXLORCBInterface* newCallback);
    void PEXLOR_Authorize(AuthDetails authDetails);
    void PEXLOR_GenerateCSR(CSRDetails csrDetails);
    void PEXLOR_ImportCertificate(CertImportDetails certImportDetails);
    void PEXLOR_DeInit();

private:
    PexlorToken();
    ~PexlorToken();
    PexlorToken(const PexlorToken&) = delete;
    PexlorToken& operator=(const PexlorToken&) = delete;

    [[maybe_unused]] PEXLORCBInterface* callback = nullptr;
};
