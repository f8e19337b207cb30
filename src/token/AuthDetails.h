// One authorisation: slot, user PIN and kind of session.
#pragma once

#include <cstdint>
#include <string>

constexpr int32_t OPEN_MODE_READ_WRITE = 1;

class AuthDetails {
public:
    AuthDetails() = default;
    AuthDetails(const AuthDetails& other) = default;
    AuthDetails& operator=(const AuthDetails& other) = default;
    ~AuthDetails() = default;

    void setSlotId(uint32_t value) { slotId = value; }
    uint32_t getSlotId() const { return slotId; }
    void setTokenPin(const std::string& value) { tokenPin = value; }
    std::string getTokenPin() const { return tokenPin; }
    void setOpenMode(int32_t value) { openMode = value; }
    int32_t getOpenMode() const { return openMode; }

private:
    uint32_t slotId = 0;
    std::string tokenPin;
    int32_t openMode = 0;
};
