// Hostile and odd input through the token exports and genCSR: a table of
// cases, each with what the caller gets back and what the call may do to the
// token. Every case must return a clear status or the empty text, change
// nothing on the token beyond what the call is for, and leave no module
// initialised or loaded.
#include <gtest/gtest.h>

#include <link.h>

#include <cstdlib>
#include <filesystem>

#include "OutputCapture.h"
#include "RobustnessFixture.h"
#include "TokenExportsFixture.h"
#include "crypto/X509Utils.h"
#include "token/ProcessorStatus.h"

namespace {

// The input the cases draw on, made once per test program.
struct BadInputs {
    std::string rsaKey;       // PKCS#1, unencrypted
    std::string ecKey;        // PKCS#8
    std::string dsaKey;       // traditional DSA form
    std::string encryptedKey; // the RSA key under a pass phrase
    std::string truncatedKey; // the RSA key cut in half
    std::string certificate;  // issued by ca for a throwaway request
    std::string chain;        // certificate, then the CA's certificate
    std::string certificateRequest;
    std::string certificateDerBytes; // holds zero bytes
    // As a member it is constructed before the constructor body runs, which needs it to issue the
    // certificate and to append the CA's own certificate to the chain.
    ThrowawayCa ca;

    // The order matters: the encrypted and the truncated key are made from rsaKey, the certificate
    // from the request, and the chain and the DER bytes from the certificate.
    BadInputs()
    {
        rsaKey = generateRsaKeyPem(true);
        ecKey = opensslOutput({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
        dsaKey = opensslOutput({"dsaparam", "-noout", "-genkey", "1024"});
        encryptedKey = opensslOutput({"rsa", "-aes128", "-passout", "pass:secret", "-traditional"}, rsaKey);
        // The cut keeps the opening PEM line and loses the closing one, so the text starts like a
        // key and never ends as one.
        truncatedKey = rsaKey.substr(0, rsaKey.size() / 2);
        certificateRequest = throwawayRequest("Bad Input");
        certificate = ca.issue(certificateRequest);
        chain = certificate + ca.certificatePem();
        certificateDerBytes = certificateDer(certificate);
        // ImportDerWithAZeroByte depends on this byte. Without it that case would no longer test
        // what its name says, so the setup fails instead.
        if (certificateDerBytes.find('\0') == std::string::npos) {
            throw std::runtime_error("the certificate's DER holds no zero byte");
        }
    }

    // Throws when openssl fails or prints nothing. An empty key must not slip through: the rows
    // for unusable keys expect an empty answer, and an empty key could give them that for the
    // wrong reason. The message uses arguments[0], so the list must not be empty.
    static std::string opensslOutput(const std::vector<std::string>& arguments, const std::string& input = "")
    {
        const CommandResult result = runOpenssl(arguments, input);
        if (result.exitStatus != 0 || result.output.empty()) {
            throw std::runtime_error("openssl " + arguments[0] + " failed: " + result.errors);
        }
        return result.output;
    }
};

const BadInputs& inputs()
{
    // Made at the first call and not at program start, so no openssl process runs until a test
    // needs the input. If the constructor throws, the exception reaches that caller and the next
    // call tries again.
    static const BadInputs made;
    return made;
}

// The file of a library this process has loaded, found by a part of its name.
std::string loadedLibrary(const std::string& nameFragment)
{
    // dl_iterate_phdr takes a plain function pointer and one void pointer. The lambda can
    // therefore capture nothing, and this struct carries the fragment in and the result out.
    struct Search {
        const std::string* fragment;
        std::string found;
    } search{&nameFragment, std::string()};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* current = static_cast<Search*>(data);
            const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            // Only the first match is kept; later libraries whose names also contain the fragment
            // do not replace it.
            if (current->found.empty() && name.find(*current->fragment) != std::string::npos) {
                current->found = name;
            }
            // Zero lets the iteration go on; any other value would end it.
            return 0;
        },
        &search);
    // Empty when no loaded library matches. The fixture passes the result to copy_file, which then
    // throws, so a missing library shows up as a failed setup.
    return search.found;
}

// GenerateCsr and GenCsr are different exports: the first makes its key pair on the token through
// a module, the second signs with the private key text it is handed and leaves the token alone.
enum class Export { GenerateCsr, ImportCert, SerialDetails, GenCsr, ImportPfx };

// Unchanged and Empty can be told apart only because fillBuffer puts known bytes into the buffer
// before the call under test.
enum class Answer {
    None,            // importCert and importPFX return a number only
    Unchanged,       // the buffer as it was before the call
    Empty,           // the empty text, all 2048 bytes zero
    Request,         // a PEM request that openssl verifies
    TokenlessSerial, // the device identifier and "$@Windows"
};

// What the call may do on the token: nothing, a key pair with its
// key-information object, or one certificate, under the record's alias.
enum class TokenChange { None, KeyPair, Certificate };

// The module paths a case can name besides the recording module.
struct ModulePaths {
    std::string recording;
    std::string directory;
    std::string notALibrary;
    std::string notAModule; // a real library without PKCS#11 functions
    std::string highBytes;  // the recording module under a folder name with bytes above 127
};

// One row of the table. prepare runs after the fixture has set the module path to the recording
// module, so a row that leaves the path alone uses that module. privateKey starts as the good RSA
// key and matters only to GenCsr. PrintTo makes a failure show the row's name instead of its raw
// bytes.
struct BadInputCase {
    const char* name;
    Export call;
    void (*prepare)(RequestTexts& texts, std::string& privateKey, const ModulePaths& paths);
    // The record's resultStatus after the call, or what importCert or importPFX returns.
    int32_t status;
    Answer answer;
    TokenChange change;
    friend void PrintTo(const BadInputCase& value, std::ostream* out) { *out << value.name; }
};

// Gives every subject field the same text. The e-mail address is not among them, so callers that
// need it odd set it themselves.
void setSubject(RequestTexts& texts, const std::string& value)
{
    for (std::string* field : {&texts.commonName,
                               &texts.subjectSerialNumber,
                               &texts.state,
                               &texts.postalCode,
                               &texts.telephoneNumber,
                               &texts.pseudonym,
                               &texts.org,
                               &texts.orgUnit,
                               &texts.country}) {
        *field = value;
    }
}

// Also undoes the module path that the fixture has set. The fields are cleared one by one after
// the reset, so the result does not depend on what a fresh RequestTexts holds.
void emptyEveryText(RequestTexts& texts, std::string& privateKey, const ModulePaths&)
{
    texts = RequestTexts{};
    setSubject(texts, "");
    texts.tokenPin.clear();
    texts.modulePath.clear();
    texts.aliasName.clear();
    texts.certificateData.clear();
    texts.emailAddress.clear();
    texts.encryptionKeyFlag.clear();
    texts.rootCertificateFlag.clear();
    privateKey.clear();
}

// Every text empty but the module path, and the PIN when withPin.
template <bool withPin>
void emptyButModule(RequestTexts& texts, std::string& privateKey, const ModulePaths& paths)
{
    // Emptying comes first, because it would otherwise wipe the module path and the PIN set below.
    emptyEveryText(texts, privateKey, paths);
    texts.modulePath = paths.recording;
    if (withPin) {
        texts.tokenPin = SoftHsmToken::USER_PIN;
    }
}

void subjectOf4Kb(RequestTexts& texts, std::string&, const ModulePaths&)
{
    setSubject(texts, std::string(4096, 'a'));
    // "@example.org" is 12 bytes long, so 4084 + 12 makes the address 4096 bytes, the same length
    // as the subject fields.
    texts.emailAddress = std::string(4084, 'b') + "@example.org";
}

void subjectAbove127(RequestTexts& texts, std::string&, const ModulePaths&)
{
    // Mixes three kinds of bytes: a lone FC, which is not valid UTF-8, the pair C3 A9, which is,
    // and FF 80, which cannot occur in UTF-8. Both kinds of request must still succeed with them.
    setSubject(texts, "M\xFCller \xC3\xA9t\xC3\xA9 \xFF\x80");
    texts.emailAddress = "m\xFCller@example.org";
}

// The alias names the key pair of a request and the certificate of an import.
void aliasOf1000Bytes(RequestTexts& texts, std::string&, const ModulePaths&)
{
    texts.aliasName = std::string(1000, 'k');
    texts.certificateData = inputs().certificate;
}

// Shared by a request and an import, like the long alias: the certificate matters only to the
// import. Both rows expect success, so an empty alias is accepted and is not an error.
void emptyAlias(RequestTexts& texts, std::string&, const ModulePaths&)
{
    texts.aliasName.clear();
    texts.certificateData = inputs().certificate;
}

void pinOf300Bytes(RequestTexts& texts, std::string&, const ModulePaths&)
{
    texts.tokenPin = std::string(300, '1');
}

void requestTooLong(RequestTexts& texts, std::string&, const ModulePaths&)
{
    // The address is 1500 + 12 = 1512 bytes, which base64 turns into 2016 characters. With the PEM
    // lines, the public key and the signature added, the text no longer fits the 2048 bytes of the
    // buffer, although the address alone would.
    texts.emailAddress = std::string(1500, 'a') + "@example.org";
}

// The member pointer is a template argument, so each instance is an ordinary function that fits
// BadInputCase::prepare. The table names only the member; inputs() is first called when a case
// runs, not while the table is being initialised.
template <std::string BadInputs::*certificate>
void certificateFrom(RequestTexts& texts, std::string&, const ModulePaths&)
{
    texts.certificateData = inputs().*certificate;
    // Differs from the alias of the certificate stored in SetUp, so the new object is counted
    // apart from the kept one.
    texts.aliasName = "bad-input-certificate";
}

void privateKeyAsCertificate(RequestTexts& texts, std::string&, const ModulePaths&)
{
    texts.certificateData = inputs().rsaKey;
}

template <std::string BadInputs::*key>
void softwareKey(RequestTexts&, std::string& privateKey, const ModulePaths&)
{
    privateKey = inputs().*key;
}

template <std::string ModulePaths::*path>
void moduleAt(RequestTexts& texts, std::string&, const ModulePaths& paths)
{
    texts.modulePath = paths.*path;
}

// The control case: with nothing changed the request must succeed, which shows that the failures
// in other rows come from their odd input and not from the setup.
void nothingOdd(RequestTexts&, std::string&, const ModulePaths&) {}

// A few rows look inconsistent but record real behaviour. A token request that cannot be built
// still expects KeyPair, because the keys exist before the request text is made. genCSR rows
// expect UNTOUCHED_STATUS, as that export does not report through resultStatus. importPFX rows
// expect 0 even on bad input. Serial details without a loadable module give the tokenless text and
// no status, while a library that is no module gives STATUS_INITIALIZE_FAILED and leaves the
// buffer alone.
const BadInputCase badInputCases[] = {
    // Empty texts.
    {"RequestWithEveryTextEmpty",
     Export::GenerateCsr,
     emptyEveryText,
     STATUS_LOAD_LIBRARY_FAILED,
     Answer::Unchanged,
     TokenChange::None},
    {"RequestWithOnlyTheModule",
     Export::GenerateCsr,
     emptyButModule<false>,
     STATUS_LOGIN_FAILED,
     Answer::Unchanged,
     TokenChange::None},
    {"RequestWithOnlyModuleAndPin",
     Export::GenerateCsr,
     emptyButModule<true>,
     STATUS_OK,
     Answer::Request,
     TokenChange::KeyPair},
    {"ImportWithEveryTextEmpty",
     Export::ImportCert,
     emptyEveryText,
     STATUS_LOAD_LIBRARY_FAILED,
     Answer::None,
     TokenChange::None},
    {"ImportWithOnlyModuleAndPin",
     Export::ImportCert,
     emptyButModule<true>,
     PARSE_CERT_FAILED,
     Answer::None,
     TokenChange::None},
    {"SerialDetailsWithEveryTextEmpty",
     Export::SerialDetails,
     emptyEveryText,
     UNTOUCHED_STATUS,
     Answer::TokenlessSerial,
     TokenChange::None},
    {"SoftwareRequestWithEveryTextEmpty",
     Export::GenCsr,
     emptyEveryText,
     UNTOUCHED_STATUS,
     Answer::Empty,
     TokenChange::None},
    {"ImportPfxWithEveryTextEmpty", Export::ImportPfx, emptyEveryText, 0, Answer::None, TokenChange::None},
    // Subject fields.
    {"RequestWithSubjectOf4Kb",
     Export::GenerateCsr,
     subjectOf4Kb,
     STATUS_CSR_BUILD_FAILED,
     Answer::Empty,
     TokenChange::KeyPair},
    {"SoftwareRequestWithSubjectOf4Kb",
     Export::GenCsr,
     subjectOf4Kb,
     UNTOUCHED_STATUS,
     Answer::Empty,
     TokenChange::None},
    {"RequestWithSubjectBytesAbove127",
     Export::GenerateCsr,
     subjectAbove127,
     STATUS_OK,
     Answer::Request,
     TokenChange::KeyPair},
    {"SoftwareRequestWithSubjectBytesAbove127",
     Export::GenCsr,
     subjectAbove127,
     UNTOUCHED_STATUS,
     Answer::Request,
     TokenChange::None},
    // Alias and PIN.
    {"RequestWithAliasOf1000Bytes",
     Export::GenerateCsr,
     aliasOf1000Bytes,
     STATUS_OK,
     Answer::Request,
     TokenChange::KeyPair},
    {"RequestWithEmptyAlias", Export::GenerateCsr, emptyAlias, STATUS_OK, Answer::Request, TokenChange::KeyPair},
    {"ImportWithAliasOf1000Bytes",
     Export::ImportCert,
     aliasOf1000Bytes,
     STATUS_OK,
     Answer::None,
     TokenChange::Certificate},
    {"ImportWithEmptyAlias", Export::ImportCert, emptyAlias, STATUS_OK, Answer::None, TokenChange::Certificate},
    {"RequestWithPinOf300Bytes",
     Export::GenerateCsr,
     pinOf300Bytes,
     STATUS_LOGIN_FAILED,
     Answer::Unchanged,
     TokenChange::None},
    {"ImportWithPinOf300Bytes",
     Export::ImportCert,
     pinOf300Bytes,
     STATUS_LOGIN_FAILED,
     Answer::None,
     TokenChange::None},
    {"ImportPfxWithPinOf300Bytes", Export::ImportPfx, pinOf300Bytes, 0, Answer::None, TokenChange::None},
    // A request text longer than the buffer holds.
    {"RequestTooLongForTheBuffer",
     Export::GenerateCsr,
     requestTooLong,
     STATUS_CSR_BUILD_FAILED,
     Answer::Empty,
     TokenChange::KeyPair},
    {"SoftwareRequestTooLongForTheBuffer",
     Export::GenCsr,
     requestTooLong,
     UNTOUCHED_STATUS,
     Answer::Empty,
     TokenChange::None},
    // Certificates to import.
    {"ImportTheFirstOfAChain",
     Export::ImportCert,
     certificateFrom<&BadInputs::chain>,
     STATUS_OK,
     Answer::None,
     TokenChange::Certificate},
    {"ImportACertificateRequest",
     Export::ImportCert,
     certificateFrom<&BadInputs::certificateRequest>,
     PARSE_CERT_FAILED,
     Answer::None,
     TokenChange::None},
    {"ImportAPrivateKey",
     Export::ImportCert,
     privateKeyAsCertificate,
     PARSE_CERT_FAILED,
     Answer::None,
     TokenChange::None},
    {"ImportDerWithAZeroByte",
     Export::ImportCert,
     certificateFrom<&BadInputs::certificateDerBytes>,
     PARSE_CERT_FAILED,
     Answer::None,
     TokenChange::None},
    // Private keys for the software request.
    {"SoftwareRequestWithAnRsaKey",
     Export::GenCsr,
     softwareKey<&BadInputs::rsaKey>,
     UNTOUCHED_STATUS,
     Answer::Request,
     TokenChange::None},
    {"SoftwareRequestWithAnEcKey",
     Export::GenCsr,
     softwareKey<&BadInputs::ecKey>,
     UNTOUCHED_STATUS,
     Answer::Empty,
     TokenChange::None},
    {"SoftwareRequestWithADsaKey",
     Export::GenCsr,
     softwareKey<&BadInputs::dsaKey>,
     UNTOUCHED_STATUS,
     Answer::Empty,
     TokenChange::None},
    {"SoftwareRequestWithAnEncryptedKey",
     Export::GenCsr,
     softwareKey<&BadInputs::encryptedKey>,
     UNTOUCHED_STATUS,
     Answer::Empty,
     TokenChange::None},
    {"SoftwareRequestWithATruncatedKey",
     Export::GenCsr,
     softwareKey<&BadInputs::truncatedKey>,
     UNTOUCHED_STATUS,
     Answer::Empty,
     TokenChange::None},
    // Module paths.
    {"RequestWithADirectoryAsModule",
     Export::GenerateCsr,
     moduleAt<&ModulePaths::directory>,
     STATUS_LOAD_LIBRARY_FAILED,
     Answer::Unchanged,
     TokenChange::None},
    {"ImportWithAFileThatIsNoLibraryAsModule",
     Export::ImportCert,
     moduleAt<&ModulePaths::notALibrary>,
     STATUS_LOAD_LIBRARY_FAILED,
     Answer::None,
     TokenChange::None},
    {"SerialDetailsWithALibraryThatIsNoModule",
     Export::SerialDetails,
     moduleAt<&ModulePaths::notAModule>,
     STATUS_INITIALIZE_FAILED,
     Answer::Unchanged,
     TokenChange::None},
    {"ImportPfxWithALibraryThatIsNoModule",
     Export::ImportPfx,
     moduleAt<&ModulePaths::notAModule>,
     0,
     Answer::None,
     TokenChange::None},
    {"RequestWithAModulePathAbove127",
     Export::GenerateCsr,
     moduleAt<&ModulePaths::highBytes>,
     STATUS_OK,
     Answer::Request,
     TokenChange::KeyPair},
    {"NothingOddAtAll", Export::GenerateCsr, nothingOdd, STATUS_OK, Answer::Request, TokenChange::KeyPair},
};

// The constructor lays out the module paths, and SetUp puts objects on the token that must
// survive. The test then lets the row alter request.texts, calls fillBuffer and callExport in that
// order, and compares the token's objects before and after.
class BadInputTest : public TokenExportsTest, public ::testing::WithParamInterface<BadInputCase> {
protected:
    BadInputTest()
    {
        paths.recording = faultModulePath();
        paths.directory = files.path();
        paths.notALibrary = files.file("module.so");
        writeFile(paths.notALibrary, "this is not a shared library\n");
        paths.notAModule = files.file("libnot-a-module.so");
        // A copy under its own path is needed because libcurl itself is already loaded in this
        // process. Only with a separate file can the test tell whether the call left this library
        // loaded.
        std::filesystem::copy_file(loadedLibrary("libcurl"), paths.notAModule);
        // The literal is split because a hex escape takes every hex digit that follows: in one
        // piece, \xF6d would swallow the d. The lone F6 is not valid UTF-8, while C3 A9 is.
        const std::filesystem::path highFolder = std::filesystem::path(files.path()) / "m\xF6"
                                                                                       "dul\xC3\xA9";
        std::filesystem::create_directory(highFolder);
        paths.highBytes = (highFolder / "libmodule.so").string();
        std::filesystem::copy_file(faultModulePath(), paths.highBytes);
        // The default for every row; prepare runs later and may replace it.
        request.texts.modulePath = paths.recording;
    }

    // What every case must leave alone: a key pair with its key-information
    // object, and a certificate under another alias.
    void SetUp() override
    {
        RequestRecord earlier;
        earlier.texts.modulePath = SoftHsmToken::modulePath();
        earlier.texts.aliasName = "kept-alias";
        OutputCapture console;
        host.generateCSR(earlier.refresh());
        console.finish();
        ASSERT_EQ(earlier.status(), STATUS_OK);
        FaultModule module;
        module.hideUninitialised(true);
        earlier.texts.modulePath = module.path();
        earlier.texts.certificateData = inputs().certificate;
        ASSERT_EQ(host.importCert(earlier.refresh()), STATUS_OK);
        // Three objects from the request (private key, public key, key information) and one
        // certificate. The test would prove little about untouched objects if any of these were
        // missing, so the case stops here.
        ASSERT_EQ(objectsOn("pexlor-token").size(), 4u);
    }

    // Known bytes in the buffer the call returns; importPFX takes its PIN from
    // the record that this makes current, by an importCert that finds no module.
    std::string fillBuffer(Export call)
    {
        TokenRequest* record = request.refresh();
        if (call == Export::GenerateCsr || call == Export::GenCsr) {
            // genCSR fills the buffer that generateCSR returns too. It uses the good RSA key, not
            // the row's, and adds nothing to the token, so the object counts stay valid.
            return bufferBytes(host.genCSR(record, inputs().rsaKey.c_str()));
        }
        if (call == Export::SerialDetails) {
            // The row's own path may name no usable module, so the recording module is used to get
            // a first answer. Only the record is changed: request.texts keeps the row's path, from
            // which callExport refreshes the record.
            record->modulePath = paths.recording.c_str();
            return bufferBytes(host.getTokenSerialDetails(record));
        }
        if (call == Export::ImportPfx) {
            record->modulePath = "";
            host.importCert(record);
        }
        // importCert and importPFX return no text; their rows have Answer::None, so this value is
        // not compared.
        return std::string();
    }

    // Runs the case's export on the record; fills status and buffer.
    void callExport(Export call, const std::string& privateKey, int32_t& status, std::string& buffer)
    {
        TokenRequest* record = request.refresh();
        // Set directly before the call, so that a row expecting UNTOUCHED_STATUS shows that the
        // export itself wrote no status and nothing from fillBuffer remains.
        record->resultStatus = UNTOUCHED_STATUS;
        switch (call) {
        case Export::GenerateCsr: {
            OutputCapture console;
            buffer = bufferBytes(host.generateCSR(record));
            status = record->resultStatus;
            break;
        }
        case Export::ImportCert:
            status = host.importCert(record);
            break;
        case Export::SerialDetails:
            buffer = bufferBytes(host.getTokenSerialDetails(record));
            status = record->resultStatus;
            break;
        case Export::GenCsr:
            buffer = bufferBytes(host.genCSR(record, privateKey.c_str()));
            status = record->resultStatus;
            break;
        case Export::ImportPfx:
            // importPFX gets its module path as an argument, so the row's path is passed here and
            // does not come from a record. The answer is the returned number; resultStatus is not
            // read.
            status = host.importPFX("first.pfx", "second.pfx", request.texts.modulePath.c_str());
            break;
        }
    }

    // The identifier depends on the machine, so the expected text is built from the library's own
    // answer. The returned text belongs to the caller, who must free it.
    std::string tokenlessSerialText()
    {
        char* identifier = host.getHardDriveNumber();
        const std::string text = std::string(identifier) + "$@Windows";
        std::free(identifier);
        return text;
    }

    // Objects are matched by their ID, which holds the bytes of the alias: alias "12" is looked up
    // as 3132. An empty alias matches objects with an empty ID. It reads request.texts, so it must
    // be called after prepare has set the alias.
    int countWithAlias(const std::vector<Pkcs11ToolObject>& objects, const std::string& kind) const
    {
        const std::string aliasHex = toHex(request.texts.aliasName);
        return static_cast<int>(std::count_if(objects.begin(), objects.end(), [&](const Pkcs11ToolObject& object) {
            return object.kind == kind && object.idHex == aliasHex;
        }));
    }

    TempDir files{"pexlor-bad-input"};
    ModulePaths paths;
};

TEST_P(BadInputTest, AnswersClearlyAndChangesOnlyWhatTheCallIsFor)
{
    const BadInputCase& badInput = GetParam();
    std::string privateKey = inputs().rsaKey;
    // Must come before fillBuffer and callExport, which both build the record from these texts.
    badInput.prepare(request.texts, privateKey, paths);
    const Pkcs11Tool tool = toolFor("pexlor-token");
    // Taken after SetUp and before any export of this case, so the kept objects are part of the
    // baseline and do not count as added.
    const std::vector<std::string> blocksBefore = objectBlocks(tool);
    const std::vector<Pkcs11ToolObject> objectsBefore = tool.listObjects();

    std::string bufferBefore;
    int32_t status = 0;
    std::string buffer;
    const ModuleUse use = runThroughModule(
        paths.recording,
        [](FaultModule&) {},
        [&] {
            // The known bytes must be in place before the export under test runs. Both calls
            // happen inside runThroughModule, so the record of module use covers the preparation
            // as well.
            bufferBefore = fillBuffer(badInput.call);
            callExport(badInput.call, privateKey, status, buffer);
        });

    EXPECT_EQ(status, badInput.status);
    switch (badInput.answer) {
    case Answer::None:
        break;
    case Answer::Unchanged:
        EXPECT_EQ(buffer, bufferBefore);
        break;
    case Answer::Empty:
        EXPECT_EQ(buffer, bufferHolding(""));
        break;
    case Answer::Request: {
        // Reading as a C string stops at the first zero byte. The next check compares the whole
        // buffer with that text, so bytes left behind it by a longer earlier answer would fail the
        // case.
        const std::string pem = buffer.c_str();
        EXPECT_EQ(buffer, bufferHolding(pem));
        // rfind with position 0 can match only at the start, so the text must begin with this
        // line, with nothing before it.
        EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u) << pem;
        std::string diagnostics;
        EXPECT_TRUE(requestVerifies(pem, &diagnostics)) << diagnostics;
        break;
    }
    case Answer::TokenlessSerial:
        EXPECT_EQ(buffer, bufferHolding(tokenlessSerialText()));
        break;
    }

    // No module left behind: neither the recording module, nor the one the case named.
    EXPECT_TRUE(leftNothingBehind(use));
    for (const std::string& path : {paths.notAModule, paths.highBytes}) {
        EXPECT_FALSE(libraryLoaded(path)) << path;
    }

    const std::vector<std::string> blocksAfter = objectBlocks(tool);
    const std::vector<Pkcs11ToolObject> objectsAfter = tool.listObjects();
    // Lists the blocks from before that are absent afterwards. An object whose description changed
    // counts as missing too, so this also catches a kept object that was altered.
    EXPECT_TRUE(blocksMissing(blocksBefore, blocksAfter).empty()) << "an object left the token";
    // The same comparison the other way round: blocks that exist only after the call are the ones
    // it added.
    const size_t added = blocksMissing(blocksAfter, blocksBefore).size();
    switch (badInput.change) {
    case TokenChange::None:
        EXPECT_EQ(added, 0u);
        break;
    case TokenChange::KeyPair:
        // Private key, public key and key-information object. The checks below compare with the
        // earlier counts, so they hold whatever was on the token before.
        EXPECT_EQ(added, 3u);
        EXPECT_EQ(countWithAlias(objectsAfter, "Private Key Object"),
                  countWithAlias(objectsBefore, "Private Key Object") + 1);
        EXPECT_EQ(countWithAlias(objectsAfter, "Public Key Object"),
                  countWithAlias(objectsBefore, "Public Key Object") + 1);
        // Counted by kind and not by alias, unlike the two keys. Together with the total of three,
        // this accounts for each added object.
        EXPECT_EQ(countKind(objectsAfter, "Data object"), countKind(objectsBefore, "Data object") + 1);
        break;
    case TokenChange::Certificate:
        EXPECT_EQ(added, 1u);
        EXPECT_EQ(countWithAlias(objectsAfter, "Certificate Object"),
                  countWithAlias(objectsBefore, "Certificate Object") + 1);
        break;
    }
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, ::testing::ValuesIn(badInputCases),
                         [](const ::testing::TestParamInfo<BadInputCase>& info) { return info.param.name; });

// Built on TokenExportsTest directly, so it runs without the module paths and the kept objects
// that BadInputTest prepares.
class CertificateChainTest : public TokenExportsTest {};

// Of a chain only the first certificate is stored, byte for byte.
TEST_F(CertificateChainTest, TheFirstCertificateIsStored)
{
    FaultModule module;
    routeThrough(module, false);
    request.texts.certificateData = inputs().chain;
    request.texts.aliasName = "chain-alias";
    ASSERT_EQ(host.importCert(request.refresh()), STATUS_OK);
    // The object is read back by its ID, the alias in hex, and compared with the DER of the first
    // certificate alone. Storing the CA's certificate, or the chain as a whole, would give
    // different bytes.
    EXPECT_EQ(toolFor("pexlor-token").readObjectById("cert", toHex("chain-alias")),
              certificateDer(inputs().certificate));
}

} // namespace
