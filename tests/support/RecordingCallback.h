// A callback object that records every report it receives, and can start
// the next step from inside a report, as the library's own chain does.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "token/PEXLORCBInterface.h"

struct CallbackEvent {
    std::string operation; // "OnPexlorInit", "OnAuthResult", ...
    int32_t status = 0;
    std::string text;
    CK_ULONG tokenCount = 0;
    std::vector<CK_SLOT_ID> slotIds; // the entries read: at most tokenCount, never more than ten
    // OnTokensListFound: the entries still held the same ids once the report
    // (and every flow started from it) had returned.
    bool slotListKept = false;
    TokenInfoDetails tokenInfo;
};

class RecordingCallback : public PEXLORCBInterface {
public:
    static constexpr CK_ULONG SLOT_LIST_ROOM = 10;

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

    std::vector<std::string> operations() const;
    // The last event of that operation; throws when there is none.
    const CallbackEvent& last(const std::string& operation) const;
    size_t count(const std::string& operation) const;

    std::vector<CallbackEvent> events;
    // Runs inside the report, after the event is recorded.
    std::function<void(const CallbackEvent&)> onEvent;

private:
    static CallbackEvent makeEvent(const char* operation, int32_t status, const std::string& text);
    void record(CallbackEvent event);
};
