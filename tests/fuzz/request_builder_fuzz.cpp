// The token path's request builder over arbitrary subject fields, e-mail
// included: public key from modulus and exponent, the to-be-signed part, a
// software signature over it in place of the token's, and the PEM text.
//
// Input: ten texts separated by zero bytes, in this order: commonName,
// subjectSerialNumber, state, postalCode, telephoneNumber, pseudonym, org,
// orgUnit, country, emailAddress.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "FuzzSupport.h"
#include "RequestAltNames.h"
#include "SubjectFields.h"
#include "common/HeapPtr.h"
#include "crypto/CSRBuilder.h"
#include "crypto/OpenSSLPtr.h"

namespace {

// The key pair of the whole run: its public half goes in as the token reports it.
struct RunKey {
    EvpPkeyPtr privateKey;
    // Both numbers are big-endian without leading zero bytes. Each input's PubKeyData points into
    // these vectors, so they must not change once the run has started.
    std::vector<unsigned char> modulus;
    std::vector<unsigned char> exponent;
};
// Null until LLVMFuzzerInitialize has run; libFuzzer calls that before the first input.
RunKey* runKey = nullptr;

// The vector is sized first because BN_bn2bin writes without knowing the room it has. An exponent
// of 65537 gives the three bytes 01 00 01.
std::vector<unsigned char> bigEndian(const BIGNUM* number)
{
    std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

// RSASSA-PKCS1-v1_5 with SHA-256 over the bytes, in a block the request can take over.
std::pair<unsigned char*, int32_t> signInSoftware(const unsigned char* bytes, int32_t count)
{
    unsigned char digest[32];
    // RSA_sign below reads the array and not this pointer, so computeDigest has to write the
    // digest into the array it is handed.
    unsigned char* digestOutput = digest;
    fuzzExpect(computeDigest(DIGEST_SHA256, bytes, count, &digestOutput) == DIGEST_OK, "the digest is made");
    const RSA* rsa = EVP_PKEY_get0_RSA(runKey->privateKey.get());
    // RSA_size is the longest signature the key can make, 256 bytes for the 2048-bit run key. The
    // block comes from malloc because its ownership is passed on.
    HeapPtr<unsigned char> signature(static_cast<unsigned char*>(std::malloc(static_cast<size_t>(RSA_size(rsa)))));
    unsigned int signatureLength = 0;
    fuzzExpect(
        signature != nullptr &&
            RSA_sign(NID_sha256, digest, sizeof(digest), signature.get(), &signatureLength, const_cast<RSA*>(rsa)) == 1,
        "the software signature is made");
    // From here the caller holds the block without an owner and has to hand it on.
    return {signature.release(), static_cast<int32_t>(signatureLength)};
}

// Compares the request's subject with expectedSubjectEntries, position by position.
void checkSubject(X509_REQ* request, const CSRSubjectDetails& subject)
{
    const std::vector<SubjectEntry> expected = expectedSubjectEntries(subject);
    const X509_NAME* name = X509_REQ_get_subject_name(request);
    // With equal counts, every index in the loop has an entry on both sides, and a surplus entry
    // cannot go unnoticed.
    fuzzExpect(X509_NAME_entry_count(name) == static_cast<int>(expected.size()),
               "the subject has the expected entries");
    for (size_t index = 0; index < expected.size(); ++index) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, static_cast<int>(index));
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        // Taken with its stored length, so a zero byte or extra bytes in the request would make
        // the comparison fail instead of ending it early.
        const std::string valueBytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                     static_cast<size_t>(ASN1_STRING_length(value)));
        fuzzExpect(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) == expected[index].nid,
                   "the subject entries keep their order");
        // This is expected even for bytes outside the PrintableString alphabet, such as the UTF-8
        // umlaut in the "odd-characters" seed: the type is fixed and the bytes go in unchanged.
        fuzzExpect(ASN1_STRING_type(value) == V_ASN1_PRINTABLESTRING, "every entry is a PrintableString");
        fuzzExpect(valueBytes == expected[index].value, "every entry holds its field's bytes");
        // X509_NAME_ENTRY_set gives the number of the component an entry belongs to. Two entries
        // sharing one component would have the same number and fall behind the index.
        fuzzExpect(X509_NAME_ENTRY_set(entry) == static_cast<int>(index), "every entry is a name component of its own");
    }
}

// With an address: the extension request, when one was made, names exactly that address.
void checkAltName(X509_REQ* request, const std::string& emailAddress)
{
    const RequestAltNames altNames = readRequestAltNames(request);
    if (emailAddress.empty()) {
        fuzzExpect(altNames.attributeCount == 0, "without an address the request has no attributes");
        return;
    }
    fuzzExpect(altNames.extensionCount <= 1, "at most the one alternative-name extension");
    if (altNames.extensionCount == 0) {
        return;
    }
    fuzzExpect(altNames.onlySubjectAltNames, "it is a subjectAltName");
    fuzzExpect(altNames.onlyEmailNames, "the name is an rfc822Name");
    fuzzExpect(altNames.addresses == std::vector<std::string>{emailAddress}, "the extension names the address alone");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    watchStandardInput();
    // Static, because runKey keeps pointing at it after this function returns.
    static RunKey key;
    key.privateKey.reset(EVP_RSA_gen(2048));
    fuzzExpect(key.privateKey != nullptr, "the run's key is made");
    const BIGNUM* modulus = nullptr;
    const BIGNUM* exponent = nullptr;
    // The two numbers still belong to the key; bigEndian copies their bytes out.
    RSA_get0_key(EVP_PKEY_get0_RSA(key.privateKey.get()), &modulus, &exponent, nullptr);
    key.modulus = bigEndian(modulus);
    key.exponent = bigEndian(exponent);
    runKey = &key;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // splitTexts returns ten texts for any input, even an empty one, so the at() calls in
    // subjectFromTexts cannot throw.
    const CSRSubjectDetails subject = subjectFromTexts(splitTexts(data, size, SUBJECT_TEXT_COUNT));
    CSRBuilder builder;

    PubKeyData keyData;
    keyData.modulus = runKey->modulus.data();
    keyData.modulusLen = static_cast<uint32_t>(runKey->modulus.size());
    keyData.exponent = runKey->exponent.data();
    keyData.exponentLen = static_cast<uint32_t>(runKey->exponent.size());
    RSA* rsaOut = nullptr;
    fuzzExpect(builder.buildRSAPublicKey(keyData, &rsaOut) == RSAKEY_OK, "the public key is built");
    RsaPtr rsa(rsaOut);
    EvpPkeyPtr publicKey(EVP_PKEY_new());
    // The key object takes over the RSA key only when the assignment succeeds, so the RsaPtr lets
    // go after the check. Without that release the key would be freed twice.
    fuzzExpect(publicKey != nullptr && EVP_PKEY_assign_RSA(publicKey.get(), rsa.get()) == 1, "the key object is made");
    rsa.release(); // the key object owns it

    unsigned char* toBeSignedOut = nullptr;
    int32_t toBeSignedLength = 0;
    X509_REQ* requestOut = nullptr;
    // The key object is given away with release() and must not be used here afterwards.
    const int32_t built =
        builder.buildCSRReqInfo(subject, publicKey.release(), &toBeSignedOut, &toBeSignedLength, &requestOut);
    // Both results get owners before the check below looks at them.
    const HeapPtr<unsigned char> toBeSigned(toBeSignedOut);
    const X509ReqPtr request(requestOut);
    fuzzExpect(built == CSR_OK && toBeSigned != nullptr && toBeSignedLength > 0 && request != nullptr,
               "every subject gives a request");

    const std::pair<unsigned char*, int32_t> signature = signInSoftware(toBeSigned.get(), toBeSignedLength);
    char* pemOut = nullptr;
    int32_t pemLength = 0;
    // The signature block passes to the request here, so it is not freed in this function.
    const int32_t finished =
        builder.insertSignatureInPlainCSR(signature.first, signature.second, request.get(), &pemOut, &pemLength);
    const HeapPtr<char> pem(pemOut);
    fuzzExpect(finished == CSR_OK && pem != nullptr && pemLength > 0, "the signed request is written");
    fuzzExpect(std::strlen(pem.get()) == static_cast<size_t>(pemLength), "a zero byte ends the text at its length");

    // The BIO reads the text in place without copying it, so pem has to outlive the reader.
    BioPtr reader(BIO_new_mem_buf(pem.get(), pemLength));
    const X509ReqPtr written(PEM_read_bio_X509_REQ(reader.get(), nullptr, nullptr, nullptr));
    fuzzExpect(written != nullptr, "the text reads back as a request");
    // The private key object contains the public half that verification needs. It is the run's own
    // key, so a wrong public key in the request does not help it pass.
    fuzzExpect(X509_REQ_verify(written.get(), runKey->privateKey.get()) == 1,
               "the request carries exactly the bytes that were signed");
    // The checks use the request read back from the text, not the one in memory, so a loss in the
    // PEM output shows up as well.
    checkSubject(written.get(), subject);
    checkAltName(written.get(), subject.getEmailAddress());
    expectStandardInputUntouched();
    return 0;
}
