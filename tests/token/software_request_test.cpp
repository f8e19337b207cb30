// Software-signed certificate requests from the caller's PEM private key.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <vector>

#include "OpenSslTool.h"
#include "RecordingCallback.h"
#include "processor_test_support.h"

using namespace processor_test;

namespace {

// Frees the scratch context that the BIGNUM functions need when the scope ends. A copy would hold
// the same pointer and free it a second time, so pass the holder by reference or use get().
struct BnCtxHolder {
    BN_CTX* context = BN_CTX_new();
    ~BnCtxHolder() { BN_CTX_free(context); }
    BN_CTX* get() const { return context; }
};

// Making an RSA key is slow, so one key is made for the whole suite and the tests just read it.
// The processor is fetched anew for every test.
class SoftwareRequest : public ::testing::Test {
protected:
    // release() hands the key over to the plain static pointer, so TearDownTestSuite has to free
    // it.
    static void SetUpTestSuite() { rsaKey = makeRsaKey().release(); }
    static void TearDownTestSuite()
    {
        EVP_PKEY_free(rsaKey);
        rsaKey = nullptr;
    }
    void SetUp() override { processor = processorWithoutModule(); }
    // By now a callback that lived on the test's stack is gone, though the processor may still
    // have been pointed at it, as in LeavesTheProcessorFieldsAsTheyWere.
    void TearDown() override { processorWithoutModule(); }

    static CSRDetails jobWithSampleSubject()
    {
        CSRDetails job;
        job.setSubject(sampleSubject());
        return job;
    }

    // The request's self-signature, public key and subject as the openssl tool reads them.
    static void expectVerifiedRequestFor(const std::string& request, EVP_PKEY* key)
    {
        std::string diagnostics;
        EXPECT_TRUE(requestVerifies(request, &diagnostics)) << diagnostics;
        // Comparing the DER form shows that the request carries the caller's key; the
        // self-signature alone would hold for any key pair.
        EXPECT_EQ(publicKeyDer(key), requestPublicKeyDer(request));
        EXPECT_NE(std::string::npos, requestSubject(request).find("CN=alice")) << requestSubject(request);
    }

    static EVP_PKEY* rsaKey;
    PKCS11Processor* processor = nullptr;
};

EVP_PKEY* SoftwareRequest::rsaKey = nullptr;

TEST_F(SoftwareRequest, UnencryptedRsaKeysInBothPemFormsGiveAVerifiedRequest)
{
    const std::pair<const char*, std::string> keyTexts[] = {
        {"PKCS#1", pkcs1Pem(rsaKey)},
        {"PKCS#8", pkcs8Pem(rsaKey)},
    };
    for (const auto& [form, keyText] : keyTexts) {
        SCOPED_TRACE(form);
        std::string request = processor->genCSRWithPkey(jobWithSampleSubject(), keyText);
        // Stops here on an empty text, since back() below is undefined for one.
        ASSERT_FALSE(request.empty());
        EXPECT_EQ(0u, request.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0));
        EXPECT_EQ('\n', request.back());
        // Together with the newline check this catches a length that is off by one or a terminator
        // copied into the text.
        EXPECT_EQ(std::string::npos, request.find('\0'));
        expectVerifiedRequestFor(request, rsaKey);
    }
}

TEST_F(SoftwareRequest, TextsThatHoldNoRsaPrivateKeyGiveTheEmptyText)
{
    EvpPkeyPtr ecKey = makeEcKey();
    // The inputs fail in different ways: no PEM at all, PEM of another kind, a private key that
    // parses but is not RSA, and an RSA key whose END line is cut off.
    const std::pair<const char*, std::string> inputs[] = {
        {"empty", ""},
        {"not PEM", "just some text"},
        {"certificate", selfSignedCertificatePem(rsaKey, "alice")},
        {"public key", publicKeyPem(rsaKey)},
        {"EC private key", pkcs8Pem(ecKey.get())},
        {"truncated key", pkcs1Pem(rsaKey).substr(0, 200)},
    };
    for (const auto& [kind, text] : inputs) {
        SCOPED_TRACE(kind);
        EXPECT_EQ("", processor->genCSRWithPkey(jobWithSampleSubject(), text));
    }
}

TEST_F(SoftwareRequest, OnlyTheSubjectOfTheJobMatters)
{
    CSRDetails first = jobWithSampleSubject();
    CSRDetails second = jobWithSampleSubject();
    second.setKeyId("other alias");
    second.setLabel("other label");
    second.setKeySizeBits(1024);
    second.setRequestMode(7);
    second.setIsEncryptionKey(1);
    second.setReservedFlag(false);
    const std::string keyText = pkcs1Pem(rsaKey);
    // PKCS#1 v1.5 signatures are deterministic, so equal inputs give equal requests.
    std::string firstRequest = processor->genCSRWithPkey(first, keyText);
    // Without this check, two failed calls would compare equal as empty texts and the test would
    // pass.
    ASSERT_FALSE(firstRequest.empty());
    EXPECT_EQ(firstRequest, processor->genCSRWithPkey(second, keyText));
}

TEST_F(SoftwareRequest, LeavesTheProcessorFieldsAsTheyWere)
{
    RecordingCallback callback;
    processor->setCallback(&callback);
    // An error state is planted first, so a call that cleared it or wrote its own status would
    // show up in the comparison.
    processor->sessionHandle = 21;
    processor->hasError = true;
    processor->statusCode = STATUS_SIGN_FAILED;
    processor->currentStatusMsg = "CKR_DEVICE_ERROR";
    const ProcessorFields before(*processor);

    EXPECT_FALSE(processor->genCSRWithPkey(jobWithSampleSubject(), pkcs8Pem(rsaKey)).empty());
    expectFieldsEqual(before, *processor);
    // The failing path is held to the same snapshot as the successful one: the empty text is the
    // whole report of the failure, with no status and no callback.
    EXPECT_EQ("", processor->genCSRWithPkey(jobWithSampleSubject(), "no key"));
    expectFieldsEqual(before, *processor);
    EXPECT_TRUE(callback.events.empty());
}

// An RSA private key in PKCS#1 PEM made of the given numbers, none of them checked.
struct CraftedKey {
    BignumPtr n, e, d, p, q, dmp1, dmq1, iqmp;
};

// Takes the key by value because the RSA_set0 functions take ownership of the numbers. Callers
// pass a temporary or move the key in, and it is used up afterwards.
std::string craftedPem(CraftedKey key)
{
    RsaPtr rsa(RSA_new());
    EXPECT_EQ(RSA_set0_key(rsa.get(), key.n.release(), key.e.release(), key.d.release()), 1);
    EXPECT_EQ(RSA_set0_factors(rsa.get(), key.p.release(), key.q.release()), 1);
    EXPECT_EQ(RSA_set0_crt_params(rsa.get(), key.dmp1.release(), key.dmq1.release(), key.iqmp.release()), 1);
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_RSAPrivateKey(out.get(), rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(out.get());
}

// A consistent key whose modulus is the product of primeCount primes of
// primeBits bits each: its signatures verify (OpenSSL checks the CRT result
// made with the first two primes and signs with d when it does not hold).
CraftedKey keyFromPrimes(int primeCount, int primeBits)
{
    BnCtxHolder context;
    CraftedKey key;
    key.n.reset(BN_new());
    key.e.reset(BN_new());
    BN_one(key.n.get());
    BN_set_word(key.e.get(), RSA_F4);
    // Starts at 1 so that the first lcm gives prime - 1. With the primes 5 and 7 it goes from 1 to
    // 4 and then to 4 * 6 / 2 = 12.
    BignumPtr lambda(BN_new());
    BN_one(lambda.get());
    std::vector<BignumPtr> primes;
    while (static_cast<int>(primes.size()) < primeCount) {
        BignumPtr prime(BN_new());
        BN_generate_prime_ex(prime.get(), primeBits, 0, nullptr, nullptr, nullptr);
        BignumPtr less(BN_dup(prime.get()));
        BN_sub_word(less.get(), 1);
        BignumPtr common(BN_new());
        // The public exponent has an inverse modulo lambda just when it shares no factor with any
        // prime - 1, so a prime that fails this is dropped and another is drawn.
        BN_gcd(common.get(), less.get(), key.e.get(), context.get());
        bool repeated = false;
        // A repeated prime would break the key: the private exponent is worked out for distinct
        // primes, and q has no inverse modulo p when the two are equal.
        for (const BignumPtr& earlier : primes) {
            repeated = repeated || BN_cmp(earlier.get(), prime.get()) == 0;
        }
        if (!BN_is_one(common.get()) || repeated) {
            continue;
        }
        BN_mul(key.n.get(), key.n.get(), prime.get(), context.get());
        // lambda = lcm(lambda, prime - 1)
        BN_gcd(common.get(), lambda.get(), less.get(), context.get());
        BN_mul(lambda.get(), lambda.get(), less.get(), context.get());
        BN_div(lambda.get(), nullptr, lambda.get(), common.get(), context.get());
        primes.push_back(std::move(prime));
    }
    // With a null first argument BN_mod_inverse allocates its result, which the key then owns.
    key.d.reset(BN_mod_inverse(nullptr, key.e.get(), lambda.get(), context.get()));
    // Just the first two primes are stored, so primeCount must be at least 2. For more primes the
    // file holds no trace of the others except in n and d.
    key.p.reset(BN_dup(primes[0].get()));
    key.q.reset(BN_dup(primes[1].get()));
    BignumPtr pLess(BN_dup(key.p.get()));
    BN_sub_word(pLess.get(), 1);
    BignumPtr qLess(BN_dup(key.q.get()));
    BN_sub_word(qLess.get(), 1);
    key.dmp1.reset(BN_new());
    key.dmq1.reset(BN_new());
    // The CRT exponents are d reduced modulo p - 1 and q - 1, and iqmp is the inverse of q modulo
    // p, as PKCS#1 defines them.
    BN_mod(key.dmp1.get(), key.d.get(), pLess.get(), context.get());
    BN_mod(key.dmq1.get(), key.d.get(), qLess.get(), context.get());
    key.iqmp.reset(BN_mod_inverse(nullptr, key.q.get(), key.p.get(), context.get()));
    return key;
}

TEST_F(SoftwareRequest, ARequestWhoseSignatureDoesNotHoldGivesTheEmptyText)
{
    // Each broken key starts as a working one and has single numbers set to zero, so nothing else
    // in it can explain the refusal.
    CraftedKey zeroModulus = keyFromPrimes(2, 1024);
    BN_zero(zeroModulus.n.get());
    CraftedKey zeroPrimes = keyFromPrimes(2, 1024);
    BN_zero(zeroPrimes.p.get());
    BN_zero(zeroPrimes.q.get());
    // A 400-bit modulus has 50 bytes. A SHA-256 PKCS#1 v1.5 signature needs 51 bytes for the
    // encoded digest and at least 11 for the padding, 62 in all.
    const std::pair<const char*, std::string> keys[] = {
        // Too small for a SHA-256 PKCS#1 signature: signing fails.
        {"400-bit key", craftedPem(keyFromPrimes(2, 200))},
        {"n = 0", craftedPem(std::move(zeroModulus))},
        {"p = q = 0", craftedPem(std::move(zeroPrimes))},
    };
    for (const auto& [kind, keyText] : keys) {
        SCOPED_TRACE(kind);
        EXPECT_EQ("", processor->genCSRWithPkey(jobWithSampleSubject(), keyText));
    }
    // The same construction at a usable size signs as any key does.
    const std::string request = processor->genCSRWithPkey(jobWithSampleSubject(), craftedPem(keyFromPrimes(2, 1024)));
    EXPECT_TRUE(requestVerifies(request)) << request;
}

TEST_F(SoftwareRequest, AModulusAbove8192BitsIsRefusedAndOneOf8192IsNot)
{
    // Sixteen 512-bit primes make a modulus of at most 8192 bits, seventeen one above.
    const std::string largest = processor->genCSRWithPkey(jobWithSampleSubject(), craftedPem(keyFromPrimes(16, 512)));
    EXPECT_TRUE(requestVerifies(largest)) << largest;
    // Each of the seventeen primes is at least 2^511, so the product is at least 2^8687 and well
    // above the limit, whichever primes are drawn.
    EXPECT_EQ("", processor->genCSRWithPkey(jobWithSampleSubject(), craftedPem(keyFromPrimes(17, 512))));
}

// number + period * 2^shift, the shift chosen to give the sum the wanted bits.
BignumPtr lengthened(const BIGNUM* number, const BIGNUM* period, int bits)
{
    BignumPtr sum(BN_new());
    // The shifted period has exactly the wanted length, so bits must not be below the period's own
    // length. With number 5, period 6 and 8 bits the shift is 5, and 5 + 192 = 197 has 8 bits and
    // is still 5 modulo 6.
    BN_lshift(sum.get(), period, bits - BN_num_bits(period));
    BN_add(sum.get(), sum.get(), number);
    return sum;
}

BignumPtr lessOne(const BIGNUM* number)
{
    BignumPtr less(BN_dup(number));
    BN_sub_word(less.get(), 1);
    return less;
}

// Whether OpenSSL, used directly, signs with the key and verifies the signature.
bool keySigns(const std::string& keyPem)
{
    // The memory BIO reads the caller's text in place without copying it, so keyPem must outlive
    // it.
    BioPtr in(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    const unsigned char message[] = "probe";
    unsigned char signature[1024];
    size_t signatureLength = sizeof(signature);
    EvpMdCtxPtr signing(EVP_MD_CTX_new());
    EvpMdCtxPtr verifying(EVP_MD_CTX_new());
    // The null check has to come first, as && then skips the calls that use the key. Verifying
    // needs the public numbers alone, so it succeeds just when the private ones gave the right
    // signature.
    return key != nullptr && EVP_DigestSignInit(signing.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestSign(signing.get(), signature, &signatureLength, message, sizeof(message)) == 1 &&
           EVP_DigestVerifyInit(verifying.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(verifying.get(), signature, signatureLength, message, sizeof(message)) == 1;
}

constexpr int MODULUS_BITS = 2048;
constexpr int LONG_BITS = 20000;
constexpr int LONGER_PRIME_BITS = 4096;

// One private number of a working 2048-bit key made longer by a multiple of a
// period, so that OpenSSL still signs right with the key, only more slowly.
struct LongerNumberRow {
    const char* name;
    // A pointer to member lets one loop change a different number of the key in each row.
    BignumPtr CraftedKey::*number;
    BignumPtr (*period)(const CraftedKey& key);
    // The length of the number after the change. Set against MODULUS_BITS it also decides whether
    // the test expects a refusal.
    int bits;
    // dmp1 off by one: OpenSSL's check of the CRT result fails and it signs with d.
    bool wrongCrt;
};

// (p - 1)(q - 1) is a multiple of lambda, so adding multiples of it to d keeps d an inverse of e.
// The temporaries from lessOne live until the BN_mul call is over.
BignumPtr totientOf(const CraftedKey& key)
{
    BnCtxHolder context;
    BignumPtr totient(BN_new());
    BN_mul(totient.get(), lessOne(key.p.get()).get(), lessOne(key.q.get()).get(), context.get());
    return totient;
}
// By Fermat's theorem powers modulo p repeat every p - 1 steps, so dmp1 can grow by multiples of p
// - 1 with the same result.
BignumPtr pLessOne(const CraftedKey& key)
{
    return lessOne(key.p.get());
}
BignumPtr qLessOne(const CraftedKey& key)
{
    return lessOne(key.q.get());
}
BignumPtr pOf(const CraftedKey& key)
{
    return BignumPtr(BN_dup(key.p.get()));
}
BignumPtr qOf(const CraftedKey& key)
{
    return BignumPtr(BN_dup(key.q.get()));
}

// No row for iqmp: OpenSSL refuses one longer than p at once, so the refusal
// here cannot be told from its own.
const LongerNumberRow LONGER_NUMBER_ROWS[] = {
    {"d", &CraftedKey::d, totientOf, LONG_BITS, true},
    // A wrong prime: the CRT result fails OpenSSL's check, and it signs with d.
    // The time a longer prime costs grows with the square of its length.
    {"p", &CraftedKey::p, qOf, LONGER_PRIME_BITS, false},
    {"q", &CraftedKey::q, pOf, LONGER_PRIME_BITS, false},
    {"dmp1", &CraftedKey::dmp1, pLessOne, LONG_BITS, false},
    {"dmq1", &CraftedKey::dmq1, qLessOne, LONG_BITS, false},
    {"dmp1 as long as the modulus", &CraftedKey::dmp1, pLessOne, MODULUS_BITS, false},
};

TEST_F(SoftwareRequest, APrivateNumberLongerThanTheModulusIsRefusedAsATooLargeKeyIs)
{
    for (const LongerNumberRow& row : LONGER_NUMBER_ROWS) {
        SCOPED_TRACE(row.name);
        // A new key for every row, because the row changes it and craftedPem uses it up.
        CraftedKey key = keyFromPrimes(2, MODULUS_BITS / 2);
        ASSERT_EQ(BN_num_bits(key.n.get()), MODULUS_BITS);
        BignumPtr& number = key.*row.number;
        // The right side is finished before the assignment frees the old number, so reading it
        // through the same reference works.
        number = lengthened(number.get(), row.period(key).get(), row.bits);
        ASSERT_EQ(BN_num_bits(number.get()), row.bits);
        // While the CRT result holds, OpenSSL does not sign with d, and a long d would go untried.
        if (row.wrongCrt) {
            BN_add_word(key.dmp1.get(), 1);
        }
        const std::string keyText = craftedPem(std::move(key));
        // Shows that OpenSSL itself can sign with the changed key, so an empty answer below is the
        // processor's own refusal and not a failed signature.
        ASSERT_TRUE(keySigns(keyText));

        const std::string request = processor->genCSRWithPkey(jobWithSampleSubject(), keyText);
        // The limit itself is allowed: 20000 and 4096 bits are refused, while the row with exactly
        // 2048 must give a valid request.
        if (row.bits > MODULUS_BITS) {
            EXPECT_EQ("", request);
        } else {
            EXPECT_TRUE(requestVerifies(request)) << request;
        }
    }
}

// A working three-prime key of 2048 bits whose third prime's exponent has the given bits.
std::string threePrimeKeyPem(int exponentBits)
{
    RsaPtr rsa(RSA_new());
    BignumPtr publicExponent(BN_new());
    BN_set_word(publicExponent.get(), RSA_F4);
    EXPECT_EQ(RSA_generate_multi_prime_key(rsa.get(), MODULUS_BITS, 3, publicExponent.get(), nullptr), 1);
    const BIGNUM* prime = nullptr;
    const BIGNUM* exponent = nullptr;
    const BIGNUM* coefficient = nullptr;
    // The count covers the primes beyond p and q, so it is 1 here and the getters below fill one
    // pointer each.
    EXPECT_EQ(RSA_get_multi_prime_extra_count(rsa.get()), 1);
    RSA_get0_multi_prime_factors(rsa.get(), &prime);
    RSA_get0_multi_prime_crt_params(rsa.get(), &exponent, &coefficient);
    // The getters lend pointers that the key still owns, and RSA_set0_multi_prime_params frees the
    // old values and takes over the new ones. That is why copies are passed.
    BIGNUM* primes[] = {BN_dup(prime)};
    // The exponent grows by a multiple of the third prime less one, which leaves its effect modulo
    // that prime unchanged.
    BIGNUM* exponents[] = {lengthened(exponent, lessOne(prime).get(), exponentBits).release()};
    BIGNUM* coefficients[] = {BN_dup(coefficient)};
    EXPECT_EQ(BN_num_bits(exponents[0]), exponentBits);
    EXPECT_EQ(RSA_set0_multi_prime_params(rsa.get(), primes, exponents, coefficients, 1), 1);
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_RSAPrivateKey(out.get(), rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(out.get());
}

TEST_F(SoftwareRequest, AFurtherPrimesExponentLongerThanTheModulusIsRefused)
{
    const std::string asLongAsTheModulus = threePrimeKeyPem(MODULUS_BITS);
    EXPECT_TRUE(requestVerifies(processor->genCSRWithPkey(jobWithSampleSubject(), asLongAsTheModulus)));
    const std::string longer = threePrimeKeyPem(LONG_BITS);
    // As above, OpenSSL must manage the long exponent, or the empty answer would prove nothing.
    ASSERT_TRUE(keySigns(longer));
    EXPECT_EQ("", processor->genCSRWithPkey(jobWithSampleSubject(), longer));
}

// Runs genCSRWithPkey in a child whose controlling terminal is a fresh
// pseudo-terminal. A pass-phrase prompt would appear on that terminal and the
// child would wait there for input; neither may happen.
struct PromptProbe {
    // Stays false when the child prints something first, ends without an answer or runs out of
    // time. requestEmpty has a meaning just when this is true.
    bool childAnswered = false;
    bool requestEmpty = false;
    std::string terminalOutput;
};

PromptProbe runWithTerminal(PKCS11Processor* processor, const CSRDetails& job, const std::string& keyText)
{
    PromptProbe probe;
    // O_NOCTTY keeps the test process from taking this terminal as its own controlling terminal.
    int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return probe;
    }
    // Copied into a string at once, since ptsname returns a static buffer that a later call may
    // overwrite.
    const std::string terminalName = ptsname(terminal);
    int answer[2];
    if (pipe(answer) != 0) {
        ADD_FAILURE() << "no pipe";
        return probe;
    }

    pid_t child = fork();
    if (child == 0) {
        // A process needs a new session without a terminal before TIOCSCTTY can give it one. From
        // then on /dev/tty, where OpenSSL asks for pass phrases, is the pseudo-terminal.
        setsid();
        int childTerminal = open(terminalName.c_str(), O_RDWR);
        if (childTerminal < 0) {
            _exit(2);
        }
        ioctl(childTerminal, TIOCSCTTY, 0);
        // The standard streams go to the same terminal, so a prompt written to them instead of
        // /dev/tty is seen too.
        dup2(childTerminal, STDIN_FILENO);
        dup2(childTerminal, STDOUT_FILENO);
        dup2(childTerminal, STDERR_FILENO);
        std::string request = processor->genCSRWithPkey(job, keyText);
        char outcome = request.empty() ? 'E' : 'R';
        ssize_t written = write(answer[1], &outcome, 1);
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be flushed twice.
        _exit(written == 1 ? 0 : 3);
    }
    // With the parent's write end closed, the child holds the last one, so its death shows up as
    // POLLHUP on the read end.
    close(answer[1]);
    // The loop reads the terminal in every round, ready or not; in blocking mode a silent child
    // would hang the test there.
    fcntl(terminal, F_SETFL, O_NONBLOCK);

    // A generous bound that only ends a child stuck at a prompt.
    const int giveUpAfterMs = 60000;
    const int stepMs = 100;
    for (int waited = 0; waited < giveUpAfterMs && !probe.childAnswered; waited += stepMs) {
        pollfd watched[] = {{answer[0], POLLIN, 0}, {terminal, POLLIN, 0}};
        poll(watched, 2, stepMs);
        char buffer[256];
        // The terminal is read before the answer is looked at, so output that came first ends the
        // loop with childAnswered still false.
        ssize_t count = read(terminal, buffer, sizeof(buffer));
        if (count > 0) {
            probe.terminalOutput.append(buffer, static_cast<size_t>(count));
            break;
        }
        // POLLHUP without a byte means the child ended before it could answer; read then returns 0
        // and the probe stays at its defaults.
        if ((watched[0].revents & (POLLIN | POLLHUP)) != 0) {
            char outcome = 0;
            if (read(answer[0], &outcome, 1) == 1) {
                probe.childAnswered = true;
                probe.requestEmpty = outcome == 'E';
            }
            break;
        }
    }
    // Ends a child that still waits at a prompt. One that has already exited keeps its process id
    // until waitpid collects it, so the signal can't reach another process.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(answer[0]);
    close(terminal);
    return probe;
}

TEST_F(SoftwareRequest, EncryptedKeysGiveTheEmptyTextWithoutAPrompt)
{
    const std::pair<const char*, std::string> encryptedKeys[] = {
        {"PKCS#1 with DEK-Info", pkcs1Pem(rsaKey, "secret pass")},
        {"encrypted PKCS#8", pkcs8Pem(rsaKey, "secret pass")},
    };
    for (const auto& [form, keyText] : encryptedKeys) {
        SCOPED_TRACE(form);
        // Makes sure the helper really encrypted the key: both forms carry this word, one in its
        // Proc-Type header and the other in its BEGIN line.
        ASSERT_NE(std::string::npos, keyText.find("ENCRYPTED"));
        PromptProbe probe = runWithTerminal(processor, jobWithSampleSubject(), keyText);
        EXPECT_EQ("", probe.terminalOutput);
        EXPECT_TRUE(probe.childAnswered);
        EXPECT_TRUE(probe.requestEmpty);
    }
}

} // namespace
