// RSA key-pair generation on the token and reading the new public key.
#include "token/PKCS11Processor.h"

#include <iterator>

#include "common/Trace.h"
#include "token/KeyPairTemplates.h"

void PKCS11Processor::createRSAKeyPair(CSRDetails csrDetails, CK_OBJECT_HANDLE* privateKey, CK_OBJECT_HANDLE* publicKey)
{
    if (hasError) {
        return;
    }
    KeyPairTemplates templates(
        csrDetails.getKeyId(), csrDetails.getKeySizeBits(), csrDetails.getIsEncryptionKey() != 0);
    runStep<Fn::C_GenerateKeyPair>({STATUS_KEY_PAIR_FAILED},
                                   sessionHandle,
                                   templates.mechanism(),
                                   templates.publicTemplate(),
                                   templates.publicCount(),
                                   templates.privateTemplate(),
                                   templates.privateCount(),
                                   publicKey,
                                   privateKey);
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
        {CKA_MODULUS, modulus, MODULUS_LENGTH},
        {CKA_PUBLIC_EXPONENT, exponent, EXPONENT_READ_LENGTH},
        {CKA_MODULUS_BITS, &modulusBits, sizeof(modulusBits)},
    };
    if (runStep<Fn::C_GetAttributeValue>({STATUS_KEY_DATA_FAILED},
                                         sessionHandle,
                                         publicKey,
                                         publicKeyTemplate,
                                         CK_ULONG{std::size(publicKeyTemplate)}) == CKR_OK &&
        (publicKeyTemplate[0].ulValueLen != MODULUS_LENGTH || (modulus[0] & 0x80U) == 0)) {
        // Fewer bytes, or the full length with a clear first bit (zero bytes in
        // front), is a key below the 2048 bits asked for.
        recordFailure(STATUS_KEY_DATA_FAILED);
        currentStatusMsg = "Public Key Modulus Length Invalid";
    }
    PEXLOR_TRACE("PKCS11Processor::getPubKeyData", " status : ", statusCode, " message : ", currentStatusMsg);
}
