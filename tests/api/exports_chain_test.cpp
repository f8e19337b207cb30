// The pieces behind the exports that a host cannot see: the result-buffer
// writer, the record conversions and the callbacks that end a flow early.
// These run in-process against the library's own objects, with no module.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>

#include "ExportRecord.h"
#include "api/CallState.h"
#include "api/TokenInterfaceImpl.h"
#include "token/ProcessorStatus.h"

namespace {

// Calls the result-buffer writer, the record conversions and the tokenInterface callbacks directly
// and checks the values and global state they leave. The buffers, currentRequest, currentSlotId
// and tokenInterface outlive a single test, so tests plant known values before they act and
// compare afterwards. The conversion tests build a record and read the converted object through
// its getters. The login test makes several records current in turn, and there the order of the
// steps matters.
TEST(ResultBufferWriter, FillsWithZerosAndCopiesWhatFitsWithItsTerminator)
{
    ASSERT_NE(csrBuffer, nullptr);
    std::memset(csrBuffer, 'x', RESULT_BUFFER_SIZE);
    // With its terminator this text fills the buffer exactly, which makes it the longest one
    // accepted.
    const std::string longest(RESULT_BUFFER_SIZE - 1, 'a');
    EXPECT_TRUE(writeResultBuffer(csrBuffer, longest));
    EXPECT_EQ(bufferBytes(csrBuffer), bufferHolding(longest));

    // Written straight over the long text, so a writer that did not clear the rest would leave 'a'
    // bytes behind "short".
    EXPECT_TRUE(writeResultBuffer(csrBuffer, "short"));
    EXPECT_EQ(bufferBytes(csrBuffer), bufferHolding("short"));
}

TEST(ResultBufferWriter, RefusesATextWithNoRoomForItsTerminatorAndLeavesAllZero)
{
    // The first length is the boundary: the characters fit and just the terminator does not.
    for (const size_t length : {RESULT_BUFFER_SIZE, RESULT_BUFFER_SIZE + 1, 3 * RESULT_BUFFER_SIZE}) {
        // Refilled each round, since the zeros of the previous refusal would hide a writer that
        // touches nothing.
        std::memset(csrBuffer, 'x', RESULT_BUFFER_SIZE);
        EXPECT_FALSE(writeResultBuffer(csrBuffer, std::string(length, 'a'))) << length;
        EXPECT_EQ(bufferBytes(csrBuffer), bufferHolding("")) << length;
    }
}

// One flag text and the result expected from it, applied to both the encryption key and the root
// certificate flag.
struct FlagCase {
    const char* flag;
    bool set;
};

// The first character decides. "10" and "1abc" rule out a comparison with the whole text, while
// "01" and " 1" rule out number parsing and trimming.
TEST(RecordConversions, OnlyALeadingOneSetsAFlag)
{
    const FlagCase cases[] = {{"1", true},
                              {"10", true},
                              {"1abc", true},
                              {"", false},
                              {"0", false},
                              {"01", false},
                              {" 1", false},
                              {"x", false}};
    for (const FlagCase& flagCase : cases) {
        RequestTexts texts;
        texts.encryptionKeyFlag = flagCase.flag;
        texts.rootCertificateFlag = flagCase.flag;
        RequestRecord request(texts);
        EXPECT_EQ(makeCSRDetails(*request.get()).getIsEncryptionKey(), flagCase.set ? 1 : 0) << flagCase.flag;
        EXPECT_EQ(makeCertImportDetails(*request.get()).getIsRootCertificate(), flagCase.set) << flagCase.flag;
    }
    // A zeroed record, with no flag text filled in, must read as both flags off.
    TokenRequest blank{};
    EXPECT_EQ(makeCSRDetails(blank).getIsEncryptionKey(), 0);
    EXPECT_FALSE(makeCertImportDetails(blank).getIsRootCertificate());
}

TEST(RecordConversions, FillTheJobRecordsFromTheRecord)
{
    RequestRecord request;
    const CSRDetails csr = makeCSRDetails(*request.get());
    EXPECT_EQ(csr.getRequestMode(), REQUEST_MODE_RSA);
    EXPECT_EQ(csr.getKeySizeBits(), 2048u);
    // The one alias name serves as both the key id and the label.
    EXPECT_EQ(csr.getKeyId(), request.texts.aliasName);
    EXPECT_EQ(csr.getLabel(), request.texts.aliasName);
    const CSRSubjectDetails subject = csr.getSubject();
    EXPECT_EQ(subject.getCommonName(), request.texts.commonName);
    EXPECT_EQ(subject.getSubjectSerialNumber(), request.texts.subjectSerialNumber);
    EXPECT_EQ(subject.getCountry(), request.texts.country);
    EXPECT_EQ(subject.getEmailAddress(), request.texts.emailAddress);
}

TEST(RecordConversions, TheLoginTakesTheKeptPinNotTheRecord)
{
    // Held by pointers so that the record and its texts can be destroyed before the login details
    // are made.
    auto texts = std::make_unique<RequestTexts>();
    texts->tokenPin = "kept-pin-4711";
    auto request = std::make_unique<RequestRecord>(*texts);
    makeRequestCurrent(request->get(), RecordPin::Kept);
    EXPECT_TRUE(requestPinKnown());
    // The host releases the record and its texts; the login is unaffected.
    request.reset();
    texts.reset();
    // All bits set, so a slot id narrowed to a smaller type on the way would come back changed.
    const CK_SLOT_ID wideSlot = static_cast<CK_SLOT_ID>(~CK_SLOT_ID{0});
    const AuthDetails auth = makeAuthDetails(wideSlot);
    EXPECT_EQ(auth.getSlotId(), wideSlot);
    EXPECT_EQ(auth.getTokenPin(), "kept-pin-4711");
    EXPECT_EQ(auth.getOpenMode(), OPEN_MODE_READ_WRITE);

    // A record whose PIN is not read leaves none known, not even the earlier one.
    TokenRequest pinNotRead{};
    pinNotRead.tokenPin = unreadText();
    makeRequestCurrent(&pinNotRead, RecordPin::NotRead);
    EXPECT_EQ(currentRequest, &pinNotRead);
    EXPECT_FALSE(requestPinKnown());
    EXPECT_EQ(makeAuthDetails(7).getTokenPin(), "");

    // Kept with no PIN in the record counts as known but empty. The login PIN is "" in this case
    // and in the unread one, so requestPinKnown is what tells them apart.
    TokenRequest noPin{};
    makeRequestCurrent(&noPin, RecordPin::Kept);
    EXPECT_TRUE(requestPinKnown());
    EXPECT_EQ(makeAuthDetails(7).getTokenPin(), "");

    // A null record clears the current request and forgets the PIN, even when the mode is Kept.
    makeRequestCurrent(nullptr, RecordPin::Kept);
    EXPECT_EQ(currentRequest, nullptr);
    EXPECT_FALSE(requestPinKnown());
    EXPECT_EQ(makeAuthDetails(7).getTokenPin(), "");
}

// The status passed in is stored unchanged, while the message text comes from the callback, which
// receives no message.
TEST(CallbackChain, AFailedInitialisationEndsTheFlowWithItsStatusAndMessage)
{
    tokenInterface.OnPexlorInit(STATUS_LOAD_LIBRARY_FAILED);
    EXPECT_EQ(tokenInterface.status, STATUS_LOAD_LIBRARY_FAILED);
    EXPECT_EQ(tokenInterface.errorMessage, "Unable to initialize token");
}

TEST(CallbackChain, AnEmptyTokenListIsNoTokenAndReadsNoSlot)
{
    // A planted value: it must survive the call, and the null slot list passed with count 0 must
    // not be read.
    currentSlotId = 41;
    tokenInterface.OnTokensListFound(0, nullptr);
    EXPECT_EQ(tokenInterface.status, STATUS_NO_TOKEN);
    EXPECT_EQ(currentSlotId, 41);
}

TEST(CallbackChain, TheUnusedCallbacksChangeNothing)
{
    // Planted values in the status, the message and both buffers show any write by the callbacks
    // below, which are given success as well as failure codes.
    tokenInterface.status = 1234;
    tokenInterface.errorMessage = "kept";
    ASSERT_TRUE(writeResultBuffer(csrBuffer, "csr kept"));
    ASSERT_TRUE(writeResultBuffer(serialDetailsBuffer, "serial kept"));
    tokenInterface.OnPexlorDeInit(STATUS_OK, "m");
    tokenInterface.OnSigningCompleted(STATUS_SIGN_FAILED, "d");
    tokenInterface.OnResetCompleted(STATUS_OK, "e");
    // Two entries, so that the call does not pass merely because the list is empty.
    tokenInterface.OnTokenCertificatesFetched(STATUS_OK, std::list<CertEntry>(2), "e");
    EXPECT_EQ(tokenInterface.status, 1234);
    EXPECT_EQ(tokenInterface.errorMessage, "kept");
    EXPECT_EQ(bufferBytes(csrBuffer), bufferHolding("csr kept"));
    EXPECT_EQ(bufferBytes(serialDetailsBuffer), bufferHolding("serial kept"));
}

} // namespace
