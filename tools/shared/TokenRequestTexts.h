// The sixteen texts a TokenRequest points at, and the one place that points a
// record at them. Shared by the tests, the benchmarks, the fuzz targets and
// pexlor-host, so a field added to the record is filled everywhere at once.
#pragma once

#include <string>

#include "PexlorToken.h"

struct TokenRequestTexts {
    std::string tokenPin;
    std::string modulePath;
    std::string commonName;
    std::string subjectSerialNumber;
    std::string state;
    std::string postalCode;
    std::string telephoneNumber;
    std::string pseudonym;
    std::string org;
    std::string orgUnit;
    std::string country;
    std::string aliasName;
    std::string certificateData;
    std::string emailAddress;
    std::string encryptionKeyFlag;
    std::string rootCertificateFlag;
};

// Points the text fields of record at texts, which must outlive its use and
// stay unchanged meanwhile; the reserved slots and resultStatus are left as
// they are.
inline void pointAtTexts(TokenRequest& record, const TokenRequestTexts& texts)
{
    record.tokenPin = texts.tokenPin.c_str();
    record.modulePath = texts.modulePath.c_str();
    record.commonName = texts.commonName.c_str();
    record.subjectSerialNumber = texts.subjectSerialNumber.c_str();
    record.state = texts.state.c_str();
    record.postalCode = texts.postalCode.c_str();
    record.telephoneNumber = texts.telephoneNumber.c_str();
    record.pseudonym = texts.pseudonym.c_str();
    record.org = texts.org.c_str();
    record.orgUnit = texts.orgUnit.c_str();
    record.country = texts.country.c_str();
    record.aliasName = texts.aliasName.c_str();
    record.certificateData = texts.certificateData.c_str();
    record.emailAddress = texts.emailAddress.c_str();
    record.encryptionKeyFlag = texts.encryptionKeyFlag.c_str();
    record.rootCertificateFlag = texts.rootCertificateFlag.c_str();
}
