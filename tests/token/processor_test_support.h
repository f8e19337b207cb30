// Shared pieces of the processor tests that need no token: a processor reset,
// a snapshot of its fields, and keys and certificates made at run time.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ProcessorChain.h"
#include "crypto/OpenSSLPtr.h"
#include "token/PKCS11Processor.h"

namespace processor_test {

// A path that no loader finds.
inline const std::string missingModulePath = "/nonexistent/pexlor/module-that-is-not-there.so";

// The processor in its start state with no module loaded.
inline PKCS11Processor* processorWithoutModule()
{
    resetProcessor();
    PKCS11Processor* processor = PKCS11Processor::getInstance();
    // After the reset no initialisation is in force, so the failed load leaves no module handle.
    processor->initializeLibrary(nullptr, missingModulePath);
    return processor;
}

// Every field, for checks that an operation left the processor alone.
struct ProcessorFields {
    PEXLORCBInterface* callback;
    CK_SESSION_HANDLE sessionHandle;
    bool hasError;
    bool isLibraryInitialized;
    bool isUserLoggedIn;
    int32_t statusCode;
    std::string currentStatusMsg;

    explicit ProcessorFields(const PKCS11Processor& processor)
        : callback(processor.callback), sessionHandle(processor.sessionHandle), hasError(processor.hasError),
          isLibraryInitialized(processor.isLibraryInitialized), isUserLoggedIn(processor.isUserLoggedIn),
          statusCode(processor.statusCode), currentStatusMsg(processor.currentStatusMsg)
    {
    }
};

inline void expectFieldsEqual(const ProcessorFields& expected, const PKCS11Processor& processor)
{
    EXPECT_EQ(expected.callback, processor.callback);
    EXPECT_EQ(expected.sessionHandle, processor.sessionHandle);
    EXPECT_EQ(expected.hasError, processor.hasError);
    EXPECT_EQ(expected.isLibraryInitialized, processor.isLibraryInitialized);
    EXPECT_EQ(expected.isUserLoggedIn, processor.isUserLoggedIn);
    EXPECT_EQ(expected.statusCode, processor.statusCode);
    EXPECT_EQ(expected.currentStatusMsg, processor.currentStatusMsg);
}

// Exactly one report came: that operation, with that status and text.
inline void expectOnlyReport(const RecordingCallback& callback, const std::string& operation, int32_t status,
                             const std::string& text)
{
    ASSERT_EQ(1u, callback.events.size());
    EXPECT_EQ(operation, callback.events[0].operation);
    EXPECT_EQ(status, callback.events[0].status);
    EXPECT_EQ(text, callback.events[0].text);
}

inline std::string bioText(BIO* bio)
{
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

inline EvpPkeyPtr makeRsaKey(unsigned int bits = 2048)
{
    return EvpPkeyPtr(EVP_RSA_gen(bits));
}

inline EvpPkeyPtr makeEcKey()
{
    return EvpPkeyPtr(EVP_EC_gen("P-256"));
}

// "BEGIN RSA PRIVATE KEY"; with a pass phrase the legacy encrypted form.
inline std::string pkcs1Pem(EVP_PKEY* key, const char* passPhrase = nullptr)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    const EVP_CIPHER* cipher = passPhrase != nullptr ? EVP_aes_256_cbc() : nullptr;
    PEM_write_bio_RSAPrivateKey(
        bio.get(), EVP_PKEY_get0_RSA(key), cipher, nullptr, 0, nullptr, const_cast<char*>(passPhrase));
    return bioText(bio.get());
}

// "BEGIN PRIVATE KEY"; with a pass phrase "BEGIN ENCRYPTED PRIVATE KEY".
inline std::string pkcs8Pem(EVP_PKEY* key, const char* passPhrase = nullptr)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    const EVP_CIPHER* cipher = passPhrase != nullptr ? EVP_aes_256_cbc() : nullptr;
    PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, nullptr, 0, nullptr, const_cast<char*>(passPhrase));
    return bioText(bio.get());
}

inline std::string publicKeyPem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key);
    return bioText(bio.get());
}

// SubjectPublicKeyInfo in DER.
inline std::string publicKeyDer(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(key, &der);
    OpenSSLBlockPtr owner(der);
    return length > 0 ? std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(length)) : std::string();
}

// A self-signed certificate with the given common name, as PEM text.
inline std::string selfSignedCertificatePem(EVP_PKEY* key, const std::string& commonName)
{
    X509Ptr certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 4711);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400L * 365);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name,
                               "CN",
                               MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.data()),
                               static_cast<int>(commonName.size()),
                               -1,
                               0);
    X509_set_issuer_name(certificate.get(), name);
    X509_sign(certificate.get(), key, EVP_sha256());
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate.get());
    return bioText(bio.get());
}

inline CSRSubjectDetails sampleSubject()
{
    CSRSubjectDetails subject;
    subject.setCommonName("alice");
    subject.setSubjectSerialNumber("12345");
    subject.setState("Bavaria");
    subject.setPostalCode("80331");
    subject.setTelephoneNumber("4989123456");
    subject.setOrg("Example Org");
    subject.setOrgUnit("Unit");
    subject.setCountry("DE");
    subject.setEmailAddress("alice@example.org");
    return subject;
}

} // namespace processor_test
