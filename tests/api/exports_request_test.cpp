// generateCSR through the exported interface, on SoftHSM tokens.
#include <gtest/gtest.h>

#include <ctime>

#include "OutputCapture.h"
#include "TokenExportsFixture.h"
#include "token/ProcessorStatus.h"

namespace {

// Drives generateCSR against SoftHSM tokens and judges it by the status in the request record, the
// bytes of the returned buffer, and the objects or calls seen on the token side. Tests edit
// request.texts and pass request.refresh(), so that the record handed over carries the new text.
// Where old buffer content matters, genCSR fills the buffer first, as both exports answer in the
// same storage. Where the calls themselves matter, routeThrough puts a FaultModule in the path and
// its record of calls is checked.
bool isTimeLine(const std::string& output)
{
    const std::string prefix = "Current local time and date: ";
    // The first newline must also be the last character, so a second line or a missing newline
    // fails. Empty output already fails the prefix test, before size() - 1 could wrap round.
    if (output.rfind(prefix, 0) != 0 || output.find('\n') != output.size() - 1) {
        return false;
    }
    // The checks above prove that both prefix and newline are there, so this length cannot go
    // below zero.
    const std::string timeText = output.substr(prefix.size(), output.size() - prefix.size() - 1);
    std::tm parsed{};
    const char* end = strptime(timeText.c_str(), "%a %b %e %H:%M:%S %Y", &parsed);
    // The asctime form has a fixed width: "Thu Jan  1 00:00:00 1970" is 24 characters. The length
    // is checked as well because strptime is lax about blanks and digit counts, and end must reach
    // the terminator so that nothing follows the year.
    return timeText.size() == 24 && end != nullptr && *end == '\0';
}

class GenerateCSRTest : public TokenExportsTest {
protected:
    // A software request in csrBuffer, so a call that must leave the buffer
    // alone has something to leave.
    std::string fillBufferWithSoftwareRequest()
    {
        // Signed in software, so the token stays untouched while the buffer gets known content.
        char* buffer = host.genCSR(request.get(), generateRsaKeyPem(false).c_str());
        const std::string bytes = bufferBytes(buffer);
        EXPECT_EQ(bytes.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
        return bytes;
    }
};

TEST_F(GenerateCSRTest, MakesATokenSignedRequestForTheKeyPairItLeavesOnTheToken)
{
    // Finished right after the call, before any assertion can print, so output holds what the
    // export wrote.
    OutputCapture console;
    char* buffer = host.generateCSR(request.get());
    const std::string output = console.finish();

    ASSERT_EQ(request.status(), STATUS_OK);
    ASSERT_NE(buffer, nullptr);
    const std::string pem(buffer);
    // Compares the whole buffer image, so bytes left behind the terminator would show too.
    EXPECT_EQ(bufferBytes(buffer), bufferHolding(pem));
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
    std::string diagnostics;
    EXPECT_TRUE(requestVerifies(pem, &diagnostics)) << diagnostics;
    const std::string subject = requestSubject(pem);
    EXPECT_NE(subject.find("CN=Alice Example"), std::string::npos) << subject;
    EXPECT_NE(subject.find("O=Example Org"), std::string::npos) << subject;
    EXPECT_NE(subject.find("C=DE"), std::string::npos) << subject;

    // The one console line of the library, once per run, with the local time
    // in asctime form.
    EXPECT_TRUE(isTimeLine(output)) << "[" << output << "]";

    // The request's key is the pair generated on the token under the alias,
    // with the key-information object labelled by its modulus digest.
    const std::string aliasHex = toHex(request.texts.aliasName);
    const Pkcs11Tool tool = toolFor("pexlor-token");
    // The same key comes by two routes, from the token by id and out of the PEM. Equal DER ties
    // the request to the stored pair.
    const std::string tokenPublicKey = tool.readObjectById("pubkey", aliasHex);
    EXPECT_EQ(tokenPublicKey, requestPublicKeyDer(pem));
    const std::vector<Pkcs11ToolObject> objects = tool.listObjects();
    int privateKeys = 0;
    int dataObjects = 0;
    for (const Pkcs11ToolObject& object : objects) {
        if (object.kind == "Private Key Object") {
            ++privateKeys;
            EXPECT_EQ(object.idHex, aliasHex);
        } else if (object.kind == "Data object") {
            ++dataObjects;
            EXPECT_EQ(object.label, modulusDigestHex(tokenPublicKey));
        }
    }
    // The counts also prove that the checks inside the loop ran; an empty token would pass the
    // loop itself.
    EXPECT_EQ(privateKeys, 1);
    EXPECT_EQ(dataObjects, 1);
    EXPECT_EQ(countKind(objects, "Public Key Object"), 1);
}

TEST_F(GenerateCSRTest, AWrongPinLeavesTheBufferAndTheTokenAsTheyWere)
{
    const std::string before = fillBufferWithSoftwareRequest();
    // The record holds pointers to the texts, so the new PIN counts only once refresh() has run.
    request.texts.tokenPin = "0000";
    OutputCapture console;
    char* buffer = host.generateCSR(request.refresh());
    // A refused PIN prints nothing; the time line belongs to a run that gets past the login.
    EXPECT_EQ(console.finish(), "");
    EXPECT_EQ(request.status(), STATUS_LOGIN_FAILED);
    EXPECT_EQ(bufferBytes(buffer), before);
    EXPECT_TRUE(objectsOn("pexlor-token").empty());
}

// The path is a function because it depends on the test's own temporary folder, which does not
// exist when the cases are registered. GoogleTest finds PrintTo by argument lookup and shows the
// name instead of raw bytes.
struct ModuleCase {
    const char* name;
    std::string (*path)(const TempDir&);
    int32_t status;
    friend void PrintTo(const ModuleCase& value, std::ostream* out) { *out << value.name; }
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class UnusableModuleTest : public GenerateCSRTest, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(UnusableModuleTest, ReportsTheInitialisationStatusAndLeavesTheBuffer)
{
    TempDir files("pexlor-modules");
    writeFile(files.file("garbage.so"), "not a shared library");
    const std::string before = fillBufferWithSoftwareRequest();
    request.texts.modulePath = GetParam().path(files);
    char* buffer = host.generateCSR(request.refresh());
    EXPECT_EQ(request.status(), GetParam().status);
    EXPECT_EQ(bufferBytes(buffer), before);
    // The other token exports stop at the same step.
    request.get()->resultStatus = UNTOUCHED_STATUS;
    // importCert answers through its return value and leaves resultStatus alone, which the marker
    // set above makes visible.
    EXPECT_EQ(host.importCert(request.get()), GetParam().status);
    EXPECT_EQ(request.status(), UNTOUCHED_STATUS);
    // The result is 0 even though the module cannot be used, so 0 from importPFX does not mean
    // that something was imported.
    EXPECT_EQ(host.importPFX("a.pfx", "b.pfx", request.texts.modulePath.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modules, UnusableModuleTest,
    ::testing::Values(
        ModuleCase{"Missing", [](const TempDir& files) { return files.file("absent.so"); }, STATUS_LOAD_LIBRARY_FAILED},
        ModuleCase{
            "NotALibrary", [](const TempDir& files) { return files.file("garbage.so"); }, STATUS_LOAD_LIBRARY_FAILED},
        ModuleCase{"NoInitialize", [](const TempDir&) { return noInitializeModulePath(); }, STATUS_INITIALIZE_FAILED}),
    [](const ::testing::TestParamInfo<ModuleCase>& info) { return info.param.name; });

TEST_F(GenerateCSRTest, TooLongARequestIsNeverHandedOutCutShort)
{
    // Gives the failing call a complete request to wipe; unlike a refused login, a request that is
    // too long must empty the buffer.
    fillBufferWithSoftwareRequest();
    // The e-mail goes into the request, which then no longer fits 2047 bytes.
    request.texts.emailAddress = std::string(1500, 'a') + "@example.org";
    // The address has 1512 characters, which base64 alone turns into 2016, before the key, the
    // signature and the PEM lines are added.
    char* buffer = host.generateCSR(request.refresh());
    EXPECT_EQ(request.status(), STATUS_CSR_BUILD_FAILED);
    EXPECT_EQ(bufferBytes(buffer), bufferHolding(""));
}

TEST_F(GenerateCSRTest, TheModuleIsShutDownBeforeTheExportReturns)
{
    FaultModule module;
    routeThrough(module, true);
    host.generateCSR(request.refresh());
    ASSERT_EQ(request.status(), STATUS_OK);
    EXPECT_EQ(module.callCount("C_Initialize"), 1u);
    EXPECT_EQ(module.callCount("C_Finalize"), 1u);
    // Nothing reaches the module once it is finalised, unloading included.
    host.unload();
    // Read after unload(), so a call made while unloading would stand behind C_Finalize and fail
    // the check.
    const std::vector<std::string> sequence = module.sequence();
    ASSERT_FALSE(sequence.empty());
    EXPECT_EQ(sequence.back(), "C_Finalize");
}

// Printed in quotes so that the empty flag and the one with a leading blank can be told apart in a
// failure message.
struct FlagCase {
    const char* flag;
    bool encryption;
    friend void PrintTo(const FlagCase& value, std::ostream* out) { *out << '"' << value.flag << '"'; }
};

class EncryptionFlagTest : public GenerateCSRTest, public ::testing::WithParamInterface<FlagCase> {};

// The flag's first character alone decides whether the pair may decrypt.
TEST_P(EncryptionFlagTest, OnlyALeadingOneAsksForAnEncryptionKeyPair)
{
    FaultModule module;
    routeThrough(module, true);
    request.texts.encryptionKeyFlag = GetParam().flag;
    host.generateCSR(request.refresh());
    ASSERT_EQ(request.status(), STATUS_OK);
    const std::vector<RecordedCall> generated = module.callsOf("C_GenerateKeyPair");
    ASSERT_EQ(generated.size(), 1u);
    // Looks for the attribute's presence, not its value: a pair that may not decrypt must not name
    // it at all.
    const auto hasAttribute = [](const std::vector<RecordedAttribute>& attributes, CK_ATTRIBUTE_TYPE type) {
        return std::any_of(attributes.begin(), attributes.end(), [type](const RecordedAttribute& attribute) {
            return attribute.type == type;
        });
    };
    // C_GenerateKeyPair takes the public template first and the private one second, hence decrypt
    // in the second and encrypt in the first.
    EXPECT_EQ(hasAttribute(generated[0].secondTemplate, CKA_DECRYPT), GetParam().encryption);
    EXPECT_EQ(hasAttribute(generated[0].firstTemplate, CKA_ENCRYPT), GetParam().encryption);
}

INSTANTIATE_TEST_SUITE_P(Flags, EncryptionFlagTest,
                         ::testing::Values(FlagCase{"1", true}, FlagCase{"10", true}, FlagCase{"", false},
                                           FlagCase{"0", false}, FlagCase{"x1", false}, FlagCase{" 1", false}),
                         [](const ::testing::TestParamInfo<FlagCase>& info) {
                             // Named by position, since flags such as "" or " 1" are not valid
                             // test names; the empty flag becomes Case2.
                             return "Case" + std::to_string(info.index);
                         });

class GenerateCSRWithoutTokenTest : public TokenExportsTest {
protected:
    // With no labels no token is initialised, which leaves SoftHSM's free slot alone.
    GenerateCSRWithoutTokenTest() : TokenExportsTest({}) {}
};

// With SoftHSM's free slot hidden no token is listed; listed, its token is
// not initialised and is passed over: no session, no login, as if none were there.
TEST_F(GenerateCSRWithoutTokenTest, NoInitialisedTokenListedIsReportedAsNoToken)
{
    for (const bool listFreeSlot : {false, true}) {
        SCOPED_TRACE(listFreeSlot);
        // Made anew in each round, so the counts below belong to one listing mode.
        FaultModule module;
        routeThrough(module, listFreeSlot);
        char* buffer = host.generateCSR(request.refresh());
        EXPECT_EQ(request.status(), STATUS_NO_TOKEN);
        EXPECT_EQ(bufferBytes(buffer), bufferHolding(""));
        EXPECT_EQ(module.callCount("C_GetTokenInfo"), listFreeSlot ? 1u : 0u);
        EXPECT_EQ(module.callCount("C_OpenSession"), 0u);
        EXPECT_EQ(module.callCount("C_Finalize"), 1u);
        // The import flow ends the same way.
        module.reset();
        EXPECT_EQ(host.importCert(request.refresh()), STATUS_NO_TOKEN);
        EXPECT_EQ(module.callCount("C_OpenSession"), 0u);
        EXPECT_EQ(module.callCount("C_Login"), 0u);
    }
}

class GenerateCSRTwoTokensTest : public TokenExportsTest {
protected:
    GenerateCSRTwoTokensTest() : TokenExportsTest({"first-token", "second-token"}) {}
};

TEST_F(GenerateCSRTwoTokensTest, OnlyTheFirstListedTokenGetsARequestAndTheModuleIsLeftAlone)
{
    FaultModule module;
    routeThrough(module, true);
    const std::string pem = host.generateCSR(request.refresh());
    ASSERT_EQ(request.status(), STATUS_OK);
    EXPECT_TRUE(requestVerifies(pem));
    const std::vector<std::string> sequence = module.sequence();
    ASSERT_FALSE(sequence.empty());
    EXPECT_EQ(sequence.back(), "C_Finalize");
    // One query shows that the search stops at the first usable token and does not look at the
    // second.
    EXPECT_EQ(module.callCount("C_GetTokenInfo"), 1u);
    EXPECT_EQ(module.callCount("C_GenerateKeyPair"), 1u);

    const std::vector<CK_SLOT_ID> listed = listedSlots(module);
    ASSERT_GE(listed.size(), 2u);
    const CK_SLOT_ID firstListed = listed[0];
    // The order of the slot list need not follow the order of the labels, so the first token is
    // looked up at run time.
    const std::string firstLabel = firstListed == tokens.slotOf("first-token") ? "first-token" : "second-token";
    const std::string secondLabel = firstLabel == "first-token" ? "second-token" : "first-token";
    EXPECT_EQ(countKind(objectsOn(firstLabel), "Private Key Object"), 1);
    EXPECT_TRUE(objectsOn(secondLabel).empty());
}

} // namespace
