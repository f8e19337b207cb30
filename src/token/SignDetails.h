// One signing request inside the token request flow; only the key id is read.
#pragma once

#include <string>

class SignDetails {
public:
    SignDetails() = default;
    SignDetails(const SignDetails& other) = default;
    SignDetails& operator=(const SignDetails& other) = default;
    ~SignDetails() = default;

    void setKeyId(const std::string& value) { keyId = value; }
    std::string getKeyId() const { return keyId; }

private:
    std::string keyId;
    [[maybe_unused]] std::string reservedText1;
    [[maybe_unused]] std::string reservedText2;
};
