// One token's description, filled from the module's token information.
#pragma once

#include <cstdint>
#include <string>

#include "token/Cryptoki.h"

// Carries one token's values from the module's answer to the callback that reports them.
// PKCS11Processor::getTokenDetails calls the setters only when C_GetTokenInfo answers CKR_OK;
// otherwise the object goes out with its defaults, empty texts and zeros, so the status reported
// beside it tells whether the values count. The setters check nothing and depend on no order.
class TokenInfoDetails {
public:
    TokenInfoDetails() = default;
    TokenInfoDetails(const TokenInfoDetails& other) = default;
    TokenInfoDetails& operator=(const TokenInfoDetails& other) = default;
    ~TokenInfoDetails() = default;

    void setLabel(const std::string& value) { label = value; }
    void setManufacturerID(const std::string& value) { manufacturerID = value; }
    std::string getManufacturerID() const { return manufacturerID; }
    void setModel(const std::string& value) { model = value; }
    void setSerialNumber(const std::string& value) { serialNumber = value; }
    std::string getSerialNumber() const { return serialNumber; }
    void setFlags(uint32_t value) { flags = value; }
    uint32_t getFlags() const { return flags; }
    void setMaxSessionCount(uint32_t value) { maxSessionCount = value; }
    void setSessionCount(uint32_t value) { sessionCount = value; }
    void setMaxRwSessionCount(uint32_t value) { maxRwSessionCount = value; }
    void setRwSessionCount(uint32_t value) { rwSessionCount = value; }
    void setMaxPinLen(uint32_t value) { maxPinLen = value; }
    void setMinPinLen(uint32_t value) { minPinLen = value; }
    void setTotalPublicMemory(uint32_t value) { totalPublicMemory = value; }
    void setFreePublicMemory(uint32_t value) { freePublicMemory = value; }
    void setTotalPrivateMemory(uint32_t value) { totalPrivateMemory = value; }
    void setFreePrivateMemory(uint32_t value) { freePrivateMemory = value; }
    void setHardwareVersionMinor(uint8_t value) { hardwareVersionMinor = value; }
    void setHardwareVersionMajor(uint8_t value) { hardwareVersionMajor = value; }
    void setFirmwareVersionMinor(uint8_t value) { firmwareVersionMinor = value; }
    void setFirmwareVersionMajor(uint8_t value) { firmwareVersionMajor = value; }
    // The id exactly as the module listed it.
    void setSlotId(CK_SLOT_ID value) { slotId = value; }
    CK_SLOT_ID getSlotId() const { return slotId; }

private:
    // The four texts arrive at the full width of their PKCS#11 fields, 16 bytes for model and
    // serial number and 32 for the other two, so a padded value does not equal its trimmed form.
    std::string label;
    std::string manufacturerID;
    std::string model;
    std::string serialNumber;
    uint32_t flags = 0;
    // The counts, PIN lengths and memory sizes are cut from CK_ULONG to 32 bits: where that type
    // has 64, CK_UNAVAILABLE_INFORMATION (all bits set) arrives as 0xFFFFFFFF.
    uint32_t maxSessionCount = 0;
    uint32_t sessionCount = 0;
    uint32_t maxRwSessionCount = 0;
    uint32_t rwSessionCount = 0;
    uint32_t maxPinLen = 0;
    uint32_t minPinLen = 0;
    uint32_t totalPublicMemory = 0;
    uint32_t freePublicMemory = 0;
    uint32_t totalPrivateMemory = 0;
    uint32_t freePrivateMemory = 0;
    // Minor byte first, then major: the reverse of the PKCS#11 version structure.
    uint8_t hardwareVersionMinor = 0;
    uint8_t hardwareVersionMajor = 0;
    uint8_t firmwareVersionMinor = 0;
    uint8_t firmwareVersionMajor = 0;
    // Zero can also be a real slot id, so it does not show that the object was left unfilled.
    CK_SLOT_ID slotId = 0;
};
