// The token request and certificate import against a real SoftHSM token,
// driven as the library's chain drives the processor, with the results
// judged by openssl and pkcs11-tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>

#include "OpenSslTool.h"
#include "OutputCapture.h"
#include "Pkcs11Tool.h"
#include "ProcessorChain.h"
#include "SoftHsmToken.h"
#include "token/PKCS11Processor.h"

namespace {

// This text is both the alias passed in the job and, byte for byte, the id of the objects on the
// token, so the tests look objects up with toHex(ALIAS).
constexpr const char* ALIAS = "pexlor-alias";
constexpr const char* COMMON_NAME = "Asha Verma";

// Reads four bytes with the lowest first, so 40 00 00 00 in hex gives 64. A text that ends before
// offset + 4 makes at() throw instead of reading past the end.
uint32_t littleEndianWord(const std::string& bytes, size_t offset)
{
    uint32_t value = 0;
    for (size_t index = 0; index < 4; ++index) {
        // The inner cast keeps a byte of 0x80 or more from being widened as a negative char, which
        // would set the higher bits of the word.
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes.at(offset + index))) << (8 * index);
    }
    return value;
}

// SHA-256 hex of the 256 modulus bytes of a DER public key, by openssl alone.
std::string modulusDigestHex(const std::string& publicKeyDer)
{
    const CommandResult modulus = runOpenssl({"rsa", "-pubin", "-inform", "DER", "-noout", "-modulus"}, publicKeyDer);
    EXPECT_EQ(modulus.exitStatus, 0) << modulus.errors;
    // openssl prints "Modulus=" and then the hex digits. If there is no '=' sign, npos + 1 wraps
    // to 0 and the whole output is kept, leaving the length check below to notice.
    std::string hex = trimmed(modulus.output.substr(modulus.output.find('=') + 1));
    hex.erase(std::remove(hex.begin(), hex.end(), '\n'), hex.end());
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
    // 512 hex digits are 256 bytes, a modulus of 2048 bits.
    EXPECT_EQ(hex.size(), 512u);
    // The digest is taken over the raw modulus bytes, not over their hex text. With -r the line
    // starts with the digest, so its first 64 characters are the SHA-256 in hex.
    const CommandResult digest = runOpenssl({"dgst", "-sha256", "-r"}, fromHex(hex));
    EXPECT_EQ(digest.exitStatus, 0) << digest.errors;
    return digest.output.substr(0, 64);
}

// asctime's shape: "Www Mmm dd hh:mm:ss yyyy\n", the day padded with a blank.
bool looksLikeAsctime(const std::string& text)
{
    // 'A' stands for an upper case letter, 'a' for a lower case one, '9' for a digit and '?' for a
    // blank or a digit; other characters must match as they are. The shape has 25 characters with
    // its newline, the length the key information blob gives for its time text.
    const std::string shape = "Aaa Aaa ?9 99:99:99 9999\n";
    if (text.size() != shape.size()) {
        return false;
    }
    for (size_t index = 0; index < shape.size(); ++index) {
        const auto c = static_cast<unsigned char>(text[index]);
        const bool fits = shape[index] == 'A'   ? std::isupper(c) != 0
                          : shape[index] == 'a' ? std::islower(c) != 0
                          : shape[index] == '9' ? std::isdigit(c) != 0
                          : shape[index] == '?' ? (c == ' ' || std::isdigit(c) != 0)
                                                : c == static_cast<unsigned char>(shape[index]);
        if (!fits) {
            return false;
        }
    }
    return true;
}

time_t parseAsctime(const std::string& text)
{
    std::tm parts{};
    // A negative value lets mktime find out whether daylight saving time applies. The zero left by
    // the initializer would mean standard time and shift summer times by an hour.
    parts.tm_isdst = -1;
    EXPECT_NE(strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &parts), nullptr) << text;
    return mktime(&parts);
}

// Gives each test its own token, since googletest builds a new fixture object for every test. A
// test runs the chain through generateRequest or with a job from makeJob, then looks at the same
// slot through tool().
class SoftHsmRequestFlow : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the processor is reset while the token
    // still exists.
    void TearDown() override { resetProcessor(); }

    // One token request for the alias on the token, as the chain runs it.
    std::string generateRequest(const std::string& alias, std::string* consoleOutput = nullptr)
    {
        ProcessorChain chain(makeJob(FlowGoal::GenerateCsr));
        chain.job.csrDetails = requestJob(alias, COMMON_NAME);
        // The capture spans the run alone: it starts once the job is ready and is finished before
        // the expectations, so their messages do not mix with the processor's output.
        OutputCapture output;
        chain.run();
        const std::string printed = output.finish();
        if (consoleOutput != nullptr) {
            *consoleOutput = printed;
        }
        const CallbackEvent& report = chain.callback.last("OnCSRGenerationCompleted");
        EXPECT_EQ(report.status, STATUS_OK) << report.text;
        EXPECT_EQ(chain.callback.count("OnCSRGenerationCompleted"), 1u);
        return report.text;
    }

    // Fills in what the flows share. The caller still has to set csrDetails or importDetails on
    // the chain's job for the goals that need them.
    FlowJob makeJob(FlowGoal goal)
    {
        FlowJob job;
        job.goal = goal;
        job.modulePath = SoftHsmToken::modulePath();
        job.pin = SoftHsmToken::USER_PIN;
        job.slots = {slot};
        return job;
    }

    Pkcs11Tool tool() const { return Pkcs11Tool(SoftHsmToken::modulePath(), slot, SoftHsmToken::USER_PIN); }

    // Members are initialized in the order of their declaration, and slot asks token for its
    // value, so token has to stay first.
    SoftHsmToken token{{"pexlor-token"}};
    CK_SLOT_ID slot = token.slotOf("pexlor-token");
};

TEST_F(SoftHsmRequestFlow, RequestVerifiesAndCarriesTheTokensPublicKey)
{
    const time_t before = time(nullptr);
    std::string console;
    const std::string pem = generateRequest(ALIAS, &console);
    const time_t after = time(nullptr);

    std::string diagnostics;
    EXPECT_TRUE(requestVerifies(pem, &diagnostics)) << diagnostics << pem;
    // rfind with position 0 can match at the very start alone, so this tests for a prefix.
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u) << pem;
    EXPECT_NE(requestSubject(pem).find("CN=" + std::string(COMMON_NAME)), std::string::npos) << requestSubject(pem);

    // The key is read back by pkcs11-tool and compared in DER with the one in the request, which
    // shows that the request names the key pair on the token and not some other.
    const std::string tokenPublicKey = tool().readObjectById("pubkey", toHex(ALIAS));
    EXPECT_EQ(toHex(requestPublicKeyDer(pem)), toHex(tokenPublicKey));

    // The one console line, before any token work.
    const std::string prefix = "Current local time and date: ";
    // Has to be an ASSERT, because substr below throws when the console text is shorter than the
    // prefix.
    ASSERT_EQ(console.rfind(prefix, 0), 0u) << console;
    const std::string printedTime = console.substr(prefix.size());
    // The shape includes the final newline and a fixed length, so anything printed after the time
    // fails here as well.
    EXPECT_TRUE(looksLikeAsctime(printedTime)) << printedTime;
    // The text holds whole seconds, hence one second of slack on both sides of the measured span.
    EXPECT_GE(parseAsctime(printedTime), before - 1);
    EXPECT_LE(parseAsctime(printedTime), after + 1);
}

TEST_F(SoftHsmRequestFlow, KeyPairAndKeyInformationObjectSitOnTheToken)
{
    const time_t before = time(nullptr);
    std::string console;
    generateRequest(ALIAS, &console);
    const time_t after = time(nullptr);

    const std::string idHex = toHex(ALIAS);
    const std::vector<Pkcs11ToolObject> objects = tool().listObjects();
    // Counts the objects that match in both kind and id, so expecting 1 rules out duplicates as
    // well as a missing object.
    auto has = [&](const std::string& kind, const std::string& id) {
        return std::count_if(objects.begin(), objects.end(), [&](const Pkcs11ToolObject& object) {
            return object.kind == kind && object.idHex == id;
        });
    };
    EXPECT_EQ(has("Public Key Object", idHex), 1) << tool().listObjectsText();
    EXPECT_EQ(has("Private Key Object", idHex), 1) << tool().listObjectsText();

    // openssl works the digest out from the public key read off the token, so the label is checked
    // against a value that does not come from the processor.
    const std::string digestHex = modulusDigestHex(tool().readObjectById("pubkey", idHex));
    const auto data = std::find_if(
        objects.begin(), objects.end(), [](const Pkcs11ToolObject& object) { return object.kind == "Data object"; });
    ASSERT_NE(data, objects.end()) << tool().listObjectsText();
    EXPECT_EQ(data->label, digestHex);

    const std::string blob = tool().readObjectByLabel("data", digestHex);
    const std::string keyId = ALIAS;
    // The blob is three 4-byte lengths, then the digest text, the key id and the time text, with
    // no separators. For this 12-character alias that is 12 + 64 + 12 + 25 = 113 bytes, with the
    // id at 76 and the time at 88.
    ASSERT_EQ(blob.size(), 12 + 64 + keyId.size() + 25);
    EXPECT_EQ(littleEndianWord(blob, 0), 64u);
    EXPECT_EQ(littleEndianWord(blob, 4), keyId.size());
    EXPECT_EQ(littleEndianWord(blob, 8), 25u);
    EXPECT_EQ(blob.substr(12, 64), digestHex);
    EXPECT_EQ(blob.substr(76, keyId.size()), keyId);
    const std::string timeText = blob.substr(76 + keyId.size());
    EXPECT_TRUE(looksLikeAsctime(timeText)) << timeText;
    EXPECT_GE(parseAsctime(timeText), before - 1);
    EXPECT_LE(parseAsctime(timeText), after + 1);
    // The printed time and the stored time must be the same text, so two clock readings that fall
    // in different seconds would fail.
    EXPECT_EQ(console, "Current local time and date: " + timeText);
}

TEST_F(SoftHsmRequestFlow, SecondRequestForTheSameKeyIdIsSignedByItsOwnKey)
{
    const std::string first = generateRequest(ALIAS);
    const std::string second = generateRequest(ALIAS);

    std::string diagnostics;
    EXPECT_TRUE(requestVerifies(first, &diagnostics)) << diagnostics;
    EXPECT_TRUE(requestVerifies(second, &diagnostics)) << diagnostics;
    // The alias is the same but the keys differ: the second run makes a new pair instead of using
    // the first one again.
    EXPECT_NE(requestPublicKeyDer(first), requestPublicKeyDer(second));

    const std::vector<Pkcs11ToolObject> objects = tool().listObjects();
    // Both private keys stay on the token under one id, so the id alone does not single out a key
    // after a repeated request.
    EXPECT_EQ(std::count_if(objects.begin(),
                            objects.end(),
                            [&](const Pkcs11ToolObject& object) {
                                return object.kind == "Private Key Object" && object.idHex == toHex(ALIAS);
                            }),
              2);
}

TEST_F(SoftHsmRequestFlow, IssuedCertificateIsImportedUnderTheKeyId)
{
    const std::string pem = generateRequest(ALIAS);
    ThrowawayCa ca;
    const std::string certificate = ca.issue(pem);

    // A second chain does the import; the key pair made by the first one is still on the token.
    ProcessorChain chain(makeJob(FlowGoal::ImportCertificate));
    chain.job.importDetails = importJob(ALIAS, certificate);
    chain.run();
    const CallbackEvent& imported = chain.callback.last("OnCertificateImported");
    EXPECT_EQ(imported.status, STATUS_OK);
    EXPECT_EQ(imported.text, "Success");

    const std::vector<Pkcs11ToolObject> objects = tool().listObjects();
    const auto entry = std::find_if(objects.begin(), objects.end(), [](const Pkcs11ToolObject& object) {
        return object.kind == "Certificate Object";
    });
    ASSERT_NE(entry, objects.end()) << tool().listObjectsText();
    // The label comes from the certificate's common name, while the id is the key id that also
    // marks the key pair.
    EXPECT_EQ(entry->label, COMMON_NAME);
    EXPECT_EQ(entry->idHex, toHex(ALIAS));
    EXPECT_EQ(toHex(tool().readObjectById("cert", toHex(ALIAS))), toHex(certificateDer(certificate)));
}

TEST_F(SoftHsmRequestFlow, TokenDetailsKeepTheirFixedWidth)
{
    ProcessorChain chain(makeJob(FlowGoal::TokenDetails));
    chain.run();
    const CallbackEvent& details = chain.callback.last("OnTokenDetailsFound");
    EXPECT_EQ(details.status, STATUS_OK);
    EXPECT_EQ(details.tokenInfo.getSlotId(), slot);

    const std::string manufacturer = details.tokenInfo.getManufacturerID();
    // PKCS#11 gives these fields as blank-padded arrays, 32 characters for the manufacturer and 16
    // for the serial number. The sizes are checked before trimming, so a value that lost its
    // padding fails.
    EXPECT_EQ(manufacturer.size(), 32u);
    EXPECT_EQ(trimmed(manufacturer), "SoftHSM project");
    const std::string serial = details.tokenInfo.getSerialNumber();
    EXPECT_EQ(serial.size(), 16u);
    std::string expectedSerial;
    for (const SoftHsmSlot& entry : token.slots()) {
        if (entry.id == slot) {
            expectedSerial = entry.serialNumber;
        }
    }
    EXPECT_EQ(trimmed(serial), expectedSerial);
}

// Every listed slot in turn, SoftHSM's free slot included: both tokens get
// the certificate, and the free slot stops at its session.
class SoftHsmImportEverySlot : public ::testing::Test {
protected:
    // In this fixture the token is a local of the test body, so it is already gone when the
    // processor is reset.
    void TearDown() override { resetProcessor(); }
};

TEST_F(SoftHsmImportEverySlot, FreeSlotFailsAtItsSessionAfterTheTokens)
{
    SoftHsmToken token({"first", "second"});
    ThrowawayCa ca;
    const std::string request = throwawayRequest("Ravi");
    const std::string certificate = ca.issue(request);

    // job.slots is left as it is by default, unlike in makeJob, so the run is not narrowed to one
    // slot.
    FlowJob job;
    job.goal = FlowGoal::ImportCertificate;
    job.modulePath = SoftHsmToken::modulePath();
    job.pin = SoftHsmToken::USER_PIN;
    job.importDetails = importJob(ALIAS, certificate);
    ProcessorChain chain(job);
    chain.run();

    const std::vector<CK_SLOT_ID> listed = chain.callback.last("OnTokensListFound").slotIds;
    // Two tokens and the free slot. The ASSERT also guards back() on the next line.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed.back(), token.freeSlotId());
    EXPECT_TRUE(chain.callback.last("OnTokensListFound").slotListKept);
    // The free slot comes last in the list and gets no import, so the last authentication result
    // below is the one for that slot.
    EXPECT_EQ(chain.callback.count("OnCertificateImported"), 2u);
    const CallbackEvent& lastAuth = chain.callback.last("OnAuthResult");
    EXPECT_EQ(lastAuth.status, STATUS_OPEN_SESSION_FAILED);
    EXPECT_EQ(lastAuth.text, "CKR_TOKEN_NOT_RECOGNIZED");

    for (const std::string label : {"first", "second"}) {
        Pkcs11Tool tool(SoftHsmToken::modulePath(), token.slotOf(label), SoftHsmToken::USER_PIN);
        EXPECT_EQ(toHex(tool.readObjectById("cert", toHex(ALIAS))), toHex(certificateDer(certificate))) << label;
    }
}

} // namespace
