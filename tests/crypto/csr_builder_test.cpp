// Certificate requests: the RSA key from token bytes, subject and extension,
// the token path with OpenSSL standing in for the token, and software signing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "CryptoTestSupport.h"
#include "OpenSslTool.h"
#include "RequestSubjectCases.h"
#include "crypto/CSRBuilder.h"
#include "crypto/OpenSSLPtr.h"

namespace {

using cryptotest::Bytes;
using cryptotest::KeyKind;

// Big-endian, as the builder is given it: 0x010001 is 65537.
const Bytes rsaExponentBytes = {0x01, 0x00, 0x01};

// Gives the modulus big-endian without leading zero bytes, so a 2048-bit key yields 256 bytes. The
// BIGNUM still belongs to the key and is not freed.
Bytes modulusOf(const EVP_PKEY* key)
{
    const BIGNUM* modulus = nullptr;
    RSA_get0_key(EVP_PKEY_get0_RSA(key), &modulus, nullptr, nullptr);
    Bytes bytes(static_cast<size_t>(BN_num_bytes(modulus)));
    BN_bn2bin(modulus, bytes.data());
    return bytes;
}

// The public key object as the token flow makes it: from the token's modulus and exponent bytes.
EVP_PKEY* tokenPublicKey(const EVP_PKEY* signingKey)
{
    const Bytes modulus = modulusOf(signingKey);
    PubKeyData pubKeyData;
    // The structure holds bare pointers into the two vectors, so both must stay alive until
    // buildRSAPublicKey has returned.
    pubKeyData.modulus = modulus.data();
    pubKeyData.exponent = rsaExponentBytes.data();
    pubKeyData.modulusLen = static_cast<uint32_t>(modulus.size());
    pubKeyData.exponentLen = static_cast<uint32_t>(rsaExponentBytes.size());
    RSA* rsa = nullptr;
    CSRBuilder builder;
    if (builder.buildRSAPublicKey(pubKeyData, &rsa) != RSAKEY_OK) {
        return nullptr;
    }
    EvpPkeyPtr key(EVP_PKEY_new());
    // The assignment moves the RSA object into the key, so it must not be freed separately. The
    // caller then receives the only reference, which goes on into the builder.
    EVP_PKEY_assign(key.get(), EVP_PKEY_RSA, rsa);
    return key.release();
}

// A malloc'd RSASSA-PKCS1-v1_5 SHA-256 signature: what the token would return.
unsigned char* signLikeToken(EVP_PKEY* signingKey, const Bytes& toBeSigned, size_t* signatureLength)
{
    std::unique_ptr<EVP_MD_CTX, OpenSSLDeleter<EVP_MD_CTX, EVP_MD_CTX_free>> context(EVP_MD_CTX_new());
    EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, signingKey);
    // With a null buffer this call only reports the size needed; the second call below signs and
    // stores the length really written.
    EVP_DigestSign(context.get(), nullptr, signatureLength, toBeSigned.data(), toBeSigned.size());
    // The block comes from malloc because it is handed to the builder along with the request, and
    // the tests do not free it afterwards.
    auto* signature = static_cast<unsigned char*>(std::malloc(*signatureLength));
    EVP_DigestSign(context.get(), signature, signatureLength, toBeSigned.data(), toBeSigned.size());
    return signature;
}

// The state between the two halves of the token path: the bytes the token has to sign and the
// request that later receives the signature.
struct UnsignedRequest {
    int32_t result = 0;
    Bytes toBeSigned;
    X509ReqPtr request;
};

// Runs the first half of the token path and turns the builder's raw outputs into owned values. The
// public key is given away with the call and is not released here. On failure the byte vector
// stays empty and the result code tells why.
UnsignedRequest buildUnsigned(const CSRSubjectDetails& subject, EVP_PKEY* publicKey)
{
    UnsignedRequest built;
    unsigned char* toBeSigned = nullptr;
    int32_t toBeSignedLength = -1;
    X509_REQ* request = nullptr;
    CSRBuilder builder;
    built.result = builder.buildCSRReqInfo(subject, publicKey, &toBeSigned, &toBeSignedLength, &request);
    // Ownership is taken before the result is looked at, so a request handed out along with an
    // error would still be freed.
    built.request.reset(request);
    if (built.result == CSR_OK) {
        built.toBeSigned.assign(toBeSigned, toBeSigned + toBeSignedLength);
    }
    std::free(toBeSigned);
    return built;
}

struct FinishedRequest {
    int32_t result = 0;
    std::string pem;
    bool terminated = false; // a zero byte right after the text
};

// Runs the second half of the token path: the signature goes into the request and the PEM text
// comes back. The signature block is given away, while the request stays with the caller.
FinishedRequest insertSignature(unsigned char* signature, int32_t signatureLength, X509_REQ* request)
{
    FinishedRequest finished;
    char* pem = nullptr;
    int32_t pemLength = -1;
    CSRBuilder builder;
    finished.result = builder.insertSignatureInPlainCSR(signature, signatureLength, request, &pem, &pemLength);
    if (finished.result == CSR_OK) {
        finished.pem.assign(pem, static_cast<size_t>(pemLength));
        // Reads one byte past the reported length, so it relies on the builder allocating room for
        // a terminator that the length does not count.
        finished.terminated = pem[pemLength] == '\0';
    }
    std::free(pem);
    return finished;
}

// The token path end to end for one subject.
FinishedRequest tokenPathRequest(const CSRSubjectDetails& subject, Bytes* toBeSigned = nullptr)
{
    EVP_PKEY* signingKey = cryptotest::sharedKey(KeyKind::Rsa2048);
    // The request gets a key rebuilt from public bytes alone, while the private key is used only
    // in signLikeToken. This keeps the split a real token imposes.
    UnsignedRequest built = buildUnsigned(subject, tokenPublicKey(signingKey));
    if (built.result != CSR_OK) {
        return FinishedRequest{built.result, "", false};
    }
    size_t signatureLength = 0;
    unsigned char* signature = signLikeToken(signingKey, built.toBeSigned, &signatureLength);
    if (toBeSigned != nullptr) {
        *toBeSigned = built.toBeSigned;
    }
    return insertSignature(signature, static_cast<int32_t>(signatureLength), built.request.get());
}

struct SoftwareRequest {
    int32_t result = 0;
    std::string pem;
};

// Builds and signs in one call, without the pause for an outside signature. The private key is
// given away, so callers pass a counted reference from sharedKeyReference and not the shared key
// itself.
SoftwareRequest softwarePathRequest(const CSRSubjectDetails& subject, EVP_PKEY* privateKey)
{
    SoftwareRequest built;
    char* pem = nullptr;
    int32_t pemLength = 0;
    CSRBuilder builder;
    built.result = builder.buildCSRReqInfoDigest1(subject, privateKey, &pem, &pemLength);
    if (pem != nullptr) {
        // The text is copied by its reported length because this path does not promise a
        // terminating zero.
        built.pem.assign(pem, static_cast<size_t>(pemLength));
    }
    std::free(pem);
    return built;
}

// Adds a reference to the shared key for a callee that releases what it gets. Without it, that
// release would free the key while the key map still points to it and later tests still use it.
EVP_PKEY* sharedKeyReference(KeyKind kind)
{
    EVP_PKEY* key = cryptotest::sharedKey(kind);
    EVP_PKEY_up_ref(key);
    return key;
}

// Gives null when the text does not parse, so callers assert on the result before using it.
X509ReqPtr readRequest(const std::string& pem)
{
    BioPtr input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509ReqPtr(PEM_read_bio_X509_REQ(input.get(), nullptr, nullptr, nullptr));
}

Bytes derOfAlgorithm(const X509_REQ* request)
{
    const X509_ALGOR* algorithm = nullptr;
    X509_REQ_get0_signature(request, nullptr, &algorithm);
    unsigned char* der = nullptr;
    const int length = i2d_X509_ALGOR(algorithm, &der);
    // A failed encoding returns a negative length and leaves the pointer null; the clamp to 0 then
    // makes an empty vector, which fails the comparison instead of reading bad memory.
    Bytes bytes(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return bytes;
}

// The two paths differ in the algorithm parameters: the token path leaves them out, while the
// software path writes an explicit NULL. That accounts for the two extra bytes at the end of the
// second constant and its larger length byte.
const Bytes tokenSignatureAlgorithm = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
const Bytes softwareSignatureAlgorithm = {
    0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};

// Label, 64-character base64 lines, every line ending in a line feed.
void expectRequestPemLayout(const std::string& pem)
{
    // A failed ASSERT leaves only this helper, not the calling test. It must come first because
    // back() needs a non-empty string.
    ASSERT_FALSE(pem.empty());
    EXPECT_EQ(pem.back(), '\n');
    std::vector<std::string> lines;
    std::istringstream stream(pem);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    // The smallest valid text has a BEGIN line, one data line and an END line.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE REQUEST-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE REQUEST-----");
    const std::string base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    for (size_t index = 1; index + 1 < lines.size(); ++index) {
        EXPECT_TRUE(!lines[index].empty() && lines[index].size() <= 64 &&
                    lines[index].find_first_not_of(base64Alphabet) == std::string::npos)
            << "line " << index << ": " << lines[index];
        // Only the last data line may be short. With five lines the data stands at 1 to 3, so 1
        // and 2 must be full and 3 is merely limited to 64.
        if (index + 2 < lines.size()) {
            EXPECT_EQ(lines[index].size(), 64u) << "line " << index;
        }
    }
    // A terminator counted into the reported length would show up here as a zero byte in the text.
    EXPECT_EQ(pem.find('\0'), std::string::npos);
}

TEST(RsaPublicKey, TokenBytesGiveA2048BitKeyWithExponent65537)
{
    EVP_PKEY* signingKey = cryptotest::sharedKey(KeyKind::Rsa2048);
    const Bytes modulus = modulusOf(signingKey);
    ASSERT_EQ(modulus.size(), 256u);
    PubKeyData pubKeyData;
    pubKeyData.modulus = modulus.data();
    pubKeyData.exponent = rsaExponentBytes.data();
    pubKeyData.modulusLen = 256;
    pubKeyData.exponentLen = 3;
    // The output starts as a junk pointer, so the test also shows that the builder overwrites it
    // whatever it held before.
    RSA* rsa = reinterpret_cast<RSA*>(0x1);
    CSRBuilder builder;
    ASSERT_EQ(builder.buildRSAPublicKey(pubKeyData, &rsa), RSAKEY_OK);
    const RsaPtr key(rsa);
    EXPECT_EQ(RSA_bits(key.get()), 2048);
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    const BIGNUM* d = nullptr;
    RSA_get0_key(key.get(), &n, &e, &d);
    EXPECT_EQ(BN_get_word(e), 65537u);
    // No private exponent may be present, since only modulus and exponent were supplied.
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(BN_cmp(n, RSA_get0_n(EVP_PKEY_get0_RSA(signingKey))), 0);
}

// Nine strings in a row compile in any order, so a swapped argument shows only in the resulting
// subject. An empty string stands for a value the holder does not have.
CSRSubjectDetails makeSubject(const std::string& country, const std::string& org, const std::string& orgUnit,
                              const std::string& telephone, const std::string& postalCode, const std::string& state,
                              const std::string& serial, const std::string& commonName, const std::string& email)
{
    CSRSubjectDetails subject;
    subject.setCountry(country);
    subject.setOrg(org);
    subject.setOrgUnit(orgUnit);
    subject.setTelephoneNumber(telephone);
    subject.setPostalCode(postalCode);
    subject.setState(state);
    subject.setSubjectSerialNumber(serial);
    subject.setCommonName(commonName);
    subject.setEmailAddress(email);
    // Every subject carries the marker, so a test can search a finished request for it and show
    // that the pseudonym is not written there.
    subject.setPseudonym(subjects::PSEUDONYM_MARKER);
    return subject;
}

CSRSubjectDetails subjectOf(const subjects::Fields& fields)
{
    return makeSubject(fields.country,
                       fields.org,
                       fields.orgUnit,
                       fields.telephone,
                       fields.postalCode,
                       fields.state,
                       fields.serial,
                       fields.commonName,
                       fields.email);
}

class RequestContentOnBothPaths : public ::testing::TestWithParam<subjects::SubjectCase> {};

// Runs one subject through both paths and applies the same expectations to each. The blocks keep
// the local names apart and end each trace message, so a failure names the path it came from.
TEST_P(RequestContentOnBothPaths, SubjectEntriesAndExtension)
{
    const subjects::SubjectCase& subjectCase = GetParam();
    {
        SCOPED_TRACE("token path");
        const FinishedRequest finished = tokenPathRequest(subjectOf(subjectCase.fields));
        ASSERT_EQ(finished.result, CSR_OK);
        const X509ReqPtr request = readRequest(finished.pem);
        ASSERT_NE(request, nullptr);
        subjects::expectSubjectAndAttributes(request.get(), subjectCase);
    }
    {
        SCOPED_TRACE("software path");
        const SoftwareRequest built =
            softwarePathRequest(subjectOf(subjectCase.fields), sharedKeyReference(KeyKind::Rsa2048));
        ASSERT_EQ(built.result, CSR_OK);
        const X509ReqPtr request = readRequest(built.pem);
        ASSERT_NE(request, nullptr);
        subjects::expectSubjectAndAttributes(request.get(), subjectCase);
        // Request versions count from zero, so 0 stands for version 1.
        EXPECT_EQ(X509_REQ_get_version(request.get()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Subjects, RequestContentOnBothPaths, ::testing::ValuesIn(subjects::subjectCases()),
                         [](const ::testing::TestParamInfo<subjects::SubjectCase>& info) {
                             // The returned name becomes part of the test name, so it must be
                             // unique within the suite and made of characters GoogleTest accepts.
                             return subjects::testNameOf(info.param);
                         });

CSRSubjectDetails numberedSubject(int number)
{
    const std::string suffix = std::to_string(number);
    return makeSubject("DE",
                       "Pexlor",
                       "",
                       "",
                       "1011" + suffix.substr(suffix.size() - 1),
                       "Berlin",
                       "SN" + suffix,
                       "Holder " + suffix,
                       number % 2 == 0 ? "" : "holder" + suffix + "@example.org");
}

// A trimmed or flagged BIT STRING fails verification only for some signatures,
// so many fresh ones are made, each read back from PEM and verified.
TEST(TokenPathRequest, FreshSignaturesVerifyAfterThePemRoundTrip)
{
    constexpr int REQUEST_COUNT = 64;
    EVP_PKEY* signingKey = cryptotest::sharedKey(KeyKind::Rsa2048);
    // Counts signatures that end in a zero bit, the ones an encoder could shorten. About half
    // should, so 64 rounds without one are practically impossible, and the check after the loop
    // proves the risky case was met.
    int evenLastByte = 0;
    for (int number = 0; number < REQUEST_COUNT; ++number) {
        SCOPED_TRACE("request " + std::to_string(number));
        // PKCS#1 v1.5 signing is deterministic, so it is the changing subject that gives every
        // round a different signature. The public key is rebuilt each time because the builder
        // call uses it up.
        UnsignedRequest built = buildUnsigned(numberedSubject(number), tokenPublicKey(signingKey));
        ASSERT_EQ(built.result, CSR_OK);
        ASSERT_NE(built.request, nullptr);
        // SEQUENCE with a two-byte length, then the version INTEGER 0.
        ASSERT_GT(built.toBeSigned.size(), 7u);
        // The header takes four bytes, 0x30 0x82 and two length bytes, because the 256-byte
        // modulus alone pushes the content past what a single length byte can express.
        EXPECT_EQ(Bytes(built.toBeSigned.begin() + 4, built.toBeSigned.begin() + 7), (Bytes{0x02, 0x01, 0x00}));

        size_t signatureLength = 0;
        unsigned char* signature = signLikeToken(signingKey, built.toBeSigned, &signatureLength);
        // The bytes are copied now because the block itself is given away in insertSignature
        // below.
        const Bytes signatureBytes(signature, signature + signatureLength);
        evenLastByte += (signatureBytes.back() & 1) == 0 ? 1 : 0;
        const FinishedRequest finished =
            insertSignature(signature, static_cast<int32_t>(signatureLength), built.request.get());
        ASSERT_EQ(finished.result, CSR_OK);
        EXPECT_TRUE(finished.terminated);
        expectRequestPemLayout(finished.pem);

        const cryptotest::PemBlock block = cryptotest::readPemBlock(finished.pem);
        ASSERT_TRUE(block.found);
        EXPECT_EQ(block.label, "CERTIFICATE REQUEST");
        // The signed bytes stand in the PEM unchanged, right after the outer header.
        ASSERT_GT(block.der.size(), 4 + built.toBeSigned.size());
        EXPECT_EQ(Bytes(block.der.begin() + 4, block.der.begin() + 4 + static_cast<long>(built.toBeSigned.size())),
                  built.toBeSigned);

        const X509ReqPtr readBack = readRequest(finished.pem);
        ASSERT_NE(readBack, nullptr);
        EXPECT_EQ(X509_REQ_get_version(readBack.get()), 0);
        // Verification uses the original key, so it also proves that the request survived the trip
        // through PEM unchanged.
        EXPECT_EQ(X509_REQ_verify(readBack.get(), signingKey), 1);
        EXPECT_EQ(derOfAlgorithm(readBack.get()), tokenSignatureAlgorithm);
        const ASN1_BIT_STRING* readSignature = nullptr;
        X509_REQ_get0_signature(readBack.get(), &readSignature, nullptr);
        // Comparing the parsed bytes catches a shortened signature directly, whatever the verifier
        // makes of it.
        EXPECT_EQ(Bytes(ASN1_STRING_get0_data(readSignature),
                        ASN1_STRING_get0_data(readSignature) + ASN1_STRING_length(readSignature)),
                  signatureBytes);

        // Only rounds 0, 16, 32 and 48 get this additional check.
        if (number % 16 == 0) {
            std::string diagnostics;
            EXPECT_TRUE(requestVerifies(finished.pem, &diagnostics)) << diagnostics;
        }
    }
    // The run covered signatures whose last bit is zero, which a trimmed encoding breaks.
    EXPECT_GT(evenLastByte, 0);
}

struct SignatureCase {
    const char* name;
    Bytes signature;
};

// These bytes are not real signatures, so the requests are not verified; only the encoding is
// compared. Every non-empty case ends in zero bits, which a trimming encoder would drop.
TEST(TokenPathRequest, SignatureBytesAreEncodedWholeWithZeroUnusedBits)
{
    const SignatureCase cases[] = {
        {"empty signature", {}},
        {"trailing zero bytes", {0x5A, 0x01, 0x00, 0x00}},
        {"last byte with low bits clear", {0x80}},
        {"all zero", {0x00, 0x00, 0x00}},
    };
    for (const SignatureCase& signatureCase : cases) {
        SCOPED_TRACE(signatureCase.name);
        UnsignedRequest built =
            buildUnsigned(numberedSubject(1), tokenPublicKey(cryptotest::sharedKey(KeyKind::Rsa2048)));
        ASSERT_EQ(built.result, CSR_OK);
        // The empty case passes a null pointer with length 0 and must still give a complete
        // request.
        unsigned char* block = nullptr;
        if (!signatureCase.signature.empty()) {
            block = static_cast<unsigned char*>(std::malloc(signatureCase.signature.size()));
            std::memcpy(block, signatureCase.signature.data(), signatureCase.signature.size());
        }
        const FinishedRequest finished =
            insertSignature(block, static_cast<int32_t>(signatureCase.signature.size()), built.request.get());
        ASSERT_EQ(finished.result, CSR_OK);
        EXPECT_TRUE(finished.terminated);

        // The BIT STRING closes the request: tag, length, 00 unused bits, every byte.
        Bytes expectedTail = {0x03, static_cast<unsigned char>(signatureCase.signature.size() + 1), 0x00};
        // For {0x80} the tail is 03 02 00 80, whereas trimming would claim seven unused bits and
        // give 03 02 07 80. The length fits in one byte because the longest case has four bytes
        // plus the unused-bits byte.
        expectedTail.insert(expectedTail.end(), signatureCase.signature.begin(), signatureCase.signature.end());
        const cryptotest::PemBlock pemBlock = cryptotest::readPemBlock(finished.pem);
        ASSERT_TRUE(pemBlock.found);
        // Guards the iterator arithmetic below, which steps back over both parts from the end of
        // the DER bytes.
        ASSERT_GE(pemBlock.der.size(), expectedTail.size() + tokenSignatureAlgorithm.size());
        EXPECT_EQ(Bytes(pemBlock.der.end() - static_cast<long>(expectedTail.size()), pemBlock.der.end()), expectedTail);
        const auto algorithmStart =
            pemBlock.der.end() - static_cast<long>(expectedTail.size() + tokenSignatureAlgorithm.size());
        EXPECT_EQ(Bytes(algorithmStart, algorithmStart + static_cast<long>(tokenSignatureAlgorithm.size())),
                  tokenSignatureAlgorithm);
    }
}

TEST(SoftwarePathRequest, SignedWithSha256AndWrittenWithoutTerminator)
{
    EVP_PKEY* privateKey = cryptotest::sharedKey(KeyKind::Rsa2048);
    // The builder gets its own reference, so privateKey stays valid for the checks that follow.
    const SoftwareRequest built = softwarePathRequest(numberedSubject(3), sharedKeyReference(KeyKind::Rsa2048));
    ASSERT_EQ(built.result, CSR_OK);
    expectRequestPemLayout(built.pem);

    const X509ReqPtr request = readRequest(built.pem);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(X509_REQ_get_version(request.get()), 0);
    EXPECT_EQ(X509_REQ_verify(request.get(), privateKey), 1);
    EXPECT_EQ(derOfAlgorithm(request.get()), softwareSignatureAlgorithm);
    // X509_REQ_get_pubkey returns a new reference, which the smart pointer releases.
    const EvpPkeyPtr requestKey(X509_REQ_get_pubkey(request.get()));
    EXPECT_EQ(EVP_PKEY_eq(requestKey.get(), privateKey), 1);

    std::string diagnostics;
    EXPECT_TRUE(requestVerifies(built.pem, &diagnostics)) << diagnostics;
}

// One element of the asn1parse listing: its nesting depth, its type without padding, and the text
// after the colon, empty if there is none.
struct Asn1Line {
    int depth;
    std::string type;
    std::string value;
};

std::vector<Asn1Line> parseWithOpenSslTool(const std::string& pem)
{
    const CommandResult parsed = runOpenssl({"asn1parse"}, pem);
    // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded
    // here and the lines that could be read are still returned.
    EXPECT_EQ(parsed.exitStatus, 0) << parsed.errors;
    std::vector<Asn1Line> lines;
    std::istringstream stream(parsed.output);
    for (std::string line; std::getline(stream, line);) {
        // "  17:d=5  hl=2 l=   3 prim: OBJECT            :countryName"
        const size_t depthAt = line.find(":d=");
        size_t kindAt = line.find("prim:");
        if (kindAt == std::string::npos) {
            kindAt = line.find("cons:");
        }
        if (depthAt == std::string::npos || kindAt == std::string::npos) {
            continue;
        }
        // Skips the five characters of "prim:" or "cons:". The sample line leaves " OBJECT
        // :countryName", which splits at the first colon into type "OBJECT" and value
        // "countryName"; further colons stay in the value.
        const std::string rest = line.substr(kindAt + 5);
        const size_t valueAt = rest.find(':');
        std::string type = rest.substr(0, valueAt);
        type.erase(0, type.find_first_not_of(' '));
        type.erase(type.find_last_not_of(' ') + 1);
        // stoi stops at the first character that is not a digit, so "5  hl=2" gives 5.
        lines.push_back({std::stoi(line.substr(depthAt + 3)),
                         type,
                         valueAt == std::string::npos ? std::string() : rest.substr(valueAt + 1)});
    }
    return lines;
}

// The subject's attribute types are the only objects at depth 5; each is followed by its value.
std::vector<std::string> subjectAsSeenByTool(const std::vector<Asn1Line>& lines)
{
    std::vector<std::string> entries;
    // The bound leaves a following line for every index visited, and adding on the left avoids
    // unsigned underflow for an empty list.
    for (size_t index = 0; index + 1 < lines.size(); ++index) {
        // A subject type sits inside the request, its info part, the name, a SET and a SEQUENCE,
        // which makes depth 5. The key algorithm and the extension request attribute lie at depth
        // 4 and the extension types at 7, so they are not picked up.
        if (lines[index].depth == 5 && lines[index].type == "OBJECT") {
            entries.push_back(lines[index].value + "/" + lines[index + 1].type + "/" + lines[index + 1].value);
        }
    }
    return entries;
}

// What follows the last sha256WithRSAEncryption object: the parameter or the signature.
std::string afterSignatureAlgorithm(const std::vector<Asn1Line>& lines)
{
    std::string following;
    for (size_t index = 0; index + 1 < lines.size(); ++index) {
        if (lines[index].type == "OBJECT" && lines[index].value == "sha256WithRSAEncryption") {
            // Later matches overwrite earlier ones, so the last one counts; without a match the
            // result is empty.
            following = lines[index + 1].type;
        }
    }
    return following;
}

// Searches for a part of the value, not an exact match. An empty listing also gives false, so the
// tests compare the subject entries before relying on an absence.
bool mentions(const std::vector<Asn1Line>& lines, const std::string& value)
{
    for (const Asn1Line& line : lines) {
        if (line.value.find(value) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The filled subject goes through the token path and the empty one through the software path,
// which covers both subject forms and both parameter forms with two runs. The email address has no
// subject entry in either list.
TEST(RequestContent, OpenSslToolSeesFixedOrderPrintableStringsAndAlgorithmParameters)
{
    const CSRSubjectDetails filled = makeSubject(
        "DE", "Pexlor", "Signing", "+49 30 1234", "10115", "Berlin", "SN-0042", "Jane Holder", "holder@example.org");
    const std::vector<std::string> filledSubject = {"countryName/PRINTABLESTRING/DE",
                                                    "organizationName/PRINTABLESTRING/Pexlor",
                                                    "organizationalUnitName/PRINTABLESTRING/Signing",
                                                    "telephoneNumber/PRINTABLESTRING/+49 30 1234",
                                                    "postalCode/PRINTABLESTRING/10115",
                                                    "stateOrProvinceName/PRINTABLESTRING/Berlin",
                                                    "serialNumber/PRINTABLESTRING/SN-0042",
                                                    "commonName/PRINTABLESTRING/Jane Holder"};
    const CSRSubjectDetails empty = makeSubject("", "", "", "", "", "", "", "", "");
    // Organizational unit, telephone and serial number disappear when empty, while the other five
    // entries stay with an empty value.
    const std::vector<std::string> emptySubject = {"countryName/PRINTABLESTRING/",
                                                   "organizationName/PRINTABLESTRING/",
                                                   "postalCode/PRINTABLESTRING/",
                                                   "stateOrProvinceName/PRINTABLESTRING/",
                                                   "commonName/PRINTABLESTRING/"};

    const std::vector<Asn1Line> tokenFilled = parseWithOpenSslTool(tokenPathRequest(filled).pem);
    EXPECT_EQ(subjectAsSeenByTool(tokenFilled), filledSubject);
    EXPECT_TRUE(mentions(tokenFilled, "Extension Request"));
    EXPECT_FALSE(mentions(tokenFilled, "pseudonym"));
    EXPECT_FALSE(mentions(tokenFilled, "PSEUDONYM-MARKER"));
    EXPECT_EQ(afterSignatureAlgorithm(tokenFilled), "BIT STRING");

    const std::vector<Asn1Line> softwareEmpty =
        parseWithOpenSslTool(softwarePathRequest(empty, sharedKeyReference(KeyKind::Rsa2048)).pem);
    EXPECT_EQ(subjectAsSeenByTool(softwareEmpty), emptySubject);
    EXPECT_FALSE(mentions(softwareEmpty, "Extension Request"));
    EXPECT_EQ(afterSignatureAlgorithm(softwareEmpty), "NULL");
}

// EVP_PKEY_new gives an object without a key, so setting the public key fails on both paths. The
// test keeps no pointer to either object, which leaves their release to the builder.
TEST(RequestFailures, KeyObjectWithoutKeyStopsBothPathsAndIsReleased)
{
    // The junk pointer and 77 are markers: finding them unchanged shows that a failed call did not
    // write these outputs. The pointers must not be read or freed.
    unsigned char* toBeSigned = reinterpret_cast<unsigned char*>(0x1);
    int32_t toBeSignedLength = 77;
    X509_REQ* request = reinterpret_cast<X509_REQ*>(0x1);
    CSRBuilder builder;
    EXPECT_EQ(builder.buildCSRReqInfo(numberedSubject(1), EVP_PKEY_new(), &toBeSigned, &toBeSignedLength, &request),
              CSR_SET_PUBKEY_FAILED);
    // Unlike the other outputs, the request is reset to null, so a caller can free it without
    // looking at the result.
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(toBeSigned, reinterpret_cast<unsigned char*>(0x1));
    EXPECT_EQ(toBeSignedLength, 77);

    char* text = reinterpret_cast<char*>(0x1);
    int32_t length = 77;
    EXPECT_EQ(builder.buildCSRReqInfoDigest1(numberedSubject(1), EVP_PKEY_new(), &text, &length),
              CSR_SET_PUBKEY_FAILED);
    EXPECT_EQ(text, reinterpret_cast<char*>(0x1));
    EXPECT_EQ(length, 77);
}

TEST(Extension, MadeFromTextAndAppendedOrNotMadeAtAll)
{
    const X509ExtensionStackPtr extensions(sk_X509_EXTENSION_new_null());
    EXPECT_EQ(add_ext(extensions.get(), NID_subject_alt_name, "email:holder@example.org"), 1);
    ASSERT_EQ(sk_X509_EXTENSION_num(extensions.get()), 1);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(extensions.get(), 0))),
              NID_subject_alt_name);
    // An unknown name type cannot be turned into an extension, so the call gives 0 and the stack
    // must still hold just the first one.
    EXPECT_EQ(add_ext(extensions.get(), NID_subject_alt_name, "nonsense:holder"), 0);
    EXPECT_EQ(sk_X509_EXTENSION_num(extensions.get()), 1);
    // Succeeding after the failed call shows that the stack is still usable, and that the
    // "critical," prefix is accepted in the text.
    EXPECT_EQ(add_ext(extensions.get(), NID_basic_constraints, "critical,CA:FALSE"), 1);
    EXPECT_EQ(sk_X509_EXTENSION_num(extensions.get()), 2);
}

} // namespace
