// The token request flow three ways: the processor driven directly through a
// callback, generateCSR through the library's exports, and the floor, the
// same module calls made directly without the library.
#pragma once

#include <string>

namespace bench {

// Medians of one way: its whole time and its time outside the module's calls.
struct TokenWayTimes {
    double totalMs = 0.0;
    double outsideModuleMs = 0.0;
};

struct TokenBenchResult {
    TokenWayTimes processor;
    TokenWayTimes exports;
    TokenWayTimes floor;
};

// Runs each way repetitions times, interleaved, on a fresh SoftHSM2 token that
// is emptied between runs. All three reach SoftHSM2 through timingModulePath,
// which adds up the time spent inside it. libraryPath has the exports.
TokenBenchResult measureTokenRequest(const std::string& timingModulePath, const std::string& libraryPath,
                                     int repetitions);

} // namespace bench
