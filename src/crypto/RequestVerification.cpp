/*
 * Parses the PEM text, compares the public key inside with the expected one, then checks the
 * signature; a failure at any step gives false.
 */
#include "crypto/RequestVerification.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "crypto/OpenSSLPtr.h"

bool pemRequestVerifies(const char* pem, size_t pemLength, EVP_PKEY* key)
{
    // The length is cast to int below, and BIO_new_mem_buf treats a negative one as a request to
    // use strlen.
    if (pem == nullptr || key == nullptr || pemLength == 0 || pemLength > INT_MAX) {
        return false;
    }
    BioPtr input(BIO_new_mem_buf(pem, static_cast<int>(pemLength)));
    // Reports failure in place of OpenSSL's default callback, which would prompt on the terminal
    // for encrypted PEM.
    const auto noPassPhrase = [](char*, int, int, void*) {
        return -1;
    };
    X509ReqPtr request(input != nullptr ? PEM_read_bio_X509_REQ(input.get(), nullptr, noPassPhrase, nullptr) : nullptr);
    const EVP_PKEY* carried = request != nullptr ? X509_REQ_get0_pubkey(request.get()) : nullptr;
    const bool verifies =
        carried != nullptr && EVP_PKEY_eq(carried, key) == 1 && X509_REQ_verify(request.get(), key) == 1;
    if (!verifies) {
        // A refused request leaves nothing on the error queue for later calls.
        ERR_clear_error();
    }
    return verifies;
}
