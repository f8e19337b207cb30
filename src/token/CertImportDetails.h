// One certificate-import job.
#pragma once

#include <cstdint>
#include <string>

// Carries one certificate and its key id to PKCS11Processor::importCertificate, as plain values
// that the setters do not check.
class CertImportDetails {
public:
    CertImportDetails() = default;
    CertImportDetails(const CertImportDetails& other) = default;
    CertImportDetails& operator=(const CertImportDetails& other) = default;
    ~CertImportDetails() = default;

    void setKeyId(const std::string& value) { keyId = value; }
    std::string getKeyId() const { return keyId; }
    // Text or binary: the string keeps its own length, so DER with zero bytes inside stays whole.
    void setCertificateData(const std::string& value) { certificateData = value; }
    std::string getCertificateData() const { return certificateData; }
    void setIsRootCertificate(bool value) { isRootCertificate = value; }
    bool getIsRootCertificate() const { return isRootCertificate; }

private:
    std::string keyId;
    [[maybe_unused]] std::string reservedText;
    std::string certificateData;
    [[maybe_unused]] int32_t reservedWord1 = 0;
    [[maybe_unused]] int32_t reservedWord2 = 0;
    // False asks the parser for the modulus digest too, which needs an RSA key.
    bool isRootCertificate = false;
};
