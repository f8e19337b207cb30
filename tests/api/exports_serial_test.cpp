// getTokenSerialDetails through the exported interface, on SoftHSM tokens.
#include <gtest/gtest.h>

#include "TokenExportsFixture.h"
#include "token/ProcessorStatus.h"

namespace {

// The token's fields at their full fixed width, blanks included.
std::string serialDetailsOf(const SoftHsmSlot& slot)
{
    // resize pads a short field with blanks and would cut a long one. The whole text is 16 + 2 +
    // 32 = 50 characters.
    std::string serial = slot.serialNumber;
    serial.resize(16, ' ');
    std::string manufacturer = "SoftHSM project";
    manufacturer.resize(32, ' ');
    return serial + "$@" + manufacturer;
}

class SerialDetailsTest : public TokenExportsTest {
protected:
    SerialDetailsTest() : SerialDetailsTest({"pexlor-token"}) {}
    explicit SerialDetailsTest(const std::vector<std::string>& labels) : TokenExportsTest(labels)
    {
        // Only modulePath is read on the token path.
        TokenRequest* record = request.get();
        record->tokenPin = unreadText();
        record->commonName = unreadText();
        record->country = unreadText();
        record->aliasName = unreadText();
        record->certificateData = unreadText();
        record->emailAddress = unreadText();
        record->encryptionKeyFlag = unreadText();
        record->rootCertificateFlag = unreadText();
    }

    // Throws on an unknown id, so a wrong slot ends the test with a message instead of comparing
    // against made-up details.
    SoftHsmSlot slotWithId(CK_SLOT_ID id) const
    {
        for (const SoftHsmSlot& slot : tokens.slots()) {
            if (slot.id == id) {
                return slot;
            }
        }
        throw std::runtime_error("no slot " + std::to_string(id));
    }

    // Fills serialDetailsBuffer with the token-less answer.
    std::string fillBufferWithoutToken()
    {
        request.get()->modulePath = "";
        const std::string bytes = bufferBytes(host.getTokenSerialDetails(request.get()));
        // The record was changed directly, not through request.texts, so the path is put back by
        // hand; otherwise the caller's next call would not reach the module.
        request.get()->modulePath = request.texts.modulePath.c_str();
        EXPECT_NE(bytes.find("$@Windows"), std::string::npos);
        return bytes;
    }

    // GoogleTest builds a new fixture for each test, so the recorded calls start from nothing.
    FaultModule module;
};

TEST_F(SerialDetailsTest, HoldsTheTokensSerialAndManufacturerAtFullWidthWithoutASession)
{
    // Hiding the free slot leaves the initialised token as the last one listed, and the last one
    // decides the answer.
    routeThrough(module, false);
    char* buffer = host.getTokenSerialDetails(request.get());
    EXPECT_EQ(request.status(), STATUS_OK);
    const std::string expected = serialDetailsOf(slotWithId(tokens.slotOf("pexlor-token")));
    ASSERT_EQ(expected.size(), 50u);
    EXPECT_EQ(bufferBytes(buffer), bufferHolding(expected));
    EXPECT_EQ(module.callCount("C_OpenSession"), 0u);
    EXPECT_EQ(module.callCount("C_Login"), 0u);
    EXPECT_EQ(module.sequence().back(), "C_Finalize");
}

TEST_F(SerialDetailsTest, TheLastListedSlotWinsAndSoftHsmListsItsFreeSlotLast)
{
    routeThrough(module, true);
    char* buffer = host.getTokenSerialDetails(request.get());
    EXPECT_EQ(request.status(), STATUS_OK);
    const std::vector<CK_SLOT_ID> listed = listedSlots(module);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.back(), tokens.freeSlotId());
    EXPECT_EQ(bufferBytes(buffer), bufferHolding(serialDetailsOf(slotWithId(listed.back()))));
    // Both slots are asked, and the later text replaces the earlier one in the buffer.
    EXPECT_EQ(module.callCount("C_GetTokenInfo"), 2u);
}

TEST_F(SerialDetailsTest, AModuleThatCannotBeLoadedLeavesTheEarlierContent)
{
    // Known content from an earlier answer; without it an untouched buffer could not be told from
    // a cleared one.
    const std::string before = fillBufferWithoutToken();
    request.texts.modulePath = "/nonexistent/module.so";
    request.refresh();
    char* buffer = host.getTokenSerialDetails(request.get());
    EXPECT_EQ(request.status(), STATUS_LOAD_LIBRARY_FAILED);
    EXPECT_EQ(bufferBytes(buffer), before);
}

class SerialDetailsTwoTokensTest : public SerialDetailsTest {
protected:
    SerialDetailsTwoTokensTest() : SerialDetailsTest({"first-token", "second-token"}) {}
};

TEST_F(SerialDetailsTwoTokensTest, TheSecondTokensTextReplacesTheFirsts)
{
    routeThrough(module, false);
    char* buffer = host.getTokenSerialDetails(request.get());
    EXPECT_EQ(request.status(), STATUS_OK);
    const std::vector<CK_SLOT_ID> listed = listedSlots(module);
    ASSERT_EQ(listed.size(), 2u);
    // Chosen by list position rather than by the label "second-token", because the module's order
    // decides which text is written last.
    EXPECT_EQ(bufferBytes(buffer), bufferHolding(serialDetailsOf(slotWithId(listed[1]))));
}

class SerialDetailsWithoutTokenTest : public SerialDetailsTest {
protected:
    // The vector type is spelled out because a bare {} could also mean a default-made
    // SerialDetailsTest for the copy constructor.
    SerialDetailsWithoutTokenTest() : SerialDetailsTest(std::vector<std::string>{}) {}
};

TEST_F(SerialDetailsWithoutTokenTest, NoTokenListedIsReportedAsNoTokenAndLeavesTheEarlierContent)
{
    const std::string before = fillBufferWithoutToken();
    routeThrough(module, false);
    char* buffer = host.getTokenSerialDetails(request.get());
    EXPECT_EQ(request.status(), STATUS_NO_TOKEN);
    // Here the old text stays when no token is found, whereas generateCSR gives the empty text in
    // that case.
    EXPECT_EQ(bufferBytes(buffer), before);
    // With no slot listed there is nothing to query.
    EXPECT_EQ(module.callCount("C_GetTokenInfo"), 0u);
}

} // namespace
