// importCert through the exports with arbitrary certificateData: the whole
// token flow on a SoftHSM token, through the recording fault module.
//
// Input: the first byte's lowest bit is the root flag; the rest is the
// certificate text, which the record ends at its first zero byte.
#include <cstring>
#include <memory>
#include <string>

#include "FaultModuleControl.h"
#include "FuzzSupport.h"
#include "ParsedCertificate.h"
#include "PexlorToken.h"
#include "SoftHsmToken.h"
#include "TokenRequestTexts.h"
#include "token/ProcessorStatus.h"

namespace {

constexpr const char* KEY_ALIAS = "fuzz-key";
constexpr int32_t UNTOUCHED_STATUS = 424242;

// One token for the whole run; the module stays loaded here so that its
// record of calls outlives each flow.
struct ImportTarget {
    SoftHsmToken tokens;
    FaultModule module;
};
std::unique_ptr<ImportTarget> target;

std::string bytesOf(const unsigned char* bytes, uint32_t count)
{
    return std::string(reinterpret_cast<const char*>(bytes), count);
}

std::string attributeValue(const RecordedCall& call, CK_ATTRIBUTE_TYPE type)
{
    for (const RecordedAttribute& attribute : call.firstTemplate) {
        if (attribute.type == type) {
            return std::string(attribute.value.begin(), attribute.value.end());
        }
    }
    return "(missing)";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    watchStandardInput();
    target = std::make_unique<ImportTarget>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const bool isRootCertificate = size > 0 && (data[0] & 1) != 0;
    const std::string certificateText = size > 0 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : "";
    FaultModule& module = target->module;
    module.reset();
    module.hideUninitialised(true);

    TokenRequestTexts texts;
    texts.tokenPin = SoftHsmToken::USER_PIN;
    texts.modulePath = module.path();
    texts.aliasName = KEY_ALIAS;
    texts.certificateData = certificateText;
    texts.rootCertificateFlag = isRootCertificate ? "1" : "0";
    TokenRequest record{};
    pointAtTexts(record, texts);
    record.resultStatus = UNTOUCHED_STATUS;

    const int32_t status = importCert(&record);
    expectStandardInputUntouched();

    fuzzExpect(record.resultStatus == UNTOUCHED_STATUS, "importCert leaves the record alone");
    fuzzExpect(module.callCount("C_Login") == 1, "the token is logged in once");
    fuzzExpect(module.callCount("C_Finalize") == 1, "no module is left initialised");
    // What the parser alone makes of the text that the record carries.
    const ParsedCertificate expected(certificateText.c_str(), isRootCertificate);
    if (expected.result != PARSE_OK) {
        fuzzExpect(status == expected.result, "a refused certificate reaches the host as the parser's code");
        fuzzExpect(module.callCount("C_CreateObject") == 0, "a refused certificate creates nothing");
        return 0;
    }
    fuzzExpect(status == STATUS_OK || status == STATUS_CREATE_CERT_FAILED, "a parsed certificate is offered");
    const std::vector<RecordedCall> creations = module.callsOf("C_CreateObject");
    fuzzExpect(creations.size() == 1 && creations[0].firstTemplate.size() == 7, "one object of seven attributes");
    fuzzExpect((creations[0].rv == CKR_OK) == (status == STATUS_OK), "the status follows the token's answer");
    const CertInfo& certInfo = expected.certInfo;
    fuzzExpect(attributeValue(creations[0], CKA_VALUE) == bytesOf(certInfo.certDer, certInfo.certDerLen),
               "the object holds the certificate");
    fuzzExpect(attributeValue(creations[0], CKA_SUBJECT) == bytesOf(certInfo.subjectDer, certInfo.subjectDerLen),
               "the object holds the subject");
    fuzzExpect(expected.nameEntry != nullptr &&
                   attributeValue(creations[0], CKA_LABEL) == commonNameLabel(expected.certificate.get()),
               "the label is the common name as UTF-8");
    fuzzExpect(attributeValue(creations[0], CKA_ID) == KEY_ALIAS, "the id is the alias");
    return 0;
}
