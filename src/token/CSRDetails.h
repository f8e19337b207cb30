// One certificate-request job.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/CSRSubjectDetails.h"

// Carries the settings of one certificate-request job from the code that fills it to the code that
// runs it. The setters store values unchecked and the getters return copies, so changing a
// returned subject or text does not change the job.
constexpr int32_t REQUEST_MODE_RSA = 50;

class CSRDetails {
public:
    CSRDetails() = default;
    CSRDetails(const CSRDetails& other) = default;
    CSRDetails& operator=(const CSRDetails& other) = default;
    ~CSRDetails() = default;

    // Arrives unsigned and is kept signed, so that it compares directly with REQUEST_MODE_RSA.
    void setRequestMode(const uint32_t& value) { requestMode = static_cast<int32_t>(value); }
    int32_t getRequestMode() const { return requestMode; }
    void setSlotId(uint32_t value) { slotId = value; }
    void setKeySizeBits(const uint32_t& value) { keySizeBits = value; }
    uint32_t getKeySizeBits() const { return keySizeBits; }
    void setKeyId(const std::string& value) { keyId = value; }
    std::string getKeyId() const { return keyId; }
    void setLabel(const std::string& value) { label = value; }
    std::string getLabel() const { return label; }
    void setSubject(const CSRSubjectDetails& value) { subject = value; }
    CSRSubjectDetails getSubject() const { return subject; }
    void setReservedFlag(bool value) { reservedFlag = value; }
    // Kept as the number given, not reduced to 0 or 1.
    void setIsEncryptionKey(int32_t value) { isEncryptionKey = value; }
    int32_t getIsEncryptionKey() const { return isEncryptionKey; }

private:
    [[maybe_unused]] int32_t reservedWord = 0;
    // The starting 0 is not REQUEST_MODE_RSA, so a job has to be given its mode.
    int32_t requestMode = 0;
    uint32_t slotId = 0;
    uint32_t keySizeBits = 0;
    std::string keyId;
    std::string label;
    CSRSubjectDetails subject;
    [[maybe_unused]] bool reservedFlag = true;
    int32_t isEncryptionKey = 0;
};
