// pexlor-host: loads the PexlorToken library by path at run time, as a host
// application does, and calls one export per subcommand. The result goes to
// standard output (or --out FILE), the status to standard error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "PexlorToken.h"
#include "TokenRequestTexts.h"

namespace {

constexpr int32_t STATUS_OK = 1;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

#ifdef _WIN32
constexpr char LIBRARY_FILE_NAME[] = "PexlorToken.dll";
#else
constexpr char LIBRARY_FILE_NAME[] = "libPexlorToken.so";
#endif

const char kUsage[] =
    "usage: pexlor-host [--library PATH] [--out FILE] COMMAND [OPTIONS]\n"
    "\n"
    "commands (export called):\n"
    "  generate-csr --module M --pin P --alias A [SUBJECT] [--encryption-key]   generateCSR\n"
    "  import-cert --module M --pin P --alias A --cert FILE [--root]            importCert\n"
    "  serial-details [--module M]                                              getTokenSerialDetails\n"
    "  gen-csr --key FILE [--alias A] [SUBJECT] [--encryption-key]              genCSR\n"
    "  hard-drive-number                                                        getHardDriveNumber\n"
    "  gtp                                                                      gtp\n"
    "  test-fun                                                                 testFun\n"
    "  import-pfx --module M [--file F] [--file2 F]                             importPFX\n"
    "  pdr --selector N --xml FILE                                              pdr\n"
    "\n"
    "SUBJECT: --cn --serial --state --postal-code --phone --pseudonym --org --org-unit\n"
    "         --country --email, each followed by its text\n"
    "\n"
    "The library defaults to libPexlorToken.so (PexlorToken.dll on Windows) next to\n"
    "this program.\n";

// The library, loaded by path; exports are looked up by name.
class Library {
public:
    explicit Library(const std::string& path)
    {
#ifdef _WIN32
        // Narrow paths here are in the ANSI code page, as main's arguments are.
        const int length = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
        std::wstring widePath(static_cast<size_t>(length > 0 ? length : 1), L'\0');
        MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &widePath[0], length);
        handle_ = LoadLibraryW(widePath.c_str());
#else
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    }
    ~Library()
    {
        if (handle_ != nullptr) {
#ifdef _WIN32
            FreeLibrary(static_cast<HMODULE>(handle_));
#else
            dlclose(handle_);
#endif
        }
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool loaded() const
    {
        return handle_ != nullptr;
    }

    template <typename Function>
    Function find(const char* name) const
    {
#ifdef _WIN32
        return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name)));
#else
        return reinterpret_cast<Function>(dlsym(handle_, name));
#endif
    }

private:
    void* handle_ = nullptr;
};

std::string programDirectory(const char* argv0)
{
#ifdef _WIN32
    (void)argv0;
    wchar_t widePath[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, widePath, MAX_PATH);
    const int size = WideCharToMultiByte(CP_ACP, 0, widePath, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string path(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, widePath, static_cast<int>(length), &path[0], size, nullptr, nullptr);
    const size_t slash = path.find_last_of("\\/");
#else
    std::string path;
    char link[4096];
    const ssize_t length = readlink("/proc/self/exe", link, sizeof link - 1);
    path = length > 0 ? std::string(link, static_cast<size_t>(length)) : std::string(argv0);
    const size_t slash = path.find_last_of('/');
#endif
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool readWholeFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    text = contents.str();
    return true;
}

// Options of one subcommand: "--name value" pairs and bare flags.
class Options {
public:
    Options(const std::vector<std::string>& arguments, const std::set<std::string>& flags)
    {
        for (size_t i = 0; i < arguments.size(); ++i) {
            const std::string& argument = arguments[i];
            if (argument.rfind("--", 0) != 0) {
                error_ = "unexpected argument '" + argument + "'";
                return;
            }
            const std::string name = argument.substr(2);
            if (flags.count(name) != 0) {
                flags_.insert(name);
            } else if (i + 1 < arguments.size()) {
                values_[name] = arguments[++i];
            } else {
                error_ = "option '" + argument + "' needs a value";
                return;
            }
        }
    }

    const std::string& error() const { return error_; }
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    bool flag(const std::string& name) const { return flags_.count(name) != 0; }
    std::string value(const std::string& name) const
    {
        const auto found = values_.find(name);
        return found == values_.end() ? std::string() : found->second;
    }
    // Names given that the subcommand does not know.
    std::string unknown(const std::set<std::string>& known) const
    {
        for (const auto& entry : values_) {
            if (known.count(entry.first) == 0) {
                return "--" + entry.first;
            }
        }
        return std::string();
    }

private:
    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
    std::string error_;
};

// The texts behind a TokenRequest, from the options; the record points into them.
TokenRequestTexts requestTexts(const Options& options)
{
    TokenRequestTexts texts;
    texts.tokenPin = options.value("pin");
    texts.modulePath = options.value("module");
    texts.commonName = options.value("cn");
    texts.subjectSerialNumber = options.value("serial");
    texts.state = options.value("state");
    texts.postalCode = options.value("postal-code");
    texts.telephoneNumber = options.value("phone");
    texts.pseudonym = options.value("pseudonym");
    texts.org = options.value("org");
    texts.orgUnit = options.value("org-unit");
    texts.country = options.value("country");
    texts.aliasName = options.value("alias");
    texts.emailAddress = options.value("email");
    texts.encryptionKeyFlag = options.flag("encryption-key") ? "1" : "0";
    texts.rootCertificateFlag = options.flag("root") ? "1" : "0";
    return texts;
}

// A record pointing at texts, its status zero.
TokenRequest recordOf(const TokenRequestTexts& texts)
{
    TokenRequest request{};
    pointAtTexts(request, texts);
    return request;
}

const std::set<std::string> kSubjectOptions = {
    "cn", "serial", "state", "postal-code", "phone", "pseudonym", "org", "org-unit", "country", "email"};

std::set<std::string> withSubject(std::set<std::string> names)
{
    names.insert(kSubjectOptions.begin(), kSubjectOptions.end());
    return names;
}

// Where the result text goes: standard output or the --out file.
class ResultSink {
public:
    explicit ResultSink(std::string path) : path_(std::move(path)) {}

    bool write(const char* bytes, size_t length) const
    {
        if (path_.empty()) {
            std::cout.write(bytes, static_cast<std::streamsize>(length));
            std::cout << '\n';
            return static_cast<bool>(std::cout.flush());
        }
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(bytes, static_cast<std::streamsize>(length));
        return static_cast<bool>(out);
    }
    bool write(const std::string& text) const { return write(text.data(), text.size()); }
    bool writeText(const char* text) const { return write(text != nullptr ? text : "", text ? std::strlen(text) : 0); }

private:
    std::string path_;
};

int reportStatus(const char* name, int32_t status, bool statusMeansOutcome)
{
    std::cerr << name << " status: " << status << '\n';
    return statusMeansOutcome && status != STATUS_OK ? EXIT_FAILED : 0;
}

int usageError(const std::string& message)
{
    std::cerr << "pexlor-host: " << message << "\n\n" << kUsage;
    return EXIT_USAGE;
}

// Looks an export up by name, with the type its declaration gives it.
#define PEXLOR_FIND(library, name) (library).find<decltype(&::name)>(#name)

int run(const Library& library, const std::string& command, const Options& options, const ResultSink& out)
{
    // Empty when the options fit the command; else what is wrong.
    auto checkOptions =
        [&](const std::set<std::string>& known, std::initializer_list<const char*> required) -> std::string {
        const std::string unknown = options.unknown(known);
        if (!unknown.empty()) {
            return "unknown option " + unknown + " for " + command;
        }
        for (const char* name : required) {
            if (!options.has(name)) {
                return std::string("--") + name + " is required";
            }
        }
        return std::string();
    };

    if (command == "generate-csr") {
        const std::string problem = checkOptions(withSubject({"module", "pin", "alias"}), {"module", "pin", "alias"});
        if (!problem.empty()) {
            return usageError(problem);
        }
        auto generate = PEXLOR_FIND(library, generateCSR);
        TokenRequestTexts texts = requestTexts(options);
        TokenRequest request = recordOf(texts);
        const char* text = generate(&request);
        out.writeText(text);
        return reportStatus("generateCSR", request.resultStatus, true);
    }
    if (command == "import-cert") {
        const std::string problem =
            checkOptions({"module", "pin", "alias", "cert"}, {"module", "pin", "alias", "cert"});
        if (!problem.empty()) {
            return usageError(problem);
        }
        TokenRequestTexts texts = requestTexts(options);
        if (!readWholeFile(options.value("cert"), texts.certificateData)) {
            return usageError("cannot read " + options.value("cert"));
        }
        auto import = PEXLOR_FIND(library, importCert);
        TokenRequest request = recordOf(texts);
        return reportStatus("importCert", import(&request), true);
    }
    if (command == "serial-details") {
        const std::string problem = checkOptions({"module"}, {});
        if (!problem.empty()) {
            return usageError(problem);
        }
        auto details = PEXLOR_FIND(library, getTokenSerialDetails);
        TokenRequestTexts texts = requestTexts(options);
        TokenRequest request = recordOf(texts);
        out.writeText(details(&request));
        // Without a module the record's status is left as it was.
        if (texts.modulePath.empty()) {
            return 0;
        }
        return reportStatus("getTokenSerialDetails", request.resultStatus, true);
    }
    if (command == "gen-csr") {
        const std::string problem = checkOptions(withSubject({"key", "alias"}), {"key"});
        if (!problem.empty()) {
            return usageError(problem);
        }
        std::string keyPem;
        if (!readWholeFile(options.value("key"), keyPem)) {
            return usageError("cannot read " + options.value("key"));
        }
        auto generate = PEXLOR_FIND(library, genCSR);
        TokenRequestTexts texts = requestTexts(options);
        TokenRequest request = recordOf(texts);
        const char* text = generate(&request, keyPem.c_str());
        out.writeText(text);
        const bool made = text != nullptr && text[0] != '\0';
        std::cerr << "genCSR " << (made ? "returned a request" : "returned an empty text") << '\n';
        return made ? 0 : EXIT_FAILED;
    }
    if (command == "hard-drive-number") {
        const std::string problem = checkOptions({}, {});
        if (!problem.empty()) {
            return usageError(problem);
        }
        char* number = PEXLOR_FIND(library, getHardDriveNumber)();
        out.writeText(number);
        std::free(number);
        return 0;
    }
    if (command == "gtp") {
        const std::string problem = checkOptions({}, {});
        if (!problem.empty()) {
            return usageError(problem);
        }
        char* bytes = PEXLOR_FIND(library, gtp)();
        if (bytes == nullptr) {
            std::cerr << "gtp returned null\n";
            return EXIT_FAILED;
        }
        std::string hex;
        for (int i = 0; i < 9; ++i) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(bytes[i]));
            hex += digits;
        }
        std::free(bytes);
        out.write(hex);
        return 0;
    }
    if (command == "test-fun") {
        const std::string problem = checkOptions({}, {});
        if (!problem.empty()) {
            return usageError(problem);
        }
        const int32_t result = PEXLOR_FIND(library, testFun)();
        out.write(std::to_string(result));
        return 0;
    }
    if (command == "import-pfx") {
        const std::string problem = checkOptions({"module", "file", "file2"}, {"module"});
        if (!problem.empty()) {
            return usageError(problem);
        }
        const std::string file = options.value("file");
        const std::string file2 = options.value("file2");
        const std::string module = options.value("module");
        return reportStatus(
            "importPFX", PEXLOR_FIND(library, importPFX)(file.c_str(), file2.c_str(), module.c_str()), false);
    }
    if (command == "pdr") {
        const std::string problem = checkOptions({"selector", "xml"}, {"selector", "xml"});
        if (!problem.empty()) {
            return usageError(problem);
        }
        std::string xml;
        if (!readWholeFile(options.value("xml"), xml)) {
            return usageError("cannot read " + options.value("xml"));
        }
        char* end = nullptr;
        const long selector = std::strtol(options.value("selector").c_str(), &end, 10);
        if (end == nullptr || *end != '\0' || options.value("selector").empty()) {
            return usageError("--selector needs a whole number");
        }
        char* answer = PEXLOR_FIND(library, pdr)(xml.c_str(), static_cast<int32_t>(selector));
        if (answer == nullptr) {
            std::cerr << "pdr returned null\n";
            return EXIT_FAILED;
        }
        out.writeText(answer);
        std::cerr << "pdr " << (answer[0] != '\0' ? "returned an answer" : "returned an empty text") << '\n';
        std::free(answer);
        return 0;
    }
    return usageError("unknown command '" + command + "'");
}

} // namespace

int main(int argc, char** argv)
{
    std::string libraryPath;
    std::string outPath;
    int next = 1;
    while (next < argc && argv[next][0] == '-' && argv[next][1] == '-') {
        const std::string option = argv[next];
        if (option == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if ((option != "--library" && option != "--out") || next + 1 >= argc) {
            break;
        }
        (option == "--library" ? libraryPath : outPath) = argv[next + 1];
        next += 2;
    }
    if (next >= argc) {
        return usageError("no command given");
    }
    const std::string command = argv[next++];
    if (libraryPath.empty()) {
        libraryPath = programDirectory(argv[0]) + "/" + LIBRARY_FILE_NAME;
    }

    const Options options(std::vector<std::string>(argv + next, argv + argc), {"encryption-key", "root"});
    if (!options.error().empty()) {
        return usageError(options.error());
    }

    Library library(libraryPath);
    if (!library.loaded()) {
        std::cerr << "pexlor-host: cannot load " << libraryPath << '\n';
        return EXIT_USAGE;
    }
    for (const char* name : {"genCSR",
                             "generateCSR",
                             "getHardDriveNumber",
                             "getTokenSerialDetails",
                             "gtp",
                             "importCert",
                             "importPFX",
                             "pdr",
                             "testFun"}) {
        if (library.find<void (*)()>(name) == nullptr) {
            std::cerr << "pexlor-host: " << libraryPath << " has no export " << name << '\n';
            return EXIT_USAGE;
        }
    }
    return run(library, command, options, ResultSink(outPath));
}
