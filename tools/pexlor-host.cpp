// pexlor-host: loads the PexlorToken library by path at run time, as a host
// application does, and calls one export per subcommand. The result goes to
// standard output (or --out FILE), the status to standard error; what the
// library itself prints goes to standard error too.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "PexlorToken.h"
#include "ResultSink.h"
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

// Goes to standard output with exit status 0 for --help, and to standard error after a usage
// error. A new command option has to be added here, to the option sets below and to the command's
// checkOptions call, or it is refused.
const char kUsage[] =
    "usage: pexlor-host [--library PATH] [--out FILE] COMMAND [OPTIONS]\n"
    "       pexlor-host --help   (anywhere on the line: prints this text)\n"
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
    "--selector is a whole number from -2147483648 to 2147483647.\n"
    "\n"
    "The result goes to standard output, or with --out to FILE: written beside it\n"
    "and renamed into place when the export succeeded, so a failed export leaves\n"
    "FILE as it was (a device or a pipe is written in place). The status and the\n"
    "library's own line with the local time go to standard error.\n"
    "\n"
    "Exit status: 0 done, 1 the export failed or the result could not be written,\n"
    "2 a usage error or a library that cannot be loaded.\n"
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
        // The length counts the terminator, because -1 was passed as the source length. If the
        // conversion fails it is 0, and one character is still allocated so that &widePath[0]
        // exists.
        std::wstring widePath(static_cast<size_t>(length > 0 ? length : 1), L'\0');
        MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &widePath[0], length);
        handle_ = LoadLibraryW(widePath.c_str());
#else
        // RTLD_NOW makes a symbol that cannot be resolved fail here and not in the middle of an
        // export; RTLD_LOCAL keeps the library's names out of later symbol lookups.
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    }
    // Pointers from find are dead after this, so the Library must outlive the calls made through
    // them.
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

    // Null if there is no such export. Only the name is looked up: a wrong Function type goes
    // unnoticed, which is why run takes the type from the declaration through PEXLOR_FIND.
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
    // The first call measures, the second converts. The given length leaves out the terminator, so
    // path has no stray zero at its end.
    const int size = WideCharToMultiByte(CP_ACP, 0, widePath, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string path(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, widePath, static_cast<int>(length), &path[0], size, nullptr, nullptr);
    const size_t slash = path.find_last_of("\\/");
#else
    std::string path;
    char link[4096];
    // readlink writes no terminator, so the text is built from the length it returns. Where the
    // link cannot be read, argv0 has to do.
    const ssize_t length = readlink("/proc/self/exe", link, sizeof link - 1);
    path = length > 0 ? std::string(link, static_cast<size_t>(length)) : std::string(argv0);
    const size_t slash = path.find_last_of('/');
#endif
    // "/opt/tool/pexlor-host" gives "/opt/tool"; a name without a slash means the current
    // directory.
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool readWholeFile(const std::string& path, std::string& text)
{
    // Binary mode keeps the bytes as they are on Windows too. An empty file counts as read and
    // gives an empty text; false means it could not be opened, and text is then untouched.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    text = contents.str();
    return true;
}

// Has to be defined before kValueOptions: within a file, such globals are initialised in the order
// they are written, and withSubject reads this set while kValueOptions is being built.
const std::set<std::string> kSubjectOptions = {
    "cn", "serial", "state", "postal-code", "phone", "pseudonym", "org", "org-unit", "country", "email"};

std::set<std::string> withSubject(std::set<std::string> names)
{
    names.insert(kSubjectOptions.begin(), kSubjectOptions.end());
    return names;
}

// Every option some subcommand takes; the flags stand alone, the others take a value.
const std::set<std::string> kFlagOptions = {"encryption-key", "root"};
const std::set<std::string> kValueOptions =
    withSubject({"module", "pin", "alias", "cert", "key", "file", "file2", "selector", "xml"});
// The options of the program itself.
const std::set<std::string> kProgramOptions = {"library", "out"};

// Options of one subcommand: "--name value" pairs and bare flags.
class Options {
public:
    // Stops at the first mistake and keeps it in error_, so main must look at error before using
    // the rest. Given twice, an option keeps its last value.
    explicit Options(const std::vector<std::string>& arguments)
    {
        for (size_t i = 0; i < arguments.size(); ++i) {
            const std::string& argument = arguments[i];
            if (argument.rfind("--", 0) != 0) {
                error_ = "unexpected argument '" + argument + "'";
                return;
            }
            const std::string name = argument.substr(2);
            if (kFlagOptions.count(name) != 0) {
                flags_.insert(name);
            } else if (kValueOptions.count(name) == 0) {
                error_ = kProgramOptions.count(name) != 0 ? "option '" + argument + "' goes before the command"
                                                          : "unknown option '" + argument + "'";
                return;
            } else if (i + 1 < arguments.size()) {
                // Takes the next argument whatever it looks like, so "--alias --root" sets the
                // alias to "--root" and no flag. A PIN or another text may therefore begin with
                // dashes.
                values_[name] = arguments[++i];
            } else {
                error_ = "option '" + argument + "' needs a value";
                return;
            }
        }
    }

    const std::string& error() const { return error_; }
    // An option given with an empty value counts as given, so --pin "" passes the required check
    // although value returns the same empty text as for a missing option.
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    bool flag(const std::string& name) const { return flags_.count(name) != 0; }
    std::string value(const std::string& name) const
    {
        const auto found = values_.find(name);
        return found == values_.end() ? std::string() : found->second;
    }
    // An option given, with or without a value, that is not among known.
    std::string notAmong(const std::set<std::string>& known) const
    {
        for (const auto& entry : values_) {
            if (known.count(entry.first) == 0) {
                return "--" + entry.first;
            }
        }
        for (const std::string& name : flags_) {
            if (known.count(name) == 0) {
                return "--" + name;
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
    // Options not given become empty texts, and flags not given become "0". The certificate is not
    // filled in here; import-cert reads it from its file.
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
    // The record owns no text: texts must outlive it and must not change afterwards, so callers
    // fill them completely first.
    TokenRequest request{};
    pointAtTexts(request, texts);
    return request;
}

// A whole number in the range of int32_t, with nothing before or after it.
bool parseInt32(const std::string& text, int32_t& number)
{
    // strtoll would skip leading blanks; checking the first character refuses " 5" while "+5" and
    // "-5" pass.
    if (text.empty() || !(text[0] == '-' || text[0] == '+' || (text[0] >= '0' && text[0] <= '9'))) {
        return false;
    }
    // strtoll sets errno on overflow but does not clear it otherwise, so an old error would look
    // like a new one.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // "-" converts nothing and leaves end at the start, "12x" stops at the x, and 2147483648 fits
    // long long but is one above INT32_MAX. number is written only after all these tests.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    number = static_cast<int32_t>(value);
    return true;
}

// While it lives, standard output leads to standard error: the library's own
// console line stays out of the result a user takes from standard output.
class ConsoleOnStandardError {
public:
    ConsoleOnStandardError()
    {
        // Both buffers are emptied before the switch, else text written earlier would come out on
        // standard error.
        std::cout.flush();
        std::fflush(stdout);
        savedOutput_ = dup(fileno(stdout));
        // If either step fails, savedOutput_ ends at -1 and standard output stays where it was;
        // the export is still called, just without the diversion.
        if (savedOutput_ >= 0 && dup2(fileno(stderr), fileno(stdout)) < 0) {
            close(savedOutput_);
            savedOutput_ = -1;
        }
    }
    ~ConsoleOnStandardError()
    {
        // What was printed during the call may still sit in the buffer; flushing after dup2 would
        // send it to the real standard output and into the result.
        std::fflush(stdout);
        if (savedOutput_ >= 0) {
            dup2(savedOutput_, fileno(stdout));
            close(savedOutput_);
        }
    }
    ConsoleOnStandardError(const ConsoleOnStandardError&) = delete;
    ConsoleOnStandardError& operator=(const ConsoleOnStandardError&) = delete;

private:
    int savedOutput_ = -1;
};

// Calls an export with what it prints on standard output sent to standard error.
template <typename Function, typename... Arguments>
auto callExport(Function function, Arguments... arguments)
{
    // The destructor runs after the export has returned and its value is kept, so the caller
    // writes the result to the real standard output.
    const ConsoleOnStandardError console;
    return function(arguments...);
}

int reportStatus(const char* name, int32_t status, bool statusMeansOutcome)
{
    // With statusMeansOutcome false the status is printed but the exit status is 0 whatever it
    // says; import-pfx uses that.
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

// The commands that give a result share one order: check the options, read input files, prepare
// the sink, call the export, finish the sink. Usage errors thus leave no temporary file, and a
// place that cannot be opened is found before the export runs. The exports are called without a
// null check, since main has looked them all up.
int run(const Library& library, const std::string& command, const Options& options, ResultSink& out)
{
    // Empty when the options fit the command; else what is wrong.
    auto checkOptions =
        [&](const std::set<std::string>& known, std::initializer_list<const char*> required) -> std::string {
        // An option the command does not take is reported ahead of a missing one, and missing ones
        // in the order listed.
        const std::string unknown = options.notAmong(known);
        if (!unknown.empty()) {
            return command + " does not take " + unknown;
        }
        for (const char* name : required) {
            if (!options.has(name)) {
                return std::string("--") + name + " is required";
            }
        }
        return std::string();
    };

    if (command == "generate-csr") {
        const std::string problem =
            checkOptions(withSubject({"module", "pin", "alias", "encryption-key"}), {"module", "pin", "alias"});
        if (!problem.empty()) {
            return usageError(problem);
        }
        if (!out.prepare()) {
            return EXIT_FAILED;
        }
        auto generate = PEXLOR_FIND(library, generateCSR);
        TokenRequestTexts texts = requestTexts(options);
        TokenRequest request = recordOf(texts);
        const char* text = callExport(generate, &request);
        // The text is handed over even when the export failed: the sink decides where it may go.
        // The status is reported afterwards in any case, and a failed write alone is enough for
        // EXIT_FAILED.
        const bool written = out.finishText(request.resultStatus == STATUS_OK, text);
        const int outcome = reportStatus("generateCSR", request.resultStatus, true);
        return written ? outcome : EXIT_FAILED;
    }
    if (command == "import-cert") {
        const std::string problem =
            checkOptions({"module", "pin", "alias", "cert", "root"}, {"module", "pin", "alias", "cert"});
        if (!problem.empty()) {
            return usageError(problem);
        }
        TokenRequestTexts texts = requestTexts(options);
        // Read before recordOf, as filling certificateData later could leave the record pointing
        // at the old text.
        if (!readWholeFile(options.value("cert"), texts.certificateData)) {
            return usageError("cannot read " + options.value("cert"));
        }
        auto import = PEXLOR_FIND(library, importCert);
        TokenRequest request = recordOf(texts);
        return reportStatus("importCert", callExport(import, &request), true);
    }
    if (command == "serial-details") {
        const std::string problem = checkOptions({"module"}, {});
        if (!problem.empty()) {
            return usageError(problem);
        }
        if (!out.prepare()) {
            return EXIT_FAILED;
        }
        auto details = PEXLOR_FIND(library, getTokenSerialDetails);
        TokenRequestTexts texts = requestTexts(options);
        TokenRequest request = recordOf(texts);
        const char* text = callExport(details, &request);
        // Without a module the record's status is left as it was.
        if (texts.modulePath.empty()) {
            // recordOf started the status at 0, which would read as a failure here, so it is
            // neither judged nor printed.
            return out.finishText(true, text) ? 0 : EXIT_FAILED;
        }
        const bool written = out.finishText(request.resultStatus == STATUS_OK, text);
        const int outcome = reportStatus("getTokenSerialDetails", request.resultStatus, true);
        return written ? outcome : EXIT_FAILED;
    }
    if (command == "gen-csr") {
        const std::string problem = checkOptions(withSubject({"key", "alias", "encryption-key"}), {"key"});
        if (!problem.empty()) {
            return usageError(problem);
        }
        std::string keyPem;
        if (!readWholeFile(options.value("key"), keyPem)) {
            return usageError("cannot read " + options.value("key"));
        }
        if (!out.prepare()) {
            return EXIT_FAILED;
        }
        auto generate = PEXLOR_FIND(library, genCSR);
        TokenRequestTexts texts = requestTexts(options);
        TokenRequest request = recordOf(texts);
        const char* text = callExport(generate, &request, keyPem.c_str());
        // The record's status is not consulted for genCSR; a text that is not empty is the sign of
        // success.
        const bool made = text != nullptr && text[0] != '\0';
        const bool written = out.finishText(made, text);
        std::cerr << "genCSR " << (made ? "returned a request" : "returned an empty text") << '\n';
        return made && written ? 0 : EXIT_FAILED;
    }
    if (command == "hard-drive-number") {
        const std::string problem = checkOptions({}, {});
        if (!problem.empty()) {
            return usageError(problem);
        }
        if (!out.prepare()) {
            return EXIT_FAILED;
        }
        char* number = callExport(PEXLOR_FIND(library, getHardDriveNumber));
        const bool written = out.finishText(true, number);
        // The text is freed here, after the sink has written it. A null passes through too:
        // finishText takes it as empty and free ignores it.
        std::free(number);
        return written ? 0 : EXIT_FAILED;
    }
    if (command == "gtp") {
        const std::string problem = checkOptions({}, {});
        if (!problem.empty()) {
            return usageError(problem);
        }
        if (!out.prepare()) {
            return EXIT_FAILED;
        }
        char* bytes = callExport(PEXLOR_FIND(library, gtp));
        if (bytes == nullptr) {
            std::cerr << "gtp returned null\n";
            // Returning without finish is enough: the sink's destructor removes the temporary
            // file.
            return EXIT_FAILED;
        }
        std::string hex;
        // Exactly nine bytes are read, with no terminator looked for, so gtp must return at least
        // nine; they make 18 digits.
        for (int i = 0; i < 9; ++i) {
            char digits[3];
            // Without the cast a byte such as 0xf0 could be a negative char, print as fffffff0 and
            // be cut to "ff".
            std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(bytes[i]));
            hex += digits;
        }
        std::free(bytes);
        return out.finish(true, hex) ? 0 : EXIT_FAILED;
    }
    if (command == "test-fun") {
        const std::string problem = checkOptions({}, {});
        if (!problem.empty()) {
            return usageError(problem);
        }
        if (!out.prepare()) {
            return EXIT_FAILED;
        }
        const int32_t result = callExport(PEXLOR_FIND(library, testFun));
        return out.finish(true, std::to_string(result)) ? 0 : EXIT_FAILED;
    }
    if (command == "import-pfx") {
        const std::string problem = checkOptions({"module", "file", "file2"}, {"module"});
        if (!problem.empty()) {
            return usageError(problem);
        }
        // An option left out reaches the export as an empty text, not as null.
        const std::string file = options.value("file");
        const std::string file2 = options.value("file2");
        const std::string module = options.value("module");
        return reportStatus("importPFX",
                            callExport(PEXLOR_FIND(library, importPFX), file.c_str(), file2.c_str(), module.c_str()),
                            false);
    }
    if (command == "pdr") {
        const std::string problem = checkOptions({"selector", "xml"}, {"selector", "xml"});
        if (!problem.empty()) {
            return usageError(problem);
        }
        int32_t selector = 0;
        if (!parseInt32(options.value("selector"), selector)) {
            return usageError("--selector needs a whole number from -2147483648 to 2147483647");
        }
        std::string xml;
        if (!readWholeFile(options.value("xml"), xml)) {
            return usageError("cannot read " + options.value("xml"));
        }
        if (!out.prepare()) {
            return EXIT_FAILED;
        }
        char* answer = callExport(PEXLOR_FIND(library, pdr), xml.c_str(), selector);
        if (answer == nullptr) {
            std::cerr << "pdr returned null\n";
            return EXIT_FAILED;
        }
        // The empty text is the library's sign of a failed post.
        const bool answered = answer[0] != '\0';
        // For an empty answer the file stays as it was, while standard output gets an empty line.
        const bool written = out.finishText(answered, answer);
        std::cerr << "pdr " << (answered ? "returned an answer" : "returned an empty text") << '\n';
        std::free(answer);
        return answered && written ? 0 : EXIT_FAILED;
    }
    // Reached after the library has been loaded, so a library that cannot be loaded is reported
    // ahead of a mistyped command.
    return usageError("unknown command '" + command + "'");
}

} // namespace

int main(int argc, char** argv)
{
    // The whole line is searched first, so --help wins over other mistakes, even where it stands
    // as an option's value.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--help") {
            std::cout << kUsage;
            return 0;
        }
    }
    std::string libraryPath;
    std::string outPath;
    int next = 1;
    // Program options end at the first argument without "--", which is the command. Reading
    // argv[next][1] is in bounds, since a '-' before it means the string has not ended.
    while (next < argc && argv[next][0] == '-' && argv[next][1] == '-') {
        const std::string option = argv[next];
        const std::string name = option.substr(2);
        if (kProgramOptions.count(name) == 0) {
            // Tells an option in the wrong place from one that does not exist: "--pin" here
            // belongs after the command.
            const bool ofCommand = kValueOptions.count(name) != 0 || kFlagOptions.count(name) != 0;
            return usageError(ofCommand ? "option '" + option + "' goes after the command"
                                        : "unknown option '" + option + "'");
        }
        if (next + 1 >= argc) {
            return usageError("option '" + option + "' needs a value");
        }
        (option == "--library" ? libraryPath : outPath) = argv[next + 1];
        next += 2;
    }
    if (next >= argc) {
        return usageError("no command given");
    }
    const std::string command = argv[next++];
    // These two commands give a status and no result, so there is nothing to put in a file.
    if (!outPath.empty() && (command == "import-cert" || command == "import-pfx")) {
        return usageError(command + " does not take --out");
    }
    if (libraryPath.empty()) {
        libraryPath = programDirectory(argv[0]) + "/" + LIBRARY_FILE_NAME;
    }

    const Options options(std::vector<std::string>(argv + next, argv + argc));
    if (!options.error().empty()) {
        return usageError(options.error());
    }

    Library library(libraryPath);
    if (!library.loaded()) {
        std::cerr << "pexlor-host: cannot load " << libraryPath << '\n';
        return EXIT_USAGE;
    }
    // Checked for all nine exports, whichever command was given, so an incomplete library is
    // refused with exit status 2 before an export is called. The void (*)() type serves the null
    // test alone.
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
    ResultSink out(outPath);
    return run(library, command, options, out);
}
