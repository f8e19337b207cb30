// The user PIN through the exports: importPFX logs in with the library's own
// copy of the PIN of the last generateCSR or importCert record, never through
// a record the host has since released; genCSR and getTokenSerialDetails
// neither read the PIN nor leave one known; a slot id above 32 bits reaches
// the session whole.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "TokenExportsFixture.h"
#include "token/ProcessorStatus.h"

namespace {

// Runs call in a child process, so that a crash fails the test rather than
// ending the test program; the child's exit code says whether call answered
// as expected.
::testing::AssertionResult answersInAChild(const std::function<bool()>& call)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        return ::testing::AssertionFailure() << "fork failed";
    }
    if (child == 0) {
        _exit(call() ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        return ::testing::AssertionFailure() << "waitpid failed";
    }
    if (WIFSIGNALED(status)) {
        return ::testing::AssertionFailure() << "the call died of signal " << WTERMSIG(status);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return ::testing::AssertionFailure() << "the call gave no result buffer";
    }
    return ::testing::AssertionSuccess();
}

class KeptPinTest : public TokenExportsTest {
protected:
    // The one login of the flow: the number of PIN bytes and the module's answer.
    static void expectOneGoodLogin(const FaultModule& module)
    {
        const std::vector<RecordedCall> logins = module.callsOf("C_Login");
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_EQ(logins[0].pinLength, std::strlen(SoftHsmToken::USER_PIN));
        EXPECT_EQ(logins[0].rv, CKR_OK);
    }
};

enum class LoginExport { GenerateCsr, ImportCert };

struct ReleasedCase {
    const char* name;
    LoginExport call; // makes the record current; no module is found, so it logs in nowhere itself
    bool reused;      // the released memory holds another record, with another PIN, when importPFX runs
    friend void PrintTo(const ReleasedCase& value, std::ostream* out) { *out << value.name; }
};

class ReleasedRecordTest : public KeptPinTest, public ::testing::WithParamInterface<ReleasedCase> {};

TEST_P(ReleasedRecordTest, ImportPfxLogsInWithThePinOfTheLastRecord)
{
    // Record and texts on the heap, released by the host after the call.
    auto record = std::make_unique<RequestRecord>(textsWithModule("/nonexistent/module.so"));
    if (GetParam().call == LoginExport::GenerateCsr) {
        host.generateCSR(record->refresh());
        ASSERT_EQ(record->status(), STATUS_LOAD_LIBRARY_FAILED);
    } else {
        ASSERT_EQ(host.importCert(record->refresh()), STATUS_LOAD_LIBRARY_FAILED);
    }
    record.reset();
    std::unique_ptr<RequestRecord> other;
    if (GetParam().reused) {
        RequestTexts wrong = textsWithModule("/nonexistent/module.so");
        wrong.tokenPin = "99999999";
        other = std::make_unique<RequestRecord>(wrong);
    }

    FaultModule module;
    module.hideUninitialised(true);
    EXPECT_EQ(host.importPFX("first.pfx", "second.pfx", module.path().c_str()), 0);
    expectOneGoodLogin(module);
}

INSTANTIATE_TEST_SUITE_P(Records, ReleasedRecordTest,
                         ::testing::Values(ReleasedCase{"RequestFreed", LoginExport::GenerateCsr, false},
                                           ReleasedCase{"RequestReused", LoginExport::GenerateCsr, true},
                                           ReleasedCase{"ImportFreed", LoginExport::ImportCert, false},
                                           ReleasedCase{"ImportReused", LoginExport::ImportCert, true}),
                         [](const ::testing::TestParamInfo<ReleasedCase>& info) { return info.param.name; });

// The exports that never log in, on a record with only the module path set
// and a PIN pointer that must not be followed.
enum class NoLoginExport { SoftwareRequest, SerialDetailsFromToken, SerialDetailsWithoutModule };

struct StalePinCase {
    const char* name;
    NoLoginExport call;
    int32_t status; // the record's resultStatus afterwards
    friend void PrintTo(const StalePinCase& value, std::ostream* out) { *out << value.name; }
};

class StalePinTest : public KeptPinTest, public ::testing::WithParamInterface<StalePinCase> {
protected:
    StalePinTest()
    {
        module.hideUninitialised(true);
        stale.modulePath = GetParam().call == NoLoginExport::SerialDetailsWithoutModule ? "" : module.path().c_str();
        stale.tokenPin = unreadText();
        stale.resultStatus = UNTOUCHED_STATUS;
    }

    char* callOnStaleRecord()
    {
        if (GetParam().call == NoLoginExport::SoftwareRequest) {
            return host.genCSR(&stale, nullptr);
        }
        return host.getTokenSerialDetails(&stale);
    }

    // What the call returns for a whole record with the same module path.
    std::string expectedBuffer()
    {
        RequestRecord whole(textsWithModule(stale.modulePath));
        if (GetParam().call == NoLoginExport::SoftwareRequest) {
            return bufferHolding("");
        }
        const std::string bytes = bufferBytes(host.getTokenSerialDetails(whole.get()));
        EXPECT_NE(bytes.find("$@"), std::string::npos);
        return bytes;
    }

    FaultModule module;
    TokenRequest stale{};
};

TEST_P(StalePinTest, TheCallAnswersAndLeavesNoPinForImportPfx)
{
    const std::string expected = expectedBuffer();
    // A PIN known from before: importCert keeps it, though its module is not found.
    RequestRecord earlier(textsWithModule("/nonexistent/module.so"));
    ASSERT_EQ(host.importCert(earlier.get()), STATUS_LOAD_LIBRARY_FAILED);
    ASSERT_TRUE(answersInAChild([this] { return callOnStaleRecord() != nullptr; }));

    const char* buffer = callOnStaleRecord();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(bufferBytes(buffer), expected);
    EXPECT_EQ(stale.resultStatus, GetParam().status);

    module.reset();
    module.hideUninitialised(true);
    EXPECT_EQ(host.importPFX("first.pfx", "second.pfx", module.path().c_str()), 0);
    EXPECT_EQ(module.callCount("C_GetTokenInfo"), 1u);
    EXPECT_EQ(module.callCount("C_OpenSession"), 0u);
    EXPECT_EQ(module.callCount("C_Login"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Exports, StalePinTest,
    ::testing::Values(StalePinCase{"SoftwareRequest", NoLoginExport::SoftwareRequest, UNTOUCHED_STATUS},
                      StalePinCase{"SerialDetailsFromToken", NoLoginExport::SerialDetailsFromToken, STATUS_OK},
                      StalePinCase{
                          "SerialDetailsWithoutModule", NoLoginExport::SerialDetailsWithoutModule, UNTOUCHED_STATUS}),
    [](const ::testing::TestParamInfo<StalePinCase>& info) { return info.param.name; });

TEST_F(KeptPinTest, ASlotIdAbove32BitsReachesTheSessionWhole)
{
    if (WIDE_SLOT_BIT == 0) {
        GTEST_SKIP() << "CK_SLOT_ID has 32 bits here";
    }
    FaultModule module;
    routeThrough(module, false);
    module.wideSlotIds();
    const std::string pem = host.generateCSR(request.refresh());
    EXPECT_EQ(request.status(), STATUS_OK);
    EXPECT_TRUE(requestVerifies(pem));
    const std::vector<RecordedCall> sessions = module.callsOf("C_OpenSession");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].slotId, tokens.slotOf("pexlor-token") | WIDE_SLOT_BIT);
    EXPECT_EQ(sessions[0].rv, CKR_OK);
}

} // namespace
