// The certificate parser against certificates made at run time with OpenSSL.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "CryptoTestSupport.h"
#include "crypto/CertInfo.h"
#include "crypto/OpenSSLPtr.h"
#include "crypto/X509Utils.h"

namespace {

using cryptotest::Bytes;
using cryptotest::CertificateRecipe;
using cryptotest::KeyKind;

// What the parser is given, and the DER of the certificate that it holds.
struct ParseInput {
    std::string data;
    std::string der;
};

// The leading text goes only into the parser's input. The expected DER stays that of the
// certificate alone.
ParseInput asPem(const X509Ptr& certificate, const std::string& before = "")
{
    return {before + cryptotest::pemOf(certificate.get()), cryptotest::derOf(certificate.get())};
}

ParseInput asDer(const X509Ptr& certificate)
{
    const std::string der = cryptotest::derOf(certificate.get());
    return {der, der};
}

// Starts from the default recipe, so a table row states only what sets its certificate apart.
CertificateRecipe recipeWith(const std::function<void(CertificateRecipe&)>& change)
{
    CertificateRecipe recipe;
    change(recipe);
    return recipe;
}

// The new bytes are no valid signature over the certificate. The rows using it still expect
// PARSE_OK, so parsing must not depend on verifying the signature.
X509Ptr certificateWithSignature(const Bytes& signature)
{
    X509Ptr certificate = cryptotest::makeCertificate(CertificateRecipe());
    cryptotest::replaceSignature(certificate.get(), signature);
    return certificate;
}

// Unwritten means that the digest text is absent and its length still holds the value set before
// the call. OverPaddedModulus means 64 digits equal to paddedModulusDigestHex.
enum class ModulusDigest { Unwritten, OverPaddedModulus };

struct ParseCase {
    const char* name;
    // A function, so the certificate is made when its case runs, under the trace with the case
    // name, and not while the table is built.
    std::function<ParseInput()> input;
    bool isRoot;
    int32_t expectedCode;
    std::string expectedName;
    // The dates are exactly eight characters without a terminator, and a short one is filled up
    // with zero bytes.
    std::string expectedNotBefore; // 8 characters
    std::string expectedNotAfter;
    ModulusDigest digest;
    std::string expectedChecksum; // empty: line feed and the first signature byte of the input
};

// These three must agree with what a default CertificateRecipe produces, since most rows leave
// validity and name unchanged.
const std::string defaultNotBefore = "20240115";
const std::string defaultNotAfter = "20500101";
const std::string defaultName = "Test Certificate";

// sha256WithRSAEncryption, and the same OID with a last arc that OpenSSL does not know.
const std::string sha256WithRsaOid("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B", 11);
// The replacement has the same 11 bytes in length, so the enclosing DER lengths stay right and the
// certificate can still be decoded.
const std::string unknownOid("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x7F", 11);

std::vector<ParseCase> parseCases()
{
    using cryptotest::ValidityTime;
    return {
        {"RSA-2048 PEM after other text",
         [] { return asPem(cryptotest::makeCertificate(CertificateRecipe()), "Issued for you:\nsee below\n"); },
         false,
         PARSE_OK,
         defaultName,
         defaultNotBefore,
         defaultNotAfter,
         ModulusDigest::OverPaddedModulus,
         ""},
        {"RSA-2048 DER",
         [] { return asDer(cryptotest::makeCertificate(CertificateRecipe())); },
         false,
         PARSE_OK,
         defaultName,
         defaultNotBefore,
         defaultNotAfter,
         ModulusDigest::OverPaddedModulus,
         ""},
        {"two PEM certificates: the first is read",
         [] {
             // Only data grows by the second certificate. The der member keeps describing the
             // first, so reading the wrong one fails on the DER as well as on the name.
             ParseInput first = asPem(cryptotest::makeCertificate(CertificateRecipe()));
             first.data += cryptotest::pemOf(cryptotest::makeCertificate(recipeWith([](CertificateRecipe& recipe) {
                                                 recipe.commonNames = {"Second Certificate"};
                                             })).get());
             return first;
         },
         false,
         PARSE_OK,
         defaultName,
         defaultNotBefore,
         defaultNotAfter,
         ModulusDigest::OverPaddedModulus,
         ""},
        {"RSA-1024: modulus padded with zero bytes",
         [] {
             // The modulus has 128 bytes, so the other half of the 256-byte digest buffer stays
             // zero and is hashed too.
             return asDer(cryptotest::makeCertificate(
                 recipeWith([](CertificateRecipe& recipe) { recipe.key = KeyKind::Rsa1024; })));
         },
         false,
         PARSE_OK,
         defaultName,
         defaultNotBefore,
         defaultNotAfter,
         ModulusDigest::OverPaddedModulus,
         ""},
        {"RSA-4096 not root: modulus too long for the digest buffer",
         [] {
             // A 4096-bit modulus has 512 bytes, twice the buffer. The parse fails, yet the fields
             // filled before that step are still checked.
             return asPem(cryptotest::makeCertificate(
                 recipeWith([](CertificateRecipe& recipe) { recipe.key = KeyKind::Rsa4096; })));
         },
         false,
         PARSE_MODULUS_DIGEST_FAILED,
         defaultName,
         defaultNotBefore,
         defaultNotAfter,
         ModulusDigest::Unwritten,
         ""},
        {"RSA-4096 root",
         [] {
             // The same key as in the row before, now as root: the parse succeeds and the modulus
             // digest is left out.
             return asPem(cryptotest::makeCertificate(
                 recipeWith([](CertificateRecipe& recipe) { recipe.key = KeyKind::Rsa4096; })));
         },
         true,
         PARSE_OK,
         defaultName,
         defaultNotBefore,
         defaultNotAfter,
         ModulusDigest::Unwritten,
         ""},
        {"EC root, ECDSA signature",
         [] {
             return asPem(cryptotest::makeCertificate(
                 recipeWith([](CertificateRecipe& recipe) { recipe.key = KeyKind::EcP256; })));
         },
         true,
         PARSE_OK,
         defaultName,
         defaultNotBefore,
         defaultNotAfter,
         ModulusDigest::Unwritten,
         ""},
        {"EC not root",
         [] {
             // For a non-root certificate the RSA key is required, so an EC key gives its own
             // code, distinct from that of an oversized modulus.
             return asPem(cryptotest::makeCertificate(
                 recipeWith([](CertificateRecipe& recipe) { recipe.key = KeyKind::EcP256; })));
         },
         false,
         PARSE_PUBLIC_KEY_FAILED,
         defaultName,
         defaultNotBefore,
         defaultNotAfter,
         ModulusDigest::Unwritten,
         ""},
        {"sha384WithRSAEncryption",
         [] {
             return asPem(cryptotest::makeCertificate(
                 recipeWith([](CertificateRecipe& recipe) { recipe.digest = EVP_sha384(); })));
         },
         false,
         PARSE_OK,
         defaultName,
         defaultNotBefore,
         defaultNotAfter,
         ModulusDigest::OverPaddedModulus,
         ""},
        {"signature algorithm OpenSSL does not know",
         [] {
             // X.509 names the signature algorithm both inside the signed part and beside the
             // signature, so every occurrence is replaced to keep the two equal.
             const std::string der =
                 cryptotest::replaceAll(cryptotest::derOf(cryptotest::makeCertificate(CertificateRecipe()).get()),
                                        sha256WithRsaOid,
                                        unknownOid);
             return ParseInput{der, der};
         },
         false,
         PARSE_SIG_ALG_FAILED,
         defaultName,
         defaultNotBefore,
         defaultNotAfter,
         ModulusDigest::Unwritten,
         ""},
        {"two commonNames: the first is handed out",
         [] {
             return asPem(cryptotest::makeCertificate(recipeWith([](CertificateRecipe& recipe) {
                 recipe.commonNames = {"First", "Second"};
             })));
         },
         false,
         PARSE_OK,
         "First",
         defaultNotBefore,
         defaultNotAfter,
         ModulusDigest::OverPaddedModulus,
         ""},
        {"no commonName: an empty name",
         [] {
             // The parser still has to hand out a pointer to an empty text here, because the test
             // refuses a null name after a decoded certificate.
             return asPem(
                 cryptotest::makeCertificate(recipeWith([](CertificateRecipe& recipe) { recipe.commonNames = {}; })));
         },
         false,
         PARSE_OK,
         "",
         defaultNotBefore,
         defaultNotAfter,
         ModulusDigest::OverPaddedModulus,
         ""},
        {"damaged PEM body: no fallback to DER",
         [] {
             std::string pem = cryptotest::pemOf(cryptotest::makeCertificate(CertificateRecipe()).get());
             pem.replace(200, 12, "*!*!*!*!*!*!");
             // The expected DER may stay empty: for PARSE_CERT_FAILED the test moves on before
             // using it.
             return ParseInput{pem, ""};
         },
         false,
         PARSE_CERT_FAILED,
         "",
         "",
         "",
         ModulusDigest::Unwritten,
         ""},
        {"empty input",
         [] {
             return ParseInput{"", ""};
         },
         false,
         PARSE_CERT_FAILED,
         "",
         "",
         "",
         ModulusDigest::Unwritten,
         ""},
        {"UTCTime validity gets the century 20",
         [] {
             return asDer(cryptotest::makeCertificate(recipeWith([](CertificateRecipe& recipe) {
                 // UTCTime has a two-digit year, so "20" is put in front of the first six
                 // characters: 240115 becomes 20240115.
                 recipe.notBefore = ValidityTime{V_ASN1_UTCTIME, "240115120000Z"};
                 recipe.notAfter = ValidityTime{V_ASN1_UTCTIME, "491231235959Z"};
             })));
         },
         false,
         PARSE_OK,
         defaultName,
         "20240115",
         "20491231",
         ModulusDigest::OverPaddedModulus,
         ""},
        {"GeneralizedTime validity keeps its own year",
         [] {
             return asDer(cryptotest::makeCertificate(recipeWith([](CertificateRecipe& recipe) {
                 // The year already has four digits, so the first eight characters are taken as
                 // they are. A prefix here would turn 1999 into a wrong date.
                 recipe.notBefore = ValidityTime{V_ASN1_GENERALIZEDTIME, "19991231120000Z"};
                 recipe.notAfter = ValidityTime{V_ASN1_GENERALIZEDTIME, "20500101000000Z"};
             })));
         },
         false,
         PARSE_OK,
         defaultName,
         "19991231",
         "20500101",
         ModulusDigest::OverPaddedModulus,
         ""},
        {"validity texts shorter than the date",
         [] {
             return asDer(cryptotest::makeCertificate(recipeWith([](CertificateRecipe& recipe) {
                 // "20" and the four characters give 202401, followed by two zero bytes. The
                 // GeneralizedTime "205" gets no prefix and five zero bytes. The expected texts
                 // carry an explicit length because they contain zeros.
                 recipe.notBefore = ValidityTime{V_ASN1_UTCTIME, "2401"};
                 recipe.notAfter = ValidityTime{V_ASN1_GENERALIZEDTIME, "205"};
             })));
         },
         false,
         PARSE_OK,
         defaultName,
         std::string("202401\0\0", 8),
         std::string("205\0\0\0\0\0", 8),
         ModulusDigest::OverPaddedModulus,
         ""},
        {"zero-byte signature",
         [] { return asDer(certificateWithSignature({})); },
         false,
         PARSE_OK,
         defaultName,
         defaultNotBefore,
         defaultNotAfter,
         ModulusDigest::OverPaddedModulus,
         std::string("\n\0\0", 3)},
        {"signature starting with 0x0A",
         [] {
             // The first byte needs a leading zero digit and has the value of a line feed, so the
             // text must be a line feed, then '0' and 'a'.
             return asPem(certificateWithSignature({0x0A, 0xFF, 0x00}));
         },
         false,
         PARSE_OK,
         defaultName,
         defaultNotBefore,
         defaultNotAfter,
         ModulusDigest::OverPaddedModulus,
         "\n0a"},
    };
}

// SHA-256 over the modulus written into 256 zero bytes from the start, as hex.
std::string paddedModulusDigestHex(const X509* certificate)
{
    const BIGNUM* modulus = nullptr;
    // The get0 functions return pointers that still belong to the certificate, so nothing is freed
    // here.
    RSA_get0_key(EVP_PKEY_get0_RSA(X509_get0_pubkey(certificate)), &modulus, nullptr, nullptr);
    Bytes buffer(256, 0);
    const int modulusLength = BN_num_bytes(modulus);
    // A longer modulus would overrun the buffer in BN_bn2bin, which writes as many bytes as the
    // number has.
    if (modulusLength > 256) {
        return "";
    }
    // Writes the highest byte first from the start of the buffer, so for RSA-1024 the 128 zero
    // bytes come after the modulus, not before it.
    BN_bn2bin(modulus, buffer.data());
    const Bytes digest = cryptotest::sha256Of(buffer.data(), buffer.size());
    return cryptotest::hexOf(digest);
}

std::string derOfName(const X509_NAME* name)
{
    // Starting from null makes i2d_X509_NAME allocate the buffer, which must then be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    // A failed encoding returns a negative length, which would turn into a huge size without the
    // lower limit of zero.
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(std::max(length, 0)));
    OPENSSL_free(der);
    return bytes;
}

std::string asText(const void* bytes, size_t length)
{
    // A null pointer gives an empty text whatever the length says. This matters for the modulus
    // digest, whose length still holds 0xDEAD when the parser has not written it.
    return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), length);
}

// Values that no expected result contains, placed in the fields before the call to tell untouched
// fields from written ones.
const std::string unsetChecksum = "???";
const std::string unsetDate = "????????";
constexpr uint32_t UNSET_DIGEST_LENGTH = 0xDEAD;

TEST(CertificateParser, CasesGiveTheirCodeAndFields)
{
    for (const ParseCase& parseCase : parseCases()) {
        SCOPED_TRACE(parseCase.name);
        const ParseInput input = parseCase.input();

        CertInfo certInfo;
        std::memcpy(certInfo.checksum, unsetChecksum.data(), 3);
        std::memcpy(certInfo.notBefore, unsetDate.data(), 8);
        std::memcpy(certInfo.notAfter, unsetDate.data(), 8);
        certInfo.modulusDigestHexLen = UNSET_DIGEST_LENGTH;
        // Neither null nor a real certificate, so a failed parse must set it to null itself. The
        // parser has to replace it on every path, because the owner created after the call would
        // otherwise release this address.
        X509* x509Out = reinterpret_cast<X509*>(0x1);
        const char* nameEntry = nullptr;
        X509Utils parser;
        const int32_t code = parser.parse_certificate(&certInfo,
                                                      input.data.c_str(),
                                                      static_cast<int32_t>(input.data.size()),
                                                      &x509Out,
                                                      &nameEntry,
                                                      parseCase.isRoot);
        const X509Ptr certificate(x509Out);
        EXPECT_EQ(code, parseCase.expectedCode);

        // All fields are copied into strings first, so releaseCertInfo can run before any
        // assertion that might leave the test.
        const std::string modulusDigestHex = asText(certInfo.modulusDigestHex, certInfo.modulusDigestHexLen);
        const uint32_t modulusDigestHexLen = certInfo.modulusDigestHexLen;
        const std::string checksum(certInfo.checksum, 3);
        const std::string notBefore(certInfo.notBefore, 8);
        const std::string notAfter(certInfo.notAfter, 8);
        const std::string certDer = asText(certInfo.certDer, certInfo.certDerLen);
        const std::string subjectDer = asText(certInfo.subjectDer, certInfo.subjectDerLen);
        const std::string issuerDer = asText(certInfo.issuerDer, certInfo.issuerDerLen);
        const std::string serialDer = asText(certInfo.serialDer, certInfo.serialDerLen);
        releaseCertInfo(certInfo);

        // Without a decoded certificate there is nothing further to compare, and the checksum must
        // still hold its preset.
        if (code == PARSE_CERT_FAILED) {
            EXPECT_EQ(certificate, nullptr);
            EXPECT_EQ(nameEntry, nullptr);
            EXPECT_EQ(certDer, "");
            EXPECT_EQ(checksum, unsetChecksum);
            continue;
        }
        ASSERT_NE(certificate, nullptr);
        const unsigned char* derBytes = reinterpret_cast<const unsigned char*>(input.der.data());
        // The expected certificate is decoded separately from the known DER. d2i_X509 moves the
        // pointer it is given, hence the extra variable.
        const X509Ptr expected(d2i_X509(nullptr, &derBytes, static_cast<long>(input.der.size())));
        ASSERT_NE(expected, nullptr);

        EXPECT_EQ(certDer, input.der);
        EXPECT_EQ(subjectDer, derOfName(X509_get_subject_name(expected.get())));
        EXPECT_EQ(issuerDer, derOfName(X509_get_issuer_name(expected.get())));
        ASSERT_NE(nameEntry, nullptr);
        // Read after releaseCertInfo while the certificate is still owned, so the name must not
        // depend on the CertInfo buffers.
        EXPECT_EQ(std::string(nameEntry), parseCase.expectedName);
        // The whole DER integer: tag 02, length 03 and the three value bytes. It is the same in
        // each row because no recipe changes the serial number.
        EXPECT_EQ(serialDer, std::string("\x02\x03\x01\xF4\xA3", 5));
        EXPECT_EQ(notBefore, parseCase.expectedNotBefore);
        EXPECT_EQ(notAfter, parseCase.expectedNotAfter);

        // An unknown algorithm ends the parse before the checksum is written, although names,
        // serial number and dates are already there. The public-key and modulus failures come
        // later and do have a checksum.
        if (code == PARSE_SIG_ALG_FAILED) {
            EXPECT_EQ(checksum, unsetChecksum);
        } else if (!parseCase.expectedChecksum.empty()) {
            EXPECT_EQ(checksum, parseCase.expectedChecksum);
        } else {
            const ASN1_BIT_STRING* signature = nullptr;
            X509_get0_signature(&signature, nullptr, expected.get());
            // The line feed and two digits for the first byte only: a signature starting with 0xC3
            // gives "\nc3".
            EXPECT_EQ(checksum, "\n" + cryptotest::hexOf(ASN1_STRING_get0_data(signature), 1));
        }

        if (parseCase.digest == ModulusDigest::OverPaddedModulus) {
            EXPECT_EQ(modulusDigestHexLen, 64u);
            EXPECT_EQ(modulusDigestHex, paddedModulusDigestHex(expected.get()));
        } else {
            EXPECT_EQ(modulusDigestHex, "");
            // The length must be untouched too, not set to zero.
            EXPECT_EQ(modulusDigestHexLen, UNSET_DIGEST_LENGTH);
        }
    }
}

TEST(CertificateParser, SignatureTextOfTheCertificate)
{
    const X509Ptr certificate = certificateWithSignature({0xC3, 0x01});
    // The fourth character guards the end: the checksum is exactly three characters, and a
    // terminator would overwrite the '#'.
    char checksum[4] = {'?', '?', '?', '#'};
    X509Utils parser;
    EXPECT_EQ(parser.copy_X509_checksum(certificate.get(), checksum), PARSE_OK);
    EXPECT_EQ(std::string(checksum, 4), "\nc3#");
}

} // namespace
