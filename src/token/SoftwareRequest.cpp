// A certificate request signed in software with the caller's RSA private key.
#include "token/PKCS11Processor.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <algorithm>
#include <vector>

#include "common/HeapPtr.h"
#include "crypto/CSRBuilder.h"
#include "crypto/OpenSSLPtr.h"
#include "crypto/RequestVerification.h"

namespace {

constexpr int MAX_SOFTWARE_KEY_BITS = 8192;

// Supplies no pass phrase, so an encrypted key is not read and nobody is prompted.
int supplyNoPassPhrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*userdata*/)
{
    return 0;
}

RsaPtr readRSAPrivateKey(std::string& privateKeyPem)
{
    BioPtr reader(BIO_new(BIO_s_mem()));
    if (reader == nullptr) {
        return nullptr;
    }
    BIO_write(reader.get(), privateKeyPem.data(), static_cast<int>(privateKeyPem.size()));
    OPENSSL_cleanse(privateKeyPem.data(), privateKeyPem.size());
    return RsaPtr(PEM_read_bio_RSAPrivateKey(reader.get(), nullptr, supplyNoPassPhrase, nullptr));
}

// Whether no private number of the key is longer than its modulus: signing
// takes time in proportion to their length, whether they are right or not.
bool privateNumbersFitModulus(const RSA* rsa)
{
    const BIGNUM* modulus = nullptr;
    const BIGNUM* privateExponent = nullptr;
    RSA_get0_key(rsa, &modulus, nullptr, &privateExponent);
    if (modulus == nullptr) {
        return false;
    }
    const BIGNUM* p = nullptr;
    const BIGNUM* q = nullptr;
    const BIGNUM* dmp1 = nullptr;
    const BIGNUM* dmq1 = nullptr;
    const BIGNUM* iqmp = nullptr;
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dmp1, &dmq1, &iqmp);
    std::vector<const BIGNUM*> numbers = {privateExponent, p, q, dmp1, dmq1, iqmp};
    // A key of more than two primes has a prime, an exponent and a coefficient for each further one.
    const int furtherPrimes = RSA_get_multi_prime_extra_count(rsa);
    if (furtherPrimes > 0) {
        const auto count = static_cast<size_t>(furtherPrimes);
        std::vector<const BIGNUM*> primes(count), exponents(count), coefficients(count);
        RSA_get0_multi_prime_factors(rsa, primes.data());
        RSA_get0_multi_prime_crt_params(rsa, exponents.data(), coefficients.data());
        for (const auto* further : {&primes, &exponents, &coefficients}) {
            numbers.insert(numbers.end(), further->begin(), further->end());
        }
    }
    const int modulusBits = BN_num_bits(modulus);
    return std::none_of(numbers.begin(), numbers.end(), [modulusBits](const BIGNUM* number) {
        return number != nullptr && BN_num_bits(number) > modulusBits;
    });
}

} // namespace

std::string PKCS11Processor::genCSRWithPkey(CSRDetails csrDetails, std::string privateKeyPem)
{
    RsaPtr rsaKey = readRSAPrivateKey(privateKeyPem);
    if (rsaKey == nullptr) {
        return std::string();
    }
    EvpPkeyPtr keyObject(EVP_PKEY_new());
    if (keyObject == nullptr || EVP_PKEY_set1_RSA(keyObject.get(), rsaKey.get()) != 1) {
        return std::string();
    }
    // A key this large, or one with longer numbers than its modulus, is
    // refused before any time goes into signing with it.
    if (EVP_PKEY_bits(keyObject.get()) > MAX_SOFTWARE_KEY_BITS || !privateNumbersFitModulus(rsaKey.get())) {
        return std::string();
    }

    char* pem = nullptr;
    int32_t pemLength = 0;
    CSRBuilder builder;
    // The builder takes over a reference of its own; ours checks the result.
    EVP_PKEY_up_ref(keyObject.get());
    // The result code is not needed: the delivered length alone tells.
    builder.buildCSRReqInfoDigest1(csrDetails.getSubject(), keyObject.get(), &pem, &pemLength);
    HeapPtr<char> pemText(pem);
    if (pemLength <= 0 || pemText == nullptr) {
        return std::string();
    }
    // A signature that does not hold (a broken or too small key) gives no request.
    if (!pemRequestVerifies(pemText.get(), static_cast<size_t>(pemLength), keyObject.get())) {
        return std::string();
    }
    return std::string(pemText.get(), static_cast<size_t>(pemLength));
}
