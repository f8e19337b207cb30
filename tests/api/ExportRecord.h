// Test-side pieces for the export tests: a TokenRequest whose texts the test
// owns and a view of a 2048-byte result buffer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "PexlorToken.h"
#include "SoftHsmToken.h"
#include "TempDir.h"
#include "TokenRequestTexts.h"

constexpr size_t RESULT_BUFFER_BYTES = 2048;
// resultStatus before a call, to tell "not written" from any status word.
constexpr int32_t UNTOUCHED_STATUS = 424242;

// A pointer that must never be followed: slots an export does not read.
inline const char* unreadText()
{
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(0x10));
}

// The texts of a request the export tests make by default.
struct RequestTexts : TokenRequestTexts {
    RequestTexts()
    {
        tokenPin = SoftHsmToken::USER_PIN;
        commonName = "Alice Example";
        subjectSerialNumber = "SN-4711";
        state = "Bavaria";
        postalCode = "80331";
        telephoneNumber = "+49 89 123456";
        pseudonym = "alice";
        org = "Example Org";
        orgUnit = "Test Unit";
        country = "DE";
        aliasName = "pexlor-key-1";
        emailAddress = "alice@example.org";
        encryptionKeyFlag = "0";
        rootCertificateFlag = "0";
    }
};

// The default texts with this module path.
inline RequestTexts textsWithModule(const std::string& modulePath)
{
    RequestTexts texts;
    texts.modulePath = modulePath;
    return texts;
}

// The record points into texts, so texts must outlive it and stay unchanged
// while it is in use; refresh() points it at the current texts again.
class RequestRecord {
public:
    explicit RequestRecord(RequestTexts initial = {}) : texts(std::move(initial))
    {
        record.resultStatus = UNTOUCHED_STATUS;
        refresh();
    }
    RequestRecord(const RequestRecord&) = delete;
    RequestRecord& operator=(const RequestRecord&) = delete;

    TokenRequest* refresh()
    {
        const int32_t status = record.resultStatus;
        record = TokenRequest{};
        pointAtTexts(record, texts);
        record.reserved1 = unreadText();
        record.reserved2 = unreadText();
        record.reserved3 = unreadText();
        record.reserved4 = unreadText();
        record.reserved5 = unreadText();
        record.resultStatus = status;
        return &record;
    }

    TokenRequest* get() { return &record; }
    int32_t status() const { return record.resultStatus; }

    RequestTexts texts;

private:
    TokenRequest record{};
};

// The 2048 bytes of a result buffer.
inline std::string bufferBytes(const char* buffer)
{
    return std::string(buffer, RESULT_BUFFER_BYTES);
}

// A buffer holding exactly this text, then zero bytes to its end.
inline std::string bufferHolding(const std::string& text)
{
    std::string bytes(RESULT_BUFFER_BYTES, '\0');
    bytes.replace(0, text.size(), text);
    return bytes;
}
