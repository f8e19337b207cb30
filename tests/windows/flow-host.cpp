// Runs the token flows of PexlorToken.dll under Wine as a Windows host does:
// loads the DLL by wide path, takes every export by ordinal (checked against
// the same export by name) and calls it with cdecl, on the soft token behind
// the test module. What the flows leave is read from the module's call log
// and, through the module's own PKCS#11 functions, from the token. The
// request, the stored certificate and the key data go into the work folder
// for the script to judge with openssl; the host waits there for the
// certificate the script issues to the request.
//   flow-host.exe <PexlorToken.dll> <module folder> <work folder>
// The module folder holds pexlor-softtoken.dll, and a copy of it in the
// subfolder named "modul" and e-acute. Prints "ok:", "FAIL:" and "case:"
// lines and key=value lines; exits non-zero when a check failed.
#include <shlobj.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "FlowHostSupport.h"
#include "SoftToken.h"
#include "crypto/X509Utils.h"
#include "token/ProcessorStatus.h"

namespace {

using namespace flowhost;

// bufferCopy reads this many bytes from whatever pointer an export returns, so the library's
// result buffers must be at least this long. A larger value here would read past them.
constexpr size_t RESULT_BUFFER_LENGTH = 2048;
constexpr UINT WINDOWS_WESTERN_CODE_PAGE = 1252;
// The upper limit for the script to issue the certificate. importIssuedCertificate looks every 100
// ms, so this allows roughly 1200 looks.
constexpr auto CERTIFICATE_WAIT = std::chrono::seconds(120);

// decltype takes each pointer type from the declared function, so a changed signature or calling
// convention shows up when the host is compiled instead of upsetting the stack at run time. The
// operand is not evaluated, so the host needs no import of these functions.
struct Exports {
    decltype(&::genCSR) genCSR = nullptr;
    decltype(&::generateCSR) generateCSR = nullptr;
    decltype(&::getHardDriveNumber) getHardDriveNumber = nullptr;
    decltype(&::getTokenSerialDetails) getTokenSerialDetails = nullptr;
    decltype(&::gtp) gtp = nullptr;
    decltype(&::importCert) importCert = nullptr;
    decltype(&::importPFX) importPFX = nullptr;
    decltype(&::pdr) pdr = nullptr;
    decltype(&::testFun) testFun = nullptr;
};

// Function is deduced from the slot, which ties the cast to the type declared in Exports. The slot
// gets the address found by ordinal; the name serves to check that both ways lead to the same
// export.
template <typename Function>
void resolve(Checks& checks, HMODULE library, WORD ordinal, const char* name, Function& slot)
{
    const FARPROC byName = GetProcAddress(library, name);
    // MAKEINTRESOURCEA puts the number in the low word of a pointer whose upper part is zero; that
    // is how GetProcAddress tells an ordinal from a name.
    const FARPROC byOrdinal = GetProcAddress(library, MAKEINTRESOURCEA(ordinal));
    checks.check(byName != nullptr && byName == byOrdinal,
                 std::string("export ") + name + " is ordinal " + std::to_string(ordinal));
    // FARPROC and Function are unrelated function types. Going through void* avoids the compiler's
    // warning about a direct cast between them.
    slot = reinterpret_cast<Function>(reinterpret_cast<void*>(byOrdinal));
}

Exports resolveExports(Checks& checks, HMODULE library)
{
    Exports exports;
    // The names stand in alphabetical order and the ordinals count up with them from 1 to 9. A
    // caller that binds by number depends on these pairs, so a renumbered export fails here.
    resolve(checks, library, 1, "genCSR", exports.genCSR);
    resolve(checks, library, 2, "generateCSR", exports.generateCSR);
    resolve(checks, library, 3, "getHardDriveNumber", exports.getHardDriveNumber);
    resolve(checks, library, 4, "getTokenSerialDetails", exports.getTokenSerialDetails);
    resolve(checks, library, 5, "gtp", exports.gtp);
    resolve(checks, library, 6, "importCert", exports.importCert);
    resolve(checks, library, 7, "importPFX", exports.importPFX);
    resolve(checks, library, 8, "pdr", exports.pdr);
    resolve(checks, library, 9, "testFun", exports.testFun);
    return exports;
}

// Converts in two passes: the first asks for the size, the second fills the string. Because the
// input length is -1, the size includes the terminating zero: L"C:\\w" has 4 characters and gives
// 5 in a single-byte code page, cut back to 4 at the end.
std::string narrow(const std::wstring& text, UINT codePage)
{
    const int length = WideCharToMultiByte(codePage, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    // A failed size query gives 0. One byte is kept even then so that &narrowed[0] is a valid
    // address; the second call, given length 0, writes nothing and the result is an empty string.
    std::string narrowed(static_cast<size_t>(length > 0 ? length : 1), '\0');
    WideCharToMultiByte(codePage, 0, text.c_str(), -1, &narrowed[0], length, nullptr, nullptr);
    narrowed.resize(std::strlen(narrowed.c_str()));
    return narrowed;
}

// PKCS#11 token fields have a fixed width, are filled with blanks and carry no terminator. A text
// of 6 characters at width 16 gets 10 blanks behind it; a longer one is cut to the width.
std::string fixedField(const char* text, size_t width)
{
    std::string field(text);
    field.resize(width, ' ');
    return field;
}

// What the token path writes: serial number and manufacturer at full width.
std::string softTokenSerialText()
{
    // 16 + 2 + 32 gives 50 characters, with the padding blanks of both fields kept.
    return fixedField(softtoken::TOKEN_SERIAL, 16) + "$@" + fixedField(softtoken::TOKEN_MANUFACTURER, 32);
}

// Copies past the terminator on purpose, so that comparing two copies also finds a change behind
// the text. A null pointer gives an empty string, which never equals the copy of a real buffer.
std::string bufferCopy(const char* buffer)
{
    return buffer == nullptr ? std::string() : std::string(buffer, RESULT_BUFFER_LENGTH);
}

// The text at the start of a result buffer, with the zero fill checked behind it.
void checkBufferText(Checks& checks, const char* buffer, const std::string& want, const std::string& what)
{
    // Building a std::string from a null pointer is undefined, so a missing buffer is reported and
    // the remaining checks are skipped.
    if (buffer == nullptr) {
        checks.check(false, what + ": no buffer");
        return;
    }
    checks.equal(std::string(buffer), want, what);
    const std::string whole = bufferCopy(buffer);
    // The search starts right behind the expected text. For "CKR_DEVICE_MEMORY", 17 characters,
    // bytes 17 to 2047 must be zero; the tail of a longer text written earlier, such as a PEM
    // request, would be found here.
    checks.check(whole.find_first_not_of('\0', want.size()) == std::string::npos,
                 what + ": zero bytes to the end of the buffer");
}

// After every export the module is left de-initialised: the host can initialise it.
void checkLeftFinalized(Checks& checks, const TestModule& module)
{
    // Clears the fault rules first, since a rule on C_Initialize would otherwise hit the host's
    // own call below. It also empties the call log, so a flow must check its call counts before it
    // comes here.
    module.reset();
    // A module that is still initialised answers CKR_CRYPTOKI_ALREADY_INITIALIZED instead of
    // CKR_OK.
    const CK_RV rv = module.get<Fn::C_Initialize>()(nullptr);
    checks.equal(rv, CKR_OK, "the module was left de-initialised");
    if (rv == CKR_OK) {
        // Undoes the host's own initialisation, so the next export again meets a de-initialised
        // module.
        module.get<Fn::C_Finalize>()(nullptr);
    }
    module.reset();
}

// The flows build on each other and must run in the order wmain gives. The two serial-details
// flows share a buffer address, generateRequest leaves the key pair and the request text that
// later flows count and compare, and importPfx needs the record of importIssuedCertificate.
// Checks, exports and module are held by reference and must outlive the object.
class Flows {
public:
    Flows(Checks& checks, const Exports& exports, const TestModule& module, std::string modulePath,
          std::string moduleFolder, std::string workFolder)
        : checks(checks), exports(exports), module(module), modulePath(std::move(modulePath)),
          moduleFolder(std::move(moduleFolder)), workFolder(std::move(workFolder))
    {
        // The parameter of the same name has been moved from by now; this-> reaches the member
        // that holds the path.
        record.modulePath = this->modulePath;
    }

    void serialDetailsWithoutModule()
    {
        begin("getTokenSerialDetails without a module");
        wchar_t folder[MAX_PATH] = {};
        if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, 0, folder))) {
            std::printf("commonDocuments=%s\n", narrow(folder, CP_ACP).c_str());
        }
        // The block belongs to the caller, so its text is copied and the block freed at once. free
        // accepts null, which covers a failed call.
        char* identifier = exports.getHardDriveNumber();
        const std::string identifierText = identifier != nullptr ? identifier : "";
        std::free(identifier);
        Record tokenless;
        const char* text = exports.getTokenSerialDetails(tokenless.refresh());
        std::printf("serialDetails.tokenless=%s\n", text != nullptr ? text : "");
        // An identifier "ABC" must give "ABC$@Windows", so both exports have to report the same
        // identifier.
        checkBufferText(checks, text, identifierText + "$@Windows", "token-less text is the identifier and $@Windows");
        checks.equal(
            tokenless.request.resultStatus, Record::UNTOUCHED_STATUS, "resultStatus left as the caller set it");
        checks.equal(module.callCount("C_Initialize"), 0ul, "no module was asked");
        // Kept so that later flows can tell whether the library answers from the same buffer.
        serialDetailsBuffer = text;
    }

    void serialDetailsWithModule()
    {
        begin("getTokenSerialDetails with the soft token");
        const char* text = exports.getTokenSerialDetails(record.refresh());
        std::printf("serialDetails.token=%s\n", text != nullptr ? text : "");
        checks.equal(record.request.resultStatus, STATUS_OK, "resultStatus");
        checks.check(text == serialDetailsBuffer, "the same library buffer as the token-less answer");
        checkBufferText(checks, text, softTokenSerialText(), "serial number $@ manufacturer at full width");
        // Slot and token information can be read without a session or a login, so this path should
        // never open one.
        checks.equal(module.callCount("C_OpenSession"), 0ul, "no session opened");
        checks.equal(module.callCount("C_Finalize"), 1ul, "module finalised");
        checkLeftFinalized(checks, module);
    }

    void generateRequest()
    {
        begin("generateCSR on the soft token");
        const char* text = exports.generateCSR(record.refresh());
        checks.equal(record.request.resultStatus, STATUS_OK, "resultStatus");
        const std::string pem = text != nullptr ? text : "";
        checks.check(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0) == 0, "csrBuffer holds a PEM request");
        checks.check(writeFileWhole(workFolder + "\\csr.pem", pem.data(), pem.size()), "request written to csr.pem");
        checks.equal(module.callCount("C_GenerateKeyPair"), 1ul, "one key pair generated");
        checks.equal(module.callCount("C_Sign"), 1ul, "signed once on the token");
        checks.equal(module.callCount("C_Finalize"), 1ul, "module finalised inside the chain");
        // The address, not a copy: wrongPin and the injected faults look at the same library
        // buffer again.
        csrBuffer = text;
        checkLeftFinalized(checks, module);

        // Opened after checkLeftFinalized, when the module is free for the host to initialise. The
        // view sees what the export left on the token, independent of what the export reported.
        TokenView token(module, record.tokenPin.c_str());
        checks.check(token.ready(), "host session on the token");
        const std::vector<CK_OBJECT_HANDLE> publicKeys = token.find(CKO_PUBLIC_KEY, record.aliasName);
        const std::vector<CK_OBJECT_HANDLE> privateKeys = token.find(CKO_PRIVATE_KEY, record.aliasName);
        // Searched without a label, so the count covers the data objects of the whole token. The
        // label found is written out below for the script to judge.
        const std::vector<CK_OBJECT_HANDLE> dataObjects = token.find(CKO_DATA);
        checks.equal(publicKeys.size(), size_t{1}, "one public key under the alias");
        checks.equal(privateKeys.size(), size_t{1}, "one private key under the alias");
        checks.equal(dataObjects.size(), size_t{1}, "one key-information object");
        // Guards the [0] accesses below; a wrong count has already been recorded as a failure.
        if (publicKeys.size() == 1 && privateKeys.size() == 1 && dataObjects.size() == 1) {
            const Bytes modulus = token.attribute(publicKeys[0], CKA_MODULUS);
            // Equal moduli show that the public and the private object come from one key pair and
            // not from two runs under the same alias.
            checks.check(modulus == token.attribute(privateKeys[0], CKA_MODULUS), "the two halves share the modulus");
            const std::string modulusHex = upperHex(modulus) + "\n";
            const Bytes label = token.attribute(dataObjects[0], CKA_LABEL);
            checks.check(writeFile(workFolder + "\\token-modulus.hex", modulusHex.data(), modulusHex.size()) &&
                             writeFile(workFolder + "\\keyinfo-label.txt", label.data(), label.size()),
                         "modulus and key-information label written");
        }
    }

    void wrongPin()
    {
        begin("generateCSR with a wrong PIN");
        // The buffer still holds the PEM request from generateRequest, so an export that clears or
        // overwrites it on a failed login is noticed.
        const std::string before = bufferCopy(csrBuffer);
        // A record of its own, so the shared one keeps the right PIN for the flows that follow.
        Record wrong;
        wrong.modulePath = modulePath;
        wrong.tokenPin = "0000";
        const char* text = exports.generateCSR(wrong.refresh());
        checks.equal(wrong.request.resultStatus, STATUS_LOGIN_FAILED, "resultStatus");
        checks.check(text == csrBuffer && bufferCopy(text) == before, "csrBuffer unchanged, all 2048 bytes");
        // Comparing the whole list also demands exactly one login attempt. A silent retry would
        // add a second answer, and on a real token use up another of the allowed PIN tries.
        checks.check(module.answersOf("C_Login") == std::vector<CK_RV>{CKR_PIN_INCORRECT}, "the token refused the PIN");
        checks.equal(module.callCount("C_GenerateKeyPair"), 0ul, "no key pair generated");
        checkLeftFinalized(checks, module);
        TokenView token(module, record.tokenPin.c_str());
        // No alias is given, so a key pair made under some other name would be counted too.
        checks.equal(token.find(CKO_PRIVATE_KEY).size(), size_t{1}, "still one private key on the token");
    }

    void importIssuedCertificate()
    {
        begin("importCert of the certificate issued to the request");
        std::printf("waiting for cert.pem\n");
        std::fflush(stdout);
        std::string certificate;
        const auto deadline = std::chrono::steady_clock::now() + CERTIFICATE_WAIT;
        // The first successful read ends the wait and its content is used as it stands, so
        // cert.pem has to appear in the folder complete. The file is tried before the clock, which
        // gives at least one attempt.
        while (!readFile(workFolder + "\\cert.pem", certificate) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        checks.check(!certificate.empty(), "cert.pem arrived");
        // Stored in the member record, not in a local one, because importPfx later relies on this
        // record still being alive.
        record.certificateData = certificate;
        // importCert reports through its return value, unlike generateCSR; resultStatus must stay
        // as it was, which the next check confirms.
        checks.equal(exports.importCert(record.refresh()), STATUS_OK, "importCert result");
        checks.equal(record.request.resultStatus, Record::UNTOUCHED_STATUS, "resultStatus left as the caller set it");
        checks.equal(module.callCount("C_CreateObject"), 1ul, "one object created");
        checkLeftFinalized(checks, module);

        TokenView token(module, record.tokenPin.c_str());
        const std::vector<CK_OBJECT_HANDLE> certificates = token.find(CKO_CERTIFICATE, record.aliasName);
        checks.equal(certificates.size(), size_t{1}, "one certificate under the alias");
        if (certificates.size() == 1) {
            const Bytes label = token.attribute(certificates[0], CKA_LABEL);
            // Alias and label are separate: the object is found by the alias but carries the
            // common name as its label.
            checks.equal(std::string(label.begin(), label.end()), record.commonName, "labelled with the common name");
            const Bytes value = token.attribute(certificates[0], CKA_VALUE);
            checks.check(writeFile(workFolder + "\\token-cert.der", value.data(), value.size()),
                         "stored certificate written to token-cert.der");
        }
    }

    void importUnparsableCertificate()
    {
        begin("importCert of a text that is no certificate");
        // A copy with just the certificate text replaced, so the refusal can come from nothing
        // else. The copy ends with this method, which is why importPfx, needing a live current
        // record, runs before it.
        Record garbage = record;
        garbage.certificateData = "not a certificate";
        checks.equal(exports.importCert(garbage.refresh()), PARSE_CERT_FAILED, "the parser's code");
        checks.equal(module.callCount("C_CreateObject"), 0ul, "nothing created");
        checkLeftFinalized(checks, module);
    }

    void importPfx()
    {
        begin("importPFX logs in with the PIN of the current record");
        // The record of the last importCert is still current and alive.
        checks.equal(exports.importPFX("a.pfx", "b.pfx", modulePath.c_str()), 0, "importPFX result");
        checks.check(module.answersOf("C_Login") == std::vector<CK_RV>{CKR_OK}, "logged in on the token");
        // The counts are unsigned, so a sum of zero means that both are zero.
        checks.equal(module.callCount("C_GenerateKeyPair") + module.callCount("C_CreateObject"),
                     0ul,
                     "nothing made on the token");
        checks.equal(module.callCount("C_Finalize"), 1ul, "module finalised");
        checkLeftFinalized(checks, module);
    }

    // A module answer put in by the fault rules, and what the export makes of it.
    void injectedFaults()
    {
        // Selects the export to call and with it where the status is read: from resultStatus for
        // GenerateCsr and SerialDetails, from the return value for ImportCert.
        enum class Call { GenerateCsr, ImportCert, SerialDetails };
        struct FaultCase {
            const char* what;
            const char* function;
            CK_RV rv;
            Call call;
            int32_t status;
            const char* bufferText; // null: the buffer keeps what it held
        };
        // The rule for C_GetSlotList carries CKR_OK because having no token is not an error of the
        // call: the export must notice it from the list. The two faults with a buffer text, key
        // generation and signing, are those where generateCSR replaces the buffer with the name of
        // the module's answer.
        const FaultCase cases[] = {
            {"C_Initialize fails",
             "C_Initialize",
             CKR_GENERAL_ERROR,
             Call::GenerateCsr,
             STATUS_INITIALIZE_FAILED,
             nullptr},
            {"no token listed", "C_GetSlotList", CKR_OK, Call::GenerateCsr, STATUS_NO_TOKEN, nullptr},
            {"token information unreadable",
             "C_GetTokenInfo",
             CKR_DEVICE_ERROR,
             Call::SerialDetails,
             STATUS_NO_TOKEN,
             nullptr},
            {"no session", "C_OpenSession", CKR_SESSION_COUNT, Call::ImportCert, STATUS_OPEN_SESSION_FAILED, nullptr},
            {"key pair refused",
             "C_GenerateKeyPair",
             CKR_DEVICE_MEMORY,
             Call::GenerateCsr,
             STATUS_KEY_PAIR_FAILED,
             "CKR_DEVICE_MEMORY"},
            {"signing fails", "C_Sign", CKR_DEVICE_ERROR, Call::GenerateCsr, STATUS_SIGN_FAILED, "CKR_DEVICE_ERROR"},
            {"certificate object refused",
             "C_CreateObject",
             CKR_DEVICE_MEMORY,
             Call::ImportCert,
             STATUS_CREATE_CERT_FAILED,
             nullptr},
        };
        for (const FaultCase& fault : cases) {
            begin((std::string("injected fault: ") + fault.what).c_str());
            const char* buffer = fault.call == Call::SerialDetails ? serialDetailsBuffer : csrBuffer;
            // Taken anew for each case, as an earlier case may have changed the buffer: after "key
            // pair refused" it holds an error name and no longer the PEM request.
            const std::string before = bufferCopy(buffer);
            // Must follow begin, whose reset would remove the rule again.
            module.failCall(fault.function, fault.rv);
            int32_t status = 0;
            // importCert returns no text, so for it the pointer comparison below holds by itself
            // and the content decides. The buffer watched then is the one of generateCSR.
            const char* text = buffer;
            TokenRequest* request = record.refresh();
            if (fault.call == Call::GenerateCsr) {
                text = exports.generateCSR(request);
                status = request->resultStatus;
            } else if (fault.call == Call::SerialDetails) {
                text = exports.getTokenSerialDetails(request);
                status = request->resultStatus;
            } else {
                status = exports.importCert(request);
            }
            checks.equal(status, fault.status, "status word");
            if (fault.bufferText != nullptr) {
                // Signing fails right after the refused key pair, so "CKR_DEVICE_ERROR" (16
                // characters) replaces "CKR_DEVICE_MEMORY" (17). Byte 16 must then be zero; a
                // leftover "Y" would fail the check.
                checkBufferText(checks, text, fault.bufferText, "the failure text in the buffer");
            } else {
                checks.check(text == buffer && bufferCopy(text) == before, "buffer unchanged");
            }
            checkLeftFinalized(checks, module);
        }
    }

    // The library widens the path through the ANSI code page: the byte 0xE9
    // is e-acute in code page 1252, and the same name in UTF-8 bytes is
    // another, missing, folder.
    void moduleInFolderWithHighByte()
    {
        begin("module in a folder whose name has a byte above 127");
        const UINT codePage = GetACP();
        std::printf("ansiCodePage=%u\n", codePage);
        // On another ANSI code page the byte 0xE9 may be a different character, and the load below
        // would fail for a reason outside the library. This check makes that visible.
        checks.equal(codePage, WINDOWS_WESTERN_CODE_PAGE, "ANSI code page");
        // The token-less text first, so that only a load writes the token's text.
        Record tokenless;
        exports.getTokenSerialDetails(tokenless.refresh());
        Record highByte;
        // A hex escape runs on as long as hex digits follow; the backslash ends it here. A folder
        // name going on with a letter from a to f would be swallowed into the escape.
        highByte.modulePath = moduleFolder + "\\modul\xe9\\pexlor-softtoken.dll";
        const char* text = exports.getTokenSerialDetails(highByte.refresh());
        checks.equal(highByte.request.resultStatus, STATUS_OK, "loaded from modul\\xe9");
        checkBufferText(checks, text, softTokenSerialText(), "its serial-details text");
        Record utf8Bytes;
        // In code page 1252 the bytes C3 and A9 are two characters, so the widened name is one
        // letter longer than the folder that exists.
        utf8Bytes.modulePath = moduleFolder + "\\modul\xc3\xa9\\pexlor-softtoken.dll";
        exports.getTokenSerialDetails(utf8Bytes.refresh());
        checks.equal(utf8Bytes.request.resultStatus, STATUS_LOAD_LIBRARY_FAILED, "the UTF-8 bytes name no folder");
    }

    void defaultModuleName()
    {
        begin("generateCSR with an empty module path loads eTPKCS11.dll");
        Record defaulted = record;
        defaulted.modulePath.clear();
        // An alias of its own keeps this key pair apart from the one made by generateRequest.
        defaulted.aliasName = "default-module-key";
        const char* text = exports.generateCSR(defaulted.refresh());
        checks.equal(defaulted.request.resultStatus, STATUS_OK, "resultStatus");
        // 35 is the length of the PEM header line without its newline.
        checks.check(text != nullptr && std::strncmp(text, "-----BEGIN CERTIFICATE REQUEST-----", 35) == 0,
                     "a PEM request");
        // The log read here belongs to the module at modulePath. Zero calls together with a
        // finished request mean that another module did the work.
        checks.equal(module.callCount("C_Initialize"), 0ul, "the named test module was not the one asked");
    }

private:
    // Each case starts with a fresh call log and no fault rule.
    void begin(const char* name)
    {
        startCase(name);
        module.reset();
    }

    Checks& checks;
    const Exports& exports;
    const TestModule& module;
    const std::string modulePath;
    const std::string moduleFolder;
    const std::string workFolder;
    // Shared by the flows that use the right PIN; refresh is called on it before each export that
    // takes a request.
    Record record;
    // Both point into buffers of the library, are not freed here and become invalid once the
    // library is unloaded.
    const char* csrBuffer = nullptr;
    const char* serialDetailsBuffer = nullptr;
};

} // namespace

int wmain(int argc, wchar_t** argv)
{
    // Without buffering, each line reaches the script at once, and lines printed before a crash
    // are not lost.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 4) {
        std::fprintf(stderr, "usage: flow-host.exe <PexlorToken.dll> <module folder> <work folder>\n");
        return 2;
    }
    Checks checks;
    // The library widens module paths through the ANSI code page, so the narrow path must be made
    // with the same one to come back as the same folder.
    const std::string moduleFolder = narrow(argv[2], CP_ACP);
    const std::string modulePath = moduleFolder + "\\pexlor-softtoken.dll";
    // The host opens the module by the path it later hands to the library. Windows keeps one
    // instance per loaded file in a process, so both sides work on the same call log, fault rules
    // and token.
    const TestModule module(std::wstring(argv[2]) + L"\\pexlor-softtoken.dll");
    HMODULE library = LoadLibraryW(argv[1]);
    checks.check(library != nullptr && module.loaded(), "PexlorToken.dll and the test module loaded");
    // Nothing below can run without both modules, so this failure ends the run, while later ones
    // are counted and the run goes on.
    if (library == nullptr || !module.loaded()) {
        return 1;
    }
    const Exports exports = resolveExports(checks, library);
    module.reset();
    // The PIN that logins are measured against; wrongPin depends on it differing from "0000".
    module.setUserPin("1234");

    Flows flows(checks, exports, module, modulePath, moduleFolder, narrow(argv[3], CP_ACP));
    flows.serialDetailsWithoutModule();
    flows.serialDetailsWithModule();
    flows.generateRequest();
    flows.wrongPin();
    flows.importIssuedCertificate();
    flows.importPfx();
    flows.importUnparsableCertificate();
    flows.injectedFaults();
    flows.moduleInFolderWithHighByte();
    flows.defaultModuleName();

    // Comes after the last flow because the result buffers go away with the library. FreeLibrary
    // returns zero on failure.
    checks.check(FreeLibrary(library) != 0, "PexlorToken.dll unloaded");
    std::printf("failures=%d\n", checks.failures());
    return checks.failures() == 0 ? 0 : 1;
}
