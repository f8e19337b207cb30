// One authorisation: slot, user PIN and kind of session.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/crypto.h>

#include "token/Cryptoki.h"

constexpr int32_t OPEN_MODE_READ_WRITE = 1;

// Overwrites a text's bytes with zeros before its memory can be let go.
inline void wipeText(std::string& text)
{
    OPENSSL_cleanse(text.data(), text.size());
}

class AuthDetails {
public:
    AuthDetails() = default;
    AuthDetails(const AuthDetails& other) = default;
    // Every copy of the PIN is wiped before its memory is released.
    AuthDetails& operator=(const AuthDetails& other)
    {
        if (this != &other) {
            slotId = other.slotId;
            setTokenPin(other.tokenPin);
            openMode = other.openMode;
        }
        return *this;
    }
    ~AuthDetails() { wipeText(tokenPin); }

    // The id exactly as the module listed it.
    void setSlotId(CK_SLOT_ID value) { slotId = value; }
    CK_SLOT_ID getSlotId() const { return slotId; }
    void setTokenPin(const std::string& value)
    {
        wipeText(tokenPin);
        tokenPin.assign(value);
    }
    std::string getTokenPin() const { return tokenPin; }
    void setOpenMode(int32_t value) { openMode = value; }
    int32_t getOpenMode() const { return openMode; }

private:
    CK_SLOT_ID slotId = 0;
    std::string tokenPin;
    int32_t openMode = 0;
};
