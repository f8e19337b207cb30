// Finding the private key by search and signing on the token.
#include "token/PKCS11Processor.h"

#include <cstdlib>

#include "common/Trace.h"

CK_OBJECT_HANDLE PKCS11Processor::getObjectHandle(CK_ATTRIBUTE* searchTemplate, CK_ULONG count)
{
    if (runStep<Fn::C_FindObjectsInit>(
            {STATUS_FIND_INIT_FAILED, OnSuccess::KeepStatus}, sessionHandle, searchTemplate, count) != CKR_OK) {
        currentStatusMsg = "Object Find Init Failed";
        return 0;
    }
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG objectCount = 0;
    // One object is asked for: the first match is the one used.
    if (runStep<Fn::C_FindObjects>(
            {STATUS_FIND_FAILED, OnSuccess::KeepStatus}, sessionHandle, &object, CK_ULONG{1}, &objectCount) != CKR_OK) {
        currentStatusMsg = "Object Find Failed";
        return 0;
    }
    if (runStep<Fn::C_FindObjectsFinal>({STATUS_FIND_FINAL_FAILED, OnSuccess::KeepStatus}, sessionHandle) != CKR_OK) {
        currentStatusMsg = "Object Find Final Failed";
        return 0;
    }
    PEXLOR_TRACE("PKCS11Processor::getObjectHandle", " found : ", objectCount);
    return objectCount != 0 ? object : 0;
}

void PKCS11Processor::signData(SignDetails signDetails, const unsigned char* data, CK_ULONG length,
                               unsigned char** signature, CK_ULONG* signatureLength, const unsigned char* modulus,
                               CK_ULONG modulusLen)
{
    if (hasError) {
        return;
    }
    *signatureLength = 0;

    std::string keyId = signDetails.getKeyId();
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    // With the modulus the search finds the private key of that very pair, not an
    // older key under the same id.
    CK_ATTRIBUTE searchTemplate[] = {
        {CKA_CLASS, &keyClass, sizeof(keyClass)},
        {CKA_ID, keyId.data(), keyId.size()},
        {CKA_MODULUS, const_cast<unsigned char*>(modulus), modulusLen},
    };
    CK_ULONG searchCount = modulus != nullptr ? 3 : 2;
    CK_OBJECT_HANDLE privateKey = getObjectHandle(searchTemplate, searchCount);
    if (privateKey == 0) {
        recordFailure(STATUS_NO_PRIVATE_KEY);
        currentStatusMsg = "No Private Key Found with token";
        return;
    }

    // Zeroed: a module may report more than it wrote.
    auto* signatureBlock = static_cast<unsigned char*>(std::calloc(SIGNATURE_BLOCK_LENGTH, 1));
    if (signatureBlock == nullptr) {
        recordFailure(STATUS_SIGN_FAILED);
        currentStatusMsg = "Signature Block Allocation Failed";
        return;
    }
    *signatureLength = SIGNATURE_BLOCK_LENGTH;
    // From here on the block is the caller's.
    *signature = signatureBlock;

    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    if (runStep<Fn::C_SignInit>({STATUS_SIGN_INIT_FAILED}, sessionHandle, &mechanism, privateKey) != CKR_OK) {
        return;
    }
    if (runStep<Fn::C_Sign>(
            {STATUS_SIGN_FAILED}, sessionHandle, const_cast<CK_BYTE*>(data), length, signatureBlock, signatureLength) ==
            CKR_OK &&
        (*signatureLength == 0 || *signatureLength > SIGNATURE_BLOCK_LENGTH)) {
        // A length the block cannot hold is no signature: nothing past the block is read.
        *signatureLength = 0;
        recordFailure(STATUS_SIGN_FAILED);
        currentStatusMsg = "Signature Length Invalid";
    }
    PEXLOR_TRACE("PKCS11Processor::signData", " status : ", statusCode, " signature length : ", *signatureLength);
}
