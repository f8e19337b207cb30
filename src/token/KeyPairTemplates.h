// The mechanism and attribute templates of the token's RSA key pair, for
// C_GenerateKeyPair: a signing pair, or with isEncryptionKey a pair that also
// encrypts and decrypts. The templates point into the object itself, so it is
// neither copied nor moved.
#pragma once

#include <iterator>
#include <string>
#include <utility>

#include "token/Cryptoki.h"

class KeyPairTemplates {
public:
    KeyPairTemplates(std::string keyIdValue, CK_ULONG modulusBitsValue, bool isEncryptionKey)
        : keyId(std::move(keyIdValue)), modulusBits(modulusBitsValue), encryption(isEncryptionKey)
    {
    }
    KeyPairTemplates(const KeyPairTemplates&) = delete;
    KeyPairTemplates& operator=(const KeyPairTemplates&) = delete;

    CK_MECHANISM* mechanism() { return &keyPairMechanism; }
    CK_ATTRIBUTE* publicTemplate() { return encryption ? encryptionPublicTemplate : signingPublicTemplate; }
    CK_ULONG publicCount() const
    {
        return encryption ? std::size(encryptionPublicTemplate) : std::size(signingPublicTemplate);
    }
    CK_ATTRIBUTE* privateTemplate() { return privateKeyTemplate; }
    // The signing pair's private key takes all but the last entry.
    CK_ULONG privateCount() const
    {
        return encryption ? std::size(privateKeyTemplate) : std::size(privateKeyTemplate) - 1;
    }

private:
    std::string keyId;
    CK_ULONG keyIdLength = keyId.size();
    CK_ULONG modulusBits;
    bool encryption;
    CK_BBOOL trueValue = CK_TRUE;
    CK_BYTE publicExponent[3] = {0x01, 0x00, 0x01};
    CK_MECHANISM keyPairMechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};

    CK_ATTRIBUTE signingPublicTemplate[6] = {
        {CKA_ID, keyId.data(), keyIdLength},
        {CKA_TOKEN, &trueValue, sizeof(trueValue)},
        {CKA_VERIFY, &trueValue, sizeof(trueValue)},
        {CKA_MODULUS_BITS, &modulusBits, sizeof(modulusBits)},
        {CKA_WRAP, &trueValue, sizeof(trueValue)},
        {CKA_PUBLIC_EXPONENT, publicExponent, sizeof(publicExponent)},
    };
    CK_ATTRIBUTE encryptionPublicTemplate[7] = {
        {CKA_ID, keyId.data(), keyIdLength},
        {CKA_TOKEN, &trueValue, sizeof(trueValue)},
        {CKA_VERIFY, &trueValue, sizeof(trueValue)},
        {CKA_ENCRYPT, &trueValue, sizeof(trueValue)},
        {CKA_WRAP, &trueValue, sizeof(trueValue)},
        {CKA_MODULUS_BITS, &modulusBits, sizeof(modulusBits)},
        {CKA_PUBLIC_EXPONENT, publicExponent, sizeof(publicExponent)},
    };
    CK_ATTRIBUTE privateKeyTemplate[7] = {
        {CKA_ID, keyId.data(), keyIdLength},
        {CKA_TOKEN, &trueValue, sizeof(trueValue)},
        {CKA_PRIVATE, &trueValue, sizeof(trueValue)},
        {CKA_SENSITIVE, &trueValue, sizeof(trueValue)},
        {CKA_UNWRAP, &trueValue, sizeof(trueValue)},
        {CKA_SIGN, &trueValue, sizeof(trueValue)},
        {CKA_DECRYPT, &trueValue, sizeof(trueValue)},
    };
};
