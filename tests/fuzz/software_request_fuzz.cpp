// The software-signed request through the genCSR export over an arbitrary
// key text and arbitrary subject fields.
//
// Input: texts separated by zero bytes: the private-key text, then the ten
// subject texts in the order of SubjectFields.h, then aliasName and
// encryptionKeyFlag.
#include <cstring>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "FuzzSupport.h"
#include "PexlorToken.h"
#include "SubjectFields.h"
#include "TokenRequestTexts.h"
#include "api/CallState.h"
#include "crypto/OpenSSLPtr.h"

namespace {

constexpr size_t KEY_TEXT = 0;
constexpr size_t FIRST_SUBJECT_TEXT = 1;
// With ten subject texts at positions 1 to 10, the alias is text 11, the encryption flag text 12,
// and TEXT_COUNT comes to 13.
constexpr size_t ALIAS_TEXT = FIRST_SUBJECT_TEXT + SUBJECT_TEXT_COUNT;
constexpr size_t ENCRYPTION_FLAG_TEXT = ALIAS_TEXT + 1;
constexpr size_t TEXT_COUNT = ENCRYPTION_FLAG_TEXT + 1;

// Both PEM readers below get this callback. With a null callback OpenSSL would prompt on the
// terminal for an encrypted PEM, and the run would wait for someone to type.
int supplyNoPassPhrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*userdata*/)
{
    return 0;
}

// The key as this run reads the text itself.
RsaPtr readKey(const std::string& keyText)
{
    // The BIO reads straight from keyText without copying it, so the string has to outlive the
    // reader, as it does here. An empty text ends in a null key.
    BioPtr reader(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
    return RsaPtr(PEM_read_bio_RSAPrivateKey(reader.get(), nullptr, supplyNoPassPhrase, nullptr));
}

TokenRequestTexts requestTextsFor(const std::vector<std::string>& texts)
{
    // The indexes 0 to 9 run on from here through neighbouring strings, so texts must hold all
    // TEXT_COUNT entries.
    const std::string* subject = &texts[FIRST_SUBJECT_TEXT];
    TokenRequestTexts request;
    request.commonName = subject[0];
    request.subjectSerialNumber = subject[1];
    request.state = subject[2];
    request.postalCode = subject[3];
    request.telephoneNumber = subject[4];
    request.pseudonym = subject[5];
    request.org = subject[6];
    request.orgUnit = subject[7];
    request.country = subject[8];
    request.emailAddress = subject[9];
    request.aliasName = texts[ALIAS_TEXT];
    request.encryptionKeyFlag = texts[ENCRYPTION_FLAG_TEXT];
    return request;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    watchStandardInput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> texts = splitTexts(data, size, TEXT_COUNT);
    const TokenRequestTexts requestTexts = requestTextsFor(texts);
    TokenRequest record{};
    pointAtTexts(record, requestTexts);
    const char* result = genCSR(&record, texts[KEY_TEXT].c_str());
    expectStandardInputUntouched();

    fuzzExpect(result == csrBuffer, "genCSR answers with the request buffer");
    // The search is bounded: a buffer with no terminator gives RESULT_BUFFER_SIZE, which the next
    // check refuses, instead of a read past its end.
    const size_t length = strnlen(result, RESULT_BUFFER_SIZE);
    fuzzExpect(length < RESULT_BUFFER_SIZE, "the buffer holds a terminated text");
    // One process runs many inputs through the same buffer, so the tail of a longer earlier
    // request would show up here after a shorter one.
    for (size_t index = length; index < RESULT_BUFFER_SIZE; ++index) {
        fuzzExpect(result[index] == '\0', "the buffer is zero after the text");
    }

    // This second reading of the key decides what genCSR may answer: no key demands an empty text,
    // while a readable key still allows one.
    const RsaPtr key = readKey(texts[KEY_TEXT]);
    if (key == nullptr) {
        fuzzExpect(length == 0, "a text that holds no RSA private key gives no request");
        return 0;
    }
    if (length == 0) {
        return 0; // a request too long for the buffer, or one that does not verify, is not handed out
    }
    BioPtr reader(BIO_new_mem_buf(result, static_cast<int>(length)));
    const X509ReqPtr request(PEM_read_bio_X509_REQ(reader.get(), nullptr, supplyNoPassPhrase, nullptr));
    fuzzExpect(request != nullptr, "the text is a PEM certificate request");
    // The get0 calls lend pointers that belong to request, so neither the key nor its RSA part is
    // freed here.
    const EVP_PKEY* requestKey = X509_REQ_get0_pubkey(request.get());
    const RSA* requestRsa = requestKey != nullptr ? EVP_PKEY_get0_RSA(requestKey) : nullptr;
    fuzzExpect(requestRsa != nullptr, "the request holds an RSA key");
    fuzzExpect(BN_cmp(RSA_get0_n(requestRsa), RSA_get0_n(key.get())) == 0 &&
                   BN_cmp(RSA_get0_e(requestRsa), RSA_get0_e(key.get())) == 0,
               "the request holds the public half of the given key");
    fuzzExpect(X509_REQ_verify(request.get(), const_cast<EVP_PKEY*>(requestKey)) == 1,
               "every request handed out verifies");
    // The range stops before ALIAS_TEXT, which leaves exactly the ten subject texts. Only the
    // number of entries is compared with the request, not their values.
    const std::vector<SubjectEntry> expected =
        expectedSubjectEntries(subjectFromTexts({texts.begin() + FIRST_SUBJECT_TEXT, texts.begin() + ALIAS_TEXT}));
    fuzzExpect(X509_NAME_entry_count(X509_REQ_get_subject_name(request.get())) == static_cast<int>(expected.size()),
               "the subject has the expected entries");
    return 0;
}
