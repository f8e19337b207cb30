// One run of the certificate parser with everything it hands out owned.
#pragma once

#include <string>

#include "crypto/OpenSSLPtr.h"
#include "crypto/X509Utils.h"

struct ParsedCertificate {
    // certData is a std::string, so the zero byte the parser expects after the bytes is there.
    ParsedCertificate(const std::string& certData, bool isRootCertificate)
    {
        X509* certificateOut = nullptr;
        X509Utils parser;
        result = parser.parse_certificate(&certInfo,
                                          certData.c_str(),
                                          static_cast<int32_t>(certData.size()),
                                          &certificateOut,
                                          &nameEntry,
                                          isRootCertificate);
        certificate.reset(certificateOut);
    }
    ~ParsedCertificate() { releaseCertInfo(certInfo); }
    ParsedCertificate(const ParsedCertificate&) = delete;
    ParsedCertificate& operator=(const ParsedCertificate&) = delete;

    CertInfo certInfo;
    X509Ptr certificate; // nameEntry and the name encodings point into it
    const char* nameEntry = nullptr;
    int32_t result = PARSE_CERT_FAILED;
};
