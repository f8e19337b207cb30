// What the processor hands the module, call by call, and how it copes with
// modules that lack functions, list too many slots or refuse to start,
// against SoftHSM behind the recording fault module.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "FaultModuleControl.h"
#include "OpenSslTool.h"
#include "OutputCapture.h"
#include "Pkcs11Tool.h"
#include "ProcessorChain.h"
#include "SoftHsmToken.h"
#include "StepStatusTable.h"
#include "crypto/OpenSSLPtr.h"
#include "token/PKCS11Processor.h"

namespace {

// The processor puts this text into CKA_ID as it stands. The templates therefore expect its 11
// bytes without the closing zero of the C string.
constexpr const char* ALIAS = "calls-alias";

// The string serves as a byte container here: it keeps its own length and may hold zero bytes.
std::string bytesOf(const RecordedAttribute& attribute)
{
    return std::string(attribute.value.begin(), attribute.value.end());
}

// An attribute of type CK_ULONG travels as the bytes the integer has in memory, so the expected
// value follows this machine's word size and byte order. On a 64-bit little-endian machine 2048
// becomes 00 08 followed by six zero bytes.
std::string ulongBytes(CK_ULONG value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// No separate length is kept: the length the module was given must equal value.size().
struct ExpectedAttribute {
    CK_ATTRIBUTE_TYPE type;
    std::string value;
};

// Compares entry by entry, so the order of the attributes counts as well as their contents. The
// size check has to be an ASSERT, as the loop indexes actual by the size of expected; it leaves
// only this helper, and the calling test goes on.
void expectTemplate(const std::vector<RecordedAttribute>& actual, const std::vector<ExpectedAttribute>& expected,
                    const std::string& what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t index = 0; index < expected.size(); ++index) {
        SCOPED_TRACE(what + " entry " + std::to_string(index));
        EXPECT_EQ(actual[index].type, expected[index].type);
        EXPECT_EQ(actual[index].length, expected[index].value.size());
        // Compared as hex, because the values hold zero and other unprintable bytes that would be
        // unreadable in a failure message.
        EXPECT_EQ(toHex(bytesOf(actual[index])), toHex(expected[index].value));
    }
}

// A PKCS#11 boolean is a single byte, not a CK_ULONG, so a flag attribute has length 1.
const std::string TRUE_BYTE(1, '\x01');
// 65537 with the most significant byte first, as PKCS#11 stores big integers. The length 3 has to
// be given, because the middle byte is zero and a string built from the literal alone would end
// after the first byte.
const std::string EXPONENT("\x01\x00\x01", 3);

// Each test has its own token, while the processor is shared by the process and has to be reset.
// TearDown runs before the members are destroyed, so the token still exists during the reset; a
// FaultModule declared in a test body is already gone by then.
class SoftHsmModuleCalls : public ::testing::Test {
protected:
    void TearDown() override { resetProcessor(); }

    // The request details are filled in whatever the goal is. A test that imports a certificate
    // has to set importDetails itself.
    FlowJob makeJob(FlowGoal goal, const std::string& modulePath)
    {
        FlowJob job;
        job.goal = goal;
        job.modulePath = modulePath;
        job.pin = SoftHsmToken::USER_PIN;
        job.csrDetails = requestJob(ALIAS, "Kiran Rao");
        return job;
    }

    // Runs a flow through the given module with SoftHSM's free slot hidden.
    std::unique_ptr<ProcessorChain> runFlow(FaultModule& module, FlowJob job)
    {
        // Listed, the uninitialised slot would add a C_GetTokenInfo call and a details report, and
        // the call sequences and counts the tests expect would no longer hold. The option has to
        // be set before the flow asks for the slot list.
        module.hideUninitialised(true);
        // The chain holds the recorded events and the processor states seen at each report, which
        // the tests read after the run, so it is handed back to them.
        auto chain = std::make_unique<ProcessorChain>(job);
        OutputCapture console;
        chain->run();
        console.finish();
        return chain;
    }

    PKCS11Processor& processor() { return *PKCS11Processor::getInstance(); }

    // Tests look up the slot id by this label, since SoftHSM chooses the id itself.
    SoftHsmToken token{{"calls-token"}};
};

// The templates the key pair is generated with, for an encryption flag.
struct KeyPairTemplates {
    std::vector<ExpectedAttribute> publicTemplate;
    std::vector<ExpectedAttribute> privateTemplate;
};

// The encryption lists are not the others with an entry appended. In the public template
// CKA_ENCRYPT goes in after CKA_VERIFY and CKA_MODULUS_BITS moves behind CKA_WRAP; the private one
// only gains CKA_DECRYPT at its end. As the comparison goes by position, both pairs are written
// out in full: six entries each without the flag, seven each with it.
KeyPairTemplates expectedKeyPairTemplates(bool encryptionKey)
{
    if (!encryptionKey) {
        return {{{CKA_ID, ALIAS},
                 {CKA_TOKEN, TRUE_BYTE},
                 {CKA_VERIFY, TRUE_BYTE},
                 {CKA_MODULUS_BITS, ulongBytes(2048)},
                 {CKA_WRAP, TRUE_BYTE},
                 {CKA_PUBLIC_EXPONENT, EXPONENT}},
                {{CKA_ID, ALIAS},
                 {CKA_TOKEN, TRUE_BYTE},
                 {CKA_PRIVATE, TRUE_BYTE},
                 {CKA_SENSITIVE, TRUE_BYTE},
                 {CKA_UNWRAP, TRUE_BYTE},
                 {CKA_SIGN, TRUE_BYTE}}};
    }
    return {{{CKA_ID, ALIAS},
             {CKA_TOKEN, TRUE_BYTE},
             {CKA_VERIFY, TRUE_BYTE},
             {CKA_ENCRYPT, TRUE_BYTE},
             {CKA_WRAP, TRUE_BYTE},
             {CKA_MODULUS_BITS, ulongBytes(2048)},
             {CKA_PUBLIC_EXPONENT, EXPONENT}},
            {{CKA_ID, ALIAS},
             {CKA_TOKEN, TRUE_BYTE},
             {CKA_PRIVATE, TRUE_BYTE},
             {CKA_SENSITIVE, TRUE_BYTE},
             {CKA_UNWRAP, TRUE_BYTE},
             {CKA_SIGN, TRUE_BYTE},
             {CKA_DECRYPT, TRUE_BYTE}}};
}

class SoftHsmKeyPairTemplates : public SoftHsmModuleCalls, public ::testing::WithParamInterface<int32_t> {};

TEST_P(SoftHsmKeyPairTemplates, FollowTheEncryptionFlag)
{
    const int32_t isEncryptionKey = GetParam();
    const KeyPairTemplates expected = expectedKeyPairTemplates(isEncryptionKey != 0);
    FaultModule module;
    FlowJob job = makeJob(FlowGoal::GenerateCsr, module.path());
    // Set so that its absence can be proved: a CKA_LABEL entry in either template would change the
    // number of entries and fail the comparison.
    job.csrDetails.setLabel("a label that must not reach the token");
    job.csrDetails.setIsEncryptionKey(isEncryptionKey);
    const auto chain = runFlow(module, job);
    EXPECT_EQ(chain->callback.last("OnCSRGenerationCompleted").status, STATUS_OK);

    const std::vector<RecordedCall> generated = module.callsOf("C_GenerateKeyPair");
    ASSERT_EQ(generated.size(), 1u);
    EXPECT_TRUE(generated[0].mechanismSet);
    EXPECT_EQ(generated[0].mechanism, CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_TRUE(generated[0].mechanismParameterNull);
    EXPECT_EQ(generated[0].mechanismParameterLength, 0u);
    // The key pair has to be made in the session opened by the authorisation. Using at(0) makes a
    // missing call end the test with an exception instead of a read past the end of the list.
    EXPECT_EQ(generated[0].session, module.callsOf("C_OpenSession").at(0).session);
    expectTemplate(generated[0].firstTemplate, expected.publicTemplate, "public template");
    expectTemplate(generated[0].secondTemplate, expected.privateTemplate, "private template");
}

// Any flag other than zero asks for an encryption key.
INSTANTIATE_TEST_SUITE_P(EncryptionFlags, SoftHsmKeyPairTemplates, ::testing::Values(0, 1, 5),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return "Flag" + std::to_string(info.param);
                         });

// The public-key read, the key-information object, the key search and the
// signature of one request, checked against each other.
TEST_F(SoftHsmModuleCalls, RequestStepsWorkOnTheKeyJustGenerated)
{
    FaultModule module;
    const auto chain = runFlow(module, makeJob(FlowGoal::GenerateCsr, module.path()));
    const std::string pem = chain->callback.last("OnCSRGenerationCompleted").text;
    ASSERT_TRUE(requestVerifies(pem)) << pem;

    // For this call object holds the public key's handle and secondObject the private key's. The
    // attribute read below has to use the first, the search and the signature the second.
    const RecordedCall generated = module.callsOf("C_GenerateKeyPair").at(0);
    const RecordedCall read = module.callsOf("C_GetAttributeValue").at(0);
    EXPECT_EQ(read.object, generated.object);
    ASSERT_EQ(read.firstTemplate.size(), 3u);
    EXPECT_EQ(read.firstTemplate[0].type, CKA_MODULUS);
    // The lengths in firstTemplate are the room the processor offers, those in resultTemplate what
    // the module wrote. A 2048-bit modulus fills its 256 bytes exactly, since 2048 / 8 is 256,
    // while the exponent needs only 3 of its 4.
    EXPECT_EQ(read.firstTemplate[0].length, 256u);
    EXPECT_EQ(read.firstTemplate[1].type, CKA_PUBLIC_EXPONENT);
    EXPECT_EQ(read.firstTemplate[1].length, 4u);
    EXPECT_EQ(read.firstTemplate[2].type, CKA_MODULUS_BITS);
    EXPECT_EQ(read.firstTemplate[2].length, sizeof(CK_ULONG));
    ASSERT_EQ(read.resultTemplate.size(), 3u);
    const std::string modulus = bytesOf(read.resultTemplate[0]);
    ASSERT_EQ(modulus.size(), 256u);
    EXPECT_EQ(toHex(bytesOf(read.resultTemplate[1])), "010001");

    // The digest is worked out by the openssl program from the modulus the token returned. Its
    // output starts with the hex digits, 64 for the 32 bytes of SHA-256, and goes on with a file
    // name that substr cuts off.
    const std::string digestHex = trimmed(runOpenssl({"dgst", "-sha256", "-r"}, modulus).output).substr(0, 64);
    const RecordedCall keyInfo = module.callsOf("C_CreateObject").at(0);
    ASSERT_EQ(keyInfo.firstTemplate.size(), 4u);
    // The first three entries have values known in full. The fourth is taken apart below, because
    // only a part of it follows from the modulus.
    expectTemplate({keyInfo.firstTemplate.begin(), keyInfo.firstTemplate.begin() + 3},
                   {{CKA_CLASS, ulongBytes(CKO_DATA)}, {CKA_TOKEN, TRUE_BYTE}, {CKA_LABEL, digestHex}},
                   "key-information template");
    EXPECT_EQ(keyInfo.firstTemplate[3].type, CKA_VALUE);
    // The same 64 digits that form the label stand in the value from byte 12 on, right behind its
    // header.
    EXPECT_EQ(bytesOf(keyInfo.firstTemplate[3]).substr(12, 64), digestHex);

    // The search names the new key's modulus, so an older key under the same id cannot answer.
    const RecordedCall search = module.callsOf("C_FindObjectsInit").at(0);
    expectTemplate(search.firstTemplate,
                   {{CKA_CLASS, ulongBytes(CKO_PRIVATE_KEY)}, {CKA_ID, ALIAS}, {CKA_MODULUS, modulus}},
                   "search template");
    const RecordedCall found = module.callsOf("C_FindObjects").at(0);
    // Only one object is asked for, so the flow takes whatever match comes first. That this is the
    // private key just made depends on the search template being narrow enough.
    EXPECT_EQ(found.countIn, 1u);
    EXPECT_EQ(found.countOut, 1u);
    EXPECT_EQ(found.object, generated.secondObject);

    const RecordedCall signInit = module.callsOf("C_SignInit").at(0);
    // With this mechanism the token does the hashing itself, so C_Sign gets the complete data and
    // not a digest. This is why the recorded data can be looked for in the encoded request further
    // down.
    EXPECT_EQ(signInit.mechanism, CKM_SHA256_RSA_PKCS);
    EXPECT_TRUE(signInit.mechanismParameterNull);
    EXPECT_EQ(signInit.mechanismParameterLength, 0u);
    EXPECT_EQ(signInit.object, generated.secondObject);
    const RecordedCall sign = module.callsOf("C_Sign").at(0);
    // The processor offers 512 bytes, and a 2048-bit key uses 256 of them. The length that ends up
    // in the request must be the one reported, not the room.
    EXPECT_EQ(sign.signatureRoom, 512u);
    EXPECT_EQ(sign.countOut, 256u);
    EXPECT_EQ(sign.data.size(), sign.countIn);
    // What the token signed is the request's to-be-signed part, as openssl reads it back.
    const std::string requestDer = runOpenssl({"req", "-outform", "DER"}, pem).output;
    EXPECT_NE(requestDer.find(std::string(sign.data.begin(), sign.data.end())), std::string::npos);

    // The report's callee de-initialised the processor; nothing was touched after it.
    EXPECT_EQ(module.sequence().back(), "C_Finalize");
    const ProcessorSnapshot after = snapshotProcessor();
    EXPECT_FALSE(after.isLibraryInitialized);
    EXPECT_FALSE(after.hasError);
    EXPECT_EQ(after.sessionHandle, 0u);
    EXPECT_EQ(after.statusCode, STATUS_OK); // the close of the flow's session
    EXPECT_EQ(after.message, "Success");
}

// An empty id is sent as an attribute of length 0 instead of being left out, in both key templates
// and in the search. The search still finds the right key, as it also names the modulus.
TEST_F(SoftHsmModuleCalls, EmptyKeyIdReachesTheTokenWithLengthZero)
{
    FaultModule module;
    FlowJob job = makeJob(FlowGoal::GenerateCsr, module.path());
    job.csrDetails.setKeyId("");
    const auto chain = runFlow(module, job);
    EXPECT_EQ(chain->callback.last("OnCSRGenerationCompleted").status, STATUS_OK);

    const RecordedCall generated = module.callsOf("C_GenerateKeyPair").at(0);
    EXPECT_EQ(generated.firstTemplate.at(0).type, CKA_ID);
    EXPECT_EQ(generated.firstTemplate.at(0).length, 0u);
    EXPECT_EQ(generated.secondTemplate.at(0).length, 0u);
    EXPECT_EQ(module.callsOf("C_FindObjectsInit").at(0).firstTemplate.at(1).length, 0u);
    const RecordedAttribute blob = module.callsOf("C_CreateObject").at(0).firstTemplate.at(3);
    // The 101 bytes are the 12 of the header compared below, the 64 digits of the digest and 25
    // more; an empty id adds none.
    EXPECT_EQ(blob.length, 101u);
    EXPECT_EQ(toHex(bytesOf(blob).substr(0, 12)), "400000000000000019000000");
}

TEST_F(SoftHsmModuleCalls, CertificateTemplateHoldsSevenAttributesInOrder)
{
    ThrowawayCa ca;
    const std::string certificate = ca.issue(throwawayRequest("Abhay"));
    const std::string der = certificateDer(certificate);
    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a cursor of
    // its own. The third argument is the number of bytes it may read.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    const X509Ptr parsed(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    ASSERT_NE(parsed, nullptr);
    // Starting from null makes i2d_X509_NAME allocate the buffer itself. The owner takes it over
    // before the length is checked, so that an early return from the ASSERT does not leak it.
    unsigned char* subjectBytes = nullptr;
    const int subjectLength = i2d_X509_NAME(X509_get_subject_name(parsed.get()), &subjectBytes);
    const OpenSSLBlockPtr subjectOwner(subjectBytes);
    ASSERT_GT(subjectLength, 0);
    const std::string subjectDer(reinterpret_cast<const char*>(subjectBytes), static_cast<size_t>(subjectLength));

    FaultModule module;
    FlowJob job = makeJob(FlowGoal::ImportCertificate, module.path());
    job.importDetails = importJob(ALIAS, certificate);
    const auto chain = runFlow(module, job);
    EXPECT_EQ(chain->callback.last("OnCertificateImported").status, STATUS_OK);

    const std::vector<RecordedCall> created = module.callsOf("C_CreateObject");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].countIn, 7u);
    // The label is the name from the certificate's subject, not the alias. The alias goes into
    // CKA_ID, the attribute by which PKCS#11 programs match a certificate to the key pair with the
    // same id.
    expectTemplate(created[0].firstTemplate,
                   {{CKA_CLASS, ulongBytes(CKO_CERTIFICATE)},
                    {CKA_CERTIFICATE_TYPE, ulongBytes(CKC_X_509)},
                    {CKA_TOKEN, TRUE_BYTE},
                    {CKA_LABEL, "Abhay"},
                    {CKA_SUBJECT, subjectDer},
                    {CKA_ID, ALIAS},
                    {CKA_VALUE, der}},
                   "certificate template");
}

// The flags are written as numbers: CKF_SERIAL_SESSION is 4, which PKCS#11 demands for every
// session, and CKF_RW_SESSION is 2. Read-write gives 4 + 2 = 6; the other modes listed, even 2 and
// -1, give 4 and so a read-only session.
struct OpenModeCase {
    const char* name;
    int32_t openMode;
    CK_FLAGS flags;
    int32_t importStatus;
};

// A read-only session cannot take a token object: SoftHSM refuses the import.
const OpenModeCase OPEN_MODE_CASES[] = {{"ReadWrite", OPEN_MODE_READ_WRITE, 6, STATUS_OK},
                                        {"Zero", 0, 4, STATUS_CREATE_CERT_FAILED},
                                        {"Two", 2, 4, STATUS_CREATE_CERT_FAILED},
                                        {"MinusOne", -1, 4, STATUS_CREATE_CERT_FAILED}};

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the structure.
std::ostream& operator<<(std::ostream& stream, const OpenModeCase& each)
{
    return stream << "openMode " << each.openMode;
}

class SoftHsmSessionFlags : public SoftHsmModuleCalls, public ::testing::WithParamInterface<OpenModeCase> {};

// The login succeeds in a read-only session too, so a wrong open mode shows up only when the
// certificate is written. The import status is therefore checked along with the flags of the open.
TEST_P(SoftHsmSessionFlags, FollowTheOpenMode)
{
    const OpenModeCase& each = GetParam();
    ThrowawayCa ca;
    const std::string certificate = ca.issue(throwawayRequest("X"));
    FaultModule module;
    FlowJob job = makeJob(FlowGoal::ImportCertificate, module.path());
    job.openMode = each.openMode;
    job.importDetails = importJob(ALIAS, certificate);
    const auto chain = runFlow(module, job);

    const RecordedCall opened = module.callsOf("C_OpenSession").at(0);
    EXPECT_EQ(opened.flags, each.flags);
    EXPECT_EQ(opened.slotId, token.slotOf("calls-token"));
    // The open passes neither an application pointer nor a notification function.
    EXPECT_TRUE(opened.argumentNull);
    const RecordedCall login = module.callsOf("C_Login").at(0);
    EXPECT_EQ(login.userType, CKU_USER);
    EXPECT_EQ(login.pinLength, 4u);
    EXPECT_EQ(login.session, opened.session);
    EXPECT_EQ(chain->callback.last("OnCertificateImported").status, each.importStatus);
}

INSTANTIATE_TEST_SUITE_P(OpenModes, SoftHsmSessionFlags, ::testing::ValuesIn(OPEN_MODE_CASES),
                         [](const ::testing::TestParamInfo<OpenModeCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name, so the rows carry names such as MinusOne instead of having
                             // the mode printed as a number.
                             return std::string(info.param.name);
                         });

// The session is already open when the login fails, so the processor has to close it on the token.
// Its own field still shows the closed handle when the report is made, and the flow must not go on
// to the request.
TEST_F(SoftHsmModuleCalls, WrongPinClosesTheNewSession)
{
    FaultModule module;
    FlowJob job = makeJob(FlowGoal::GenerateCsr, module.path());
    job.pin = "9999";
    const auto chain = runFlow(module, job);

    const CallbackEvent& auth = chain->callback.last("OnAuthResult");
    EXPECT_EQ(auth.status, STATUS_LOGIN_FAILED);
    EXPECT_EQ(auth.text, "CKR_PIN_INCORRECT");
    EXPECT_TRUE(chain->stateAt("OnAuthResult").hasError);
    EXPECT_EQ(chain->callback.count("OnCSRGenerationCompleted"), 0u);
    const RecordedCall opened = module.callsOf("C_OpenSession").at(0);
    EXPECT_EQ(chain->stateAt("OnAuthResult").sessionHandle, opened.session);
    ASSERT_EQ(module.callsOf("C_CloseSession").size(), 1u);
    EXPECT_EQ(module.callsOf("C_CloseSession")[0].session, opened.session);
    EXPECT_EQ(module.callsOf("C_CloseSession")[0].rv, CKR_OK);
    // The refusal is SoftHSM's own answer to the PIN and does not come from a failure rule.
    EXPECT_FALSE(module.callsOf("C_Login")[0].injected);
}

// The processor does not sort out an empty PIN by itself: the call is made with length 0, and the
// refusal is left to the token.
TEST_F(SoftHsmModuleCalls, EmptyPinReachesLoginWithLengthZero)
{
    FaultModule module;
    FlowJob job = makeJob(FlowGoal::Authorize, module.path());
    job.pin = "";
    const auto chain = runFlow(module, job);
    EXPECT_EQ(module.callsOf("C_Login").at(0).pinLength, 0u);
    EXPECT_EQ(chain->callback.last("OnAuthResult").status, STATUS_LOGIN_FAILED);
}

TEST_F(SoftHsmModuleCalls, NextTokenClosesTheSessionLeftOpenFirst)
{
    token.addToken("calls-second");
    FaultModule module;
    const auto chain = runFlow(module, makeJob(FlowGoal::Authorize, module.path()));

    // The first token's session stays open after its authorisation. It is closed only when the
    // second token is authorised, after that token's details have been read and before its own
    // open. No C_Logout appears, and the last session is closed by the shutdown.
    EXPECT_EQ(module.sequence(),
              (std::vector<std::string>{"C_Initialize",
                                        "C_GetSlotList",
                                        "C_GetTokenInfo",
                                        "C_OpenSession",
                                        "C_Login",
                                        "C_GetTokenInfo",
                                        "C_CloseSession",
                                        "C_OpenSession",
                                        "C_Login",
                                        "C_CloseSession",
                                        "C_Finalize"}));
    const std::vector<RecordedCall> opened = module.callsOf("C_OpenSession");
    const std::vector<RecordedCall> closed = module.callsOf("C_CloseSession");
    EXPECT_EQ(closed.at(0).session, opened.at(0).session);
    EXPECT_EQ(closed.at(1).session, opened.at(1).session);
    // Without this check the sequence above would also fit a flow that opened the same slot twice.
    EXPECT_NE(opened[0].slotId, opened[1].slotId);
    EXPECT_EQ(chain->callback.count("OnAuthResult"), 2u);
    EXPECT_EQ(chain->callback.last("OnAuthResult").status, STATUS_OK);
}

// The first slot's details fail and the second's succeed: the status is
// Success again, but the sticky flag keeps the session steps from running.
TEST_F(SoftHsmModuleCalls, FailedDetailsOfOneSlotStopTheSessionStepsOfTheNext)
{
    token.addToken("calls-second");
    FaultModule module;
    // The rule hits the first call only, so the second slot's details come from SoftHSM as usual.
    module.failCall("C_GetTokenInfo", 1, CKR_DEVICE_ERROR);
    const auto chain = runFlow(module, makeJob(FlowGoal::Authorize, module.path()));

    EXPECT_EQ(chain->callback.count("OnTokenDetailsFound"), 2u);
    // Event 0 is the report of the initialisation and event 1 the slot list, which makes event 2
    // the details of the first slot.
    EXPECT_EQ(chain->callback.events.at(2).status, STATUS_NO_TOKEN);
    EXPECT_EQ(chain->callback.last("OnTokenDetailsFound").status, STATUS_OK);
    EXPECT_TRUE(chain->stateAt("OnAuthResult").hasError);
    // An authorisation was reported although the module saw neither an open nor a login: the step
    // reports in any case and passes on what it finds.
    EXPECT_EQ(module.callCount("C_OpenSession"), 0u);
    EXPECT_EQ(module.callCount("C_Login"), 0u);
}

TEST_F(SoftHsmModuleCalls, StepsAfterAFailureCallNothing)
{
    FaultModule module;
    FlowJob job = makeJob(FlowGoal::Authorize, module.path());
    job.pin = "0000";
    // Without this the flow would shut the processor down, and the calls below would find no
    // failed state to work on.
    job.deInitAtEnd = false;
    const auto chain = runFlow(module, job);
    ASSERT_TRUE(processor().hasError);
    // The length of the log is the measure: two more steps follow, now with the right PIN, and it
    // must not grow.
    const size_t callsBefore = module.calls().size();

    RecordingCallback later;
    processor().setCallback(&later);
    AuthDetails auth;
    auth.setSlotId(token.slotOf("calls-token"));
    auth.setTokenPin(SoftHsmToken::USER_PIN);
    auth.setOpenMode(OPEN_MODE_READ_WRITE);
    processor().autorizeToken(auth);
    // The old handle is dropped although no C_CloseSession is made for it: the close is guarded by
    // the sticky flag, the clearing of the field is not.
    EXPECT_EQ(processor().sessionHandle, 0u);
    OutputCapture console;
    processor().generateCSR(requestJob(ALIAS, "Kiran Rao"));
    console.finish();

    EXPECT_EQ(module.calls().size(), callsBefore);
    EXPECT_EQ(later.operations(), (std::vector<std::string>{"OnAuthResult", "OnCSRGenerationCompleted"}));
    // Neither step has a result of its own, so both reports repeat the failed login.
    for (const CallbackEvent& event : later.events) {
        EXPECT_EQ(event.status, STATUS_LOGIN_FAILED) << event.operation;
        EXPECT_EQ(event.text, "CKR_PIN_INCORRECT") << event.operation;
    }
    // With the sticky flag set the shutdown skips its close, so nothing overwrites STATUS_RESET
    // and the empty text. Without an earlier failure the close does run, and its outcome is what
    // remains.
    processor().deInitToken();
    EXPECT_EQ(processor().statusCode, STATUS_RESET);
    EXPECT_EQ(processor().currentStatusMsg, "");
    EXPECT_EQ(module.sequence().back(), "C_Finalize");
    EXPECT_EQ(module.callCount("C_CloseSession"), 1u); // only the one after the failed login
    // Looks at the token itself after the shutdown, so that the proof of no key having been made
    // does not rest on the call log alone.
    EXPECT_TRUE(Pkcs11Tool(SoftHsmToken::modulePath(), token.slotOf("calls-token"), SoftHsmToken::USER_PIN)
                    .listObjects()
                    .empty());
}

TEST_F(SoftHsmModuleCalls, DeInitialisationActsOnceAndClosesHandleZero)
{
    FaultModule module;
    RecordingCallback callback;
    processor().initializeLibrary(&callback, module.path());
    ASSERT_TRUE(processor().isLibraryInitialized);

    processor().deInitToken();
    // No session was open: the close goes to handle 0 and SoftHSM refuses it.
    const std::vector<RecordedCall> closed = module.callsOf("C_CloseSession");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].session, 0u);
    EXPECT_EQ(processor().statusCode, STATUS_CLOSE_SESSION_FAILED);
    EXPECT_EQ(processor().currentStatusMsg, "CKR_SESSION_HANDLE_INVALID");
    // The failed close sets the sticky flag, as close failures do, but the shutdown ends with it
    // cleared. Only the status and text tell of the failure, and the next start is not held up by
    // it.
    EXPECT_FALSE(processor().hasError);
    EXPECT_EQ(processor().callback, nullptr);
    EXPECT_EQ(module.callCount("C_Finalize"), 1u);
    // PKCS#11 reserves the argument of C_Finalize and demands a null pointer.
    EXPECT_TRUE(module.callsOf("C_Finalize")[0].argumentNull);

    // The first shutdown has set the pointer to null. It is put back by hand, so that a second
    // shutdown which did more than return would be seen clearing it again.
    processor().callback = &callback;
    const size_t callsBefore = module.calls().size();
    processor().deInitToken();
    EXPECT_EQ(module.calls().size(), callsBefore);
    EXPECT_EQ(processor().statusCode, STATUS_CLOSE_SESSION_FAILED);
    EXPECT_EQ(processor().callback, &callback);
}

// The processor does not check whether it is initialised already; the second call goes through to
// the module, which refuses it. That refusal must leave isLibraryInitialized set, or the shutdown
// would take the processor for not initialised and never call C_Finalize.
TEST_F(SoftHsmModuleCalls, SecondInitialisationIsRefusedByTheModule)
{
    FaultModule module;
    RecordingCallback callback;
    processor().initializeLibrary(&callback, module.path());
    processor().initializeLibrary(&callback, module.path());

    EXPECT_EQ(callback.operations(), (std::vector<std::string>{"OnPexlorInit", "OnPexlorInit"}));
    EXPECT_EQ(callback.events[0].status, STATUS_OK);
    EXPECT_EQ(callback.events[1].status, STATUS_INITIALIZE_FAILED);
    EXPECT_EQ(module.callsOf("C_Initialize").at(1).rv, CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_TRUE(module.callsOf("C_Initialize").at(1).argumentNull);
    EXPECT_TRUE(processor().isLibraryInitialized);
}

// A load that fails while a module is initialised keeps that module, so that
// the shutdown still finalises and unloads it, and a later start succeeds.
TEST_F(SoftHsmModuleCalls, AFailedLoadWhileInitialisedKeepsTheModuleForTheShutdown)
{
    // A FaultModule would keep the file loaded itself, so only its path is used. The loader runs a
    // library's constructor on the first load and its destructor on the last unload, so another
    // holder of the file would hide both from the counters.
    const std::string path = faultModuleWithoutPath("C_Logout");
    // The counters run on through the whole process, so the test looks at differences and not at
    // the numbers themselves.
    const ModuleCounts before = moduleCounts();
    RecordingCallback callback;
    processor().initializeLibrary(&callback, path);
    processor().initializeLibrary(&callback, "/nonexistent/pexlor/module.so");
    EXPECT_TRUE(processor().isLibraryInitialized);
    processor().deInitToken();
    const ModuleCounts afterShutdown = moduleCounts();
    // Two loads were asked for, but the second path does not exist. Had the failed load replaced
    // the handle of the first, the unload and the finalise below would be missing.
    EXPECT_EQ(afterShutdown.loads - before.loads, 1u);
    EXPECT_EQ(afterShutdown.unloads - before.unloads, 1u);
    EXPECT_EQ(afterShutdown.initializeSucceeded - before.initializeSucceeded, 1u);
    EXPECT_EQ(afterShutdown.finalizeCalls - before.finalizeCalls, 1u);

    processor().initializeLibrary(&callback, path);
    processor().deInitToken();
    ASSERT_EQ(callback.events.size(), 3u);
    EXPECT_EQ(callback.events[0].status, STATUS_OK);
    EXPECT_EQ(callback.events[1].status, STATUS_LOAD_LIBRARY_FAILED);
    EXPECT_EQ(callback.events[2].status, STATUS_OK);
    const ModuleCounts after = moduleCounts();
    // After the second round both sides have gone up by the same amount, so no load is left
    // without its unload and no initialisation without its finalise.
    EXPECT_EQ(after.loads - before.loads, after.unloads - before.unloads);
    EXPECT_EQ(after.initializeSucceeded - before.initializeSucceeded, after.finalizeCalls - before.finalizeCalls);
}

// Fills the stack below the caller with a pattern that a structure left
// unfilled there would show.
__attribute__((noinline)) void paintStack()
{
    // Has to reach at least as deep as the frames of the call made afterwards, since the pattern
    // shows only in memory that call uses again.
    unsigned char area[16 * 1024];
    std::memset(area, 0xA5, sizeof(area));
    // The empty assembly statement claims to read the array, so the compiler may not drop the
    // memset as a write that nobody uses.
    asm volatile("" : : "r"(area) : "memory");
}

// The module answers CKR_OK without writing, so the report shows what the structure held before
// the call. It reads as zeros only if the processor clears it first; otherwise bytes of the
// painted pattern could turn up in the strings and flags.
TEST_F(SoftHsmModuleCalls, TokenInformationTheModuleLeavesUnfilledReadsAsZeros)
{
    FaultModule module;
    module.hideUninitialised(true);
    module.leaveTokenInfoUnfilled();
    RecordingCallback callback;
    processor().initializeLibrary(&callback, module.path());
    // Painted after the initialisation, whose own frames would otherwise write over the pattern.
    paintStack();
    processor().getTokenDetails(token.slotOf("calls-token"));
    const CallbackEvent& details = callback.last("OnTokenDetailsFound");
    EXPECT_EQ(details.status, STATUS_OK);
    // 16 and 32 are the fixed widths of these two fields in CK_TOKEN_INFO. Zero bytes are not
    // trimmed, so the strings come back at full length and not empty, as they do after a failed
    // call.
    EXPECT_EQ(details.tokenInfo.getSerialNumber(), std::string(16, '\0'));
    EXPECT_EQ(details.tokenInfo.getManufacturerID(), std::string(32, '\0'));
    EXPECT_EQ(details.tokenInfo.getFlags(), 0u);
    // The slot id does not come from the module's structure but from the argument, so it is right
    // even when the structure stays unfilled.
    EXPECT_EQ(details.tokenInfo.getSlotId(), token.slotOf("calls-token"));
}

// The file itself loads, so this is not reported as a load failure: a missing C_Initialize is
// treated like one that refused. The processor stays uninitialised, and a later shutdown has
// nothing to do.
TEST_F(SoftHsmModuleCalls, ModuleWithoutInitializeIsReportedAsInitialisationFailure)
{
    RecordingCallback callback;
    processor().initializeLibrary(&callback, noInitializeModulePath());
    EXPECT_EQ(callback.operations(), (std::vector<std::string>{"OnPexlorInit"}));
    EXPECT_EQ(callback.events[0].status, STATUS_INITIALIZE_FAILED);
    EXPECT_FALSE(processor().isLibraryInitialized);
}

TEST_F(SoftHsmModuleCalls, SlotListBeyondTenIsReportedAsNoSlots)
{
    struct Case {
        unsigned long present;
        CK_ULONG reported;
        int32_t status;
        const char* message;
        bool hasError;
    };
    // The processor offers room for ten ids. With 11 tokens the module answers
    // CKR_BUFFER_TOO_SMALL, and the report names none rather than the first ten; with 10 all come
    // through, with ids 0x5000 to 0x5009.
    for (const Case& each :
         {Case{11, 0, STATUS_NO_TOKEN, "CKR_BUFFER_TOO_SMALL", true}, Case{10, 10, STATUS_OK, "Success", false}}) {
        SCOPED_TRACE(std::to_string(each.present) + " tokens present");
        FaultModule module;
        module.reportSlots(each.present);
        RecordingCallback callback;
        processor().initializeLibrary(&callback, module.path());
        processor().listTokens();

        const RecordedCall listed = module.callsOf("C_GetSlotList").at(0);
        // CK_TRUE asks for the slots with a token present only.
        EXPECT_EQ(listed.flags, CK_TRUE);
        EXPECT_EQ(listed.countIn, 10u);
        const CallbackEvent& found = callback.last("OnTokensListFound");
        EXPECT_EQ(found.tokenCount, each.reported);
        for (CK_ULONG index = 0; index < each.reported; ++index) {
            EXPECT_EQ(found.slotIds.at(index), FAKE_SLOT_ID_BASE + index);
        }
        EXPECT_EQ(processor().statusCode, each.status);
        EXPECT_EQ(processor().currentStatusMsg, each.message);
        EXPECT_EQ(processor().hasError, each.hasError);
        // Done inside the loop, so that the second row does not start initialised and with the
        // sticky flag set, and while the recorder and the module of this round still exist.
        resetProcessor();
    }
}

// An empty list is a success, unlike the overlong one: count 0 comes with STATUS_OK, and the flow
// ends as there is no slot whose details it could read. It is empty only because runFlow hides
// SoftHSM's free slot.
TEST_F(SoftHsmModuleCalls, NoTokenPresentIsAnEmptyList)
{
    SoftHsmToken empty(std::vector<std::string>{});
    FaultModule module;
    const auto chain = runFlow(module, makeJob(FlowGoal::GenerateCsr, module.path()));
    EXPECT_EQ(chain->callback.last("OnTokensListFound").tokenCount, 0u);
    EXPECT_EQ(chain->stateAt("OnTokensListFound").statusCode, STATUS_OK);
    EXPECT_EQ(chain->callback.count("OnTokenDetailsFound"), 0u);
}

// goal picks a flow that gets as far as the function, and report names the callback at which the
// failure has to show. C_CreateObject is listed twice, because the request stores its key
// information with it and the import its certificate.
struct MissingFunctionCase {
    const char* function;
    FlowGoal goal;
    const char* report;
};

std::ostream& operator<<(std::ostream& stream, const MissingFunctionCase& each)
{
    return stream << each.function << " in " << each.report;
}

// The status and text each failure gives come from the step table.
const MissingFunctionCase MISSING_FUNCTION_CASES[] = {
    {"C_GetSlotList", FlowGoal::TokenDetails, "OnTokensListFound"},
    {"C_GetTokenInfo", FlowGoal::TokenDetails, "OnTokenDetailsFound"},
    {"C_OpenSession", FlowGoal::Authorize, "OnAuthResult"},
    {"C_Login", FlowGoal::Authorize, "OnAuthResult"},
    {"C_GenerateKeyPair", FlowGoal::GenerateCsr, "OnCSRGenerationCompleted"},
    {"C_GetAttributeValue", FlowGoal::GenerateCsr, "OnCSRGenerationCompleted"},
    {"C_CreateObject", FlowGoal::GenerateCsr, "OnCSRGenerationCompleted"},
    {"C_CreateObject", FlowGoal::ImportCertificate, "OnCertificateImported"},
    {"C_FindObjectsInit", FlowGoal::GenerateCsr, "OnCSRGenerationCompleted"},
    {"C_FindObjects", FlowGoal::GenerateCsr, "OnCSRGenerationCompleted"},
    {"C_FindObjectsFinal", FlowGoal::GenerateCsr, "OnCSRGenerationCompleted"},
    {"C_SignInit", FlowGoal::GenerateCsr, "OnCSRGenerationCompleted"},
    {"C_Sign", FlowGoal::GenerateCsr, "OnCSRGenerationCompleted"},
};

// Goes into the test names, which must be unique: the function alone is not enough, since
// C_CreateObject occurs with two goals. The last return serves goals that the table does not use.
std::string goalName(FlowGoal goal)
{
    switch (goal) {
    case FlowGoal::TokenDetails:
        return "TokenDetails";
    case FlowGoal::Authorize:
        return "Authorize";
    case FlowGoal::GenerateCsr:
        return "GenerateCsr";
    case FlowGoal::ImportCertificate:
        return "ImportCertificate";
    }
    return "Other";
}

class SoftHsmMissingFunction : public SoftHsmModuleCalls, public ::testing::WithParamInterface<MissingFunctionCase> {};

// Each variant of the module leaves one function out: the step that needs it
// fails with its own status and "Unknown error", and the flag is set.
TEST_P(SoftHsmMissingFunction, FailsItsStep)
{
    const MissingFunctionCase& each = GetParam();
    // The same function can fail with another status in another flow, so the table is asked by
    // phase as well. Every goal but the import counts as part of the request, the session and slot
    // steps included.
    const steps::StepStatus& step = steps::stepOf(
        each.goal == FlowGoal::ImportCertificate ? steps::Phase::Import : steps::Phase::Request, each.function);
    // A missing function answers as CKR_FUNCTION_NOT_SUPPORTED, which has no name.
    const std::string message = step.fixedText != nullptr ? step.fixedText : "Unknown error";
    ThrowawayCa ca;
    const std::string certificate = ca.issue(throwawayRequest("Y"));
    FaultModule module(faultModuleWithoutPath(each.function));
    FlowJob job = makeJob(each.goal, module.path());
    job.importDetails = importJob(ALIAS, certificate);
    const auto chain = runFlow(module, job);

    const ProcessorSnapshot& state = chain->stateAt(each.report);
    EXPECT_EQ(state.statusCode, step.status);
    EXPECT_EQ(state.message, message);
    EXPECT_TRUE(state.hasError);
    EXPECT_EQ(module.callCount(each.function), 0u);
    // The failure must not cut the shutdown short: the module is still finalised, and that is its
    // last call.
    EXPECT_EQ(module.sequence().back(), "C_Finalize");
}

INSTANTIATE_TEST_SUITE_P(Functions, SoftHsmMissingFunction, ::testing::ValuesIn(MISSING_FUNCTION_CASES),
                         [](const ::testing::TestParamInfo<MissingFunctionCase>& info) {
                             return std::string(info.param.function) + "_" + goalName(info.param.goal);
                         });

TEST_F(SoftHsmModuleCalls, MissingCloseSessionFailsTheCloseAtShutdown)
{
    FaultModule module(faultModuleWithoutPath("C_CloseSession"));
    // The flow stops after the login with its session open, so that the test can run the shutdown
    // itself and see the status it leaves. The close cannot be made, yet C_Finalize still follows
    // and the sticky flag ends clear.
    FlowJob job = makeJob(FlowGoal::Authorize, module.path());
    job.deInitAtEnd = false;
    runFlow(module, job);
    processor().deInitToken();
    EXPECT_EQ(processor().statusCode, STATUS_CLOSE_SESSION_FAILED);
    EXPECT_EQ(processor().currentStatusMsg, "Unknown error");
    EXPECT_FALSE(processor().hasError);
    EXPECT_EQ(module.sequence().back(), "C_Finalize");
}

class SoftHsmRequestWithout : public SoftHsmModuleCalls, public ::testing::WithParamInterface<const char*> {};

// No flow calls C_Logout, and a module without C_Finalize is simply not finalised.
TEST_P(SoftHsmRequestWithout, LogoutOrFinalizeStillSucceeds)
{
    const std::string function = GetParam();
    FaultModule module(faultModuleWithoutPath(function));
    const auto chain = runFlow(module, makeJob(FlowGoal::GenerateCsr, module.path()));
    EXPECT_EQ(chain->callback.last("OnCSRGenerationCompleted").status, STATUS_OK);
    // The processor counts itself as shut down even when the module offers no C_Finalize to call.
    EXPECT_FALSE(processor().isLibraryInitialized);
    EXPECT_EQ(module.callCount("C_Logout"), 0u);
    if (function == "C_Finalize") {
        // SoftHSM stays initialised in this process: finalise it for the next test.
        FaultModule full;
        // The full module passes the call to the same SoftHSM that the variant used, so this ends
        // the initialisation made through the variant. CKR_OK also shows that it was still
        // initialised until here.
        EXPECT_EQ(reinterpret_cast<Fn::C_Finalize::Pointer>(full.symbol(Fn::C_Finalize::name))(nullptr), CKR_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Functions, SoftHsmRequestWithout, ::testing::Values("C_Logout", "C_Finalize"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A whole flow that the test does not hold the module for: it is loaded and
// unloaded once, and initialised and finalised once. (A module file of its
// own: a second initialisation elsewhere in this process leaves the full
// module loaded for good, as the processor does not unload a replaced handle.)
TEST_F(SoftHsmModuleCalls, FlowLoadsAndUnloadsTheModuleOnce)
{
    const ModuleCounts before = moduleCounts();
    // runFlow is not used because it needs a FaultModule, which would hold the module loaded. The
    // free slot is therefore not hidden either, which explains the token count of 2 below.
    ProcessorChain chain(makeJob(FlowGoal::GenerateCsr, faultModuleWithoutPath("C_Logout")));
    OutputCapture console;
    chain.run();
    console.finish();
    const ModuleCounts after = moduleCounts();

    EXPECT_EQ(chain.callback.last("OnCSRGenerationCompleted").status, STATUS_OK);
    // SoftHSM's free slot is listed after the token; the request de-initialised
    // the processor, so its details are neither read nor reported.
    EXPECT_EQ(chain.callback.last("OnTokensListFound").tokenCount, 2u);
    EXPECT_EQ(chain.callback.count("OnTokenDetailsFound"), 1u);
    EXPECT_EQ(after.loads - before.loads, 1u);
    EXPECT_EQ(after.unloads - before.unloads, 1u);
    EXPECT_EQ(after.initializeSucceeded - before.initializeSucceeded, 1u);
    EXPECT_EQ(after.finalizeCalls - before.finalizeCalls, 1u);
}

} // namespace
