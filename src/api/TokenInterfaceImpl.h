// The callback chain: each report of the processor starts the next token
// step, so one export runs its whole flow inside its call to PEXLOR_Init.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "token/CertEntry.h"
#include "token/Cryptoki.h"
#include "token/PEXLORCBInterface.h"
#include "token/TokenInfoDetails.h"

constexpr const char* INIT_FAILED_MESSAGE = "Unable to initialize token";
constexpr const char* SERIAL_DETAILS_SEPARATOR = "$@";
constexpr CK_ULONG MAX_LISTED_TOKENS = 10;

class TokenInterfaceImpl : public PEXLORCBInterface {
public:
    TokenInterfaceImpl() = default;
    TokenInterfaceImpl(const TokenInterfaceImpl&) = delete;
    TokenInterfaceImpl& operator=(const TokenInterfaceImpl&) = delete;
    ~TokenInterfaceImpl() override = default;

    void OnPexlorInit(int32_t statusCode) override;
    void OnAuthResult(int32_t statusCode, std::string msgIfAny) override;
    void OnTokensListFound(CK_ULONG tokenCount, CK_SLOT_ID* slotIds) override;
    void OnTokenDetailsFound(int32_t statusCode, TokenInfoDetails tokenInfoDetails) override;
    void OnPexlorDeInit(int32_t statusCode, std::string msg) override;
    void OnCSRGenerationCompleted(int32_t statusCode, std::string data) override;
    void OnCertificateImported(int32_t statusCode, std::string data) override;
    void OnSigningCompleted(int32_t statusCode, std::string data) override;
    void OnResetCompleted(int32_t statusCode, std::string errorMsgIfAny) override;
    void OnTokenCertificatesFetched(int32_t statusCode, std::list<CertEntry> certsList,
                                    std::string errorMsgIfAny) override;

    // The flow's outcome as the exports report it.
    int32_t status = 0;
    std::string errorMessage;

private:
    // Keeps the first status that leaves the processor's sticky error set.
    void noteFailure(int32_t statusCode);

    // Set once the request step has shut the module down inside the chain;
    // the token list then asks nothing more of it.
    bool moduleReleased = false;
    // The first failure in this flow that leaves the processor's sticky error
    // set, 0 while there is none. The session and login steps of every later
    // token then do nothing, and the success that their authorisation reports
    // is only a token query's leftover.
    int32_t stickyFailure = 0;
    // Set once a login flow has taken a listed token further than its details.
    bool tokenTaken = false;
};

extern TokenInterfaceImpl tokenInterface;
