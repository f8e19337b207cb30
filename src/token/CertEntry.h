// Element of the certificate list of OnTokenCertificatesFetched. Nothing in the
// library creates or reads one; only the field order and types are fixed.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/CSRSubjectDetails.h"

struct CertEntry {
    CSRSubjectDetails subject;
    CSRSubjectDetails issuer;
    int32_t version = 0;
    std::string serialNumber;
    std::string notBefore;
    std::string notAfter;
    std::string certificateData;
};
