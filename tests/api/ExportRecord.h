// Test-side pieces for the export tests: a TokenRequest whose texts the test
// owns, a view of a 2048-byte result buffer, and a capture of standard output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "PexlorToken.h"
#include "SoftHsmToken.h"
#include "TempDir.h"

constexpr size_t RESULT_BUFFER_BYTES = 2048;
// resultStatus before a call, to tell "not written" from any status word.
constexpr int32_t UNTOUCHED_STATUS = 424242;

// A pointer that must never be followed: slots an export does not read.
inline const char* unreadText()
{
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(0x10));
}

struct RequestTexts {
    std::string tokenPin = SoftHsmToken::USER_PIN;
    std::string modulePath;
    std::string commonName = "Alice Example";
    std::string subjectSerialNumber = "SN-4711";
    std::string state = "Bavaria";
    std::string postalCode = "80331";
    std::string telephoneNumber = "+49 89 123456";
    std::string pseudonym = "alice";
    std::string org = "Example Org";
    std::string orgUnit = "Test Unit";
    std::string country = "DE";
    std::string aliasName = "pexlor-key-1";
    std::string certificateData;
    std::string emailAddress = "alice@example.org";
    std::string encryptionKeyFlag = "0";
    std::string rootCertificateFlag = "0";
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
        record.tokenPin = texts.tokenPin.c_str();
        record.modulePath = texts.modulePath.c_str();
        record.reserved1 = unreadText();
        record.reserved2 = unreadText();
        record.reserved3 = unreadText();
        record.reserved4 = unreadText();
        record.commonName = texts.commonName.c_str();
        record.subjectSerialNumber = texts.subjectSerialNumber.c_str();
        record.state = texts.state.c_str();
        record.postalCode = texts.postalCode.c_str();
        record.telephoneNumber = texts.telephoneNumber.c_str();
        record.pseudonym = texts.pseudonym.c_str();
        record.org = texts.org.c_str();
        record.orgUnit = texts.orgUnit.c_str();
        record.country = texts.country.c_str();
        record.aliasName = texts.aliasName.c_str();
        record.certificateData = texts.certificateData.c_str();
        record.reserved5 = unreadText();
        record.emailAddress = texts.emailAddress.c_str();
        record.encryptionKeyFlag = texts.encryptionKeyFlag.c_str();
        record.rootCertificateFlag = texts.rootCertificateFlag.c_str();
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

// Everything written to file descriptor 1 between construction and finish().
class StdoutCapture {
public:
    StdoutCapture() : folder("pexlor-stdout")
    {
        std::fflush(stdout);
        savedStdout = dup(STDOUT_FILENO);
        const int file = open(folder.file("stdout").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        dup2(file, STDOUT_FILENO);
        close(file);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    ~StdoutCapture() { finish(); }

    std::string finish()
    {
        if (savedStdout >= 0) {
            std::fflush(stdout);
            dup2(savedStdout, STDOUT_FILENO);
            close(savedStdout);
            savedStdout = -1;
            captured = readFile(folder.file("stdout"));
        }
        return captured;
    }

private:
    TempDir folder;
    int savedStdout = -1;
    std::string captured;
};
