// The user PIN through the exports: importPFX logs in with the library's own
// copy of the last record's PIN, never through a record the host has since
// released; a slot id above 32 bits reaches the session whole.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "TokenExportsFixture.h"
#include "token/ProcessorStatus.h"

namespace {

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

struct ReleasedCase {
    const char* name;
    bool serialDetails; // the record is made current by getTokenSerialDetails, else by genCSR
    bool reused;        // the released memory holds another record, with another PIN, when importPFX runs
    friend void PrintTo(const ReleasedCase& value, std::ostream* out) { *out << value.name; }
};

class ReleasedRecordTest : public KeptPinTest, public ::testing::WithParamInterface<ReleasedCase> {};

TEST_P(ReleasedRecordTest, ImportPfxLogsInWithThePinOfTheLastRecord)
{
    // Record and texts on the heap, released by the host after the call.
    auto record = std::make_unique<RequestRecord>(textsWithModule(""));
    if (GetParam().serialDetails) {
        host.getTokenSerialDetails(record->refresh());
    } else {
        host.genCSR(record->refresh(), "not a key");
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
                         ::testing::Values(ReleasedCase{"SerialDetailsFreed", true, false},
                                           ReleasedCase{"SerialDetailsReused", true, true},
                                           ReleasedCase{"SoftwareRequestFreed", false, false},
                                           ReleasedCase{"SoftwareRequestReused", false, true}),
                         [](const ::testing::TestParamInfo<ReleasedCase>& info) { return info.param.name; });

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
