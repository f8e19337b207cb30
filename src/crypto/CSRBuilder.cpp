// PKCS#10 requests: the unsigned request of the token flow, the insertion of
// the token's signature, software signing, and the hex and blob helpers.
#include "crypto/CSRBuilder.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "common/HeapPtr.h"
#include "common/Trace.h"
#include "crypto/OpenSSLPtr.h"

namespace {

void writeLittleEndian32(unsigned char* output, int32_t value)
{
    const uint32_t word = static_cast<uint32_t>(value);
    output[0] = static_cast<unsigned char>(word & 0xFF);
    output[1] = static_cast<unsigned char>((word >> 8) & 0xFF);
    output[2] = static_cast<unsigned char>((word >> 16) & 0xFF);
    output[3] = static_cast<unsigned char>((word >> 24) & 0xFF);
}

// The newest pending error of this thread's queue for a trace line. It is
// read, not taken: older entries may be the host's, and the export's error
// scope drops the library's own.
void traceNewestError(int line)
{
    char errorText[256] = {};
    ERR_error_string_n(ERR_peek_last_error(), errorText, sizeof(errorText));
    traceLine("add_ext", line, " error : ", errorText);
}

void addSubjectEntry(X509_NAME* name, int nid, const std::string& value)
{
    // The result is not checked: a refused entry is left out and the request goes on.
    X509_NAME_add_entry_by_NID(name,
                               nid,
                               V_ASN1_PRINTABLESTRING,
                               reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()),
                               -1,
                               0);
}

void addEntryIfSet(X509_NAME* name, int nid, const std::string& value)
{
    if (!value.empty()) {
        addSubjectEntry(name, nid, value);
    }
}

// The extension's text form splits at commas (so "a@b,DNS:c" would ask for a
// host name), trims blanks and reads "copy" and "move" as commands. An
// address it would change gets no name at all, rather than one the holder
// never gave.
bool textFormKeepsAddress(const std::string& address)
{
    static const char blanks[] = " \t\n\v\f\r";
    if (address == "copy" || address == "move" || address.find(',') != std::string::npos) {
        return false;
    }
    return std::strchr(blanks, address.front()) == nullptr && std::strchr(blanks, address.back()) == nullptr;
}

// The subject entries in their fixed order and, with an e-mail address, the
// subjectAltName extension request; both signing paths build requests this way.
void addSubjectAndExtension(X509_REQ* request, const CSRSubjectDetails& subject)
{
    X509_NAME* name = X509_REQ_get_subject_name(request);
    addSubjectEntry(name, NID_countryName, subject.getCountry());
    addSubjectEntry(name, NID_organizationName, subject.getOrg());
    addEntryIfSet(name, NID_organizationalUnitName, subject.getOrgUnit());
    addEntryIfSet(name, NID_telephoneNumber, subject.getTelephoneNumber());
    addSubjectEntry(name, NID_postalCode, subject.getPostalCode());
    addSubjectEntry(name, NID_stateOrProvinceName, subject.getState());
    addEntryIfSet(name, NID_serialNumber, subject.getSubjectSerialNumber());
    addSubjectEntry(name, NID_commonName, subject.getCommonName());

    const std::string emailAddress = subject.getEmailAddress();
    if (emailAddress.empty()) {
        return;
    }
    const std::string altName = "email:" + emailAddress;
    X509ExtensionStackPtr extensions(sk_X509_EXTENSION_new_null());
    if (textFormKeepsAddress(emailAddress)) {
        add_ext(extensions.get(), NID_subject_alt_name, altName.c_str());
    }
    // Added even when no extension was made: the attribute then holds an empty list.
    X509_REQ_add_extensions(request, extensions.get());
}

// A new request holding the key's public half, the subject and the extension request.
int32_t startRequest(EVP_PKEY* key, const CSRSubjectDetails& subject, X509ReqPtr* request)
{
    request->reset(X509_REQ_new());
    if (*request == nullptr) {
        return CSR_REQ_NEW_FAILED;
    }
    if (X509_REQ_set_pubkey(request->get(), key) != 1) {
        return CSR_SET_PUBKEY_FAILED;
    }
    addSubjectAndExtension(request->get(), subject);
    return CSR_OK;
}

} // namespace

int add_ext(STACK_OF(X509_EXTENSION) * extensions, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, nullptr, nullptr, nullptr, nullptr, X509V3_CTX_TEST);
    traceNewestError(__LINE__);
    X509V3_set_nconf(&context, nullptr);
    traceNewestError(__LINE__);
    X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    traceNewestError(__LINE__);
    if (extension == nullptr) {
        return 0;
    }
    if (sk_X509_EXTENSION_push(extensions, extension.get()) > 0) {
        extension.release(); // the list owns it now
    }
    traceNewestError(__LINE__);
    return 1;
}

uint32_t CSRBuilder::toHexString(const unsigned char* bytes, uint32_t count, char* output)
{
    static const char hexDigits[] = "0123456789abcdef";
    for (uint32_t index = 0; index < count; ++index) {
        output[2 * index] = hexDigits[bytes[index] >> 4];
        output[2 * index + 1] = hexDigits[bytes[index] & 0x0F];
    }
    return 2 * count;
}

void CSRBuilder::buildKeyInfoBlob(const KeyInfoFields* fields, unsigned char* output, uint32_t* blobLength)
{
    writeLittleEndian32(output, fields->digestHexLen);
    writeLittleEndian32(output + 4, fields->keyIdLen);
    writeLittleEndian32(output + 8, fields->timeTextLen);
    uint32_t offset = 12;
    const struct {
        const unsigned char* bytes;
        int32_t length;
    } runs[] = {{fields->digestHex, fields->digestHexLen},
                {fields->keyId, fields->keyIdLen},
                {fields->timeText, fields->timeTextLen}};
    for (const auto& run : runs) {
        if (run.length > 0) {
            std::memcpy(output + offset, run.bytes, static_cast<size_t>(run.length));
            offset += static_cast<uint32_t>(run.length);
        }
    }
    *blobLength = offset;
    PEXLOR_TRACE("CSRBuilder::buildKeyInfoBlob", " blob length : ", offset);
}

int32_t CSRBuilder::buildRSAPublicKey(PubKeyData pubKeyData, RSA** rsaOut)
{
    *rsaOut = nullptr;
    BignumPtr modulus(BN_bin2bn(pubKeyData.modulus, static_cast<int>(pubKeyData.modulusLen), nullptr));
    if (modulus == nullptr) {
        return RSAKEY_BIGNUM_FAILED;
    }
    BignumPtr exponent(BN_bin2bn(pubKeyData.exponent, static_cast<int>(pubKeyData.exponentLen), nullptr));
    if (exponent == nullptr) {
        return RSAKEY_BIGNUM_FAILED;
    }
    RsaPtr rsa(RSA_new());
    if (rsa == nullptr) {
        return RSAKEY_NEW_FAILED;
    }
    if (RSA_set0_key(rsa.get(), modulus.get(), exponent.get(), nullptr) != 1) {
        return RSAKEY_SET_FAILED;
    }
    // The RSA object owns both numbers now.
    modulus.release();
    exponent.release();
    *rsaOut = rsa.release();
    PEXLOR_TRACE("CSRBuilder::buildRSAPublicKey", " modulus length : ", pubKeyData.modulusLen);
    return RSAKEY_OK;
}

int32_t CSRBuilder::buildCSRReqInfo(CSRSubjectDetails subject, EVP_PKEY* publicKey, unsigned char** toBeSigned,
                                    int32_t* toBeSignedLength, X509_REQ** request)
{
    const EvpPkeyPtr key(publicKey);
    *request = nullptr;
    X509ReqPtr newRequest;
    const int32_t startResult = startRequest(key.get(), subject, &newRequest);
    if (startResult != CSR_OK) {
        return startResult;
    }

    int encodingLength = 0;
    HeapPtr<unsigned char> copy = encodeToHeap(newRequest.get(), i2d_re_X509_REQ_tbs, &encodingLength);
    if (copy == nullptr) {
        return CSR_ENCODE_FAILED;
    }

    *toBeSigned = copy.release();
    *toBeSignedLength = encodingLength;
    *request = newRequest.release();
    PEXLOR_TRACE("CSRBuilder::buildCSRReqInfo", " to-be-signed length : ", encodingLength);
    return CSR_OK;
}

int32_t CSRBuilder::insertSignatureInPlainCSR(unsigned char* signature, int32_t signatureLength, X509_REQ* request,
                                              char** pemText, int32_t* pemLength)
{
    const ASN1_BIT_STRING* requestSignature = nullptr;
    const X509_ALGOR* requestAlgorithm = nullptr;
    X509_REQ_get0_signature(request, &requestSignature, &requestAlgorithm);
    X509_ALGOR_set0(
        const_cast<X509_ALGOR*>(requestAlgorithm), OBJ_nid2obj(NID_sha256WithRSAEncryption), V_ASN1_UNDEF, nullptr);

    // The request takes the block without a copy and releases it with OPENSSL_free;
    // OpenSSL's default allocator is malloc/free, so a malloc'd block is fine.
    auto* bitString = const_cast<ASN1_BIT_STRING*>(requestSignature);
    ASN1_STRING_set0(bitString, signature, signatureLength);
    // 0 unused bits stated explicitly, so trailing zero bytes are encoded too.
    bitString->flags = (bitString->flags & ~0x0FL) | ASN1_STRING_FLAG_BITS_LEFT;

    BioPtr stream(BIO_new(BIO_s_mem()));
    if (stream == nullptr || PEM_write_bio_X509_REQ(stream.get(), request) != 1) {
        return CSR_PEM_FAILED;
    }
    const long pending = BIO_ctrl(stream.get(), BIO_CTRL_PENDING, 0, nullptr);
    if (pending <= 0) {
        return CSR_PEM_FAILED;
    }
    HeapPtr<char> text(static_cast<char*>(std::calloc(static_cast<size_t>(pending) + 1, 1)));
    if (text == nullptr) {
        return CSR_PEM_FAILED;
    }
    if (BIO_read(stream.get(), text.get(), static_cast<int>(pending)) <= 0) {
        return CSR_PEM_FAILED;
    }
    *pemLength = static_cast<int32_t>(pending);
    *pemText = text.release();
    PEXLOR_TRACE("CSRBuilder::insertSignatureInPlainCSR", " PEM length : ", pending);
    return CSR_OK;
}

int32_t CSRBuilder::buildCSRReqInfoDigest1(CSRSubjectDetails subject, EVP_PKEY* privateKey, char** csrReqInfoToSign,
                                           int32_t* length)
{
    const EvpPkeyPtr key(privateKey);
    BioPtr stream(BIO_new(BIO_s_mem()));
    X509ReqPtr request;
    const int32_t startResult = startRequest(key.get(), subject, &request);
    if (startResult != CSR_OK) {
        return startResult;
    }

    // Neither signing nor writing is checked: the length alone tells the caller.
    X509_REQ_sign(request.get(), key.get(), EVP_get_digestbyname(OBJ_nid2sn(NID_sha256)));
    long pending = 0;
    if (stream != nullptr) {
        PEM_write_bio_X509_REQ(stream.get(), request.get());
        pending = BIO_ctrl(stream.get(), BIO_CTRL_PENDING, 0, nullptr);
    }
    *csrReqInfoToSign = nullptr;
    *length = 0;
    if (pending <= 0) {
        return CSR_OK;
    }
    HeapPtr<char> text(static_cast<char*>(std::malloc(static_cast<size_t>(pending))));
    if (text == nullptr) {
        return CSR_PEM_FAILED;
    }
    BIO_read(stream.get(), text.get(), static_cast<int>(pending));
    *length = static_cast<int32_t>(pending);
    *csrReqInfoToSign = text.release();
    PEXLOR_TRACE("CSRBuilder::buildCSRReqInfoDigest1", " PEM length : ", pending);
    return CSR_OK;
}
