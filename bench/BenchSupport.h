// Timing, medians, a throwaway SoftHSM2 token and the module loaded by path:
// what the benchmark's measurements share.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/CSRSubjectDetails.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double millisecondsOf(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> samples)
{
    if (samples.empty()) {
        return 0.0;
    }
    std::sort(samples.begin(), samples.end());
    const size_t middle = samples.size() / 2;
    return samples.size() % 2 != 0 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2.0;
}

inline void runCommand(const std::string& command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// The subject of every request the benchmark makes.
inline CSRSubjectDetails benchSubject()
{
    CSRSubjectDetails subject;
    subject.setCommonName("Bench User");
    subject.setOrg("Example Org");
    subject.setOrgUnit("Bench Unit");
    subject.setCountry("DE");
    subject.setState("Berlin");
    subject.setEmailAddress("bench.user@example.org");
    return subject;
}

// One initialised SoftHSM2 token in a temporary folder; SOFTHSM2_CONF points there.
class SoftHsmBenchToken {
public:
    static constexpr const char* USER_PIN = "1234";

    SoftHsmBenchToken()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pexlor-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        folder_ = pattern;
        std::filesystem::create_directories(folder_ / "tokens");
        const std::filesystem::path config = folder_ / "softhsm2.conf";
        std::ofstream(config) << "directories.tokendir = " << (folder_ / "tokens").string()
                              << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        setenv("SOFTHSM2_CONF", config.c_str(), 1);
        runCommand(std::string("softhsm2-util --init-token --free --label bench --pin ") + USER_PIN +
                   " --so-pin 12345678");
    }
    ~SoftHsmBenchToken() { std::filesystem::remove_all(folder_); }
    SoftHsmBenchToken(const SoftHsmBenchToken&) = delete;
    SoftHsmBenchToken& operator=(const SoftHsmBenchToken&) = delete;

private:
    std::filesystem::path folder_;
};

// A shared object loaded by path for as long as this object lives.
class LoadedLibrary {
public:
    explicit LoadedLibrary(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        if (handle_ == nullptr) {
            throw std::runtime_error("cannot load " + path + ": " + dlerror());
        }
    }
    ~LoadedLibrary() { dlclose(handle_); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    template <typename Function>
    Function find(const char* name) const
    {
        auto function = reinterpret_cast<Function>(dlsym(handle_, name));
        if (function == nullptr) {
            throw std::runtime_error(std::string("missing function ") + name);
        }
        return function;
    }

    // A listed PKCS#11 function, by its tag of Fn.
    template <typename Function>
    typename Function::Pointer find() const
    {
        return find<typename Function::Pointer>(Function::name);
    }

private:
    void* handle_;
};

// One line of the result table: medians, and what the library adds to the
// floor in percent of the floor; a negative target prints none.
inline void printRow(const char* name, double libraryMs, double floorMs, double addedPercent, double targetPercent)
{
    std::printf("%-44s %10.3f %10.3f %+9.2f%%", name, libraryMs, floorMs, addedPercent);
    if (targetPercent < 0.0) {
        std::printf("  no target\n");
    } else {
        std::printf("  %s %.0f%%\n", addedPercent <= targetPercent ? "within" : "OVER", targetPercent);
    }
}

inline void printHeader()
{
    std::printf("%-44s %10s %10s %10s  %s\n", "measurement (medians)", "library ms", "floor ms", "added", "target");
}

} // namespace bench
