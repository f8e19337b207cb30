// pexlor-soak: each of the nine exports called many times in a row in one
// process, as a long-running host calls them. Resident memory and open file
// descriptors are read before and after each run; a run whose figures keep
// growing, or whose calls stop doing their work, is marked and fails the program.
//
//   pexlor-soak [--calls N]      (N calls of each export, 500 by default)
//
// The token exports work on a SoftHSM2 token in a temporary folder that is
// emptied after every call that stores objects on it; pdr posts to the
// tests' local HTTPS server through the service test build of the library.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ExportRecord.h"
#include "ExportsHost.h"
#include "OpenSslTool.h"
#include "OutputCapture.h"
#include "SoftHsmToken.h"
#include "TempDir.h"
#include "token/Cryptoki.h"
#include "token/ProcessorStatus.h"
#ifdef PEXLOR_SERVICETEST_LIBRARY
#include "WebTestServer.h"
#endif

namespace {

constexpr int DEFAULT_CALLS = 500;
// Calls made before the first reading, so that one-time set-up (OpenSSL and
// libcurl tables, the heap's first arenas) is not counted as growth.
constexpr int WARM_UP_CALLS = 5;
// Growth from the first to the last reading that is still allocator noise.
constexpr long RSS_NOISE_KB = 1024;
constexpr char TOKEN_LABEL[] = "pexlor-soak";
constexpr char CSR_HEAD[] = "-----BEGIN CERTIFICATE REQUEST-----";

struct ProcessFigures {
    long rssKb = 0;
    long openFds = 0;
};

ProcessFigures readFigures()
{
    ProcessFigures figures;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            figures.rssKb = std::atol(line.c_str() + std::strlen("VmRSS:"));
        }
    }
    status.close();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++figures.openFds;
    }
    --figures.openFds; // the listing's own descriptor
    return figures;
}

// Logs in to every token of the module and destroys all objects on it. The
// module is loaded only for the sweep, so the library's own loading and
// unloading of it stays as it is between calls.
class TokenSweeper {
public:
    TokenSweeper(std::string modulePath, std::vector<CK_SLOT_ID> slots)
        : modulePath_(std::move(modulePath)), slots_(std::move(slots))
    {
    }

    // The number of objects destroyed.
    int sweep() const
    {
        void* module = dlopen(modulePath_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            throw std::runtime_error("cannot load " + modulePath_);
        }
        std::unique_ptr<void, int (*)(void*)> unload(module, dlclose);
        const auto initialize = find<Fn::C_Initialize>(module);
        const auto finalize = find<Fn::C_Finalize>(module);
        const auto openSession = find<Fn::C_OpenSession>(module);
        const auto closeSession = find<Fn::C_CloseSession>(module);
        const auto login = find<Fn::C_Login>(module);
        const auto findInit = find<Fn::C_FindObjectsInit>(module);
        const auto findObjects = find<Fn::C_FindObjects>(module);
        const auto findFinal = find<Fn::C_FindObjectsFinal>(module);
        const auto destroy = find<DestroyObjectFunction>(module, "C_DestroyObject");

        check(initialize(nullptr), "C_Initialize");
        int destroyed = 0;
        for (const CK_SLOT_ID slot : slots_) {
            CK_SESSION_HANDLE session = 0;
            check(openSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session), "C_OpenSession");
            std::string pin = SoftHsmToken::USER_PIN;
            check(login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()), "C_Login");
            std::vector<CK_OBJECT_HANDLE> objects(64);
            CK_ULONG found = 0;
            check(findInit(session, nullptr, 0), "C_FindObjectsInit");
            check(findObjects(session, objects.data(), objects.size(), &found), "C_FindObjects");
            check(findFinal(session), "C_FindObjectsFinal");
            for (CK_ULONG i = 0; i < found; ++i) {
                check(destroy(session, objects[i]), "C_DestroyObject");
                ++destroyed;
            }
            closeSession(session);
        }
        finalize(nullptr);
        return destroyed;
    }

private:
    using DestroyObjectFunction = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);

    template <typename Function>
    static Function find(void* module, const char* name)
    {
        auto function = reinterpret_cast<Function>(dlsym(module, name));
        if (function == nullptr) {
            throw std::runtime_error(std::string("the module lacks ") + name);
        }
        return function;
    }

    // A listed PKCS#11 function, by its tag of Fn.
    template <typename Function>
    static typename Function::Pointer find(void* module)
    {
        return find<typename Function::Pointer>(module, Function::name);
    }

    static void check(CK_RV rv, const char* step)
    {
        if (rv != CKR_OK) {
            throw std::runtime_error(std::string("sweep: ") + step + " failed with " + std::to_string(rv));
        }
    }

    std::string modulePath_;
    std::vector<CK_SLOT_ID> slots_;
};

// One export's run: each call reports whether it did its work.
struct SoakRun {
    const char* exportName;
    std::function<bool()> call;
};

struct SoakFigures {
    ProcessFigures start, half, end;
    int failedCalls = 0;
    double seconds = 0.0;
};

SoakFigures soak(const SoakRun& run, int calls)
{
    SoakFigures figures;
    // The local-time line of every token request would drown the table.
    auto quietCalls = [&](int count) {
        OutputCapture quiet;
        for (int i = 0; i < count; ++i) {
            if (!run.call()) {
                ++figures.failedCalls;
            }
        }
    };
    const auto begin = std::chrono::steady_clock::now();
    quietCalls(WARM_UP_CALLS);
    figures.start = readFigures();
    quietCalls(calls / 2);
    figures.half = readFigures();
    quietCalls(calls - calls / 2);
    figures.end = readFigures();
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return figures;
}

bool steady(const SoakFigures& figures)
{
    return figures.failedCalls == 0 && figures.end.openFds == figures.start.openFds &&
           figures.end.rssKb - figures.start.rssKb <= RSS_NOISE_KB;
}

void printHeader()
{
    std::printf("%-22s %6s %8s | %10s %10s %10s %8s | %5s %5s | %s\n",
                "export",
                "calls",
                "seconds",
                "RSS kB start",
                "half",
                "end",
                "growth",
                "fds",
                "end",
                "verdict");
}

void printRow(const char* name, int calls, const SoakFigures& figures)
{
    std::printf("%-22s %6d %8.1f | %10ld %10ld %10ld %+8ld | %5ld %5ld | %s",
                name,
                calls,
                figures.seconds,
                figures.start.rssKb,
                figures.half.rssKb,
                figures.end.rssKb,
                figures.end.rssKb - figures.start.rssKb,
                figures.start.openFds,
                figures.end.openFds,
                steady(figures) ? "steady" : "GROWS OR FAILS");
    if (figures.failedCalls > 0) {
        std::printf(" (%d calls did not do their work)", figures.failedCalls);
    }
    std::printf("\n");
}

// A block the caller owns, released with free as a host does.
bool freeBlock(char* block)
{
    const bool received = block != nullptr;
    std::free(block);
    return received;
}

bool startsWith(const char* text, const char* head)
{
    return text != nullptr && std::strncmp(text, head, std::strlen(head)) == 0;
}

int parseCalls(int argc, char** argv)
{
    if (argc == 1) {
        return DEFAULT_CALLS;
    }
    if (argc == 3 && std::strcmp(argv[1], "--calls") == 0 && std::atoi(argv[2]) > 0) {
        return std::atoi(argv[2]);
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    const int calls = parseCalls(argc, argv);
    if (calls < 0) {
        std::fprintf(stderr, "usage: pexlor-soak [--calls N]\n");
        return 2;
    }
    try {
        const ProcessFigures atStart = readFigures();
        SoftHsmToken token({TOKEN_LABEL});
        const std::string modulePath = SoftHsmToken::modulePath();
        const TokenSweeper sweeper(modulePath, {token.slotOf(TOKEN_LABEL)});
        TempDir folder("pexlor-soak");
        ExportsHost host(folder.path());

        RequestRecord request;
        request.texts.modulePath = modulePath;
        request.texts.aliasName = "soak-key";
        ThrowawayCa ca;
        request.texts.certificateData = ca.issue(throwawayRequest("Soak User"));
        request.refresh();
        const CommandResult key = runOpenssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
        if (key.exitStatus != 0) {
            throw std::runtime_error("openssl genpkey failed: " + key.errors);
        }
        const std::string privateKeyPem = key.output;

        std::vector<SoakRun> runs = {
            {"testFun",
             [&] {
                 return host.testFun() == 1;
             }},
            {"gtp",
             [&] {
                 return freeBlock(host.gtp());
             }},
            {"getHardDriveNumber",
             [&] {
                 return freeBlock(host.getHardDriveNumber());
             }},
            {"getTokenSerialDetails",
             [&] {
                 const char* details = host.getTokenSerialDetails(request.get());
                 return request.status() == STATUS_OK && details != nullptr && details[0] != '\0';
             }},
            {"genCSR",
             [&] {
                 return startsWith(host.genCSR(request.get(), privateKeyPem.c_str()), CSR_HEAD);
             }},
            {"importPFX",
             [&] {
                 return host.importPFX("soak.pfx", "soak-2.pfx", modulePath.c_str()) == 0;
             }},
            // The certificate lands on the token; the sweep finds it there.
            {"importCert",
             [&] {
                 host.importCert(request.get());
                 return sweeper.sweep() == 1;
             }},
            // A key pair and its key-information object.
            {"generateCSR",
             [&] {
                 const char* pem = host.generateCSR(request.get());
                 const bool requested = request.status() == STATUS_OK && startsWith(pem, CSR_HEAD);
                 return sweeper.sweep() == 3 && requested;
             }},
        };

#ifdef PEXLOR_SERVICETEST_LIBRARY
        TempDir webFolder("pexlor-soak-web");
        webtest::TestCertificates certificates(webFolder.path());
        webtest::HttpsServer server(webFolder.path(), certificates.cert("server"), certificates.key("server"));
        server.setScenario("echo");
        webtest::ServiceTestLibrary serviceLibrary(PEXLOR_SERVICETEST_LIBRARY);
        serviceLibrary.useServer(server.port(), certificates.cert("ca"));
        const std::string xml = "<request><field name=\"entry\">soak</field></request>";
        int posts = 0;
        runs.push_back({"pdr", [&] {
                            if (++posts % 100 == 0) {
                                server.forgetRequests(); // keeps the server's log short
                            }
                            webtest::PdrResult answer(serviceLibrary.pdr(xml.c_str(), posts % 2));
                            return answer != nullptr && webtest::parseEcho(answer.get()).body == xml;
                        }});
#else
        std::printf("pdr is not soaked: the service test library is built only with PEXLOR_BUILD_TESTS=ON\n");
#endif

        std::printf("%d calls of each export after %d warm-up calls; SoftHSM2 token in %s\n",
                    calls,
                    WARM_UP_CALLS,
                    token.folder().c_str());
#ifdef PEXLOR_SERVICETEST_LIBRARY
        std::printf("pdr: the service test build of the library, posting to the local HTTPS server\n");
#endif
        std::printf("process at start: RSS %ld kB, %ld open fds\n\n", atStart.rssKb, atStart.openFds);
        printHeader();
        bool allSteady = true;
        for (const SoakRun& run : runs) {
            const SoakFigures figures = soak(run, calls);
            printRow(run.exportName, calls, figures);
            std::fflush(stdout);
            allSteady = allSteady && steady(figures);
        }
        const ProcessFigures atEnd = readFigures();
        std::printf("\nprocess at end: RSS %ld kB, %ld open fds\n", atEnd.rssKb, atEnd.openFds);
        std::printf("growth: RSS from the reading after the warm-up calls to the last; steady means every\n"
                    "call did its work, no descriptor stayed open and RSS grew by at most %ld kB.\n",
                    RSS_NOISE_KB);
        return allSteady ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pexlor-soak: %s\n", error.what());
        return 1;
    }
}
