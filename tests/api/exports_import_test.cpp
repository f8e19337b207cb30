// importCert and importPFX through the exported interface, on SoftHSM tokens.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "TokenExportsFixture.h"
#include "crypto/OpenSSLPtr.h"
#include "crypto/X509Utils.h"
#include "token/ProcessorStatus.h"

namespace {

// Runs importCert and importPFX against real SoftHSM tokens and judges them by three kinds of
// evidence: the returned status, the objects a separate tool reads back from the token, and the
// PKCS#11 calls recorded by a FaultModule placed in between. An importCert test puts a certificate
// into request.texts, usually routes the record through a FaultModule, and hands over
// request.refresh(). The derived fixtures vary one thing each: the certificate text, the encoding
// of its name, or the number of tokens. The importPFX tests pass the module path as an argument
// instead, and depend on which record was current before the call.
class ImportCertTest : public TokenExportsTest {
protected:
    // The test framework needs a default constructor, so this one settles on a single token; the
    // other lets a derived fixture name its own tokens.
    ImportCertTest() : ImportCertTest({"pexlor-token"}) {}
    explicit ImportCertTest(const std::vector<std::string>& labels) : TokenExportsTest(labels) {}

    // A request made on the token, issued by the throwaway CA, put into the
    // record as the certificate to import.
    std::string issueCertificateForTokenKey()
    {
        // Tests call this before routing through a FaultModule, so the calls made for the request
        // do not enter the counts checked for the import.
        const std::string pem = host.generateCSR(request.refresh());
        // An ASSERT would not compile here, because it returns without a value and this method
        // returns a string.
        EXPECT_EQ(request.status(), STATUS_OK);
        const std::string certificate = ca.issue(pem);
        request.texts.certificateData = certificate;
        request.refresh();
        return certificate;
    }

    // Other kinds of object on the token are left out, so an empty result means no certificate was
    // stored, even if keys are there.
    std::vector<Pkcs11ToolObject> certificatesOn(const std::string& label) const
    {
        std::vector<Pkcs11ToolObject> certificates;
        for (const Pkcs11ToolObject& object : objectsOn(label)) {
            if (object.kind == "Certificate Object") {
                certificates.push_back(object);
            }
        }
        return certificates;
    }

    ThrowawayCa ca;
};

TEST_F(ImportCertTest, StoresTheIssuedCertificateUnderTheAliasAndPassesOverTheFreeSlot)
{
    const std::string certificate = issueCertificateForTokenKey();
    // The request has just left STATUS_OK in the record. The marker is put back so that the later
    // check can show that importCert answers through its return value and leaves resultStatus
    // alone.
    request.get()->resultStatus = UNTOUCHED_STATUS;
    FaultModule module;
    // With true the free slot stays in the module's slot list; with false only initialised tokens
    // are listed.
    routeThrough(module, true);
    const int32_t status = host.importCert(request.refresh());

    const std::vector<Pkcs11ToolObject> certificates = certificatesOn("pexlor-token");
    ASSERT_EQ(certificates.size(), 1u);
    // The alias bytes become the object's id and the common name its label. The tool gives ids in
    // hex, so the alias is converted before comparing.
    EXPECT_EQ(certificates[0].idHex, toHex(request.texts.aliasName));
    EXPECT_EQ(certificates[0].label, request.texts.commonName);
    EXPECT_EQ(toolFor("pexlor-token").readObjectById("cert", toHex(request.texts.aliasName)),
              certificateDer(certificate));
    EXPECT_EQ(request.status(), UNTOUCHED_STATUS);

    // SoftHSM lists its free slot after the token. Its token is not
    // initialised, so it gets no session and no status of its own.
    const std::vector<CK_SLOT_ID> listed = listedSlots(module);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.back(), tokens.freeSlotId());
    // Token info is read for both listed slots, but only the initialised one goes on to a session
    // and a login.
    EXPECT_EQ(module.callCount("C_GetTokenInfo"), 2u);
    const std::vector<RecordedCall> sessions = module.callsOf("C_OpenSession");
    // This has to be an ASSERT: with no session recorded, the index below would read past the end
    // of an empty vector.
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].slotId, tokens.slotOf("pexlor-token"));
    EXPECT_EQ(module.callCount("C_Login"), 1u);
    EXPECT_EQ(status, STATUS_OK);
    EXPECT_EQ(module.callCount("C_Finalize"), 1u);
}

TEST_F(ImportCertTest, WithOnlyInitialisedTokensListedTheImportReportsSuccess)
{
    issueCertificateForTokenKey();
    FaultModule module;
    routeThrough(module, false);
    EXPECT_EQ(host.importCert(request.refresh()), STATUS_OK);
    EXPECT_EQ(certificatesOn("pexlor-token").size(), 1u);
}

TEST_F(ImportCertTest, AWrongPinImportsNothing)
{
    issueCertificateForTokenKey();
    // Making the request needs the right PIN, so the wrong one goes in only after the certificate
    // has been issued.
    request.texts.tokenPin = "0000";
    EXPECT_EQ(host.importCert(request.refresh()), STATUS_LOGIN_FAILED);
    EXPECT_TRUE(certificatesOn("pexlor-token").empty());
}

TEST_F(ImportCertTest, AFailedObjectCreationIsReported)
{
    issueCertificateForTokenKey();
    FaultModule module;
    // The fault is set on a module used only for the import, so making the key and the request is
    // not affected.
    module.failCall("C_CreateObject", 0, CKR_DEVICE_ERROR);
    routeThrough(module, false);
    EXPECT_EQ(host.importCert(request.refresh()), STATUS_CREATE_CERT_FAILED);
    EXPECT_TRUE(certificatesOn("pexlor-token").empty());
}

struct BadCertificateCase {
    const char* name;
    std::string certificate;
    // Test output shows the case name instead of the raw bytes of the struct.
    friend void PrintTo(const BadCertificateCase& value, std::ostream* out) { *out << value.name; }
};

class BadCertificateTest : public ImportCertTest, public ::testing::WithParamInterface<BadCertificateCase> {};

// A certificate that does not parse reaches the host as the parser's code.
TEST_P(BadCertificateTest, IsRefusedWithAParseCodeAndNothingIsStored)
{
    // The free slot listed after the token hides nothing.
    FaultModule module;
    routeThrough(module, true);
    request.texts.certificateData = GetParam().certificate;
    const int32_t status = host.importCert(request.refresh());
    EXPECT_EQ(status, PARSE_CERT_FAILED);
    // The login comes before the certificate is parsed, so even a bad certificate costs one login;
    // object creation is never reached.
    EXPECT_EQ(module.callCount("C_Login"), 1u);
    EXPECT_EQ(module.callCount("C_CreateObject"), 0u);
    EXPECT_TRUE(certificatesOn("pexlor-token").empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, BadCertificateTest,
                         ::testing::Values(BadCertificateCase{"Empty", ""},
                                           BadCertificateCase{"Garbage", "not a certificate"},
                                           BadCertificateCase{"TruncatedPem", "-----BEGIN CERTIFICATE-----\nMIIB\n"}),
                         [](const ::testing::TestParamInfo<BadCertificateCase>& info) { return info.param.name; });

// A self-signed certificate whose commonName is stored as the given ASN.1 string type.
std::string certificateNamed(int stringType, const std::string& storedBytes)
{
    EvpPkeyPtr key(EVP_RSA_gen(1024));
    X509Ptr certificate(X509_new());
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
    // Offsets are seconds from now: valid at once and for 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    // This pointer belongs to the certificate: the entry is added in place and the name must not
    // be freed separately.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // A V_ASN1 type makes OpenSSL store the bytes as they are, without converting them. The length
    // is passed explicitly because BMPString text contains zero bytes.
    X509_NAME_add_entry_by_NID(name,
                               NID_commonName,
                               stringType,
                               reinterpret_cast<const unsigned char*>(storedBytes.data()),
                               static_cast<int>(storedBytes.size()),
                               -1,
                               0);
    // The name is copied, so this must follow the adding of the entry; equal subject and issuer
    // make the certificate self-issued.
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), certificate.get());
    char* text = nullptr;
    // The text still lies in the BIO's own memory, so it is copied into the string before the BIO
    // is released on return.
    const long length = BIO_get_mem_data(out.get(), &text);
    return std::string(text, static_cast<size_t>(length));
}

struct LabelCase {
    const char* name;
    int stringType;
    // Bytes in the encoding of stringType; label holds the same text as the UTF-8 expected on the
    // token.
    std::string storedBytes;
    std::string label;
    friend void PrintTo(const LabelCase& value, std::ostream* out) { *out << value.name; }
};

class CertificateLabelTest : public ImportCertTest, public ::testing::WithParamInterface<LabelCase> {};

// The label the token gets is the commonName as UTF-8.
TEST_P(CertificateLabelTest, IsTheCommonNameAsUtf8)
{
    FaultModule module;
    routeThrough(module, true);
    // No request is made here, so the certificate's key is not on the token; the import succeeds
    // all the same.
    request.texts.certificateData = certificateNamed(GetParam().stringType, GetParam().storedBytes);
    ASSERT_EQ(host.importCert(request.refresh()), STATUS_OK);
    const std::vector<RecordedCall> created = module.callsOf("C_CreateObject");
    ASSERT_EQ(created.size(), 1u);
    // No case expects this text, so a template without CKA_LABEL fails the comparison.
    std::string label = "(none)";
    for (const RecordedAttribute& attribute : created[0].firstTemplate) {
        if (attribute.type == CKA_LABEL) {
            label.assign(attribute.value.begin(), attribute.value.end());
        }
    }
    EXPECT_EQ(toHex(label), toHex(GetParam().label));
}

// BMPString holds two bytes per character, high byte first: 00 FC is U+00FC, in UTF-8 C3 BC, and
// 20 AC is U+20AC, in UTF-8 E2 82 AC. The explicit lengths 8 and 6 are needed because a string
// built from the bare literal would end at its leading zero byte.
INSTANTIATE_TEST_SUITE_P(
    StringTypes, CertificateLabelTest,
    ::testing::Values(LabelCase{"BmpString", V_ASN1_BMPSTRING, std::string("\0J\0a\0n\0e", 8), "Jane"},
                      LabelCase{"BmpStringBeyondAscii",
                                V_ASN1_BMPSTRING,
                                std::string("\0J\0\xFC\x20\xAC", 6),
                                "J\xC3\xBC\xE2\x82\xAC"},
                      LabelCase{"PrintableString", V_ASN1_PRINTABLESTRING, "Jane Doe", "Jane Doe"},
                      LabelCase{"Ia5String", V_ASN1_IA5STRING, "jane@example.org", "jane@example.org"},
                      LabelCase{"Utf8String", V_ASN1_UTF8STRING, "J\xC3\xBCrgen", "J\xC3\xBCrgen"}),
    [](const ::testing::TestParamInfo<LabelCase>& info) { return info.param.name; });

class ImportCertTwoTokensTest : public ImportCertTest {
protected:
    ImportCertTwoTokensTest() : ImportCertTest({"first-token", "second-token"}) {}
};

TEST_F(ImportCertTwoTokensTest, EveryListedTokenReceivesTheCertificateInListOrder)
{
    issueCertificateForTokenKey();
    FaultModule module;
    routeThrough(module, false);
    EXPECT_EQ(host.importCert(request.refresh()), STATUS_OK);
    EXPECT_EQ(certificatesOn("first-token").size(), 1u);
    EXPECT_EQ(certificatesOn("second-token").size(), 1u);
    const std::vector<RecordedCall> logins = module.callsOf("C_Login");
    ASSERT_EQ(logins.size(), 2u);
    const std::vector<CK_SLOT_ID> listed = listedSlots(module);
    ASSERT_EQ(listed.size(), 2u);
    const std::vector<RecordedCall> sessions = module.callsOf("C_OpenSession");
    ASSERT_EQ(sessions.size(), 2u);
    // Order is checked against the slot list the module gave, not against the order of the labels
    // in the fixture.
    EXPECT_EQ(sessions[0].slotId, listed[0]);
    EXPECT_EQ(sessions[1].slotId, listed[1]);
}

// After the first token's login fails the processor's sticky error makes
// every later session and login step a no-op; a later token must not then be
// treated as logged in.
TEST_F(ImportCertTwoTokensTest, AFailedLoginOnTheFirstTokenStopsTheWholeList)
{
    issueCertificateForTokenKey();
    FaultModule module;
    routeThrough(module, false);
    request.texts.tokenPin = "0000";
    EXPECT_EQ(host.importCert(request.refresh()), STATUS_LOGIN_FAILED);
    // A second login here would mean the wrong PIN had also been tried on the second token.
    EXPECT_EQ(module.callCount("C_Login"), 1u);
    EXPECT_EQ(module.callCount("C_CreateObject"), 0u);
    // Token info is still read for both slots, so the stop shows in the login and creation counts,
    // not in this one.
    EXPECT_EQ(module.callCount("C_GetTokenInfo"), 2u);
}

class ImportPFXTest : public TokenExportsTest {
protected:
    // The module member is already constructed when this body runs. Hiding the free slot leaves
    // one listed token, hence the single C_GetTokenInfo expected below.
    ImportPFXTest() { module.hideUninitialised(true); }
    FaultModule module;
};

TEST_F(ImportPFXTest, LogsInWithTheCurrentRecordsPinAndGoesNoFurther)
{
    // An importCert that finds no module makes the record current without logging in.
    request.texts.modulePath = "/nonexistent/module.so";
    ASSERT_EQ(host.importCert(request.refresh()), STATUS_LOAD_LIBRARY_FAILED);

    // The answer is 0 with or without a login, so the recorded calls have to show what happened.
    EXPECT_EQ(host.importPFX("first.pfx", "second.pfx", module.path().c_str()), 0);
    const std::vector<RecordedCall> logins = module.callsOf("C_Login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].rv, CKR_OK);
    // The check is on the PIN's length; that it was the right PIN follows from the CKR_OK above.
    EXPECT_EQ(logins[0].pinLength, std::string(SoftHsmToken::USER_PIN).size());
    EXPECT_EQ(module.callCount("C_GenerateKeyPair"), 0u);
    EXPECT_EQ(module.callCount("C_CreateObject"), 0u);
    EXPECT_EQ(module.callCount("C_FindObjectsInit"), 0u);
    EXPECT_EQ(module.sequence().back(), "C_Finalize");
    EXPECT_TRUE(objectsOn("pexlor-token").empty());
}

// No PIN is known: no session is opened and no login try is spent.
TEST_F(ImportPFXTest, WithoutAnyRecordSinceLoadItOpensNoSessionAndMakesNoLogin)
{
    EXPECT_EQ(host.importPFX(nullptr, nullptr, module.path().c_str()), 0);
    // The token was seen, so the missing session comes from the unknown PIN and not from an empty
    // slot list.
    EXPECT_EQ(module.callCount("C_GetTokenInfo"), 1u);
    EXPECT_EQ(module.callCount("C_OpenSession"), 0u);
    EXPECT_EQ(module.callCount("C_Login"), 0u);
    EXPECT_EQ(module.sequence().back(), "C_Finalize");

    // A null record makes no record current, so no PIN is known after it either.
    host.generateCSR(nullptr);
    module.reset();
    EXPECT_EQ(host.importPFX("first.pfx", "second.pfx", module.path().c_str()), 0);
    EXPECT_EQ(module.callCount("C_OpenSession"), 0u);
    EXPECT_EQ(module.callCount("C_Login"), 0u);
}

} // namespace
