// pexlor-bench: how much the library adds to the work it cannot avoid. Each
// library path is timed against a floor that does the same work directly;
// the table shows medians, their ratio and the share the library adds.
//
//   pexlor-bench [--token-reps N] [--software-reps N] [--web-reps N]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "BenchSupport.h"
#include "SoftwareRequestBench.h"
#include "TokenBench.h"
#include "WebPostBench.h"

namespace {

// The processor waits this long before it opens a session.
constexpr double AUTHORISATION_PAUSE_MS = 100.0;
// Both targets are in percent of the floor's whole time; printRow counts a value equal to the
// target as within.
constexpr double TOKEN_TARGET_PERCENT = 2.0;
constexpr double SOFTWARE_TARGET_PERCENT = 5.0;

// The library prints its local-time line once per token request; keep it out of the table.
class QuietStandardOutput {
public:
    QuietStandardOutput()
    {
        // Text still buffered from before has to reach the real output, or it would end up in the
        // sink.
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // When /dev/null cannot be opened, the output simply stays visible and the benchmark goes
        // on.
        if (sink >= 0) {
            dup2(sink, STDOUT_FILENO);
            close(sink);
        }
    }
    ~QuietStandardOutput()
    {
        // Flushing before the switch back sends what was buffered meanwhile to the sink;
        // afterwards it would show up in the table.
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStandardOutput(const QuietStandardOutput&) = delete;
    QuietStandardOutput& operator=(const QuietStandardOutput&) = delete;

private:
    int saved_ = -1;
};

// Keeps the repetitions at 1 or more: atoi gives 0 for text without a leading number, so "abc",
// "0" and "-3" all become 1.
int positiveNumber(const char* text)
{
    const int value = std::atoi(text);
    return value > 0 ? value : 1;
}

// The difference and its base are separate, because token rows compare times outside the module
// but relate them to the floor's whole time. With 3 ms against 1 ms outside and a floor of 200 ms
// in all, the result is (3 - 1) / 200 * 100 = 1 percent. A floor of zero gives 0 instead of a
// division by zero.
double percentAdded(double libraryMs, double floorMs, double floorTotalMs)
{
    return floorTotalMs > 0.0 ? (libraryMs - floorMs) / floorTotalMs * 100.0 : 0.0;
}

// The time inside the module is the difference of two medians, which may come from different runs,
// so it is not itself a median.
void printTokenWay(const char* name, const bench::TokenWayTimes& way)
{
    std::printf("  %-26s %10.3f ms in all, %10.3f ms inside the module, %8.3f ms outside\n",
                name,
                way.totalMs,
                way.totalMs - way.outsideModuleMs,
                way.outsideModuleMs);
}

} // namespace

// Returns 2 for wrong arguments, 1 when a measurement throws and 0 otherwise, even if a row is
// over its target.
int main(int argc, char** argv)
{
    int tokenReps = 25;
    int softwareReps = 300;
    int webReps = 200;
    // Options come as name and value pairs, hence the step of 2. A repeated option overwrites the
    // earlier value.
    for (int i = 1; i < argc; i += 2) {
        int* count = std::strcmp(argv[i], "--token-reps") == 0      ? &tokenReps
                     : std::strcmp(argv[i], "--software-reps") == 0 ? &softwareReps
                     : std::strcmp(argv[i], "--web-reps") == 0      ? &webReps
                                                                    : nullptr;
        // The second test catches a name without a value before argv[i + 1] is read.
        if (count == nullptr || i + 1 >= argc) {
            std::fprintf(stderr, "usage: pexlor-bench [--token-reps N] [--software-reps N] [--web-reps N]\n");
            return 2;
        }
        *count = positiveNumber(argv[i + 1]);
    }

    try {
        std::printf(
            "token request: %d runs of each way on a SoftHSM2 token (%s)\n", tokenReps, PEXLOR_BENCH_SOFTHSM_MODULE);
        bench::TokenBenchResult token;
        {
            // The block ends the redirection before the results are printed; an exception restores
            // the output in the same way while it unwinds.
            QuietStandardOutput quiet;
            token = bench::measureTokenRequest(PEXLOR_BENCH_TIMING_MODULE, PEXLOR_BENCH_LIBRARY, tokenReps);
        }
        printTokenWay("floor (module calls)", token.floor);
        printTokenWay("processor", token.processor);
        printTokenWay("generateCSR export", token.exports);

        std::printf("software request: %d runs of each way\n", softwareReps);
        const bench::SoftwareRequestResult software = bench::measureSoftwareRequest(softwareReps);
        std::printf("web post: %d runs of each way against the local HTTPS server\n", webReps);
        const bench::WebPostResult web = bench::measureWebPost(webReps);

        std::printf("\n");
        bench::printHeader();
        const double floorOutside = token.floor.outsideModuleMs;
        // The two time columns show whole-time medians with the pause included, while the
        // percentage comes from the times outside the module with the pause taken off. It can
        // therefore not be worked out again from the columns.
        bench::printRow(
            "token request, processor",
            token.processor.totalMs,
            token.floor.totalMs,
            percentAdded(token.processor.outsideModuleMs - AUTHORISATION_PAUSE_MS, floorOutside, token.floor.totalMs),
            TOKEN_TARGET_PERCENT);
        bench::printRow(
            "token request, generateCSR export",
            token.exports.totalMs,
            token.floor.totalMs,
            percentAdded(token.exports.outsideModuleMs - AUTHORISATION_PAUSE_MS, floorOutside, token.floor.totalMs),
            TOKEN_TARGET_PERCENT);
        // There is no module time to split off here, so the floor is both subtracted and the base:
        // 5.2 ms against 5.0 ms is 4 percent.
        bench::printRow("software request, genCSRWithPkey",
                        software.libraryMs,
                        software.floorMs,
                        percentAdded(software.libraryMs, software.floorMs, software.floorMs),
                        SOFTWARE_TARGET_PERCENT);
        if (web.measured) {
            bench::printRow("web post, pdr",
                            web.libraryMs,
                            web.floorMs,
                            percentAdded(web.libraryMs, web.floorMs, web.floorMs),
                            -1.0);
        } else {
            std::printf("%-44s not measured: %s\n", "web post, pdr", web.note.c_str());
        }
        std::printf("\nFloors: the same module calls made directly; the same request built, signed,\n"
                    "written and verified with OpenSSL directly; the same POST made with libcurl directly.\n"
                    "Token rows: \"added\" is the library's time outside the module, less its %.0f ms\n"
                    "pause before the session, minus the floor's, in percent of the floor's whole time\n"
                    "(the key generation inside the module varies too much for plain medians).\n",
                    AUTHORISATION_PAUSE_MS);
    } catch (const std::exception& error) {
        // The table is printed after all measurements, so an exception in any of them leaves it
        // out altogether.
        std::fprintf(stderr, "pexlor-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
