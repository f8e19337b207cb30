// Apart from the local-time line, no crypto operation writes to standard
// output or standard error, whether it succeeds, fails or leaves early.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <openssl/x509v3.h>

#include "CryptoTestSupport.h"
#include "OutputCapture.h"
#include "crypto/CSRBuilder.h"
#include "crypto/CertInfo.h"
#include "crypto/X509Utils.h"

namespace {

using cryptotest::KeyKind;

// Adds a reference to the shared key for the call that receives it. The tests pass the result
// straight on and do not free it, just as with EVP_PKEY_new().
EVP_PKEY* keyReference()
{
    EVP_PKEY* key = cryptotest::sharedKey(KeyKind::Rsa2048);
    EVP_PKEY_up_ref(key);
    return key;
}

// The return code is dropped because only the output matters here. The certificate and the
// CertInfo are released separately, also after a failed parse, where the certificate may still be
// null.
void parseAndRelease(const std::string& input, bool isRoot)
{
    CertInfo certInfo;
    X509* certificate = nullptr;
    const char* nameEntry = nullptr;
    X509Utils parser;
    parser.parse_certificate(
        &certInfo, input.c_str(), static_cast<int32_t>(input.size()), &certificate, &nameEntry, isRoot);
    X509Ptr owner(certificate);
    releaseCertInfo(certInfo);
}

TEST(QuietOperations, NothingReachesStandardOutputOrStandardError)
{
    const X509Ptr rsaCertificate = cryptotest::makeCertificate(cryptotest::CertificateRecipe());
    cryptotest::CertificateRecipe ecRecipe;
    ecRecipe.key = KeyKind::EcP256;
    const X509Ptr ecCertificate = cryptotest::makeCertificate(ecRecipe);
    const std::string rsaPem = cryptotest::pemOf(rsaCertificate.get());
    std::string damagedPem = rsaPem;
    // Asterisks are not base64 characters, so the body cannot be decoded while the length stays
    // the same.
    damagedPem.replace(200, 4, "****");
    CSRSubjectDetails subject;
    subject.setCommonName("Quiet Holder");
    subject.setEmailAddress("quiet@example.org");
    CSRSubjectDetails refusedAddress;
    refusedAddress.setEmailAddress("a,b");

    // Keys and certificates are made before this point, so the capture covers the operations under
    // test and not their preparation.
    OutputCapture capture(OutputCapture::Streams::OutputAndError);
    CSRBuilder builder;
    // Exactly two digits for each of the four bytes, with no room for a terminator.
    char hex[8];
    const unsigned char bytes[] = {1, 2, 3, 4};
    builder.toHexString(bytes, 4, hex);
    unsigned char digest[32];
    unsigned char* digestOutput = digest;
    computeDigest(DIGEST_SHA256, bytes, 4, &digestOutput);
    computeDigest(99, bytes, 4, &digestOutput);

    const X509ExtensionStackPtr extensions(sk_X509_EXTENSION_new_null());
    // An unknown name type first and a valid address second, to cover a failing and a succeeding
    // extension.
    add_ext(extensions.get(), NID_subject_alt_name, "nonsense:value");
    add_ext(extensions.get(), NID_subject_alt_name, "email:quiet@example.org");

    unsigned char* toBeSigned = nullptr;
    int32_t toBeSignedLength = 0;
    X509_REQ* request = nullptr;
    // A key object without key material drives the failure path, and the next call uses a real key
    // with another subject.
    builder.buildCSRReqInfo(subject, EVP_PKEY_new(), &toBeSigned, &toBeSignedLength, &request);
    builder.buildCSRReqInfo(refusedAddress, keyReference(), &toBeSigned, &toBeSignedLength, &request);
    const X509ReqPtr requestOwner(request);
    std::free(toBeSigned);
    char* pem = nullptr;
    int32_t pemLength = 0;
    builder.insertSignatureInPlainCSR(nullptr, 0, request, &pem, &pemLength);
    std::free(pem);
    // Cleared because the old text has been freed and the pointer is freed again after the next
    // call.
    pem = nullptr;
    builder.buildCSRReqInfoDigest1(subject, keyReference(), &pem, &pemLength);
    std::free(pem);
    builder.buildCSRReqInfoDigest1(subject, EVP_PKEY_new(), &pem, &pemLength);

    // The five inputs cover success, a damaged body, no input, and an EC key that is refused for a
    // non-root certificate but accepted for a root.
    parseAndRelease(rsaPem, false);
    parseAndRelease(damagedPem, false);
    parseAndRelease("", false);
    parseAndRelease(cryptotest::pemOf(ecCertificate.get()), false);
    parseAndRelease(cryptotest::pemOf(ecCertificate.get()), true);
    capture.finish();

    EXPECT_EQ(capture.standardOutput(), "");
    EXPECT_EQ(capture.standardError(), "");
}

} // namespace
