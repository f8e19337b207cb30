// Reads a certificate (PEM text or DER) and fills a CertInfo with its parts.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/x509.h>

#include "crypto/CertInfo.h"

constexpr int32_t PARSE_OK = 1;
constexpr int32_t PARSE_CERT_FAILED = 74;
constexpr int32_t PARSE_SUBJECT_FAILED = 75;
constexpr int32_t PARSE_ISSUER_FAILED = 76;
constexpr int32_t PARSE_SERIAL_FAILED = 77;
constexpr int32_t PARSE_NOT_BEFORE_FAILED = 78;
constexpr int32_t PARSE_NOT_AFTER_FAILED = 79;
constexpr int32_t PARSE_SIG_ALG_FAILED = 80;
constexpr int32_t PARSE_SIGNATURE_DUMP_FAILED = 81;
constexpr int32_t PARSE_PUBLIC_KEY_FAILED = 84;
constexpr int32_t PARSE_MODULUS_DIGEST_FAILED = 85;
constexpr int32_t PARSE_NO_SERIAL = -1;

class X509Utils {
public:
    // certData holds certDataLength bytes followed by a zero byte. *x509Out is the
    // caller's from step 3 on, also on failure; *nameEntryOut points into it.
    int32_t parse_certificate(CertInfo* certInfo, const char* certData, int32_t certDataLength, X509** x509Out,
                              const char** nameEntryOut, bool isRootCertificate);
    int32_t copy_X509_SN(X509* certificate, CertInfo* certInfo);
    int32_t copy_X509_checksum(X509* certificate, char* checksum);
};

// The subject's first commonName as UTF-8, the label of the certificate on the
// token. UTF8String, PrintableString and IA5String names keep their stored
// bytes; other string types are converted; no commonName gives the empty text.
std::string commonNameLabel(const X509* certificate);
