// The token certificate-request flow: key pair on the token, key-information
// object, request built around the token's public key and signed on the token.
#include "token/PKCS11Processor.h"

#include <cstdlib>
#include <iterator>
#include <vector>

#include "common/HeapPtr.h"
#include "common/Trace.h"
#include "crypto/CSRBuilder.h"
#include "crypto/EncodingHelpers.h"
#include "crypto/OpenSSLPtr.h"
#include "crypto/RequestVerification.h"

namespace {

// Takes a certificate request from key generation to verified PEM text and reports the outcome
// through one callback. The modulus read back from the token links the steps: its digest labels
// the stored key-information object, it goes into the request's public key, and it picks the
// private key that signs. The steps share hasError, statusCode and currentStatusMsg, so their
// order matters: an earlier failure stops the signing, and on success the message is the PEM
// itself.
constexpr size_t MODULUS_BUFFER_LENGTH = 512;
constexpr size_t DIGEST_LENGTH = 32;
// Two characters per byte, 64 for a 32-byte digest. There is no room for a terminating zero, so
// the text is passed on with its length.
constexpr size_t DIGEST_HEX_LENGTH = 2 * DIGEST_LENGTH;
constexpr size_t KEY_INFO_HEADER_LENGTH = 12;

} // namespace

// Keeping the steps in buildTokenRequest lets each of its early returns still lead to the one
// report here.
void PKCS11Processor::generateCSR(CSRDetails csrDetails)
{
    buildTokenRequest(csrDetails);
    // The callback may shut the processor down: nothing here runs after it.
    report(&PEXLORCBInterface::OnCSRGenerationCompleted, statusCode, currentStatusMsg);
}

// Leaves its result in statusCode and currentStatusMsg. The owning pointers free what has been
// built so far on every early return.
void PKCS11Processor::buildTokenRequest(const CSRDetails& csrDetails)
{
    // Zeroed because the digest below reads MODULUS_LENGTH bytes before hasError is tested, even
    // if the key steps failed.
    unsigned char modulus[MODULUS_BUFFER_LENGTH] = {};
    uint32_t modulusLen = MODULUS_LENGTH;
    unsigned char exponent[EXPONENT_READ_LENGTH] = {};
    // 0x010001 is 65537. The request's key takes this value and not the bytes read into exponent;
    // a token key with another exponent would fail the signature check at the end.
    const unsigned char requestExponent[] = {0x01, 0x00, 0x01};
    char digestHex[DIGEST_HEX_LENGTH] = {};
    CK_OBJECT_HANDLE privateKey = 0;
    CK_OBJECT_HANDLE publicKey = 0;
    EvpPkeyPtr keyObject(EVP_PKEY_new());
    const std::string keyId = csrDetails.getKeyId();
    CSRBuilder builder;

    const std::string timeText = getCurrentTimeText();

    createRSAKeyPair(csrDetails, &privateKey, &publicKey);
    getPubKeyData(publicKey, modulus, &modulusLen, exponent);

    HeapPtr<unsigned char> digestBlock(static_cast<unsigned char*>(std::malloc(DIGEST_LENGTH)));
    unsigned char* digestOutput = digestBlock.get();
    // The null test comes first, so computeDigest never runs without a block to write to.
    if (digestBlock == nullptr ||
        computeDigest(DIGEST_SHA256, modulus, static_cast<int32_t>(MODULUS_LENGTH), &digestOutput) != DIGEST_OK) {
        recordFailure(STATUS_PUBLIC_KEY_DIGEST_FAILED);
        currentStatusMsg = "Public Key MessageDigest Failed";
        return;
    }
    // Failures recorded while making the key pair or reading its public key end the flow here,
    // before anything is stored under the digest.
    if (hasError) {
        return;
    }

    builder.toHexString(digestBlock.get(), DIGEST_LENGTH, digestHex);
    KeyInfoFields keyInfoFields;
    keyInfoFields.digestHexLen = static_cast<int32_t>(DIGEST_HEX_LENGTH);
    keyInfoFields.timeTextLen = static_cast<int32_t>(timeText.size());
    keyInfoFields.keyIdLen = static_cast<int32_t>(keyId.size());
    // These pointers borrow from digestHex, timeText and keyId, which must stay unchanged until
    // the blob is built.
    keyInfoFields.digestHex = reinterpret_cast<const unsigned char*>(digestHex);
    keyInfoFields.timeText = reinterpret_cast<const unsigned char*>(timeText.data());
    keyInfoFields.keyId = reinterpret_cast<const unsigned char*>(keyId.data());
    // Sized to the blob, so a long key id still fits.
    std::vector<unsigned char> keyInfoBlob(KEY_INFO_HEADER_LENGTH + DIGEST_HEX_LENGTH + keyId.size() + timeText.size());
    // Set by the builder; CKA_VALUE takes this length, not the vector's size.
    uint32_t keyInfoBlobLength = 0;
    builder.buildKeyInfoBlob(&keyInfoFields, keyInfoBlob.data(), &keyInfoBlobLength);

    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL trueValue = CK_TRUE;
    // CKA_TOKEN makes the object outlast the session. Its label is the same hex digest that goes
    // into the blob.
    CK_ATTRIBUTE keyInfoTemplate[] = {
        {CKA_CLASS, &dataClass, sizeof(dataClass)},
        {CKA_TOKEN, &trueValue, sizeof(trueValue)},
        {CKA_LABEL, digestHex, DIGEST_HEX_LENGTH},
        {CKA_VALUE, keyInfoBlob.data(), keyInfoBlobLength},
    };
    CK_OBJECT_HANDLE keyInfoObject = 0;
    // If this object cannot be stored, the sticky error makes the signing do
    // nothing: the flow ends with this step's status and hands out no request.
    runStep<Fn::C_CreateObject>(
        {STATUS_KEY_DATA_FAILED}, sessionHandle, keyInfoTemplate, CK_ULONG{std::size(keyInfoTemplate)}, &keyInfoObject);

    if (csrDetails.getRequestMode() == REQUEST_MODE_RSA) {
        PubKeyData pubKeyData;
        pubKeyData.modulus = modulus;
        pubKeyData.exponent = requestExponent;
        pubKeyData.modulusLen = MODULUS_LENGTH;
        pubKeyData.exponentLen = sizeof(requestExponent);
        RSA* rsa = nullptr;
        int32_t rsaResult = builder.buildRSAPublicKey(pubKeyData, &rsa);
        // Owned before the result is tested, so a failed build or assignment frees it.
        // EVP_PKEY_assign takes the key over only when it succeeds.
        RsaPtr rsaKey(rsa);
        if (rsaResult != RSAKEY_OK || EVP_PKEY_assign(keyObject.get(), EVP_PKEY_RSA, rsaKey.get()) == 0) {
            recordFailure(STATUS_PUBLIC_KEY_BUILD_FAILED);
            currentStatusMsg = "Public Key MessageDigest Failed";
            return;
        }
        // The key object holds the RSA key now.
        rsaKey.release();
    }

    unsigned char* toBeSigned = nullptr;
    int32_t toBeSignedLength = 0;
    X509_REQ* request = nullptr;
    // release() gives the key object to the builder, so keyObject is empty afterwards; the final
    // check gets the public key from the request instead.
    int32_t requestResult =
        builder.buildCSRReqInfo(csrDetails.getSubject(), keyObject.release(), &toBeSigned, &toBeSignedLength, &request);
    HeapPtr<unsigned char> toBeSignedBytes(toBeSigned);
    X509ReqPtr requestObject(request);
    if (requestResult != CSR_OK) {
        recordFailure(STATUS_CSR_BUILD_FAILED);
        currentStatusMsg = "CSR Building Init Failed";
        return;
    }

    SignDetails signDetails;
    signDetails.setKeyId(keyId);
    unsigned char* signature = nullptr;
    CK_ULONG signatureLen = 0;
    // The bytes go in unhashed, since the signing mechanism does the SHA-256 itself. The modulus
    // narrows the key search to the pair made above.
    signData(signDetails,
             toBeSignedBytes.get(),
             static_cast<CK_ULONG>(toBeSignedLength),
             &signature,
             &signatureLen,
             modulus,
             MODULUS_LENGTH);
    // signData can hand over a block and still fail, as when C_SignInit is refused, so the block
    // is owned before hasError is tested.
    HeapPtr<unsigned char> signatureBlock(signature);
    if (hasError) {
        return;
    }

    char* pem = nullptr;
    int32_t pemLength = 0;
    // The signature block passes to the builder, while the request stays owned here because its
    // public key is still needed below. The length fits int32_t: signData accepts none above
    // SIGNATURE_BLOCK_LENGTH.
    int32_t insertResult = builder.insertSignatureInPlainCSR(
        signatureBlock.release(), static_cast<int32_t>(signatureLen), requestObject.get(), &pem, &pemLength);
    HeapPtr<char> pemText(pem);
    if (insertResult != CSR_OK || pemText == nullptr) {
        recordFailure(STATUS_CSR_BUILD_FAILED);
        currentStatusMsg = "CSR Building Final Failed";
        return;
    }
    // Only a request whose signature holds under the token's public key is handed out.
    if (!pemRequestVerifies(pemText.get(), static_cast<size_t>(pemLength), X509_REQ_get0_pubkey(requestObject.get()))) {
        recordFailure(STATUS_SIGN_FAILED);
        currentStatusMsg = "Signature Verification Failed";
        return;
    }
    // Replaces the status text with the PEM, read up to its terminating zero; generateCSR then
    // reports it as the message.
    currentStatusMsg = pemText.get();
    PEXLOR_TRACE("PKCS11Processor::generateCSR", " request length : ", pemLength);
}
