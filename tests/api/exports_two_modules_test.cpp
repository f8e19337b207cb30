// The token flows through the exports on two PKCS#11 modules: SoftHSM2 and
// tpm2-pkcs11 over a software TPM. One table of cases, each run on both,
// judged by openssl and pkcs11-tool; the tries a token counts are read from
// the token (SoftHSM's flags, the TPM's lockout counter).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <openssl/pem.h>

#include "RequestSubjectCases.h"
#include "TokenExportsFixture.h"
#include "Tpm2Token.h"
#include "crypto/OpenSSLPtr.h"
#include "crypto/X509Utils.h"
#include "token/ProcessorStatus.h"

namespace {

// Runs one set of token scenarios on two modules behind the common ModuleToken interface. For each
// ModuleKind the fixture builds a token, points the request record at its module and calls the
// exports. The effects are read back from outside the library: objects through pkcs11-tool,
// requests through openssl, failed logins through triesCounted. Where the modules differ, tests
// ask locksAfterThreeTries() instead of checking which module they have. A last test covers the
// software TPM fixture by itself.
constexpr const char* TOKEN_LABEL = "pexlor-token";
// The record's PIN and the tools' login serve both modules.
static_assert(std::string_view(Tpm2Token::USER_PIN) == SoftHsmToken::USER_PIN);

// One module with one initialised token, as the cases see it.
class ModuleToken {
public:
    // The fixture deletes the token through a ModuleToken pointer; without a virtual destructor
    // the derived token would not be torn down properly.
    virtual ~ModuleToken() = default;
    virtual std::string modulePath() const = 0;
    virtual CK_SLOT_ID tokenSlot() const = 0;
    // Failed PIN tries the token has counted since it was made. SoftHSM
    // keeps no number: 1 once its "user PIN count low" flag shows.
    virtual unsigned long triesCounted() const = 0;
    // The serial details text of the slot the module lists last.
    virtual std::string lastListedSerialDetails() const = 0;
    // Whether three failed tries lock the user PIN until the lockout is cleared.
    virtual bool locksAfterThreeTries() const = 0;
    virtual void clearLockout() const = 0;

    // The tool logs in with the right PIN, which can clear SoftHSM's low-count flag. Tests that
    // expect a counted try therefore read triesCounted() before they list objects.
    Pkcs11Tool tool() const { return Pkcs11Tool(modulePath(), tokenSlot(), SoftHsmToken::USER_PIN); }
};

// Taken by value because both are padded in place. "SoftHSM project" has 15 characters and gets 17
// blanks; the whole text is 16 + 2 + 32 = 50.
std::string serialDetailsText(std::string serial, std::string manufacturer)
{
    serial.resize(16, ' ');
    manufacturer.resize(32, ' ');
    return serial + "$@" + manufacturer;
}

class SoftHsmModuleToken : public ModuleToken {
public:
    std::string modulePath() const override { return SoftHsmToken::modulePath(); }
    CK_SLOT_ID tokenSlot() const override { return tokens.slotOf(TOKEN_LABEL); }
    unsigned long triesCounted() const override
    {
        for (const Pkcs11ToolSlot& slot : listTokenSlots(modulePath())) {
            if (slot.id == tokenSlot()) {
                // A flag, not a number: two or three wrong PINs still give 1.
                return slot.hasFlag("user PIN count low") ? 1 : 0;
            }
        }
        throw std::runtime_error("token slot not listed");
    }
    // SoftHSM lists its free slot last.
    std::string lastListedSerialDetails() const override
    {
        for (const SoftHsmSlot& slot : tokens.slots()) {
            // Found by its id and not by its place in tokens.slots(), whose order is not relied
            // on.
            if (slot.id == tokens.freeSlotId()) {
                return serialDetailsText(slot.serialNumber, "SoftHSM project");
            }
        }
        throw std::runtime_error("no free slot");
    }
    bool locksAfterThreeTries() const override { return false; }
    // Nothing to clear, as SoftHSM does not lock here. Its flag goes away with the next good
    // login, so tests that expect 0 afterwards need such a login first.
    void clearLockout() const override {}

private:
    SoftHsmToken tokens{{TOKEN_LABEL}};
};

class Tpm2ModuleToken : public ModuleToken {
public:
    std::string modulePath() const override { return Tpm2Token::modulePath(); }
    CK_SLOT_ID tokenSlot() const override { return token.slotOf(TOKEN_LABEL); }
    unsigned long triesCounted() const override { return token.lockoutCounter(); }
    // tpm2-pkcs11 lists a spare, uninitialised token last and describes it
    // with the serial number of its tokens and the TPM's manufacturer.
    std::string lastListedSerialDetails() const override
    {
        const std::vector<Pkcs11ToolSlot> slots = listTokenSlots(modulePath());
        // Any initialised slot will do, since the spare one shows the same serial number. A
        // missing one throws, because an end iterator must not be dereferenced below.
        const auto initialised =
            std::find_if(slots.begin(), slots.end(), [](const Pkcs11ToolSlot& slot) { return slot.initialized; });
        if (initialised == slots.end()) {
            throw std::runtime_error("no initialised tpm2-pkcs11 token");
        }
        return serialDetailsText(initialised->serialNumber, token.manufacturer());
    }
    // The TPM's dictionary-attack protection: three failures, then lockout.
    bool locksAfterThreeTries() const override { return true; }
    void clearLockout() const override { token.clearLockout(); }
    const Tpm2Token& tpm() const { return token; }

private:
    Tpm2Token token{TOKEN_LABEL};
};

// Holds a factory and not a token: parameters are made when tests are registered, while a token,
// with its processes in the TPM case, should live for one test only.
struct ModuleKind {
    const char* name;
    std::unique_ptr<ModuleToken> (*make)();
    friend void PrintTo(const ModuleKind& value, std::ostream* out) { *out << value.name; }
};

class TwoModulesTest : public ::testing::TestWithParam<ModuleKind> {
protected:
    TwoModulesTest() : token(GetParam().make())
    {
        // The token is built in the initialiser list, so its path is known here. refresh() then
        // makes the record point at the new text.
        request.texts.modulePath = token->modulePath();
        request.refresh();
    }

    // A token request under the alias; the PEM, or empty when it failed.
    std::string requestOnToken(const std::string& alias)
    {
        request.texts.aliasName = alias;
        char* buffer = host.generateCSR(request.refresh());
        // EXPECT, because ASSERT returns without a value and does not compile in a function that
        // returns a string. Callers assert that the text is not empty instead.
        EXPECT_EQ(request.status(), STATUS_OK) << "alias " << alias;
        // Returns a copy, so a first request survives the second call that overwrites the buffer.
        return request.status() == STATUS_OK ? std::string(buffer) : std::string();
    }

    std::vector<Pkcs11ToolObject> objectsWith(const std::string& kind) const
    {
        std::vector<Pkcs11ToolObject> found;
        for (const Pkcs11ToolObject& object : token->tool().listObjects()) {
            // kind must match pkcs11-tool's wording exactly, as in "Private Key Object" or "Data
            // object"; any other spelling gives an empty list.
            if (object.kind == kind) {
                found.push_back(object);
            }
        }
        return found;
    }

    // The key-information objects are labelled with their key's modulus digest.
    std::vector<std::string> keyInformationLabels() const
    {
        std::vector<std::string> labels;
        for (const Pkcs11ToolObject& object : objectsWith("Data object")) {
            labels.push_back(object.label);
        }
        return labels;
    }

    // Declared first, so it is built before the host and destroyed after it: the library is gone
    // before the token it used is taken down.
    std::unique_ptr<ModuleToken> token;
    TempDir folder{"pexlor-exports"};
    ExportsHost host{folder.path()};
    RequestRecord request;
};

TEST_P(TwoModulesTest, SerialDetailsAreThoseOfTheLastListedSlotWithoutALogin)
{
    char* buffer = host.getTokenSerialDetails(request.get());
    EXPECT_EQ(request.status(), STATUS_OK);
    const std::string expected = token->lastListedSerialDetails();
    ASSERT_EQ(expected.size(), 50u);
    EXPECT_EQ(bufferBytes(buffer), bufferHolding(expected));
    EXPECT_EQ(token->triesCounted(), 0u);
}

TEST_P(TwoModulesTest, ATokenRequestIsSignedByTheKeyPairItLeavesUnderTheAlias)
{
    const std::string pem = requestOnToken(request.texts.aliasName);
    ASSERT_FALSE(pem.empty());
    std::string diagnostics;
    EXPECT_TRUE(requestVerifies(pem, &diagnostics)) << diagnostics;
    EXPECT_NE(requestSubject(pem).find("CN=Alice Example"), std::string::npos) << requestSubject(pem);

    const std::string aliasHex = toHex(request.texts.aliasName);
    // The id on the token is the alias text itself, byte for byte, so its hex form finds the
    // object.
    const std::string tokenPublicKey = token->tool().readObjectById("pubkey", aliasHex);
    EXPECT_EQ(tokenPublicKey, requestPublicKeyDer(pem));
    const std::vector<Pkcs11ToolObject> privateKeys = objectsWith("Private Key Object");
    ASSERT_EQ(privateKeys.size(), 1u);
    EXPECT_EQ(privateKeys[0].idHex, aliasHex);
    EXPECT_EQ(objectsWith("Public Key Object").size(), 1u);
    // Comparing with a list of one checks the count and the label in a single step.
    EXPECT_EQ(keyInformationLabels(), std::vector<std::string>{modulusDigestHex(tokenPublicKey)});
    EXPECT_EQ(token->triesCounted(), 0u);
}

TEST_P(TwoModulesTest, ASecondRequestUnderTheSameAliasIsSignedByItsOwnNewKey)
{
    const std::string first = requestOnToken("shared-alias");
    const std::string second = requestOnToken("shared-alias");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(requestVerifies(first));
    EXPECT_TRUE(requestVerifies(second));
    const std::string firstKey = requestPublicKeyDer(first);
    const std::string secondKey = requestPublicKeyDer(second);
    // Different keys show that the second call made a new pair and did not reuse the one stored
    // under the alias.
    EXPECT_NE(firstKey, secondKey);

    // Two pairs under the one id, each with its key-information object.
    const std::string aliasHex = toHex("shared-alias");
    const std::vector<Pkcs11ToolObject> privateKeys = objectsWith("Private Key Object");
    // The second request adds to the token and does not replace: two calls leave two private keys
    // with the same id.
    ASSERT_EQ(privateKeys.size(), 2u);
    for (const Pkcs11ToolObject& key : privateKeys) {
        EXPECT_EQ(key.idHex, aliasHex);
    }
    EXPECT_EQ(objectsWith("Public Key Object").size(), 2u);
    std::vector<std::string> labels = keyInformationLabels();
    // Both lists are sorted, since neither the token's listing order nor the order of the digests
    // is fixed.
    std::sort(labels.begin(), labels.end());
    std::vector<std::string> expected{modulusDigestHex(firstKey), modulusDigestHex(secondKey)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(labels, expected);
}

TEST_P(TwoModulesTest, AWrongPinIsOneTriedPinAndLeavesTheBufferAndTheToken)
{
    // Filled by the software export, which needs no login and so leaves the count at zero for the
    // check below.
    const std::string before = bufferBytes(host.genCSR(request.get(), generateRsaKeyPem(false).c_str()));
    ASSERT_EQ(before.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
    ASSERT_EQ(token->triesCounted(), 0u);

    request.texts.tokenPin = "0000";
    char* buffer = host.generateCSR(request.refresh());
    EXPECT_EQ(request.status(), STATUS_LOGIN_FAILED);
    EXPECT_EQ(bufferBytes(buffer), before);
    // Read before the objects are listed, because the tool's own good login would reset SoftHSM's
    // flag.
    EXPECT_EQ(token->triesCounted(), 1u);
    EXPECT_TRUE(token->tool().listObjects().empty());
}

// tpm2-pkcs11 locks the PIN after three failed tries, SoftHSM does not; a
// locked token's refusal is a failed login like any other.
TEST_P(TwoModulesTest, EveryWrongPinIsATryAndALockedTokenRefusesTheRightOne)
{
    // A record of its own for the wrong PIN, so that request keeps the right one for the calls
    // after the loop.
    RequestRecord wrong(RequestTexts{});
    wrong.texts.modulePath = token->modulePath();
    wrong.texts.tokenPin = "0000";
    for (unsigned long tries = 1; tries <= 3; ++tries) {
        host.generateCSR(wrong.refresh());
        EXPECT_EQ(wrong.status(), STATUS_LOGIN_FAILED);
        // SoftHSM's flag shows the first try and stays.
        EXPECT_EQ(token->triesCounted(), token->locksAfterThreeTries() ? tries : 1u);
    }
    host.generateCSR(request.refresh());
    // With the TPM the count stands at 3, so even the right PIN is refused. With SoftHSM this
    // login works, clears the flag and leaves a first key pair.
    EXPECT_EQ(request.status(), token->locksAfterThreeTries() ? STATUS_LOGIN_FAILED : STATUS_OK);
    // The lockout cleared, or SoftHSM's count reset by the good login.
    token->clearLockout();
    EXPECT_EQ(token->triesCounted(), 0u);
    host.generateCSR(request.refresh());
    EXPECT_EQ(request.status(), STATUS_OK);
    // SoftHSM made a pair in both calls with the right PIN. The TPM made one only after the
    // lockout was cleared.
    EXPECT_EQ(objectsWith("Private Key Object").size(), token->locksAfterThreeTries() ? 1u : 2u);
}

TEST_P(TwoModulesTest, AnIssuedCertificateIsImportedUnderTheAliasAndReportedAsSuccess)
{
    ThrowawayCa ca;
    // The request comes first, since the certificate must be issued for a key that is already on
    // the token.
    const std::string pem = requestOnToken(request.texts.aliasName);
    ASSERT_FALSE(pem.empty());
    request.texts.certificateData = ca.issue(pem);
    // A marker value: importCert gives its result as the return value, and the check below shows
    // that the record's status is not written.
    request.get()->resultStatus = UNTOUCHED_STATUS;
    EXPECT_EQ(host.importCert(request.refresh()), STATUS_OK);
    EXPECT_EQ(request.status(), UNTOUCHED_STATUS);

    const std::vector<Pkcs11ToolObject> certificates = objectsWith("Certificate Object");
    ASSERT_EQ(certificates.size(), 1u);
    // The certificate gets the same id as the key pair, which is how PKCS#11 applications match
    // the two; its label is the common name.
    EXPECT_EQ(certificates[0].idHex, toHex(request.texts.aliasName));
    EXPECT_EQ(certificates[0].label, request.texts.commonName);
    // The token holds DER while the record held the certificate text, so the latter is converted
    // before the two are compared.
    EXPECT_EQ(token->tool().readObjectById("cert", toHex(request.texts.aliasName)),
              certificateDer(request.texts.certificateData));
    EXPECT_EQ(token->triesCounted(), 0u);
}

TEST_P(TwoModulesTest, ACertificateThatDoesNotParseIsReportedByItsParseCode)
{
    // Starts like a PEM certificate, but the data stops after four characters and the END line is
    // missing.
    request.texts.certificateData = "-----BEGIN CERTIFICATE-----\nMIIB\n";
    EXPECT_EQ(host.importCert(request.refresh()), PARSE_CERT_FAILED);
    EXPECT_TRUE(objectsWith("Certificate Object").empty());
    EXPECT_EQ(token->triesCounted(), 0u);
}

// importPFX logs in with the PIN of the last importCert or generateCSR record;
// an importCert that finds no module makes its record current without a login
// of its own.
TEST_P(TwoModulesTest, ImportPfxLogsInWithThePinOfTheLastRecord)
{
    // The load fails on purpose: the PIN is remembered, yet this call cannot spend a try itself,
    // so the count below comes from importPFX alone.
    request.texts.modulePath = "/nonexistent/module.so";
    ASSERT_EQ(host.importCert(request.refresh()), STATUS_LOAD_LIBRARY_FAILED);
    // importPFX is given the working module directly and does not depend on the record's broken
    // path. It returns 0 here and again below with the wrong PIN, so only the try count tells the
    // two logins apart.
    EXPECT_EQ(host.importPFX("first.pfx", "second.pfx", token->modulePath().c_str()), 0);
    EXPECT_EQ(token->triesCounted(), 0u);

    request.texts.tokenPin = "0000";
    ASSERT_EQ(host.importCert(request.refresh()), STATUS_LOAD_LIBRARY_FAILED);
    EXPECT_EQ(host.importPFX("first.pfx", "second.pfx", token->modulePath().c_str()), 0);
    // The count goes from 0 to 1, which proves that the second record's PIN replaced the first
    // one.
    EXPECT_EQ(token->triesCounted(), 1u);
    EXPECT_TRUE(token->tool().listObjects().empty());
}

TEST_P(TwoModulesTest, ImportPfxWithoutARecordSinceLoadSpendsNoTry)
{
    // The host is new in this test and no record has been passed to it yet, so there is no PIN to
    // try. Null file names are accepted on this path.
    EXPECT_EQ(host.importPFX(nullptr, nullptr, token->modulePath().c_str()), 0);
    EXPECT_EQ(token->triesCounted(), 0u);
}

TEST_P(TwoModulesTest, SeveralTokenExportsInOneProcess)
{
    const std::string serial = token->lastListedSerialDetails();
    EXPECT_EQ(bufferBytes(host.getTokenSerialDetails(request.get())), bufferHolding(serial));
    EXPECT_EQ(request.status(), STATUS_OK);
    const std::string first = requestOnToken("first-alias");
    // The same text as before the request: making keys in between must not change the serial
    // details.
    EXPECT_EQ(bufferBytes(host.getTokenSerialDetails(request.get())), bufferHolding(serial));
    // Placed between the two requests to show that an import does not spoil the next one. It logs
    // in with the first request's PIN, which is right, so no try is counted.
    EXPECT_EQ(host.importPFX(nullptr, nullptr, token->modulePath().c_str()), 0);
    request.texts.commonName = "Bob Example";
    const std::string second = requestOnToken("second-alias");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(requestVerifies(first));
    EXPECT_TRUE(requestVerifies(second));
    // The new name must appear, so the second request is built from the refreshed record and not
    // from values kept from the first call.
    EXPECT_NE(requestSubject(second).find("CN=Bob Example"), std::string::npos) << requestSubject(second);

    std::vector<std::string> ids;
    for (const Pkcs11ToolObject& key : objectsWith("Private Key Object")) {
        ids.push_back(key.idHex);
    }
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected{toHex("first-alias"), toHex("second-alias")};
    std::sort(expected.begin(), expected.end());
    // Exactly one private key for each alias, compared in sorted order because the listing order
    // is not fixed.
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(token->triesCounted(), 0u);
}

// The request builder's table of subjects, each through a token request.
TEST_P(TwoModulesTest, EachSubjectOfTheRequestTableReachesTheTokenRequest)
{
    // Set once before the loop, as no case overwrites it.
    request.texts.pseudonym = subjects::PSEUDONYM_MARKER;
    int number = 0;
    for (const subjects::SubjectCase& subjectCase : subjects::subjectCases()) {
        SCOPED_TRACE(subjectCase.name);
        const subjects::Fields& fields = subjectCase.fields;
        // All nine fields are set in each round, so no value is carried over from the case before.
        request.texts.country = fields.country;
        request.texts.org = fields.org;
        request.texts.orgUnit = fields.orgUnit;
        request.texts.telephoneNumber = fields.telephone;
        request.texts.postalCode = fields.postalCode;
        request.texts.state = fields.state;
        request.texts.subjectSerialNumber = fields.serial;
        request.texts.commonName = fields.commonName;
        request.texts.emailAddress = fields.email;
        // The number is raised before use, so the aliases run from "subject-1". Each case needs
        // its own because the pairs of all rounds collect on the one token.
        const std::string pem = requestOnToken("subject-" + std::to_string(++number));
        // ASSERT leaves the whole test, so the first case that fails here also ends the remaining
        // ones; the trace gives its name.
        ASSERT_FALSE(pem.empty());
        EXPECT_TRUE(requestVerifies(pem));
        // The BIO reads straight from pem without copying it, so pem must stay alive and unchanged
        // until parsing is done.
        const BioPtr text(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        // Gives null when the text does not parse, which the next check catches before the pointer
        // is used.
        const X509ReqPtr parsed(PEM_read_bio_X509_REQ(text.get(), nullptr, nullptr, nullptr));
        ASSERT_NE(parsed, nullptr);
        subjects::expectSubjectAndAttributes(parsed.get(), subjectCase);
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, TwoModulesTest,
                         ::testing::Values(ModuleKind{"SoftHsm",
                                                      []() -> std::unique_ptr<ModuleToken> {
                                                          // The lambda's return type is written out because
                                                          // make_unique gives a pointer to the derived class,
                                                          // while make must return exactly
                                                          // unique_ptr<ModuleToken>.
                                                          return std::make_unique<SoftHsmModuleToken>();
                                                      }},
                                           ModuleKind{"Tpm2",
                                                      []() -> std::unique_ptr<ModuleToken> {
                                                          return std::make_unique<Tpm2ModuleToken>();
                                                      }}),
                         [](const ::testing::TestParamInfo<ModuleKind>& info) { return info.param.name; });

// Signal 0 only tests for the process and delivers nothing. An error other than ESRCH, such as
// missing permission, still means it exists. A child that has ended but was not reaped counts as
// existing too, so a fixture has to wait for its processes to pass the test below.
bool processExists(pid_t pid)
{
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// The variable's value, or "(unset)".
std::string environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    // Copied into a string, because getenv's pointer may become invalid when the variable is
    // changed. The placeholder keeps an unset variable apart from one set to nothing.
    return value != nullptr ? value : "(unset)";
}

// Two software TPMs side by side share no port, bus name, folder or
// process, and each leaves nothing running when it goes.
TEST(Tpm2TokenFixture, TwoRunsShareNothingAndLeaveNothingRunning)
{
    // Saved before any TPM starts, so the last checks can compare with the state the test found.
    const std::string tctiBefore = environmentValue("TPM2_PKCS11_TCTI");
    const std::string storeBefore = environmentValue("TPM2_PKCS11_STORE");
    std::vector<pid_t> firstProcesses;
    std::vector<pid_t> secondProcesses;
    {
        Tpm2Token first("first-run");
        // Process ids are copied out while the fixture is alive, since they are needed after it is
        // destroyed.
        firstProcesses = first.processIds();
        {
            // An inner scope, so the second TPM goes first. Each one puts back the environment it
            // found, which gives the right values only when they end in reverse order of their
            // start.
            Tpm2Token second("second-run");
            secondProcesses = second.processIds();
            EXPECT_NE(first.tpmPort(), second.tpmPort());
            EXPECT_NE(first.tcti(), second.tcti());
            EXPECT_NE(first.folder(), second.folder());
            // The environment names the newer run's resource manager and store.
            EXPECT_EQ(environmentValue("TPM2_PKCS11_TCTI"), second.tcti());
            EXPECT_NO_THROW(second.slotOf("second-run"));
            // While the environment names the second store, the first token cannot be found; this
            // shows that the two stores are separate.
            EXPECT_THROW(second.slotOf("first-run"), std::runtime_error);
        }
        for (const pid_t pid : secondProcesses) {
            EXPECT_FALSE(processExists(pid)) << "process " << pid;
        }
        for (const pid_t pid : firstProcesses) {
            // Guards against a clean-up that is too wide: ending the second run must not stop the
            // first run's processes.
            EXPECT_TRUE(processExists(pid)) << "process " << pid;
        }
        EXPECT_EQ(environmentValue("TPM2_PKCS11_TCTI"), first.tcti());
        // The first token can be reached again, so the restored settings are usable and not merely
        // equal as text.
        EXPECT_NO_THROW(first.slotOf("first-run"));
    }
    for (const pid_t pid : firstProcesses) {
        EXPECT_FALSE(processExists(pid)) << "process " << pid;
    }
    EXPECT_EQ(environmentValue("TPM2_PKCS11_TCTI"), tctiBefore);
    EXPECT_EQ(environmentValue("TPM2_PKCS11_STORE"), storeBefore);
}

} // namespace
