// Putting an issued certificate onto the token as a certificate object.
#include "token/PKCS11Processor.h"

#include <iterator>

#include "common/Trace.h"
#include "crypto/OpenSSLPtr.h"
#include "crypto/X509Utils.h"

namespace {

// Releases what the parser allocated into the record.
struct ParsedCertInfo {
    CertInfo certInfo;
    ParsedCertInfo() = default;
    // A copy would hold the same pointers, and both destructors would release them.
    ParsedCertInfo(const ParsedCertInfo&) = delete;
    ParsedCertInfo& operator=(const ParsedCertInfo&) = delete;
    ~ParsedCertInfo() { releaseCertInfo(certInfo); }
};

} // namespace

void PKCS11Processor::importCertificate(CertImportDetails certImportDetails)
{
    {
        // Declared first so that it goes last: the name entry and the subject encoding live inside it.
        X509Ptr certificate;
        ParsedCertInfo parsed;
        X509* certificateOut = nullptr;
        const char* nameEntry = nullptr;
        // The getter returns a temporary. This named copy keeps the bytes in place while the
        // parser reads them, and c_str() supplies the zero byte it needs at the end.
        const std::string certificateData = certImportDetails.getCertificateData();
        X509Utils parser;
        int32_t parseResult = parser.parse_certificate(&parsed.certInfo,
                                                       certificateData.c_str(),
                                                       static_cast<int32_t>(certificateData.size()),
                                                       &certificateOut,
                                                       &nameEntry,
                                                       certImportDetails.getIsRootCertificate());
        // Taken over before the result is looked at, because a failed parse can still hand out a
        // certificate.
        certificate.reset(certificateOut);
        statusCode = parseResult;
        if (parseResult != PARSE_OK) {
            currentStatusMsg = "Certificate Parsing Failed";
        } else {
            createCertObject(certImportDetails, parsed.certInfo, commonNameLabel(certificate.get()));
        }
        PEXLOR_TRACE("PKCS11Processor::importCertificate", " status : ", statusCode);
    }
    // Runs on success and failure alike, after the block above has released the certificate and
    // the parsed record.
    report(&PEXLORCBInterface::OnCertificateImported, statusCode, currentStatusMsg);
}

// The certInfo copy shares its pointers with the caller's record, which still owns them, so
// nothing is freed here.
void PKCS11Processor::createCertObject(CertImportDetails certImportDetails, CertInfo certInfo, std::string nameEntry)
{
    std::string keyId = certImportDetails.getKeyId();
    // An attribute takes a writable address, which a constexpr constant does not offer; hence
    // these local variables.
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    CK_BBOOL trueValue = CK_TRUE;
    // The entries hold only pointers and byte lengths, so all they point to must stay unchanged
    // until the call returns. The key id goes in as its plain bytes, without decoding; the same
    // CKA_ID on certificate and key is what lets applications pair them.
    CK_ATTRIBUTE certificateTemplate[] = {
        {CKA_CLASS, &certificateClass, sizeof(certificateClass)},
        {CKA_CERTIFICATE_TYPE, &certificateType, sizeof(certificateType)},
        {CKA_TOKEN, &trueValue, sizeof(trueValue)},
        {CKA_LABEL, nameEntry.data(), nameEntry.size()},
        {CKA_SUBJECT, const_cast<unsigned char*>(certInfo.subjectDer), certInfo.subjectDerLen},
        {CKA_ID, keyId.data(), keyId.size()},
        {CKA_VALUE, certInfo.certDer, certInfo.certDerLen},
    };
    CK_OBJECT_HANDLE certificateObject = 0;
    // The count comes from the array itself, so an added attribute is passed on without another
    // change.
    runStep<Fn::C_CreateObject>({STATUS_CREATE_CERT_FAILED},
                                sessionHandle,
                                certificateTemplate,
                                CK_ULONG{std::size(certificateTemplate)},
                                &certificateObject);
    PEXLOR_TRACE("PKCS11Processor::createCertObject", " status : ", statusCode, " message : ", currentStatusMsg);
}
