// Every way a session, request or import step can fail, reached by having
// the fault module answer that call with an error on a real SoftHSM token:
// the report's status and text, the sticky flag at the report, and the exact
// module calls of the whole flow.
#include <gtest/gtest.h>

#include <memory>

#include "FaultModuleControl.h"
#include "OpenSslTool.h"
#include "OutputCapture.h"
#include "ProcessorChain.h"
#include "SoftHsmToken.h"
#include "StepStatusTable.h"
#include "crypto/X509Utils.h"
#include "token/PKCS11Processor.h"

namespace {

using Calls = std::vector<std::string>;

// Takes the left list by value, so adding to LOGGED_IN or KEY_STEPS extends a copy and leaves the
// shared constant as it was. Sums read left to right in call order: LOGGED_IN + KEY_STEPS gives
// five names followed by three.
Calls operator+(Calls first, const Calls& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// These lists are built at run time in the order they stand here. ROWS and SIGNED below add them
// up during the same start-up, so they must stay above both; moved below, they would still be
// empty when read.
const Calls LOGGED_IN = {"C_Initialize", "C_GetSlotList", "C_GetTokenInfo", "C_OpenSession", "C_Login"};
// The public key is read before the object is created, so a row that fails at C_GetAttributeValue
// ends without C_CreateObject.
const Calls KEY_STEPS = {"C_GenerateKeyPair", "C_GetAttributeValue", "C_CreateObject"};
const Calls SEARCH = {"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"};
const Calls SIGNING = {"C_SignInit", "C_Sign"};
// Ends a flow whose report left the sticky flag set: the rows expect no closing C_CloseSession
// there. Where a failing row does close a session, as after a refused login, the row spells that
// call out before FINALIZE.
const Calls FINALIZE = {"C_Finalize"};
// Ends a flow that left no sticky flag, which covers the successes and also the two failures found
// without a module error, the wrong request mode and the unreadable certificate.
const Calls CLOSE_AND_FINALIZE = {"C_CloseSession", "C_Finalize"};

// One answer to plant in the module: the nth call of the function returns rv. Counting starts at
// 1, and rv may also be CKR_OK, as in NoPrivateKeyFound, where the search succeeds but yields no
// key.
struct Injection {
    const char* function;
    unsigned long nth;
    CK_RV rv;
};

// None expects a session handle of 0 at the report. TheOneOpened expects the handle of the flow's
// single C_OpenSession. Unchecked is the default and skips the session checks.
enum class SessionAtReport { Unchecked, None, TheOneOpened };

// A row's status when it is the one the step table gives its first injected call.
constexpr int32_t STEP_STATUS = -1;

// The certificate an import row hands over: one issued at run time, or this text.
constexpr const char* ISSUED_CERTIFICATE = nullptr;

// Rows are filled by position. The last four members have defaults, so most rows stop after calls,
// but a row that sets session must first write out tokens, requestMode and certificate.
struct FaultRow {
    const char* name;
    FlowGoal goal;
    // May be empty only when status is given outright, because STEP_STATUS is looked up from the
    // first entry. With several entries the first decides the status:
    // LoginThenCloseOfTheNewSession expects the login's status and text, not those of the close.
    std::vector<Injection> injections;
    const char* report;  // the callback operation whose report is judged
    int32_t status;      // or STEP_STATUS
    const char* message; // nullptr: the PEM request
    bool hasError;
    Calls calls;
    // Also the number of reports expected from a callback that carries a status, one for each
    // token.
    int tokens = 1;
    int32_t requestMode = REQUEST_MODE_RSA;
    const char* certificate = ISSUED_CERTIFICATE;
    SessionAtReport session = SessionAtReport::Unchecked;
};

// GoogleTest prints a parameter through this operator when a row fails; without it the message
// would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& stream, const FaultRow& row)
{
    return stream << row.name;
}

// Turns a row's status into the number to compare with. An explicit status, such as STATUS_OK,
// passes straight through; STEP_STATUS is looked up by flow and function name.
int32_t expectedStatus(const FaultRow& row)
{
    if (row.status != STEP_STATUS) {
        return row.status;
    }
    // The other flows go no further than the session steps and the close of an
    // earlier token's session, which the table lists with the import.
    const steps::Phase flow = row.goal == FlowGoal::GenerateCsr ? steps::Phase::Request : steps::Phase::Import;
    // The phase is needed because a name alone can be ambiguous: C_CreateObject is failed both in
    // a request row and in an import row. The at(0) throws if a row asks for STEP_STATUS without
    // an injection.
    return steps::stepOf(flow, row.injections.at(0).function).status;
}

// Makes one line of text from a call list, so a mismatch prints both whole flows one above the
// other. SIGNING becomes "C_SignInit C_Sign " with a trailing space, which both sides of the
// comparison share.
std::string joined(const Calls& calls)
{
    std::string text;
    for (const std::string& call : calls) {
        text += call + " ";
    }
    return text;
}

// Each name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores. In the first row token-0 logs in with the five LOGGED_IN calls, then token-1 gets
// C_GetTokenInfo and the close of the first session fails. The flow stops there, which is why no
// second C_OpenSession is listed.
const std::vector<FaultRow> ROWS = {
    // Sessions and login.
    {"CloseOfThePreviousTokensSession",
     FlowGoal::Authorize,
     {{"C_CloseSession", 1, CKR_SESSION_HANDLE_INVALID}},
     "OnAuthResult",
     STEP_STATUS,
     "CKR_SESSION_HANDLE_INVALID",
     true,
     LOGGED_IN + Calls{"C_GetTokenInfo", "C_CloseSession"} + FINALIZE,
     2,
     REQUEST_MODE_RSA,
     ISSUED_CERTIFICATE,
     SessionAtReport::None},
    {"OpenSession",
     FlowGoal::Authorize,
     {{"C_OpenSession", 1, CKR_SESSION_COUNT}},
     "OnAuthResult",
     STEP_STATUS,
     "CKR_SESSION_COUNT",
     true,
     Calls{"C_Initialize", "C_GetSlotList", "C_GetTokenInfo", "C_OpenSession"} + FINALIZE},
    {"Login",
     FlowGoal::Authorize,
     {{"C_Login", 1, CKR_PIN_INCORRECT}},
     "OnAuthResult",
     STEP_STATUS,
     "CKR_PIN_INCORRECT",
     true,
     LOGGED_IN + Calls{"C_CloseSession"} + FINALIZE,
     1,
     REQUEST_MODE_RSA,
     ISSUED_CERTIFICATE,
     SessionAtReport::TheOneOpened},
    {"LoginWithAnUnnamedCode",
     FlowGoal::Authorize,
     {{"C_Login", 1, CKR_FUNCTION_FAILED}},
     "OnAuthResult",
     STEP_STATUS,
     "Unknown error",
     true,
     LOGGED_IN + Calls{"C_CloseSession"} + FINALIZE},
    {"LoginThenCloseOfTheNewSession",
     FlowGoal::Authorize,
     {{"C_Login", 1, CKR_PIN_INCORRECT}, {"C_CloseSession", 1, CKR_DEVICE_ERROR}},
     "OnAuthResult",
     STEP_STATUS,
     "CKR_PIN_INCORRECT",
     true,
     LOGGED_IN + Calls{"C_CloseSession"} + FINALIZE},

    // Key pair and public key.
    {"GenerateKeyPair",
     FlowGoal::GenerateCsr,
     {{"C_GenerateKeyPair", 1, CKR_USER_NOT_LOGGED_IN}},
     "OnCSRGenerationCompleted",
     STEP_STATUS,
     "CKR_USER_NOT_LOGGED_IN",
     true,
     LOGGED_IN + Calls{"C_GenerateKeyPair"} + FINALIZE},
    {"ReadPublicKey",
     FlowGoal::GenerateCsr,
     {{"C_GetAttributeValue", 1, CKR_BUFFER_TOO_SMALL}},
     "OnCSRGenerationCompleted",
     STEP_STATUS,
     "CKR_BUFFER_TOO_SMALL",
     true,
     LOGGED_IN + Calls{"C_GenerateKeyPair", "C_GetAttributeValue"} + FINALIZE},

    // The request flow.
    {"KeyInformationObject",
     FlowGoal::GenerateCsr,
     {{"C_CreateObject", 1, CKR_TEMPLATE_INCONSISTENT}},
     "OnCSRGenerationCompleted",
     STEP_STATUS,
     "CKR_TEMPLATE_INCONSISTENT",
     true,
     LOGGED_IN + KEY_STEPS + FINALIZE},
    {"RequestModeIsNotRsa",
     FlowGoal::GenerateCsr,
     {},
     "OnCSRGenerationCompleted",
     STATUS_CSR_BUILD_FAILED,
     "CSR Building Init Failed",
     false,
     LOGGED_IN + KEY_STEPS + CLOSE_AND_FINALIZE,
     1,
     7},
    {"RequestMade",
     FlowGoal::GenerateCsr,
     {},
     "OnCSRGenerationCompleted",
     STATUS_OK,
     nullptr,
     false,
     LOGGED_IN + KEY_STEPS + SEARCH + SIGNING + CLOSE_AND_FINALIZE},

    // Key search and signing.
    {"FindObjectsInit",
     FlowGoal::GenerateCsr,
     {{"C_FindObjectsInit", 1, CKR_OPERATION_ACTIVE}},
     "OnCSRGenerationCompleted",
     STEP_STATUS,
     "No Private Key Found with token",
     true,
     LOGGED_IN + KEY_STEPS + Calls{"C_FindObjectsInit"} + FINALIZE},
    {"FindObjects",
     FlowGoal::GenerateCsr,
     {{"C_FindObjects", 1, CKR_OPERATION_NOT_INITIALIZED}},
     "OnCSRGenerationCompleted",
     STEP_STATUS,
     "No Private Key Found with token",
     true,
     LOGGED_IN + KEY_STEPS + Calls{"C_FindObjectsInit", "C_FindObjects"} + FINALIZE},
    {"FindObjectsFinal",
     FlowGoal::GenerateCsr,
     {{"C_FindObjectsFinal", 1, CKR_OPERATION_NOT_INITIALIZED}},
     "OnCSRGenerationCompleted",
     STEP_STATUS,
     "No Private Key Found with token",
     true,
     LOGGED_IN + KEY_STEPS + SEARCH + FINALIZE},
    {"NoPrivateKeyFound",
     FlowGoal::GenerateCsr,
     {{"C_FindObjects", 1, CKR_OK}},
     "OnCSRGenerationCompleted",
     STEP_STATUS,
     "No Private Key Found with token",
     true,
     LOGGED_IN + KEY_STEPS + SEARCH + FINALIZE},
    {"SignInit",
     FlowGoal::GenerateCsr,
     {{"C_SignInit", 1, CKR_KEY_TYPE_INCONSISTENT}},
     "OnCSRGenerationCompleted",
     STEP_STATUS,
     "CKR_KEY_TYPE_INCONSISTENT",
     true,
     LOGGED_IN + KEY_STEPS + SEARCH + Calls{"C_SignInit"} + FINALIZE},
    {"Sign",
     FlowGoal::GenerateCsr,
     {{"C_Sign", 1, CKR_DEVICE_ERROR}},
     "OnCSRGenerationCompleted",
     STEP_STATUS,
     "CKR_DEVICE_ERROR",
     true,
     LOGGED_IN + KEY_STEPS + SEARCH + SIGNING + FINALIZE},

    // Certificate import.
    {"CertificateNotParsed",
     FlowGoal::ImportCertificate,
     {},
     "OnCertificateImported",
     PARSE_CERT_FAILED,
     "Certificate Parsing Failed",
     false,
     LOGGED_IN + CLOSE_AND_FINALIZE,
     1,
     REQUEST_MODE_RSA,
     "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"},
    {"CertificateObject",
     FlowGoal::ImportCertificate,
     {{"C_CreateObject", 1, CKR_SESSION_READ_ONLY}},
     "OnCertificateImported",
     STEP_STATUS,
     "CKR_SESSION_READ_ONLY",
     true,
     LOGGED_IN + Calls{"C_CreateObject"} + FINALIZE},
    {"CertificateImported",
     FlowGoal::ImportCertificate,
     {},
     "OnCertificateImported",
     STATUS_OK,
     "Success",
     false,
     LOGGED_IN + Calls{"C_CreateObject"} + CLOSE_AND_FINALIZE},

    // Token listing and token information.
    {"SlotList",
     FlowGoal::TokenDetails,
     {{"C_GetSlotList", 1, CKR_DEVICE_ERROR}},
     "OnTokensListFound",
     STEP_STATUS,
     "CKR_DEVICE_ERROR",
     true,
     Calls{"C_Initialize", "C_GetSlotList"} + FINALIZE},
    {"TokenInfo",
     FlowGoal::TokenDetails,
     {{"C_GetTokenInfo", 1, CKR_SLOT_ID_INVALID}},
     "OnTokenDetailsFound",
     STEP_STATUS,
     "CKR_SLOT_ID_INVALID",
     true,
     Calls{"C_Initialize", "C_GetSlotList", "C_GetTokenInfo"} + FINALIZE},
};

class SoftHsmFaultTable : public ::testing::TestWithParam<FaultRow> {
protected:
    // Runs after each row, also when an ASSERT leaves the test body early, so the next row does
    // not start from the processor state this one left, such as a sticky flag.
    void TearDown() override { resetProcessor(); }
};

TEST_P(SoftHsmFaultTable, ReportsTheFailureOfThatCall)
{
    const FaultRow& row = GetParam();
    std::vector<std::string> labels;
    for (int index = 0; index < row.tokens; ++index) {
        labels.push_back("token-" + std::to_string(index));
    }
    // Declared before the module and the chain, and therefore destroyed after both.
    SoftHsmToken token(labels);

    // Building a std::string from a null pointer is undefined, so rows without their own text
    // start from an empty one. Import rows with a null certificate get theirs just below.
    std::string certificate = row.certificate != nullptr ? row.certificate : "";
    std::unique_ptr<ThrowawayCa> ca;
    // Compares the pointer with nullptr, not any text. Rows with other goals skip the cost of
    // setting up a certificate authority.
    if (row.goal == FlowGoal::ImportCertificate && row.certificate == ISSUED_CERTIFICATE) {
        ca = std::make_unique<ThrowawayCa>();
        certificate = ca->issue(throwawayRequest("Meera Iyer"));
    }

    FaultModule module;
    // SoftHSM lists a spare uninitialised slot beside its tokens. The expected sequences hold one
    // C_GetTokenInfo for each token made here and have no room for that slot.
    module.hideUninitialised(true);
    for (const Injection& injection : row.injections) {
        // All faults must be in place before chain.run(), since the whole flow happens inside that
        // call.
        module.failCall(injection.function, injection.nth, injection.rv);
    }

    FlowJob job;
    job.goal = row.goal;
    job.modulePath = module.path();
    job.pin = SoftHsmToken::USER_PIN;
    // Request and import details are both filled for every row; the goal decides which of them the
    // flow uses.
    job.csrDetails = requestJob("fault-alias", "Meera Iyer");
    // The row keeps the mode signed, like REQUEST_MODE_RSA, while the setter takes an unsigned
    // value. The mode 7 in RequestModeIsNotRsa comes through the cast unchanged.
    job.csrDetails.setRequestMode(static_cast<uint32_t>(row.requestMode));
    job.importDetails = importJob("fault-alias", certificate);
    ProcessorChain chain(job);
    OutputCapture console;
    chain.run();
    // Finished before the first check, so that a failure message is printed outside the capture.
    console.finish();

    // Compares names, order and number of calls at once, so an extra call fails the row as surely
    // as a missing one.
    EXPECT_EQ(joined(module.sequence()), joined(row.calls));

    // The last report matters when there are two tokens: the first OnAuthResult belongs to the
    // login that worked, the second to the failure being judged.
    const CallbackEvent& report = chain.callback.last(row.report);
    // Judges the processor as it stood at the report, since the steps that follow, such as the
    // finalize, may change it.
    const ProcessorSnapshot& state = chain.stateAt(row.report);
    EXPECT_EQ(state.statusCode, expectedStatus(row));
    EXPECT_EQ(state.hasError, row.hasError);
    // The rule the exports rebuild the flag by agrees with the processor.
    EXPECT_EQ(statusLeavesStickyError(state.statusCode), state.hasError);
    // Made into a std::string so that the texts are compared and not the addresses of two
    // literals. For the token listing the status is judged from the processor's state alone.
    const bool reportCarriesStatus = row.report != std::string("OnTokensListFound");
    if (reportCarriesStatus) {
        EXPECT_EQ(report.status, expectedStatus(row));
    }
    if (row.message == nullptr) {
        // rfind with position 0 can match only at the very start, which makes this a test for the
        // prefix.
        EXPECT_EQ(report.text.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u) << report.text;
        EXPECT_TRUE(requestVerifies(report.text));
    } else {
        EXPECT_EQ(state.message, row.message);
        // For token details only the processor's message is compared, not the text of the report.
        if (row.report != std::string("OnTokenDetailsFound") && reportCarriesStatus) {
            EXPECT_EQ(report.text, row.message);
        }
    }
    if (row.session == SessionAtReport::None) {
        // Even though closing the earlier session failed, its handle must be gone by the time of
        // the report.
        EXPECT_EQ(state.sessionHandle, 0u);
    } else if (row.session == SessionAtReport::TheOneOpened) {
        // Has to be fatal, because the next line reads element 0 of the same list.
        ASSERT_EQ(module.callsOf("C_OpenSession").size(), 1u);
        EXPECT_EQ(state.sessionHandle, module.callsOf("C_OpenSession")[0].session);
        // Ties three places together: the handle that was opened, the one still held at the report
        // and the one passed to C_CloseSession must be equal.
        EXPECT_EQ(module.callsOf("C_CloseSession").at(0).session, state.sessionHandle);
    }
    // Two tokens give two OnAuthResult reports, one success and one failure. The listing reports
    // once however many tokens there are.
    const size_t reports = reportCarriesStatus ? static_cast<size_t>(row.tokens) : 1;
    EXPECT_EQ(chain.callback.count(row.report), reports);
}

INSTANTIATE_TEST_SUITE_P(Rows, SoftHsmFaultTable, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<FaultRow>& info) { return info.param.name; });

// What the module answers past its real work: the signature length it reports
// (the real one is 256), a garbled signature, or a short modulus.
struct AnswerRow {
    // Used as the test's name, under the same limits as the names in ROWS.
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each carries
    // its value in its own body.
    void (*arm)(FaultModule& module);
    int32_t status;
    const char* message; // nullptr: the PEM request
    Calls calls;
};

std::ostream& operator<<(std::ostream& stream, const AnswerRow& row)
{
    return stream << row.name;
}

// Thirteen calls, up to and including C_Sign. Signature faults are noticed only after the module
// has signed, so refused rows share this whole prefix and differ from the good one only in how
// they end.
const Calls SIGNED = LOGGED_IN + KEY_STEPS + SEARCH + SIGNING;
constexpr const char* LENGTH_REFUSED = "Signature Length Invalid";
constexpr const char* NOT_VERIFIED = "Signature Verification Failed";

// A function and not a constant list, because the last row depends on the width of CK_ULONG.
std::vector<AnswerRow> answerRows()
{
    // The signature rows sit on the edges of the length check: 0 and 513 are refused by length,
    // while 512 passes it and is then caught by verification. The modulus rows lie on both sides
    // of 256, at 128 and 257, and stop right after the key is read, before any object is created.
    std::vector<AnswerRow> rows = {
        {"SignatureLengthZero",
         [](FaultModule& m) { m.reportSignatureLength(0); },
         STATUS_SIGN_FAILED,
         LENGTH_REFUSED,
         SIGNED + FINALIZE},
        {"SignatureLengthAsWritten",
         [](FaultModule& m) { m.reportSignatureLength(256); },
         STATUS_OK,
         nullptr,
         SIGNED + CLOSE_AND_FINALIZE},
        {"SignatureLengthOfTheWholeBlock",
         [](FaultModule& m) { m.reportSignatureLength(512); },
         STATUS_SIGN_FAILED,
         NOT_VERIFIED,
         SIGNED + FINALIZE},
        {"SignatureLengthPastTheBlock",
         [](FaultModule& m) { m.reportSignatureLength(513); },
         STATUS_SIGN_FAILED,
         LENGTH_REFUSED,
         SIGNED + FINALIZE},
        {"SignatureLength4096",
         [](FaultModule& m) { m.reportSignatureLength(4096); },
         STATUS_SIGN_FAILED,
         LENGTH_REFUSED,
         SIGNED + FINALIZE},
        {"SignatureLengthAllOnes32",
         [](FaultModule& m) { m.reportSignatureLength(0xFFFFFFFFUL); },
         STATUS_SIGN_FAILED,
         LENGTH_REFUSED,
         SIGNED + FINALIZE},
        {"GarbledSignature",
         [](FaultModule& m) { m.garbleSignature(); },
         STATUS_SIGN_FAILED,
         NOT_VERIFIED,
         SIGNED + FINALIZE},
        {"ShortModulus",
         [](FaultModule& m) { m.reportModulusLength(128); },
         STATUS_KEY_DATA_FAILED,
         "Public Key Modulus Length Invalid",
         LOGGED_IN + Calls{"C_GenerateKeyPair", "C_GetAttributeValue"} + FINALIZE},
        {"LongModulus",
         [](FaultModule& m) { m.reportModulusLength(257); },
         STATUS_KEY_DATA_FAILED,
         "Public Key Modulus Length Invalid",
         LOGGED_IN + Calls{"C_GenerateKeyPair", "C_GetAttributeValue"} + FINALIZE},
    };
    // CK_ULONG has 4 bytes on Windows and on 32-bit systems. There 0x100000100 would itself be cut
    // to 0x100, which is 256, and the row would wrongly expect a refusal.
    if (sizeof(CK_ULONG) > 4) {
        // Cut to 32 bits this would read as the real 256.
        rows.push_back({"SignatureLengthAbove32Bits",
                        [](FaultModule& m) { m.reportSignatureLength(static_cast<CK_ULONG>(0x100000100ULL)); },
                        STATUS_SIGN_FAILED,
                        LENGTH_REFUSED,
                        SIGNED + FINALIZE});
    }
    return rows;
}

class SoftHsmAnswerTable : public ::testing::TestWithParam<AnswerRow> {
protected:
    void TearDown() override { resetProcessor(); }
};

TEST_P(SoftHsmAnswerTable, OnlyARequestWhoseSignatureHoldsIsHandedOut)
{
    const AnswerRow& row = GetParam();
    SoftHsmToken token;
    FaultModule module;
    module.hideUninitialised(true);
    // Changes the module's answer before the flow starts; the calls themselves still return
    // success.
    row.arm(module);

    FlowJob job;
    job.goal = FlowGoal::GenerateCsr;
    job.modulePath = module.path();
    job.pin = SoftHsmToken::USER_PIN;
    job.csrDetails = requestJob("answer-alias", "Meera Iyer");
    ProcessorChain chain(job);
    OutputCapture console;
    chain.run();
    console.finish();

    EXPECT_EQ(joined(module.sequence()), joined(row.calls));
    const CallbackEvent& report = chain.callback.last("OnCSRGenerationCompleted");
    const ProcessorSnapshot& state = chain.stateAt("OnCSRGenerationCompleted");
    EXPECT_EQ(report.status, row.status);
    // Holds for this table because its failures are all signing or key data failures. It is no
    // general rule: STATUS_CSR_BUILD_FAILED and PARSE_CERT_FAILED leave the flag clear in the
    // table above.
    EXPECT_EQ(state.hasError, row.status != STATUS_OK);
    EXPECT_EQ(statusLeavesStickyError(report.status), state.hasError);
    if (row.message == nullptr) {
        EXPECT_TRUE(requestVerifies(report.text)) << report.text;
    } else {
        // Equality with the bare message also shows that no request text is handed out with a
        // refusal.
        EXPECT_EQ(report.text, row.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SoftHsmAnswerTable, ::testing::ValuesIn(answerRows()),
                         [](const ::testing::TestParamInfo<AnswerRow>& info) { return info.param.name; });

} // namespace
