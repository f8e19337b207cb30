// Implementation of the crypto test helpers (no tests of its own).
#include "CryptoTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

namespace cryptotest {

// The key for a kind is generated on the first call and then served from the map until the process
// ends. The map keeps ownership, so callers must not free the result. The lock also covers
// generation, so two threads asking for one kind cannot both make it. After a failure the entry
// stays null and the next call tries again.
EVP_PKEY* sharedKey(KeyKind kind)
{
    static std::mutex keysLock;
    static std::map<KeyKind, EvpPkeyPtr> keys;
    const std::lock_guard<std::mutex> guard(keysLock);
    EvpPkeyPtr& key = keys[kind];
    if (key == nullptr) {
        switch (kind) {
        case KeyKind::Rsa1024:
            // The key size is a variadic argument that OpenSSL reads as size_t, so a plain int
            // literal could be read with the wrong width.
            key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
            break;
        case KeyKind::Rsa2048:
            key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
            break;
        case KeyKind::Rsa4096:
            key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{4096}));
            break;
        case KeyKind::EcP256:
            key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
            break;
        }
        if (key == nullptr) {
            throw std::runtime_error("key generation failed");
        }
    }
    return key.get();
}

std::string hexOf(const unsigned char* bytes, size_t count)
{
    std::ostringstream text;
    for (size_t index = 0; index < count; ++index) {
        // Without the cast the byte would print as a character. The width resets after every
        // output, so it is set anew per byte: 0x0A gives "0a".
        text << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(bytes[index]);
    }
    return text.str();
}

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes sha256Of(const unsigned char* bytes, size_t count)
{
    Bytes digest(32);
    unsigned int digestLength = 0;
    if (EVP_Digest(bytes, count, digest.data(), &digestLength, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("EVP_Digest failed");
    }
    return digest;
}

PemBlock readPemBlock(const std::string& text)
{
    PemBlock block;
    // The BIO reads straight from the string's memory without a copy, so the text must outlive it.
    BioPtr input(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(input.get(), &name, &header, &data, &length) == 1) {
        block.found = true;
        block.label = name;
        block.der.assign(data, data + length);
    }
    // The three buffers are still null when no block was read, and OPENSSL_free accepts null, so
    // this serves both outcomes.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return block;
}

namespace {

// The text goes in under the given ASN.1 type without a format check, so a recipe decides the
// exact encoding. The set1 setters copy the value, which is why it is freed here.
void setValidity(X509* certificate, const ValidityTime& time, int (*setter)(X509*, const ASN1_TIME*))
{
    ASN1_STRING* value = ASN1_STRING_type_new(time.type);
    ASN1_STRING_set(value, time.text.data(), static_cast<int>(time.text.size()));
    setter(certificate, value);
    ASN1_STRING_free(value);
}

} // namespace

X509Ptr makeCertificate(const CertificateRecipe& recipe)
{
    EVP_PKEY* key = sharedKey(recipe.key);
    X509Ptr certificate(X509_new());
    // X.509 versions count from zero, so 2 means v3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), recipe.serial);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    // The first -1 takes the length from the terminating zero, the second appends at the end, and
    // 0 starts a new RDN, so entries keep the order in which they are added.
    X509_NAME_add_entry_by_NID(subject,
                               NID_organizationName,
                               MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(recipe.organization.c_str()),
                               -1,
                               -1,
                               0);
    for (const std::string& commonName : recipe.commonNames) {
        X509_NAME_add_entry_by_NID(subject,
                                   NID_commonName,
                                   MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                   -1,
                                   -1,
                                   0);
    }
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_NID(
        issuer, NID_commonName, MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Pexlor Test Issuer"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), issuer);
    X509_NAME_free(issuer);
    setValidity(certificate.get(), recipe.notBefore, X509_set1_notBefore);
    setValidity(certificate.get(), recipe.notAfter, X509_set1_notAfter);
    X509_set_pubkey(certificate.get(), key);
    // Signing comes last because the signature covers all fields set above. The key that signs is
    // also the certificate's own public key, although the issuer name is a separate fixed one.
    if (X509_sign(certificate.get(), key, recipe.digest != nullptr ? recipe.digest : EVP_sha256()) <= 0) {
        throw std::runtime_error("X509_sign failed");
    }
    return certificate;
}

void replaceSignature(X509* certificate, const Bytes& signature)
{
    const ASN1_BIT_STRING* value = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(&value, &algorithm, certificate);
    auto* bitString = const_cast<ASN1_BIT_STRING*>(value);
    ASN1_BIT_STRING_set(bitString, const_cast<unsigned char*>(signature.data()), static_cast<int>(signature.size()));
    // The low three flag bits count the unused bits, and ASN1_STRING_FLAG_BITS_LEFT makes the
    // encoder use that count. Zero unused bits keeps the signature whole; otherwise trailing zero
    // bits would be trimmed, and a final 0x00 byte would vanish.
    bitString->flags = (bitString->flags & ~0x0FL) | ASN1_STRING_FLAG_BITS_LEFT;
}

std::string derOf(const X509* certificate)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) {
        throw std::runtime_error("i2d_X509 failed");
    }
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

std::string pemOf(const X509* certificate)
{
    BioPtr output(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(output.get(), const_cast<X509*>(certificate));
    char* text = nullptr;
    const long length = BIO_get_mem_data(output.get(), &text);
    // The memory BIO owns the text and does not terminate it, so it is copied by length before the
    // BIO is freed.
    return std::string(text, static_cast<size_t>(length));
}

std::string replaceAll(std::string bytes, const std::string& pattern, const std::string& replacement)
{
    for (size_t at = bytes.find(pattern); at != std::string::npos; at = bytes.find(pattern, at + pattern.size())) {
        bytes.replace(at, pattern.size(), replacement);
    }
    return bytes;
}

} // namespace cryptotest
