// The token's new key is taken for the request only at 2048 significant bits:
// keys of other sizes generated on a real SoftHSM token, handed back as the
// module wrote them or padded with zero bytes in front to 256 bytes.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "FaultModuleControl.h"
#include "OpenSslTool.h"
#include "OutputCapture.h"
#include "ProcessorChain.h"
#include "SoftHsmToken.h"
#include "crypto/OpenSSLPtr.h"
#include "token/PKCS11Processor.h"

namespace {

constexpr const char* LENGTH_INVALID = "Public Key Modulus Length Invalid";
constexpr const char* TOO_SMALL = "CKR_BUFFER_TOO_SMALL";

struct KeySizeRow {
    const char* name;
    CK_ULONG keyBits;   // the key generated on the token
    CK_ULONG paddedTo;  // 0: the modulus as the token wrote it
    CK_ULONG bytesRead; // the modulus length handed back; 0: the read failed
    int32_t status;
    const char* message; // nullptr: the PEM request
};

std::ostream& operator<<(std::ostream& stream, const KeySizeRow& row)
{
    return stream << row.name;
}

const KeySizeRow ROWS[] = {
    {"Bits2048", 2048, 0, 256, STATUS_OK, nullptr},
    {"Bits2048PaddedTo256", 2048, 256, 256, STATUS_OK, nullptr},
    {"Bits512", 512, 0, 64, STATUS_KEY_DATA_FAILED, LENGTH_INVALID},
    {"Bits512PaddedTo256", 512, 256, 256, STATUS_KEY_DATA_FAILED, LENGTH_INVALID},
    {"Bits2040", 2040, 0, 255, STATUS_KEY_DATA_FAILED, LENGTH_INVALID},
    {"Bits2040PaddedTo256", 2040, 256, 256, STATUS_KEY_DATA_FAILED, LENGTH_INVALID},
    {"Bits2047", 2047, 0, 256, STATUS_KEY_DATA_FAILED, LENGTH_INVALID},
    {"Bits3072", 3072, 0, 0, STATUS_KEY_DATA_FAILED, TOO_SMALL},
};

int significantBits(const std::vector<unsigned char>& bigEndian)
{
    BignumPtr number(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
    return number == nullptr ? -1 : BN_num_bits(number.get());
}

class TokenKeySize : public ::testing::TestWithParam<KeySizeRow> {
protected:
    void TearDown() override { resetProcessor(); }
};

TEST_P(TokenKeySize, OnlyA2048BitModulusMakesARequest)
{
    const KeySizeRow& row = GetParam();
    SoftHsmToken token;
    FaultModule module;
    module.hideUninitialised(true);
    module.padModulus(row.paddedTo);

    FlowJob job;
    job.goal = FlowGoal::GenerateCsr;
    job.modulePath = module.path();
    job.pin = SoftHsmToken::USER_PIN;
    job.csrDetails = requestJob("size-alias", "Tomas Lindqvist");
    job.csrDetails.setKeySizeBits(static_cast<uint32_t>(row.keyBits));
    ProcessorChain chain(job);
    OutputCapture console;
    chain.run();
    console.finish();

    // The token made a key of the row's size and handed back its modulus as the row says.
    const std::vector<RecordedCall> reads = module.callsOf("C_GetAttributeValue");
    ASSERT_FALSE(reads.empty());
    if (row.bytesRead == 0) {
        // A longer modulus than the room given.
        ASSERT_EQ(reads[0].rv, CKR_BUFFER_TOO_SMALL);
    } else {
        ASSERT_EQ(reads[0].rv, CKR_OK);
        const RecordedAttribute& modulus = reads[0].resultTemplate.at(0);
        ASSERT_EQ(modulus.type, CKA_MODULUS);
        ASSERT_EQ(modulus.length, row.bytesRead);
        ASSERT_EQ(significantBits(modulus.value), static_cast<int>(row.keyBits));
    }

    const CallbackEvent& report = chain.callback.last("OnCSRGenerationCompleted");
    EXPECT_EQ(report.status, row.status);
    EXPECT_EQ(chain.stateAt("OnCSRGenerationCompleted").hasError, row.status != STATUS_OK);
    const bool made = row.message == nullptr;
    if (made) {
        EXPECT_TRUE(requestVerifies(report.text)) << report.text;
        EXPECT_NE(checkedOpenssl({"req", "-noout", "-text"}, report.text).find("Public-Key: (2048 bit)"),
                  std::string::npos);
    } else {
        EXPECT_EQ(report.text, row.message);
    }
    // A refused key leaves no key-information object and is never used to sign.
    EXPECT_EQ(module.callCount("C_CreateObject"), made ? 1u : 0u);
    EXPECT_EQ(module.callCount("C_Sign"), made ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, TokenKeySize, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<KeySizeRow>& info) { return info.param.name; });

} // namespace
