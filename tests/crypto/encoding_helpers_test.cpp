// Hex text, digests, the key-information blob and the local-time text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "CryptoTestSupport.h"
#include "OutputCapture.h"
#include "PipeSignalHost.h"
#include "crypto/CSRBuilder.h"
#include "crypto/EncodingHelpers.h"

namespace {

using cryptotest::Bytes;
using cryptotest::bytesOf;
using cryptotest::hexOf;

// 56 bytes long: with the 0x80 byte and the 8-byte length that SHA padding adds it needs 65 bytes,
// one more than a 64-byte block, so a second block is hashed. It has to stay above
// fipsDigestCases, whose initialisers copy it.
const std::string fipsTwoBlockMessage = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct HexCase {
    const char* name;
    Bytes bytes;
    std::string expected;
};

TEST(HexText, WritesTwoLowerCaseDigitsPerByteHighHalfFirst)
{
    Bytes everyByte(256);
    for (size_t value = 0; value < everyByte.size(); ++value) {
        everyByte[value] = static_cast<unsigned char>(value);
    }
    // The literal rows fix the digit order and case, for example 0x0F as "0f". The last row only
    // compares the builder with hexOf over all 256 values.
    const HexCase cases[] = {
        {"example bytes", {0x00, 0x0F, 0xA0, 0xFF}, "000fa0ff"},
        {"no bytes", {}, ""},
        {"zero byte", {0x00}, "00"},
        {"every byte value", everyByte, hexOf(everyByte)},
    };
    CSRBuilder builder;
    for (const HexCase& hexCase : cases) {
        SCOPED_TRACE(hexCase.name);
        // Four '#' follow the room for the digits, so a write past the end shows. The example
        // bytes get 8 + 4 characters, and the empty case gets only the marks.
        std::string output(hexCase.expected.size() + 4, '#');
        const uint32_t written =
            builder.toHexString(hexCase.bytes.data(), static_cast<uint32_t>(hexCase.bytes.size()), output.data());
        EXPECT_EQ(written, 2 * hexCase.bytes.size());
        EXPECT_EQ(output.substr(0, written), hexCase.expected);
        // Nothing after the digits: no terminator, no separator.
        EXPECT_EQ(output.substr(written), "####");
    }
}

TEST(HexText, DigestGivesSixtyFourCharactersAndLeavesTheNextOne)
{
    const Bytes digest = cryptotest::sha256Of(reinterpret_cast<const unsigned char*>("abc"), 3);
    // 64 places for the digits of a 32-byte digest and two marks behind them. A terminating zero
    // after the digits would replace the first mark.
    char output[66];
    output[64] = 'Z';
    output[65] = 'Z';
    CSRBuilder builder;
    EXPECT_EQ(builder.toHexString(digest.data(), 32, output), 64u);
    EXPECT_EQ(std::string(output, 64), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(output[64], 'Z');
}

// The digest length is not stored: the test halves the length of expectedHex, giving 20 bytes for
// SHA-1 and 32 for SHA-256.
struct DigestCase {
    const char* name;
    int32_t algorithm;
    std::string message;
    std::string expectedHex;
};

// FIPS 180-4 example messages and their published digests.
const DigestCase fipsDigestCases[] = {
    {"SHA-1 abc", DIGEST_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA-1 empty", DIGEST_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"SHA-1 two blocks", DIGEST_SHA1, fipsTwoBlockMessage, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA-256 abc", DIGEST_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA-256 empty", DIGEST_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"SHA-256 two blocks",
     DIGEST_SHA256,
     fipsTwoBlockMessage,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(Digest, MatchesFipsExamplesAndStaysInItsLength)
{
    for (const DigestCase& digestCase : fipsDigestCases) {
        SCOPED_TRACE(digestCase.name);
        const size_t digestLength = digestCase.expectedHex.size() / 2;
        // Larger than either digest, so 28 filler bytes remain after SHA-1 and 16 after SHA-256 to
        // reveal an overrun.
        Bytes buffer(48, 0xEE);
        // computeDigest takes the address of this pointer and could redirect it. The check below
        // requires that it still points to the caller's buffer afterwards.
        unsigned char* output = buffer.data();
        const int32_t result = computeDigest(digestCase.algorithm,
                                             reinterpret_cast<const unsigned char*>(digestCase.message.data()),
                                             static_cast<int32_t>(digestCase.message.size()),
                                             &output);
        EXPECT_EQ(result, DIGEST_OK);
        EXPECT_EQ(output, buffer.data());
        EXPECT_EQ(hexOf(buffer.data(), digestLength), digestCase.expectedHex);
        for (size_t index = digestLength; index < buffer.size(); ++index) {
            ASSERT_EQ(buffer[index], 0xEE) << "byte " << index << " written past the digest";
        }
    }
}

// A refused algorithm must leave both the buffer and the caller's pointer as they were, besides
// returning something other than DIGEST_OK.
TEST(Digest, UnknownAlgorithmComputesNothing)
{
    Bytes buffer(32, 0xEE);
    unsigned char* output = buffer.data();
    EXPECT_NE(computeDigest(7, reinterpret_cast<const unsigned char*>("abc"), 3, &output), DIGEST_OK);
    EXPECT_EQ(buffer, Bytes(32, 0xEE));
    EXPECT_EQ(output, buffer.data());
}

// Builds the expected 12-byte header independently of the builder, in the order in which the runs
// are stored: digest, key id, time.
Bytes header(uint32_t digestLength, uint32_t keyIdLength, uint32_t timeLength)
{
    Bytes bytes;
    for (uint32_t word : {digestLength, keyIdLength, timeLength}) {
        // Lowest byte first: 300 is 0x012C and becomes 2C 01 00 00.
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<unsigned char>((word >> shift) & 0xFF));
        }
    }
    return bytes;
}

struct BlobCase {
    const char* name;
    std::string digestHex;
    std::string keyId;
    std::string timeText;
    Bytes expectedHeader;
    size_t expectedLength;
};

TEST(KeyInfoBlob, StoresDigestKeyIdTimeAfterLittleEndianLengths)
{
    const std::string digestHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string timeText = "Mon Jan 15 12:00:00 2024\n";
    // Each total is 12 header bytes plus the three runs: 12 + 64 + 3 + 25 = 104. The 300-byte key
    // id needs a second length byte, which a header writing only the low byte would get wrong.
    const BlobCase cases[] = {
        {"three-byte key id", digestHex, "K01", timeText, {0x40, 0, 0, 0, 0x03, 0, 0, 0, 0x19, 0, 0, 0}, 104},
        {"empty key id", digestHex, "", timeText, {0x40, 0, 0, 0, 0, 0, 0, 0, 0x19, 0, 0, 0}, 101},
        {"long key id", digestHex, std::string(300, 'k'), timeText, header(64, 300, 25), 401},
        {"all runs empty", "", "", "", header(0, 0, 0), 12},
    };
    CSRBuilder builder;
    for (const BlobCase& blobCase : cases) {
        SCOPED_TRACE(blobCase.name);
        // The fields point into the strings of blobCase without copying them, so those strings
        // must outlive the call.
        KeyInfoFields fields;
        fields.digestHexLen = static_cast<int32_t>(blobCase.digestHex.size());
        fields.timeTextLen = static_cast<int32_t>(blobCase.timeText.size());
        fields.keyIdLen = static_cast<int32_t>(blobCase.keyId.size());
        fields.digestHex = reinterpret_cast<const unsigned char*>(blobCase.digestHex.data());
        fields.timeText = reinterpret_cast<const unsigned char*>(blobCase.timeText.data());
        fields.keyId = reinterpret_cast<const unsigned char*>(blobCase.keyId.data());

        // More than the longest blob of 401 bytes, so the byte after the blob can be read in each
        // case.
        Bytes output(1024, 0xEE);
        uint32_t blobLength = 0;
        builder.buildKeyInfoBlob(&fields, output.data(), &blobLength);

        // Stops the test on a wrong length, because blobLength is used as an index and a range end
        // below.
        ASSERT_EQ(blobLength, blobCase.expectedLength);
        Bytes expected = blobCase.expectedHeader;
        for (const std::string* run : {&blobCase.digestHex, &blobCase.keyId, &blobCase.timeText}) {
            expected.insert(expected.end(), run->begin(), run->end());
        }
        EXPECT_EQ(Bytes(output.begin(), output.begin() + blobLength), expected);
        EXPECT_EQ(output[blobLength], 0xEE) << "written past the blob";
        // With an empty time text the blob ends in a header byte, so there is no line feed to look
        // for.
        if (!blobCase.timeText.empty()) {
            EXPECT_EQ(output[blobLength - 1], '\n');
        }
    }
}

// "Www Mmm dd hh:mm:ss yyyy\n" with English names and a blank-padded day.
bool hasAsctimeForm(const std::string& text)
{
    // Each name takes four characters with its blank, so a whole name is found at a multiple of
    // four: "Mon " at 4. A match across two names, such as "un M" at 1, is refused, and so is
    // npos, whose remainder is 3.
    const std::string days = "Sun Mon Tue Wed Thu Fri Sat ";
    const std::string months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
    // Only positions from 9 on are compared with this pattern. The blanks and the '?' before them
    // just keep the indexes aligned with the text.
    const std::string digitPattern = "        ?9 99:99:99 9999\n";
    // The length is tested first, since substr and the index 8 below rely on a text of 25
    // characters.
    if (text.size() != digitPattern.size() || days.find(text.substr(0, 4)) % 4 != 0 ||
        months.find(text.substr(4, 4)) % 4 != 0 || (text[8] != ' ' && (text[8] < '1' || text[8] > '3'))) {
        return false;
    }
    for (size_t index = 9; index < text.size(); ++index) {
        const bool wantDigit = digitPattern[index] == '9';
        const bool isDigit = text[index] >= '0' && text[index] <= '9';
        // A '9' in the pattern accepts any digit, and every other character must match exactly. A
        // digit where a colon belongs fails the first half of the test.
        if (wantDigit != isDigit || (!wantDigit && text[index] != digitPattern[index])) {
            return false;
        }
    }
    return true;
}

// %e pads the day with a blank, as asctime does, and strftime returns the length without the
// terminator. The names are English as long as the program keeps the "C" locale.
std::string formatTime(const std::tm& time)
{
    char text[64];
    const size_t length = std::strftime(text, sizeof(text), "%a %b %e %H:%M:%S %Y\n", &time);
    return std::string(text, length);
}

// A fixed zone, so that local time is told apart from UTC.
class FixedTimeZone {
public:
    // The zone belongs to the whole process, so the object must live as long as the calls that
    // depend on it.
    explicit FixedTimeZone(const char* zone)
    {
        const char* previous = std::getenv("TZ");
        hadZone = previous != nullptr;
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        savedZone = hadZone ? previous : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~FixedTimeZone()
    {
        // An unset TZ and an empty one are different settings, so a variable that did not exist is
        // removed again.
        if (hadZone) {
            setenv("TZ", savedZone.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool hadZone = false;
    std::string savedZone;
};

TEST(TimeText, LocalTimeInAsctimeFormPrintedOncePerCall)
{
    // POSIX zone offsets count westwards, so the minus sign puts this zone east of Greenwich:
    // 12:00 UTC is 17:30 here.
    const FixedTimeZone zone("PXL-05:30");
    const std::time_t before = std::time(nullptr);
    std::string firstText;
    std::string secondText;
    OutputCapture capture(OutputCapture::Streams::OutputAndError);
    const char* first = getCurrentTimeText();
    // Copied, and the byte after it read, before the second call, so the checks do not depend on
    // what that call does to the returned storage.
    firstText = first;
    const char terminator = first[25];
    secondText = getCurrentTimeText();
    capture.finish();
    const std::time_t after = std::time(nullptr);

    EXPECT_EQ(capture.standardOutput(),
              "Current local time and date: " + firstText + "Current local time and date: " + secondText);
    EXPECT_EQ(capture.standardError(), "");

    ASSERT_EQ(firstText.size(), 25u);
    EXPECT_EQ(terminator, '\0');
    EXPECT_TRUE(hasAsctimeForm(firstText)) << firstText;

    // UTC+05:30 worked out by hand from UTC.
    bool matchesLocalTime = false;
    // The clock may tick between the two readings, so each second from before to after is accepted
    // as the time of the first call.
    for (std::time_t moment = before; moment <= after; ++moment) {
        const std::time_t shifted = moment + 5 * 3600 + 30 * 60;
        std::tm shiftedTime{};
        gmtime_r(&shifted, &shiftedTime);
        matchesLocalTime = matchesLocalTime || formatTime(shiftedTime) == firstText;
    }
    EXPECT_TRUE(matchesLocalTime) << firstText;
}

TEST(TimeText, LeavesTheRuntimeBuffersTheHostHoldsAlone)
{
    const FixedTimeZone zone("PXL-05:30");
    // One year after the epoch, 1 January 1971, so that a call overwriting the shared buffers with
    // the present time would visibly change them.
    const std::time_t longAgo = 86400 * 365;
    const std::tm* heldTime = std::localtime(&longAgo);
    ASSERT_NE(heldTime, nullptr);
    const std::tm heldCopy = *heldTime;
    // asctime and localtime return storage owned by the runtime, which later calls may overwrite.
    // The copies record its content before getCurrentTimeText runs.
    const char* heldText = std::asctime(heldTime);
    ASSERT_NE(heldText, nullptr);
    const std::string heldTextCopy = heldText;

    OutputCapture capture(OutputCapture::Streams::OutputAndError);
    const std::string text = getCurrentTimeText();
    capture.finish();

    EXPECT_TRUE(hasAsctimeForm(text)) << text;
    EXPECT_NE(text, heldTextCopy);
    EXPECT_EQ(std::memcmp(heldTime, &heldCopy, sizeof heldCopy), 0) << "the host's struct tm changed";
    EXPECT_EQ(heldText, heldTextCopy) << "the host's asctime text changed";
}

bool timeTextOfAsctimeLength()
{
    return std::string(getCurrentTimeText()).size() == 25;
}

// Writing to a pipe without a reader raises SIGPIPE, which ends the process by default. The rows
// vary how the host has set up that signal before the call.
TEST(TimeText, ClosedStandardOutputNeitherKillsNorSignalsTheHost)
{
    using Disposition = PipeSignalHost::Disposition;
    using Pending = PipeSignalHost::Pending;
    struct Case {
        const char* name;
        PipeSignalHost host;
    };
    const Case cases[] = {
        {"default disposition", {Disposition::Default, false, Pending::None, false}},
        {"signal ignored by the host", {Disposition::Ignored, false, Pending::None, false}},
        {"host's own signal pending", {Disposition::Default, true, Pending::ThreadDirected, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PipeSignalOutcome outcome = runInPipeSignalHost(c.host, timeTextOfAsctimeLength);
        EXPECT_EQ(outcome.findings, 0) << describeFindings(outcome.findings);
    }
}

} // namespace
