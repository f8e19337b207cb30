// Certificate parsing for import: the DER parts, validity dates, signature
// text and the modulus digest that ties a certificate to its token key.
#include "crypto/X509Utils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "common/HeapPtr.h"
#include "common/Trace.h"
#include "crypto/CSRBuilder.h"
#include "crypto/EncodingHelpers.h"
#include "crypto/OpenSSLPtr.h"

namespace {

// Turns one certificate, PEM text or DER, into the fields of a CertInfo record. parse_certificate
// drives the helpers in a fixed order: decode, encode again, subject, issuer, serial number,
// dates, checksum and, unless it is a root, modulus digest. The first step that fails returns its
// PARSE_ code and leaves the fields filled so far in place, so the caller has to release the
// record and the X509 after a failure too. The encoded certificate, serial number and modulus
// digest become the record's own blocks, while the subject and issuer pointers lead into the X509
// and end with it.
constexpr const char* PEM_CERTIFICATE_MARKER = "-----BEGIN CERTIFICATE-----";
// 256 bytes hold 2048 bits. The whole buffer is digested whatever the key size, so another length
// here would change the digest of every shorter key.
constexpr int MODULUS_BUFFER_LENGTH = 256;
constexpr uint32_t MODULUS_DIGEST_LENGTH = 32;
// Two hex digits for each of the 32 digest bytes, with no place for a terminating zero; the text
// is read by its stored length.
constexpr uint32_t MODULUS_DIGEST_HEX_LENGTH = 64;
// Eight characters and no terminating zero: copyValidityDate writes exactly this many bytes.
constexpr size_t VALIDITY_TEXT_LENGTH = 8;
constexpr size_t CHECKSUM_LENGTH = 3;

// Copies at most outputLength bytes and fills what the source lacks with zero bytes.
void copyZeroFilled(char* output, size_t outputLength, const unsigned char* source, size_t sourceLength)
{
    // With 6 bytes wanted and 2 in the source, 2 are copied and 4 are set to zero; a longer source
    // is cut at outputLength.
    const size_t copied = std::min(outputLength, sourceLength);
    // An empty source may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (copied > 0) {
        std::memcpy(output, source, copied);
    }
    std::memset(output + copied, 0, outputLength - copied);
}

// YYYYMMDD: a GeneralizedTime holds the full year, a UTCTime gets the century 20.
void copyValidityDate(const ASN1_TIME* time, char* output)
{
    const unsigned char* text = ASN1_STRING_get0_data(time);
    // The length is a signed int. A negative one becomes 0 here, since the cast to size_t would
    // turn it into a huge count.
    const size_t textLength = static_cast<size_t>(std::max(ASN1_STRING_length(time), 0));
    if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME) {
        // "20500101000000Z" gives "20500101"; the time of day is dropped.
        copyZeroFilled(output, VALIDITY_TEXT_LENGTH, text, textLength);
        return;
    }
    output[0] = '2';
    output[1] = '0';
    // The six digits after the century: "250314120000Z" gives "20" and "250314", together
    // "20250314".
    copyZeroFilled(output + 2, VALIDITY_TEXT_LENGTH - 2, text, textLength);
}

// Subject and issuer: the length of a fresh encoding, the bytes of the name's cached one.
bool describeName(const X509_NAME* name, uint32_t* derLength, const unsigned char** der)
{
    // With a null output the call only measures the encoding and writes nothing.
    const int encodedLength = i2d_X509_NAME(name, nullptr);
    if (encodedLength <= 0) {
        return false;
    }
    size_t cachedLength = 0;
    // The pointer is borrowed from the name: it must not be freed and is valid only as long as the
    // certificate. The length is stored after this check, so a failure here leaves *derLength as
    // it was.
    if (X509_NAME_get0_der(name, der, &cachedLength) != 1) {
        return false;
    }
    *derLength = static_cast<uint32_t>(encodedLength);
    return true;
}

// The subject's first commonName, or an empty name when it has none.
const char* firstCommonName(const X509_NAME* name)
{
    // Static, so that the returned pointer is still valid after the function ends.
    static const char emptyName[] = "";
    // The search begins after the given index, so -1 includes entry 0.
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) {
        return emptyName;
    }
    // The result points at the stored bytes in whatever string type the certificate uses. Nothing
    // is converted here, unlike in commonNameLabel.
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    return reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
}

// Digests the RSA modulus in its fixed buffer and stores the result as hex text. The record is
// written only after the last check, so a failure leaves both modulus fields as they were.
int32_t copyModulusDigest(X509* certificate, CertInfo* certInfo)
{
    const EVP_PKEY* publicKey = X509_get0_pubkey(certificate);
    // The key and its numbers are borrowed from the certificate and are not freed here. A key that
    // is not RSA, such as an elliptic curve key, gives null and ends in PARSE_PUBLIC_KEY_FAILED.
    const RSA* rsa = publicKey != nullptr ? EVP_PKEY_get0_RSA(publicKey) : nullptr;
    if (rsa == nullptr) {
        return PARSE_PUBLIC_KEY_FAILED;
    }
    const BIGNUM* modulus = nullptr;
    RSA_get0_key(rsa, &modulus, nullptr, nullptr);
    // Keys above 2048 bits do not fit the fixed buffer that the token flow digests.
    if (modulus == nullptr || BN_num_bytes(modulus) > MODULUS_BUFFER_LENGTH) {
        return PARSE_MODULUS_DIGEST_FAILED;
    }
    unsigned char modulusBuffer[MODULUS_BUFFER_LENGTH] = {};
    // The number goes in from the front, most significant byte first. A 1024-bit modulus fills
    // bytes 0 to 127, and the 128 zero bytes after it are digested with it.
    BN_bn2bin(modulus, modulusBuffer);

    unsigned char digest[MODULUS_DIGEST_LENGTH] = {};
    unsigned char* digestOutput = digest;
    if (computeDigest(DIGEST_SHA256, modulusBuffer, MODULUS_BUFFER_LENGTH, &digestOutput) != DIGEST_OK) {
        return PARSE_MODULUS_DIGEST_FAILED;
    }
    char digestHex[MODULUS_DIGEST_HEX_LENGTH] = {};
    CSRBuilder builder;
    builder.toHexString(digest, MODULUS_DIGEST_LENGTH, digestHex);
    HeapPtr<char> digestHexBlock = heapCopy(digestHex, MODULUS_DIGEST_HEX_LENGTH);
    if (digestHexBlock == nullptr) {
        return PARSE_MODULUS_DIGEST_FAILED;
    }
    // The record takes the block over; without release it would be freed on return and leave the
    // record a dangling pointer.
    certInfo->modulusDigestHex = digestHexBlock.release();
    certInfo->modulusDigestHexLen = MODULUS_DIGEST_HEX_LENGTH;
    return PARSE_OK;
}

} // namespace

std::string commonNameLabel(const X509* certificate)
{
    const X509_NAME* name = X509_get_subject_name(certificate);
    // A missing subject is treated like a missing commonName, so the one test below covers both.
    const int index = name != nullptr ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
    if (index < 0) {
        return std::string();
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    const char* stored = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
    const int type = ASN1_STRING_type(value);
    // These three types hold UTF-8 or its ASCII subset already. A BMPString goes on to the
    // conversion: its bytes 00 41 00 42 become 41 42.
    if (type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING || type == V_ASN1_IA5STRING) {
        return std::string(stored);
    }
    unsigned char* converted = nullptr;
    const int convertedLength = ASN1_STRING_to_UTF8(&converted, value);
    // Takes the converted block at once, so that both returns below free it; the returned text is
    // a copy.
    const OpenSSLBlockPtr convertedBlock(converted);
    if (convertedLength < 0 || converted == nullptr) {
        // Not convertible: the stored bytes, as a text.
        return std::string(stored);
    }
    // Read as a text, as the stored names are.
    return std::string(reinterpret_cast<const char*>(converted));
}

int32_t X509Utils::parse_certificate(CertInfo* certInfo, const char* certData, int32_t certDataLength, X509** x509Out,
                                     const char** nameEntryOut, bool isRootCertificate)
{
    PEXLOR_TRACE("X509Utils::parse_certificate", " length : ", certDataLength, " root : ", isRootCertificate);
    // The BIO reads certData in place without copying it, so the text must outlive the parsing.
    BioPtr input(BIO_new_mem_buf(certData, certDataLength));
    X509* certificate = nullptr;
    if (input != nullptr) {
        // Without a callback OpenSSL asks the console for the pass phrase of
        // an encrypted block; this one refuses to have one.
        const auto noPassPhrase = [](char*, int, int, void*) {
            return -1;
        };
        // The marker alone decides the format: a PEM block under another label is tried as DER and
        // fails. The search stops at the first zero byte, which is why certData needs one at its
        // end.
        certificate = std::strstr(certData, PEM_CERTIFICATE_MARKER) != nullptr
                          ? PEM_read_bio_X509(input.get(), nullptr, noPassPhrase, nullptr)
                          : d2i_X509_bio(input.get(), nullptr);
    }
    *x509Out = certificate;
    // Reached both when the BIO could not be made and when the bytes are no certificate.
    if (certificate == nullptr) {
        return PARSE_CERT_FAILED;
    }

    // Null makes OpenSSL allocate the output block itself; a pointer to a buffer would be written
    // through and advanced.
    unsigned char* certDer = nullptr;
    const int certDerLength = i2d_X509_AUX(certificate, &certDer);
    if (certDerLength < 0) {
        return PARSE_CERT_FAILED;
    }
    // Stored before the later steps, so that the block is released with the record even if one of
    // them fails.
    certInfo->certDer = certDer;
    certInfo->certDerLen = static_cast<uint32_t>(certDerLength);

    const X509_NAME* subject = X509_get_subject_name(certificate);
    if (!describeName(subject, &certInfo->subjectDerLen, &certInfo->subjectDer)) {
        return PARSE_SUBJECT_FAILED;
    }
    *nameEntryOut = firstCommonName(subject);
    if (!describeName(X509_get_issuer_name(certificate), &certInfo->issuerDerLen, &certInfo->issuerDer)) {
        return PARSE_ISSUER_FAILED;
    }

    const int32_t serialResult = copy_X509_SN(certificate, certInfo);
    if (serialResult != PARSE_OK) {
        return serialResult;
    }

    const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
    if (notBefore == nullptr) {
        return PARSE_NOT_BEFORE_FAILED;
    }
    copyValidityDate(notBefore, certInfo->notBefore);
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    if (notAfter == nullptr) {
        return PARSE_NOT_AFTER_FAILED;
    }
    copyValidityDate(notAfter, certInfo->notAfter);

    const int32_t checksumResult = copy_X509_checksum(certificate, certInfo->checksum);
    // A root ends here with its modulus fields untouched, so its key may be of another type or
    // above 2048 bits.
    if (checksumResult != PARSE_OK || isRootCertificate) {
        return checksumResult;
    }
    return copyModulusDigest(certificate, certInfo);
}

int32_t X509Utils::copy_X509_SN(X509* certificate, CertInfo* certInfo)
{
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    if (serial == nullptr) {
        return PARSE_NO_SERIAL;
    }
    int encodingLength = 0;
    // The full DER integer with tag and length, not the bare number: serial number 5 is stored as
    // 02 01 05, length 3.
    HeapPtr<unsigned char> serialDer = encodeToHeap(serial, i2d_ASN1_INTEGER, &encodingLength);
    if (serialDer == nullptr) {
        return PARSE_SERIAL_FAILED;
    }
    certInfo->serialDer = serialDer.release();
    certInfo->serialDerLen = static_cast<uint32_t>(encodingLength);
    PEXLOR_TRACE("X509Utils::copy_X509_SN", "Serial Number Length : ", encodingLength);
    return PARSE_OK;
}

// Takes the first byte of the signature as text, not a sum over the certificate. The output needs
// room for CHECKSUM_LENGTH bytes and is written only once nothing can fail any more.
int32_t X509Utils::copy_X509_checksum(X509* certificate, char* checksum)
{
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(&signature, &algorithm, certificate);
    const ASN1_OBJECT* algorithmObject = nullptr;
    X509_ALGOR_get0(&algorithmObject, nullptr, nullptr, algorithm);
    int digestNid = NID_undef;
    int publicKeyNid = NID_undef;
    // Any digest is accepted; only an unknown pairing fails.
    if (OBJ_find_sigid_algs(OBJ_obj2nid(algorithmObject), &digestNid, &publicKeyNid) == 0) {
        return PARSE_SIG_ALG_FAILED;
    }

    BioPtr dump(BIO_new(BIO_s_mem()));
    if (dump == nullptr || X509_signature_dump(dump.get(), signature, 0) != 1) {
        return PARSE_SIGNATURE_DUMP_FAILED;
    }
    const char* dumpText = nullptr;
    // dumpText points into the BIO's own memory, so dump has to live until the copy below is done.
    size_t dumpLength = static_cast<size_t>(std::max(BIO_get_mem_data(dump.get(), &dumpText), 0L));
    // OpenSSL 1.1 starts the dump with a line feed, OpenSSL 3 with the first hex digits:
    // the checksum is a line feed and the first byte's two digits either way.
    if (dumpLength > 0 && dumpText[0] == '\n') {
        ++dumpText;
        --dumpLength;
    }
    // A signature that begins with the byte 3a gives a line feed, '3' and 'a', without a
    // terminating zero.
    checksum[0] = '\n';
    copyZeroFilled(checksum + 1, CHECKSUM_LENGTH - 1, reinterpret_cast<const unsigned char*>(dumpText), dumpLength);
    return PARSE_OK;
}
