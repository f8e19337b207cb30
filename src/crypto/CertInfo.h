// The fields that certificate parsing produces.
#pragma once

#include <cstdint>

struct CertInfo {
    uint32_t subjectDerLen = 0;
    const unsigned char* subjectDer = nullptr; // inside the certificate object
    uint32_t issuerDerLen = 0;
    const unsigned char* issuerDer = nullptr; // inside the certificate object
    uint32_t serialDerLen = 0;
    unsigned char* serialDer = nullptr; // runtime heap, owned
    uint32_t certDerLen = 0;
    unsigned char* certDer = nullptr; // OpenSSL allocator, owned
    char checksum[3] = {0, 0, 0};
    char notBefore[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    char notAfter[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    char* modulusDigestHex = nullptr; // runtime heap, owned, 64 characters
    uint32_t modulusDigestHexLen = 0;
};

// Releases the blocks that parsing allocated into the record and clears their pointers.
void releaseCertInfo(CertInfo& certInfo);
