// Builds PKCS#10 requests: the to-be-signed part for a token signature, the
// insertion of that signature, and software signing; hex and blob helpers.
#pragma once

#include <cstdint>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/CSRSubjectDetails.h"
#include "crypto/EncodingHelpers.h"

constexpr int32_t RSAKEY_OK = 60;
constexpr int32_t RSAKEY_BIGNUM_FAILED = 61;
constexpr int32_t RSAKEY_NEW_FAILED = 62;
constexpr int32_t RSAKEY_SET_FAILED = 63;

constexpr int32_t CSR_OK = 110;
constexpr int32_t CSR_REQ_NEW_FAILED = 111;
constexpr int32_t CSR_SET_PUBKEY_FAILED = 112;
constexpr int32_t CSR_ENCODE_FAILED = 113;
constexpr int32_t CSR_PEM_FAILED = 115;

// An RSA public key as the token reports it; borrows both runs.
struct PubKeyData {
    const unsigned char* modulus = nullptr;
    const unsigned char* exponent = nullptr;
    uint32_t modulusLen = 0;
    uint32_t exponentLen = 0;
};

// Makes one v3 extension from its text form and appends it: 1 when made, 0 when not.
int add_ext(STACK_OF(X509_EXTENSION) * extensions, int nid, const char* value);

class CSRBuilder {
public:
    uint32_t toHexString(const unsigned char* bytes, uint32_t count, char* output);
    void buildKeyInfoBlob(const KeyInfoFields* fields, unsigned char* output, uint32_t* blobLength);

    // On RSAKEY_OK *rsaOut holds a new RSA object the caller owns; otherwise null.
    int32_t buildRSAPublicKey(PubKeyData pubKeyData, RSA** rsaOut);
    // Takes over publicKey. On CSR_OK the caller owns *toBeSigned (free) and *request.
    int32_t buildCSRReqInfo(CSRSubjectDetails subject, EVP_PKEY* publicKey, unsigned char** toBeSigned,
                            int32_t* toBeSignedLength, X509_REQ** request);

    // Takes over the signature block (malloc'd). On CSR_OK the caller owns *pemText (free),
    // which is followed by a zero byte not counted in *pemLength.
    int32_t insertSignatureInPlainCSR(unsigned char* signature, int32_t signatureLength, X509_REQ* request,
                                      char** pemText, int32_t* pemLength);
    // Takes over privateKey. On CSR_OK the caller owns *csrReqInfoToSign (free), exactly
    // *length bytes with no terminator.
    int32_t buildCSRReqInfoDigest1(CSRSubjectDetails subject, EVP_PKEY* privateKey, char** csrReqInfoToSign,
                                   int32_t* length);
};
