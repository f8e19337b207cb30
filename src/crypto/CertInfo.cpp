/*
 * Returns each owned block to the allocator it came from; nulled pointers make a repeated call
 * harmless, and the borrowed subject and issuer pointers stay untouched.
 */
#include "crypto/CertInfo.h"

#include <cstdlib>

#include <openssl/crypto.h>

void releaseCertInfo(CertInfo& certInfo)
{
    std::free(certInfo.serialDer);
    certInfo.serialDer = nullptr;
    certInfo.serialDerLen = 0;
    OPENSSL_free(certInfo.certDer);
    certInfo.certDer = nullptr;
    certInfo.certDerLen = 0;
    std::free(certInfo.modulusDigestHex);
    certInfo.modulusDigestHex = nullptr;
    certInfo.modulusDigestHexLen = 0;
}
