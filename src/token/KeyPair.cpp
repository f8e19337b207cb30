// RSA key-pair generation on the token and reading the new public key.
#include "token/PKCS11Processor.h"

#include <iterator>

#include "crypto/Trace.h"

void PKCS11Processor::createRSAKeyPair(CSRDetails csrDetails, CK_OBJECT_HANDLE* privateKey,
                                       CK_OBJECT_HANDLE* publicKey)
{
    if (hasError) {
        return;
    }
    std::string keyId = csrDetails.getKeyId();
    CK_ULONG keyIdLength = keyId.size();
    CK_ULONG modulusBits = csrDetails.getKeySizeBits();
    CK_BBOOL trueValue = CK_TRUE;
    CK_BYTE publicExponent[] = {0x01, 0x00, 0x01};
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};

    // A signing pair, or with isEncryptionKey a pair that also encrypts and decrypts.
    CK_ATTRIBUTE signingPublicTemplate[] = {
        {CKA_ID, keyId.data(), keyIdLength},
        {CKA_TOKEN, &trueValue, sizeof(trueValue)},
        {CKA_VERIFY, &trueValue, sizeof(trueValue)},
        {CKA_MODULUS_BITS, &modulusBits, sizeof(modulusBits)},
        {CKA_WRAP, &trueValue, sizeof(trueValue)},
        {CKA_PUBLIC_EXPONENT, publicExponent, sizeof(publicExponent)},
    };
    CK_ATTRIBUTE encryptionPublicTemplate[] = {
        {CKA_ID, keyId.data(), keyIdLength},
        {CKA_TOKEN, &trueValue, sizeof(trueValue)},
        {CKA_VERIFY, &trueValue, sizeof(trueValue)},
        {CKA_ENCRYPT, &trueValue, sizeof(trueValue)},
        {CKA_WRAP, &trueValue, sizeof(trueValue)},
        {CKA_MODULUS_BITS, &modulusBits, sizeof(modulusBits)},
        {CKA_PUBLIC_EXPONENT, publicExponent, sizeof(publicExponent)},
    };
    // The signing pair's private key takes all but the last entry.
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_ID, keyId.data(), keyIdLength},
        {CKA_TOKEN, &trueValue, sizeof(trueValue)},
        {CKA_PRIVATE, &trueValue, sizeof(trueValue)},
        {CKA_SENSITIVE, &trueValue, sizeof(trueValue)},
        {CKA_UNWRAP, &trueValue, sizeof(trueValue)},
        {CKA_SIGN, &trueValue, sizeof(trueValue)},
        {CKA_DECRYPT, &trueValue, sizeof(trueValue)},
    };
    const bool isEncryptionKey = csrDetails.getIsEncryptionKey() != 0;
    CK_ATTRIBUTE* publicTemplate = isEncryptionKey ? encryptionPublicTemplate : signingPublicTemplate;
    CK_ULONG publicCount = isEncryptionKey ? std::size(encryptionPublicTemplate) : std::size(signingPublicTemplate);
    CK_ULONG privateCount = isEncryptionKey ? std::size(privateTemplate) : std::size(privateTemplate) - 1;

    runStep<CK_C_GenerateKeyPair>({"C_GenerateKeyPair", STATUS_KEY_PAIR_FAILED}, sessionHandle, &mechanism,
                                  publicTemplate, publicCount, privateTemplate, privateCount, publicKey, privateKey);
    PEXLOR_TRACE("PKCS11Processor::createRSAKeyPair", " status : ", statusCode, " message : ", currentStatusMsg);
}

void PKCS11Processor::getPubKeyData(CK_OBJECT_HANDLE publicKey, unsigned char* modulus, uint32_t* /*modulusLen*/,
                                    unsigned char* exponent)
{
    if (hasError) {
        return;
    }
    // Asked for with the others; its value is not used.
    CK_ULONG modulusBits = 0;
    CK_ATTRIBUTE publicKeyTemplate[] = {
        {CKA_MODULUS, modulus, modulusLength},
        {CKA_PUBLIC_EXPONENT, exponent, exponentReadLength},
        {CKA_MODULUS_BITS, &modulusBits, sizeof(modulusBits)},
    };
    if (runStep<CK_C_GetAttributeValue>({"C_GetAttributeValue", STATUS_KEY_DATA_FAILED}, sessionHandle, publicKey,
                                        publicKeyTemplate, CK_ULONG{std::size(publicKeyTemplate)}) == CKR_OK &&
        publicKeyTemplate[0].ulValueLen != modulusLength) {
        // A shorter modulus would make a zero-padded key of the full size.
        recordFailure(STATUS_KEY_DATA_FAILED);
        currentStatusMsg = "Public Key Modulus Length Invalid";
    }
    PEXLOR_TRACE("PKCS11Processor::getPubKeyData", " status : ", statusCode, " message : ", currentStatusMsg);
}
