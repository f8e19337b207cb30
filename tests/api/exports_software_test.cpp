// genCSR: requests signed in software with the caller's PEM key.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "TokenExportsFixture.h"

namespace {

// Checks genCSR, which signs a certificate request with a PEM key passed by the caller instead of
// a key on a token. A usable key must give a PEM that verifies and carries that key's public half.
// Unusable or encrypted keys and requests that are too long must give the empty text. The openssl
// command makes the keys, and the tests compare whole buffer images, so remains of an earlier
// answer count as a failure.
class SoftwareRequestTest : public ::testing::Test {
protected:
    SoftwareRequestTest()
    {
        // genCSR reads the subject, the alias and the flags.
        TokenRequest* record = request.get();
        record->tokenPin = unreadText();
        record->modulePath = unreadText();
        record->certificateData = unreadText();
        record->rootCertificateFlag = unreadText();
    }

    // Declared before host, which takes its path: members are destroyed in reverse order, so the
    // folder outlives the host.
    TempDir folder{"pexlor-exports"};
    ExportsHost host{folder.path()};
    RequestRecord request;
};

std::string publicKeyDerOf(const std::string& privateKeyPem)
{
    // openssl reads the private key from standard input and writes the public half as DER, the
    // form requestPublicKeyDer gives, so the two compare byte for byte.
    return runOpenssl({"pkey", "-pubout", "-outform", "DER"}, privateKeyPem).output;
}

struct KeyFormat {
    const char* name;
    bool pkcs1;
    const char* pemLabel;
    friend void PrintTo(const KeyFormat& value, std::ostream* out) { *out << value.name; }
};

class SoftwareKeyFormatTest : public SoftwareRequestTest, public ::testing::WithParamInterface<KeyFormat> {};

TEST_P(SoftwareKeyFormatTest, SignsTheRequestWithTheCallersKey)
{
    const std::string key = generateRsaKeyPem(GetParam().pkcs1);
    // Guards the premise: if the generator made the other format, this case would test nothing
    // new.
    ASSERT_NE(key.find(GetParam().pemLabel), std::string::npos);
    char* buffer = host.genCSR(request.get(), key.c_str());
    ASSERT_NE(buffer, nullptr);
    const std::string pem(buffer);
    EXPECT_EQ(bufferBytes(buffer), bufferHolding(pem));
    std::string diagnostics;
    EXPECT_TRUE(requestVerifies(pem, &diagnostics)) << diagnostics;
    EXPECT_EQ(requestPublicKeyDer(pem), publicKeyDerOf(key));
    const std::string subject = requestSubject(pem);
    EXPECT_NE(subject.find("CN=Alice Example"), std::string::npos) << subject;
    EXPECT_NE(subject.find("OU=Test Unit"), std::string::npos) << subject;
    // genCSR reports by its text alone and does not write resultStatus.
    EXPECT_EQ(request.status(), UNTOUCHED_STATUS);
    EXPECT_EQ(request.get()->reserved1, unreadText());
}

INSTANTIATE_TEST_SUITE_P(Formats, SoftwareKeyFormatTest,
                         ::testing::Values(KeyFormat{"Pkcs1", true, "BEGIN RSA PRIVATE KEY"},
                                           KeyFormat{"Pkcs8", false, "BEGIN PRIVATE KEY"}),
                         [](const ::testing::TestParamInfo<KeyFormat>& info) { return info.param.name; });

TEST_F(SoftwareRequestTest, ASecondRequestReplacesTheFirst)
{
    // Copied into a string at once, because the next call overwrites the buffer.
    const std::string first = host.genCSR(request.get(), generateRsaKeyPem(false).c_str());
    const std::string secondKey = generateRsaKeyPem(true);
    char* buffer = host.genCSR(request.get(), secondKey.c_str());
    const std::string second(buffer);
    EXPECT_NE(first, second);
    EXPECT_EQ(requestPublicKeyDer(second), publicKeyDerOf(secondKey));
    EXPECT_EQ(bufferBytes(buffer), bufferHolding(second));
}

// make runs inside the test body, so openssl is started for the case being run and not while cases
// are registered.
struct UnusableKey {
    const char* name;
    std::string (*make)();
    friend void PrintTo(const UnusableKey& value, std::ostream* out) { *out << value.name; }
};

class SoftwareUnusableKeyTest : public SoftwareRequestTest, public ::testing::WithParamInterface<UnusableKey> {};

// Every failure leaves the empty text, wiping what an earlier call left.
TEST_P(SoftwareUnusableKeyTest, GivesTheEmptyTextAndClearsTheBuffer)
{
    char* buffer = host.genCSR(request.get(), generateRsaKeyPem(false).c_str());
    ASSERT_NE(std::string(buffer), "");
    const std::string key = GetParam().make();
    // A failure returns the same buffer holding the empty text, not a null pointer.
    EXPECT_EQ(host.genCSR(request.get(), key.c_str()), buffer);
    EXPECT_EQ(bufferBytes(buffer), bufferHolding(""));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SoftwareUnusableKeyTest,
    ::testing::Values(
        UnusableKey{"Empty",
                    [] {
                        return std::string();
                    }},
        UnusableKey{"NotPem",
                    [] {
                        return std::string("no key in here");
                    }},
        UnusableKey{"Certificate",
                    [] {
                        TempDir files("pexlor-cert");
                        // Valid PEM of the wrong kind. The new private key goes to a file, so the
                        // output handed on is the certificate, and -nodes keeps openssl from
                        // asking for a pass phrase.
                        return runOpenssl({"req",
                                           "-x509",
                                           "-newkey",
                                           "rsa:2048",
                                           "-nodes",
                                           "-keyout",
                                           files.file("k.pem"),
                                           "-subj",
                                           "/CN=x",
                                           "-days",
                                           "1"})
                            .output;
                    }},
        UnusableKey{"PublicKey",
                    [] {
                        return runOpenssl({"pkey", "-pubout"}, generateRsaKeyPem(false)).output;
                    }},
        UnusableKey{
            "EcKey",
            [] {
                // A well-formed private key, refused for its type and not for its encoding.
                return runOpenssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}).output;
            }}),
    [](const ::testing::TestParamInfo<UnusableKey>& info) { return info.param.name; });

TEST_F(SoftwareRequestTest, TooLongARequestGivesTheEmptyText)
{
    request.texts.emailAddress = std::string(1500, 'a') + "@example.org";
    char* buffer = host.genCSR(request.refresh(), generateRsaKeyPem(false).c_str());
    EXPECT_EQ(bufferBytes(buffer), bufferHolding(""));
}

// conversion holds the openssl arguments that turn a plain key into an encrypted one.
struct EncryptedKey {
    const char* name;
    std::vector<std::string> conversion;
    friend void PrintTo(const EncryptedKey& value, std::ostream* out) { *out << value.name; }
};

class SoftwareEncryptedKeyTest : public SoftwareRequestTest, public ::testing::WithParamInterface<EncryptedKey> {};

// Run in a child whose controlling terminal is a pseudo-terminal we read: a
// pass-phrase prompt would show there, and would block the child.
TEST_P(SoftwareEncryptedKeyTest, GivesTheEmptyTextWithoutAskingForAPassPhrase)
{
    const CommandResult encrypted = runOpenssl(GetParam().conversion, generateRsaKeyPem(false));
    ASSERT_EQ(encrypted.exitStatus, 0) << encrypted.errors;
    // Both forms carry this word, PKCS#8 in its BEGIN line and the traditional form in its
    // Proc-Type header.
    ASSERT_NE(encrypted.output.find("ENCRYPTED"), std::string::npos);

    int terminal = -1;
    // The child gets a new session with the pseudo-terminal as its controlling terminal, so a
    // prompt written to /dev/tty arrives here. It also inherits the loaded library and the record.
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char* result = host.genCSR(request.get(), encrypted.output.c_str());
        // _exit skips destructors and exit handlers, so the child neither removes the parent's
        // temporary folder nor runs on into other tests. Status 0 means the empty text, 1 a null
        // pointer or any other text.
        _exit(result != nullptr && result[0] == '\0' ? 0 : 1);
    }

    std::string seen;
    int childStatus = 0;
    bool exited = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!exited && std::chrono::steady_clock::now() < deadline) {
        pollfd reader{terminal, POLLIN, 0};
        // Waits at most 100 ms, so the loop gets back to the exit check even when the terminal
        // stays silent.
        if (poll(&reader, 1, 100) > 0 && (reader.revents & POLLIN)) {
            char chunk[256];
            const ssize_t count = read(terminal, chunk, sizeof chunk);
            // read can fail once the child's side is closed; only a positive count is a valid
            // length to append.
            if (count > 0) {
                seen.append(chunk, static_cast<size_t>(count));
            }
        }
        // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended, which
        // also reaps it.
        exited = waitpid(child, &childStatus, WNOHANG) == child;
    }
    // A child stuck at a prompt is killed and then reaped, so the run goes on and no zombie stays
    // behind.
    if (!exited) {
        kill(child, SIGKILL);
        waitpid(child, &childStatus, 0);
    }
    close(terminal);
    EXPECT_TRUE(exited) << "genCSR blocked; the terminal showed: " << seen;
    EXPECT_EQ(seen.find("pass phrase"), std::string::npos) << seen;
    // exited stays false for a killed child, so the kill above still counts as a failure.
    // WIFEXITED comes first because a child ended by a signal has no exit status.
    EXPECT_TRUE(exited && WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << "the result was not empty";
}

INSTANTIATE_TEST_SUITE_P(Keys, SoftwareEncryptedKeyTest,
                         ::testing::Values(EncryptedKey{"Pkcs8", {"pkey", "-aes256", "-passout", "pass:secret"}},
                                           EncryptedKey{"Pkcs1",
                                                        {"rsa", "-traditional", "-aes256", "-passout", "pass:secret"}}),
                         [](const ::testing::TestParamInfo<EncryptedKey>& info) { return info.param.name; });

} // namespace
