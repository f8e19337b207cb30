// Helpers for the crypto tests: keys and certificates made at run time,
// a scratch folder, the openssl command line, and byte-text conversions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "TempDir.h"
#include "crypto/OpenSSLPtr.h"

namespace cryptotest {

using Bytes = std::vector<unsigned char>;

enum class KeyKind { Rsa1024, Rsa2048, Rsa4096, EcP256 };

// One key per kind for the whole test program; the program keeps ownership.
EVP_PKEY* sharedKey(KeyKind kind);

// Lower-case hex of the bytes, two digits a byte, made with the stream library.
std::string hexOf(const unsigned char* bytes, size_t count);
inline std::string hexOf(const Bytes& bytes)
{
    return hexOf(bytes.data(), bytes.size());
}
Bytes bytesOf(const std::string& text);

// The SHA-256 digest of the bytes through OpenSSL's EVP interface.
Bytes sha256Of(const unsigned char* bytes, size_t count);

// The label and the decoded body of the first PEM block in the text.
struct PemBlock {
    std::string label;
    Bytes der;
    bool found = false;
};
PemBlock readPemBlock(const std::string& text);

struct ValidityTime {
    int type; // V_ASN1_UTCTIME or V_ASN1_GENERALIZEDTIME
    std::string text;
};

struct CertificateRecipe {
    KeyKind key = KeyKind::Rsa2048;
    const EVP_MD* digest = nullptr; // SHA-256 when null
    std::vector<std::string> commonNames = {"Test Certificate"};
    std::string organization = "Pexlor Test";
    long serial = 0x01F4A3;
    ValidityTime notBefore = {V_ASN1_UTCTIME, "240115120000Z"};
    ValidityTime notAfter = {V_ASN1_GENERALIZEDTIME, "20500101000000Z"};
};

// A self-signed certificate made to the recipe; validity texts are stored as given.
X509Ptr makeCertificate(const CertificateRecipe& recipe);
// Replaces the certificate's signature value (the result no longer verifies).
void replaceSignature(X509* certificate, const Bytes& signature);
std::string derOf(const X509* certificate);
std::string pemOf(const X509* certificate);
// Every occurrence of the pattern in the bytes replaced by a text of the same length.
std::string replaceAll(std::string bytes, const std::string& pattern, const std::string& replacement);

} // namespace cryptotest
