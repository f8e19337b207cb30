// The processor with no module loaded, with a path that loads nothing, and
// with a module that exports none of the PKCS#11 functions: every step fails
// like an unsupported function, nothing is called through a null pointer, and
// reports without a callback are skipped.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "RecordingCallback.h"
#include "TempDir.h"
#include "crypto/X509Utils.h"
#include "processor_test_support.h"

using namespace processor_test;

namespace {

// The processor is one object for the whole process, so whatever a test leaves in its public
// fields would be seen by the next test. The fixture therefore fetches it through
// processorWithoutModule() both before and after each test.
class ProcessorWithoutModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        processor = processorWithoutModule();
        processor->setCallback(&callback);
    }
    // Runs even when the test body stopped at a failed ASSERT, since GoogleTest calls TearDown in
    // that case too. The processor lives on after this fixture and its recorder are gone.
    void TearDown() override { processorWithoutModule(); }

    // There is no token to judge the slot or the PIN, so the values only have to be well formed.
    AuthDetails authDetails() const
    {
        AuthDetails details;
        details.setSlotId(1);
        details.setTokenPin("1234");
        details.setOpenMode(OPEN_MODE_READ_WRITE);
        return details;
    }

    PKCS11Processor* processor = nullptr;
    RecordingCallback callback;
};

// One row of the step table. The run function drives a single step and may hold expectations of
// its own, for out-parameters that no longer exist once it has returned.
struct NoModuleCase {
    const char* name;
    std::function<void(PKCS11Processor&)> run;
    int32_t statusCode;
    const char* message;
    const char* reportedOperation; // empty: the step reports nothing
};

// All rows go through one check after the step: status, text, sticky flag and the number of
// reports. The steps that report nothing on their own are the ones that larger flows call as
// parts.
TEST_F(ProcessorWithoutModule, EveryStepFailsAsUnsupportedWithItsOwnStatus)
{
    AuthDetails auth = authDetails();
    const NoModuleCase cases[] = {
        {"listTokens",
         [](PKCS11Processor& p) { p.listTokens(); },
         STATUS_NO_TOKEN,
         "Unknown error",
         "OnTokensListFound"},
        {"getTokenDetails",
         [](PKCS11Processor& p) { p.getTokenDetails(3); },
         STATUS_NO_TOKEN,
         "Unknown error",
         "OnTokenDetailsFound"},
        {"autorizeToken",
         [auth](PKCS11Processor& p) { p.autorizeToken(auth); },
         STATUS_OPEN_SESSION_FAILED,
         "Unknown error",
         "OnAuthResult"},
        {"initSession",
         [auth](PKCS11Processor& p) { p.initSession(auth); },
         STATUS_OPEN_SESSION_FAILED,
         "Unknown error",
         ""},
        {"loginToToken",
         [auth](PKCS11Processor& p) { p.loginToToken(auth); },
         STATUS_LOGIN_FAILED,
         "Unknown error",
         ""},
        {"endTokenSession",
         [](PKCS11Processor& p) { p.endTokenSession(); },
         STATUS_CLOSE_SESSION_FAILED,
         "Unknown error",
         ""},
        {"logOutFromToken", [](PKCS11Processor& p) { p.logOutFromToken(); }, STATUS_LOGOUT_FAILED, "Unknown error", ""},
        {"createRSAKeyPair",
         [](PKCS11Processor& p) {
             // 77 and 78 are markers: a failed generation must leave the caller's handles as they
             // were, not set them to 0.
             CK_OBJECT_HANDLE privateKey = 77;
             CK_OBJECT_HANDLE publicKey = 78;
             p.createRSAKeyPair(CSRDetails(), &privateKey, &publicKey);
             EXPECT_EQ(77u, privateKey);
             EXPECT_EQ(78u, publicKey);
         },
         STATUS_KEY_PAIR_FAILED,
         "Unknown error",
         ""},
        {"getPubKeyData",
         [](PKCS11Processor& p) {
             // Only the first byte of each array gets the marker, the rest is zero. If it is still
             // 0x5A afterwards, the failed read has not written to the start of the caller's
             // buffers.
             unsigned char modulus[256] = {0x5A};
             unsigned char exponent[4] = {0x5A};
             uint32_t modulusLen = 256;
             p.getPubKeyData(9, modulus, &modulusLen, exponent);
             EXPECT_EQ(0x5A, modulus[0]);
             EXPECT_EQ(0x5A, exponent[0]);
         },
         STATUS_KEY_DATA_FAILED,
         "Unknown error",
         ""},
        {"getObjectHandle",
         [](PKCS11Processor& p) {
             CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
             CK_ATTRIBUTE searchTemplate[] = {{CKA_CLASS, &keyClass, sizeof(keyClass)}};
             // A search that cannot even start returns handle 0, so a caller sees no key without
             // having to look at the status.
             EXPECT_EQ(0u, p.getObjectHandle(searchTemplate, 1));
         },
         STATUS_FIND_INIT_FAILED,
         "Object Find Init Failed",
         ""},
        {"signData",
         [](PKCS11Processor& p) {
             SignDetails signDetails;
             signDetails.setKeyId("alias");
             const unsigned char data[] = {1, 2, 3};
             // The pointer starts at a real address, so that the check can tell a pointer left
             // alone from one set to null. The length is treated differently: the failed step
             // clears it from 99 to 0. The status is that of the key lookup, which fails before
             // any signing starts.
             unsigned char untouched = 0;
             unsigned char* signature = &untouched;
             CK_ULONG signatureLength = 99;
             p.signData(signDetails, data, sizeof(data), &signature, &signatureLength);
             EXPECT_EQ(&untouched, signature);
             EXPECT_EQ(0u, signatureLength);
         },
         STATUS_NO_PRIVATE_KEY,
         "No Private Key Found with token",
         ""},
    };
    for (const NoModuleCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The row before has left hasError set, and a guarded step would then return at once with
        // the old status. Each row needs a processor fetched anew, and the recorder attached to it
        // again.
        processor = processorWithoutModule();
        processor->setCallback(&callback);
        callback.events.clear();

        testCase.run(*processor);

        EXPECT_EQ(testCase.statusCode, processor->statusCode);
        EXPECT_EQ(testCase.message, processor->currentStatusMsg);
        EXPECT_TRUE(processor->hasError);
        EXPECT_EQ(statusLeavesStickyError(processor->statusCode), processor->hasError);
        if (std::string(testCase.reportedOperation).empty()) {
            EXPECT_TRUE(callback.events.empty());
        } else {
            // ASSERT, because the next line reads the first event and must not do so on an empty
            // list.
            ASSERT_EQ(1u, callback.events.size());
            EXPECT_EQ(testCase.reportedOperation, callback.events[0].operation);
        }
    }
}

// Every status word and parsing code with whether it leaves the sticky flag
// set; the module-step tables check each against the processor's own flag.
TEST(StickyErrorRule, EveryStatusWordAndParsingCode)
{
    // The line runs between work on the token and work beside it. Failures of sessions, login,
    // searches, keys, signatures and object creation stick; failures to load or initialise the
    // module, or to digest, build or parse data, do not. A status missing from this table is not
    // checked by this test.
    const std::pair<int32_t, bool> cases[] = {
        {STATUS_OK, false},
        {STATUS_RESET, false},
        {STATUS_LOAD_LIBRARY_FAILED, false},
        {STATUS_INITIALIZE_FAILED, false},
        {STATUS_OPEN_SESSION_FAILED, true},
        {STATUS_NO_TOKEN, true},
        {STATUS_LOGIN_FAILED, true},
        {STATUS_LOGOUT_FAILED, true},
        {STATUS_CLOSE_SESSION_FAILED, true},
        {STATUS_KEY_DATA_FAILED, true},
        {STATUS_PUBLIC_KEY_DIGEST_FAILED, false},
        {STATUS_PUBLIC_KEY_BUILD_FAILED, false},
        {STATUS_CSR_BUILD_FAILED, false},
        {STATUS_FIND_INIT_FAILED, true},
        {STATUS_FIND_FAILED, true},
        {STATUS_FIND_FINAL_FAILED, true},
        {STATUS_CREATE_CERT_FAILED, true},
        {STATUS_NO_PRIVATE_KEY, true},
        {STATUS_KEY_PAIR_FAILED, true},
        {STATUS_SIGN_INIT_FAILED, true},
        {STATUS_SIGN_FAILED, true},
        {PARSE_CERT_FAILED, false},
        {PARSE_SUBJECT_FAILED, false},
        {PARSE_ISSUER_FAILED, false},
        {PARSE_SERIAL_FAILED, false},
        {PARSE_NOT_BEFORE_FAILED, false},
        {PARSE_NOT_AFTER_FAILED, false},
        {PARSE_SIG_ALG_FAILED, false},
        {PARSE_SIGNATURE_DUMP_FAILED, false},
        {PARSE_PUBLIC_KEY_FAILED, false},
        {PARSE_MODULUS_DIGEST_FAILED, false},
        {PARSE_NO_SERIAL, false},
    };
    for (const auto& [status, sticky] : cases) {
        EXPECT_EQ(statusLeavesStickyError(status), sticky) << status;
    }
}

// The report goes out even though the list failed, so its count has to be 0: a callee that loops
// up to tokenCount then reads no slot id.
TEST_F(ProcessorWithoutModule, FailedSlotListReportsNoEntries)
{
    processor->listTokens();
    ASSERT_EQ(1u, callback.events.size());
    EXPECT_EQ(0u, callback.events[0].tokenCount);
    EXPECT_TRUE(callback.events[0].slotIds.empty());
}

// The strings must be empty rather than fixed-width runs of zero bytes or blanks, which shows that
// a failed read puts no token data into the record it reports.
TEST_F(ProcessorWithoutModule, FailedTokenInfoReportsARecordWithoutTokenData)
{
    processor->getTokenDetails(5);
    ASSERT_EQ(1u, callback.events.size());
    EXPECT_EQ(STATUS_NO_TOKEN, callback.events[0].status);
    EXPECT_EQ("", callback.events[0].tokenInfo.getSerialNumber());
    EXPECT_EQ("", callback.events[0].tokenInfo.getManufacturerID());
}

// Start state and expected report of one authorisation. sessionAtStart is a made-up handle, with 0
// for no session, and stickyAtStart plays the part of a failure in an earlier step.
struct AuthorisationCase {
    const char* name;
    CK_SESSION_HANDLE sessionAtStart;
    bool stickyAtStart;
    int32_t reportedStatus;
    const char* reportedText;
};

// The old session's handle is cleared in every case, and the report carries
// the last step's outcome: the failed open, the failed close, or the earlier failure.
TEST_F(ProcessorWithoutModule, AuthorisationReportsTheLastStepAndClearsAnOldSession)
{
    // With handle 0 there is nothing to close, and the open fails. With 7 the close fails first
    // and sets the sticky flag, so the open is skipped and the close status stays. With the flag
    // set from the start, neither step touches the status, and the text put in below comes back in
    // the report.
    const AuthorisationCase cases[] = {
        {"no session", 0, false, STATUS_OPEN_SESSION_FAILED, "Unknown error"},
        {"old session", 7, false, STATUS_CLOSE_SESSION_FAILED, "Unknown error"},
        {"earlier failure", 9, true, STATUS_NO_TOKEN, "CKR_SLOT_ID_INVALID"},
    };
    for (const AuthorisationCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        processor = processorWithoutModule();
        processor->setCallback(&callback);
        callback.events.clear();
        processor->sessionHandle = testCase.sessionAtStart;
        processor->hasError = testCase.stickyAtStart;
        // Every row starts with the status of an earlier failure, but only the row with the sticky
        // flag may still report it; the other two have to overwrite it.
        processor->statusCode = STATUS_NO_TOKEN;
        processor->currentStatusMsg = "CKR_SLOT_ID_INVALID";

        processor->autorizeToken(authDetails());

        EXPECT_EQ(0u, processor->sessionHandle);
        EXPECT_TRUE(processor->hasError);
        expectOnlyReport(callback, "OnAuthResult", testCase.reportedStatus, testCase.reportedText);
    }
}

// Only a lower bound is checked, since a busy machine can make the pause longer but never shorter.
// steady_clock is used because it does not jump when the system time is set.
TEST_F(ProcessorWithoutModule, AuthorisationPausesBeforeOpeningTheSession)
{
    auto started = std::chrono::steady_clock::now();
    processor->autorizeToken(authDetails());
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
}

// A failed login is followed by a close of the session, which cannot succeed here either. The
// login's status has to win, as it names the cause, and handle 12 stays in the field until a later
// authorisation clears it.
TEST_F(ProcessorWithoutModule, FailedLoginKeepsTheLoginStatusAfterTheClose)
{
    processor->sessionHandle = 12;
    processor->loginToToken(authDetails());
    EXPECT_EQ(STATUS_LOGIN_FAILED, processor->statusCode);
    EXPECT_EQ("Unknown error", processor->currentStatusMsg);
    EXPECT_EQ(12u, processor->sessionHandle);
}

// Comparing a full snapshot of the fields, instead of the status alone, also catches a step that
// returns early but has changed something first.
TEST_F(ProcessorWithoutModule, GuardedStepsDoNothingWhileTheStickyFlagIsSet)
{
    AuthDetails auth = authDetails();
    const std::pair<const char*, std::function<void(PKCS11Processor&)>> guardedSteps[] = {
        {"initSession",
         [auth](PKCS11Processor& p) {
             p.initSession(auth);
         }},
        {"loginToToken",
         [auth](PKCS11Processor& p) {
             p.loginToToken(auth);
         }},
        {"logOutFromToken",
         [](PKCS11Processor& p) {
             p.logOutFromToken();
         }},
        {"endTokenSession",
         [](PKCS11Processor& p) {
             p.endTokenSession();
         }},
        {"createRSAKeyPair",
         [](PKCS11Processor& p) {
             CK_OBJECT_HANDLE privateKey = 1;
             CK_OBJECT_HANDLE publicKey = 2;
             p.createRSAKeyPair(CSRDetails(), &privateKey, &publicKey);
         }},
        {"getPubKeyData",
         [](PKCS11Processor& p) {
             unsigned char modulus[256] = {};
             unsigned char exponent[4] = {};
             uint32_t modulusLen = 256;
             p.getPubKeyData(1, modulus, &modulusLen, exponent);
         }},
        {"signData",
         [](PKCS11Processor& p) {
             const unsigned char data[] = {1};
             unsigned char* signature = nullptr;
             // The length has to stay at 31 here, while the same step without the sticky flag sets
             // it to 0. The flag must therefore be looked at before the length is cleared.
             CK_ULONG signatureLength = 31;
             p.signData(SignDetails(), data, sizeof(data), &signature, &signatureLength);
             EXPECT_EQ(nullptr, signature);
             EXPECT_EQ(31u, signatureLength);
         }},
    };
    for (const auto& [name, run] : guardedSteps) {
        SCOPED_TRACE(name);
        // These fields get unusual values before the snapshot is taken, so that a step which puts
        // one back to its start value is noticed. They are set again for each step, so that one
        // step's damage does not hide in the next comparison.
        processor->hasError = true;
        processor->statusCode = 4242;
        processor->currentStatusMsg = "earlier failure";
        processor->sessionHandle = 5;
        const ProcessorFields before(*processor);

        run(*processor);

        expectFieldsEqual(before, *processor);
        EXPECT_TRUE(callback.events.empty());
    }
}

// These two steps do not look at the flag, so both run, fail by themselves and report. A status of
// STATUS_NO_TOKEN at the end shows that the module step was really tried.
TEST_F(ProcessorWithoutModule, ListingAndDetailsRunDespiteTheStickyFlag)
{
    processor->hasError = true;
    processor->listTokens();
    processor->getTokenDetails(1);
    ASSERT_EQ(2u, callback.events.size());
    EXPECT_EQ("OnTokensListFound", callback.events[0].operation);
    EXPECT_EQ("OnTokenDetailsFound", callback.events[1].operation);
    EXPECT_EQ(STATUS_NO_TOKEN, processor->statusCode);
}

TEST_F(ProcessorWithoutModule, ReportsWithoutACallbackAreSkipped)
{
    AuthDetails auth = authDetails();
    const std::pair<const char*, std::function<void(PKCS11Processor&)>> reportingSteps[] = {
        {"initializeLibrary",
         [](PKCS11Processor& p) {
             // This step takes the callback as an argument and stores it, so the argument has to
             // be null as well; otherwise the step would install a callback and report to it.
             p.initializeLibrary(nullptr, missingModulePath);
         }},
        {"listTokens",
         [](PKCS11Processor& p) {
             p.listTokens();
         }},
        {"getTokenDetails",
         [](PKCS11Processor& p) {
             p.getTokenDetails(2);
         }},
        {"autorizeToken",
         [auth](PKCS11Processor& p) {
             p.autorizeToken(auth);
         }},
    };
    for (const auto& [name, run] : reportingSteps) {
        SCOPED_TRACE(name);
        processor->setCallback(nullptr);
        run(*processor);
        EXPECT_EQ(nullptr, processor->callback);
    }
    // The fixture's recorder was detached in the loop, so an event in it would mean that a step
    // still used the old pointer.
    EXPECT_TRUE(callback.events.empty());
}

// De-initialisation depends on isLibraryInitialized alone: while that is false, even a sticky
// failure and a non-zero session handle are left as they are. The second call checks that the
// first has not prepared anything for it to act on.
TEST_F(ProcessorWithoutModule, DeInitWhileNotInitialisedChangesNothing)
{
    processor->statusCode = STATUS_LOGIN_FAILED;
    processor->currentStatusMsg = "CKR_PIN_INCORRECT";
    processor->hasError = true;
    processor->sessionHandle = 3;
    const ProcessorFields before(*processor);
    processor->deInitToken();
    processor->deInitToken();
    expectFieldsEqual(before, *processor);
}

TEST_F(ProcessorWithoutModule, SetCallbackStoresOnlyThePointer)
{
    RecordingCallback other;
    // 17 is a marker that a setCallback which also reset the processor's state would wipe out.
    processor->statusCode = 17;
    processor->setCallback(&other);
    EXPECT_EQ(&other, processor->callback);
    EXPECT_EQ(17, processor->statusCode);
}

// The failed key generation sets the sticky flag, so the public-key read and the signature behind
// it leave the status alone. The single report at the end thus carries the first failure, not the
// last.
TEST_F(ProcessorWithoutModule, RequestFlowReportsTheFailedKeyPairOnce)
{
    CSRDetails job;
    job.setRequestMode(REQUEST_MODE_RSA);
    job.setKeySizeBits(2048);
    job.setKeyId("alias");
    processor->generateCSR(job);
    expectOnlyReport(callback, "OnCSRGenerationCompleted", STATUS_KEY_PAIR_FAILED, "Unknown error");
    EXPECT_TRUE(processor->hasError);
}

// The request reports even though its guarded steps were skipped, and passes on the status and
// text it found. The caller so learns of the earlier failure instead of waiting for an answer.
TEST_F(ProcessorWithoutModule, RequestFlowWithTheStickyFlagReportsWhatWasThere)
{
    processor->hasError = true;
    processor->statusCode = STATUS_LOGIN_FAILED;
    processor->currentStatusMsg = "CKR_PIN_INCORRECT";
    CSRDetails job;
    job.setRequestMode(REQUEST_MODE_RSA);
    processor->generateCSR(job);
    expectOnlyReport(callback, "OnCSRGenerationCompleted", STATUS_LOGIN_FAILED, "CKR_PIN_INCORRECT");
}

// The import is not held back by the sticky flag: with and without it, the certificate is parsed
// and the object creation tried, with the same outcome. The certificate has to be a real one, or
// the flow would end at the parsing.
TEST_F(ProcessorWithoutModule, ImportParsesThenFailsToCreateTheObject)
{
    EvpPkeyPtr key = makeRsaKey();
    CertImportDetails job;
    job.setKeyId("alias");
    job.setCertificateData(selfSignedCertificatePem(key.get(), "alice"));
    for (bool stickyAtStart : {false, true}) {
        SCOPED_TRACE(stickyAtStart);
        callback.events.clear();
        processor->hasError = stickyAtStart;
        processor->importCertificate(job);
        expectOnlyReport(callback, "OnCertificateImported", STATUS_CREATE_CERT_FAILED, "Unknown error");
        EXPECT_TRUE(processor->hasError);
    }
}

// Parsing comes before any work on the token, so this text never gets as far as creating an
// object. A parse code leaves the sticky flag clear, and later guarded steps can still run.
TEST_F(ProcessorWithoutModule, ImportOfTextThatIsNoCertificateKeepsTheParseCode)
{
    CertImportDetails job;
    job.setCertificateData("not a certificate");
    processor->importCertificate(job);
    expectOnlyReport(callback, "OnCertificateImported", PARSE_CERT_FAILED, "Certificate Parsing Failed");
    EXPECT_EQ(PARSE_CERT_FAILED, processor->statusCode);
    EXPECT_FALSE(processor->hasError);
}

// The fixtures build on this: they reset the processor through one pointer and expect the next
// test to meet the same object.
TEST(ProcessorInstance, IsOneObjectForTheWholeProcess)
{
    EXPECT_EQ(PKCS11Processor::getInstance(), PKCS11Processor::getInstance());
}

// Module loading.

class ModuleLoading : public ProcessorWithoutModule {};

// A failed load is told to the callback only. The processor's own status, text and flag stay as
// they were, so a caller that reads statusCode after this step would see the outcome of something
// earlier.
TEST_F(ModuleLoading, PathsThatLoadNothingReport9001AndLeaveTheStatusAlone)
{
    // A missing file, an empty path, a name with a byte that is not valid UTF-8, and a bare name
    // without a slash. In the escape, the dot after E9 is no hex digit; a letter from a to f there
    // would be taken into the escape.
    const std::string paths[] = {missingModulePath, "", "/nonexistent/modul\xE9.so", "relative-missing-module.so"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        callback.events.clear();
        processor->statusCode = 33;
        processor->currentStatusMsg = "kept";
        processor->hasError = false;

        processor->initializeLibrary(&callback, path);

        expectOnlyReport(callback, "OnPexlorInit", STATUS_LOAD_LIBRARY_FAILED, "");
        EXPECT_EQ(33, processor->statusCode);
        EXPECT_EQ("kept", processor->currentStatusMsg);
        EXPECT_FALSE(processor->hasError);
        EXPECT_FALSE(statusLeavesStickyError(STATUS_LOAD_LIBRARY_FAILED));
        EXPECT_FALSE(processor->isLibraryInitialized);
        EXPECT_EQ(&callback, processor->callback);
    }
}

// The path of a shared library this test program has loaded, found in the process map.
std::string loadedLibraryPath(const std::string& nameFragment)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // The columns before the path hold addresses, permissions, offset, device and inode, none
        // with a slash, so the first slash starts the path. A line ending in /usr/lib/libcurl.so.4
        // gives just that. Anonymous memory has no path and is skipped.
        size_t slash = line.find('/');
        if (slash != std::string::npos && line.find(nameFragment, slash) != std::string::npos) {
            return line.substr(slash);
        }
    }
    // Empty when no mapped file matches; the caller has to check for that before it uses the path.
    return std::string();
}

// A real shared library that is no PKCS#11 module, copied under names whose
// bytes are not ASCII: it must load (9002, not 9001), and every later step
// finds no function in it.
TEST_F(ModuleLoading, NonAsciiPathsLoadAndAModuleWithoutFunctionsFailsEveryStep)
{
    // Taking a library that this process has already mapped avoids a fixed path that differs
    // between systems. Should the program no longer load it, the next assertion fails instead of
    // the test passing on nothing.
    const std::string library = loadedLibraryPath("libcurl");
    ASSERT_FALSE(library.empty());
    TempDir folder;
    const std::string names[] = {
        "plain-module.so", "modul\xE9-latin1.so", "modul\xC3\xA9-utf8.so", "\xE4\xF6\xFC-\xC3\x9F.so"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::filesystem::path copy = std::filesystem::path(folder.path()) / name;
        // Each copy has the same contents under another name, so a difference between the rounds
        // can only come from the bytes of the path.
        std::filesystem::copy_file(library, copy);
        callback.events.clear();

        processor->initializeLibrary(&callback, copy.string());

        ASSERT_EQ(1u, callback.events.size());
        EXPECT_EQ(STATUS_INITIALIZE_FAILED, callback.events[0].status);
        EXPECT_FALSE(processor->isLibraryInitialized);

        // Cleared by hand, so that the flag seen below is the one listTokens set itself.
        processor->hasError = false;
        processor->listTokens();
        EXPECT_EQ(STATUS_NO_TOKEN, processor->statusCode);
        EXPECT_EQ("Unknown error", processor->currentStatusMsg);
        EXPECT_TRUE(processor->hasError);
        ASSERT_EQ(2u, callback.events.size());
        EXPECT_EQ(0u, callback.events[1].tokenCount);

        // The failed initialisation has unloaded the module already; de-initialisation does nothing.
        processor->deInitToken();
        // A de-initialisation that acts sets the callback to null, so the pointer still being
        // there shows that the call returned early.
        EXPECT_EQ(&callback, processor->callback);
    }
}

} // namespace
