// The built pexlor-host run as a user runs it, and the checks its tests share.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "CommandRunner.h"
#include "TempDir.h"

namespace hostprogram {

// The library whose pdr posts only to loopback addresses, and never gets an
// answer there: its trusted CA file is never written.
constexpr char WEB_LIBRARY[] = PEXLOR_SERVICETEST_LIBRARY;
constexpr char TOKEN_LIBRARY[] = PEXLOR_LIBRARY_PATH;

// pexlor-host --library LIBRARY, then the arguments.
inline CommandResult runHost(const std::string& library, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{PEXLOR_HOST_PROGRAM, "--library", library};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runCommand(argv);
}

inline std::string describeRun(const std::vector<std::string>& arguments, const CommandResult& result)
{
    return "pexlor-host " + describeCommand(arguments) + "\nexit " + std::to_string(result.exitStatus) +
           "\nstdout: " + result.output + "\nstderr: " + result.errors;
}

// The names in a folder, sorted.
inline std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline unsigned permissionsOf(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        throw std::runtime_error("cannot stat " + path);
    }
    return info.st_mode & 07777;
}

// Checks the program and the libraries the tests hand it; a folder to work
// in, with an XML document for pdr.
class HostProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(access(PEXLOR_HOST_PROGRAM, X_OK), 0) << PEXLOR_HOST_PROGRAM;
        for (const char* library : {WEB_LIBRARY, TOKEN_LIBRARY}) {
            ASSERT_TRUE(std::filesystem::is_regular_file(library)) << library;
        }
        writeFile(xmlFile(), "<?xml version=\"1.0\"?><kyc><id>host</id></kyc>");
    }

    std::string xmlFile() const { return work.file("request.xml"); }

    TempDir work{"pexlor-host-test"};
};

} // namespace hostprogram
