// genCSRWithPkey against a direct OpenSSL X509_REQ_sign, PEM write and verify.
#include "SoftwareRequestBench.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "BenchSupport.h"
#include "crypto/OpenSSLPtr.h"
#include "token/CSRDetails.h"
#include "token/PKCS11Processor.h"

namespace bench {
namespace {

// Times the processor's genCSRWithPkey against the same request made directly with OpenSSL. One
// RSA key is made before the timing starts and handed to both sides as PEM text, so both parse the
// key in every round. A sample request from the library is taken apart for its subject entries,
// which lets the floor write the same names in the same order. Each round then times one library
// call and one direct call back to back, and the medians of both are returned. A step that fails
// in the helpers throws std::runtime_error.
std::string makeKeyPem()
{
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    RsaPtr rsa(key ? EVP_PKEY_get1_RSA(key.get()) : nullptr);
    BioPtr out(BIO_new(BIO_s_mem()));
    // rsa is null when the key generation failed, so this one condition covers every step above
    // it. The null cipher leaves the PEM text unencrypted, which is why reading it back needs no
    // password.
    if (!rsa || !out || PEM_write_bio_RSAPrivateKey(out.get(), rsa.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("cannot make the RSA key");
    }
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(out.get(), &bytes);
    // BIO_get_mem_data returns a pointer into the BIO's own buffer, without a closing zero. The
    // text is copied by length before out is freed on return.
    return std::string(bytes, static_cast<size_t>(length));
}

CSRDetails makeDetails()
{
    CSRDetails details;
    details.setRequestMode(REQUEST_MODE_RSA);
    // Has to match the size of the key from makeKeyPem.
    details.setKeySizeBits(2048);
    details.setSubject(benchSubject());
    return details;
}

// The subject entries, in order, of a request the library made.
std::vector<std::pair<int, std::string>> subjectEntriesOf(const std::string& requestPem)
{
    // The BIO reads requestPem in place without copying it, so the string has to outlive in.
    BioPtr in(BIO_new_mem_buf(requestPem.data(), static_cast<int>(requestPem.size())));
    X509ReqPtr request(in ? PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!request) {
        throw std::runtime_error("the library's request does not parse");
    }
    std::vector<std::pair<int, std::string>> entries;
    // The name still belongs to the request, so it is not freed here; the loop copies what it
    // needs out of it.
    X509_NAME* name = X509_REQ_get_subject_name(request.get());
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        entries.emplace_back(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)),
                             std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                         static_cast<size_t>(ASN1_STRING_length(data))));
    }
    return entries;
}

// The floor: read the key, build the same request, sign it, write PEM, verify.
std::string directRequest(const std::string& keyPem, const std::vector<std::pair<int, std::string>>& entries)
{
    // Parsing the key belongs to the measured work, because the library is handed PEM text in each
    // call too.
    BioPtr in(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    RsaPtr rsa(PEM_read_bio_RSAPrivateKey(in.get(), nullptr, nullptr, nullptr));
    EvpPkeyPtr key(EVP_PKEY_new());
    X509ReqPtr request(X509_REQ_new());
    // EVP_PKEY_set1_RSA takes a reference of its own, so rsa and key each free theirs
    // independently.
    if (!rsa || !key || !request || EVP_PKEY_set1_RSA(key.get(), rsa.get()) != 1) {
        throw std::runtime_error("direct request: key");
    }
    X509_REQ_set_version(request.get(), 0);
    X509_NAME* name = X509_REQ_get_subject_name(request.get());
    for (const auto& entry : entries) {
        // Location -1 with set 0 appends the entry as a relative name of its own, which keeps the
        // order of the library's subject.
        X509_NAME_add_entry_by_NID(name,
                                   entry.first,
                                   V_ASN1_PRINTABLESTRING,
                                   reinterpret_cast<const unsigned char*>(entry.second.data()),
                                   static_cast<int>(entry.second.size()),
                                   -1,
                                   0);
    }
    X509ExtensionStackPtr extensions(sk_X509_EXTENSION_new_null());
    const std::string altName = "email:" + benchSubject().getEmailAddress();
    X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, altName.c_str()));
    // The push returns the new number of elements, so 0 means failure; the smart pointer then
    // still owns the extension and frees it.
    if (!extensions || !extension || sk_X509_EXTENSION_push(extensions.get(), extension.get()) == 0) {
        throw std::runtime_error("direct request: extension");
    }
    extension.release(); // the stack owns it now
    // The extensions and the public key have to be in place before signing, since the signature
    // covers both.
    X509_REQ_add_extensions(request.get(), extensions.get());
    X509_REQ_set_pubkey(request.get(), key.get());
    // On success the return value is the signature's length, 256 for a 2048-bit key, hence the
    // test for a positive number rather than for 1.
    if (X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0) {
        throw std::runtime_error("direct request: sign");
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_REQ(out.get(), request.get());
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(out.get(), &bytes);
    std::string pem(bytes, static_cast<size_t>(length));
    // As the library does before it hands a request out: read it back and
    // verify its signature under the key.
    BioPtr written(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509ReqPtr readBack(written ? PEM_read_bio_X509_REQ(written.get(), nullptr, nullptr, nullptr) : nullptr);
    // Both calls return 1 for success and may return 0 or a negative number otherwise, so they are
    // compared with 1 and not used as truth values.
    if (!readBack || EVP_PKEY_eq(X509_REQ_get0_pubkey(readBack.get()), key.get()) != 1 ||
        X509_REQ_verify(readBack.get(), key.get()) != 1) {
        throw std::runtime_error("direct request: verify");
    }
    return pem;
}

} // namespace

SoftwareRequestResult measureSoftwareRequest(int repetitions)
{
    const std::string keyPem = makeKeyPem();
    const CSRDetails details = makeDetails();
    PKCS11Processor* processor = PKCS11Processor::getInstance();
    // Made outside the timing, so any set-up on first use does not land in a sample.
    const std::string sample = processor->genCSRWithPkey(details, keyPem);
    if (sample.empty()) {
        throw std::runtime_error("genCSRWithPkey returned an empty text");
    }
    const auto entries = subjectEntriesOf(sample);

    std::vector<double> librarySamples, floorSamples;
    size_t libraryBytes = 0, floorBytes = 0;
    for (int round = 0; round < repetitions; ++round) {
        librarySamples.push_back(
            millisecondsOf([&] { libraryBytes += processor->genCSRWithPkey(details, keyPem).size(); }));
        floorSamples.push_back(millisecondsOf([&] { floorBytes += directRequest(keyPem, entries).size(); }));
    }
    // The sizes are summed over all rounds, and a difference gives a note, not a failure. With no
    // rounds both sums are 0, so the divisions by repetitions are not reached.
    if (libraryBytes != floorBytes) {
        std::printf("note: the library's requests and the direct ones differ in size (%zu vs %zu bytes)\n",
                    libraryBytes / static_cast<size_t>(repetitions),
                    floorBytes / static_cast<size_t>(repetitions));
    }
    return {median(librarySamples), median(floorSamples)};
}

} // namespace bench
