// tools/install-deps.sh against a made-up view of the installed packages:
// which packages each set asks for, as an ordinary user and as root (the
// view comes from stand-ins for dpkg-query, id and apt-get put first on
// PATH); and the set tools/demo.sh asks for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "CommandRunner.h"
#include "ScopedEnvironment.h"
#include "TempDir.h"

namespace {

// The script under test is the real one; only the programs it finds through PATH are replaced.
const std::string SCRIPT = std::string(PEXLOR_TOOLS_DIR) + "/install-deps.sh";

// What tools/demo.sh uses: its build, SoftHSM2, pkcs11-tool and openssl.
const std::set<std::string> DEMO_PACKAGES = {
    "build-essential", "cmake", "libssl-dev", "openssl", "libcurl4-openssl-dev", "softhsm2", "opensc"};

// How the package list is read. ONLY_THESE makes the listed packages the installed ones;
// ALL_BUT_THESE makes them the missing ones, so a test can name one gap without knowing everything
// the script asks about.
enum class View { ONLY_THESE, ALL_BUT_THESE };

class FakeSystem {
public:
    FakeSystem()
    {
        // The empty loop leaves the last argument in $package, which skips options such as -W.
        // grep -qxF compares whole lines as plain text, so the "++" in a package name is not read
        // as a pattern. A package counts as installed when its listed flag equals the view:
        // unlisted (0) under ALL_BUT_THESE (0) is installed.
        writeTool("dpkg-query",
                  "for package; do :; done\n"
                  "if grep -qxF -- \"$package\" '" +
                      bin.file("packages") +
                      "'; then listed=1; else listed=0; fi\n"
                      "if [ \"$listed\" = \"$(cat '" +
                      bin.file("view") +
                      "')\" ]; then printf 'install ok installed'; exit 0; fi\n"
                      "echo \"dpkg-query: no packages found matching $package\" >&2\n"
                      "exit 1\n");
        writeTool("id", "cat '" + bin.file("uid") + "'\n");
        // Only notes its arguments, one line a call, and succeeds; dpkg-query's answers stay as
        // they were.
        writeTool("apt-get", "echo \"$*\" >>'" + bin.file("apt-get.log") + "'\n");
        const char* path = std::getenv("PATH");
        environment.set("PATH", bin.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    }

    // The packages dpkg-query reports installed.
    void installed(View view, const std::set<std::string>& packages)
    {
        std::string list;
        for (const std::string& package : packages) {
            list += package + "\n";
        }
        writeFile(bin.file("packages"), list);
        writeFile(bin.file("view"), view == View::ONLY_THESE ? "1" : "0");
    }
    void user(int uid) { writeFile(bin.file("uid"), std::to_string(uid) + "\n"); }

    // The log appears with the first call, so a missing file means apt-get was not run. Calls add
    // up over the runs of one test.
    std::string aptGetCalls() const
    {
        return access(bin.file("apt-get.log").c_str(), F_OK) == 0 ? readFile(bin.file("apt-get.log")) : "";
    }
    const std::string& folder() const { return bin.path(); }

private:
    void writeTool(const std::string& name, const std::string& body)
    {
        writeFile(bin.file(name), "#!/bin/sh\n" + body);
        if (chmod(bin.file(name).c_str(), 0755) != 0) {
            throw std::runtime_error("cannot make " + name + " executable");
        }
    }

    // Declared before environment, so the folder is still there when environment is destroyed.
    TempDir bin{"pexlor-fake-dpkg"};
    ScopedEnvironment environment;
};

// The packages of the "apt-get install -y ..." line printed for a user.
std::set<std::string> askedFor(const std::string& errors)
{
    const std::string marker = "apt-get install -y ";
    const size_t start = errors.find(marker);
    if (start == std::string::npos) {
        // No such line gives an empty set, which differs from each non-empty set a test expects.
        return {};
    }
    // Takes the rest of the marker's line. With the marker (19 characters) at 4 and the newline at
    // 28, the length is 28 - 4 - 19 = 5, enough for "cmake". Without a newline the length is huge
    // and substr stops at the end of the text.
    std::istringstream words(errors.substr(start + marker.size(), errors.find('\n', start) - start - marker.size()));
    std::set<std::string> packages;
    for (std::string word; words >> word;) {
        packages.insert(word);
    }
    return packages;
}

class InstallDepsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(access(SCRIPT.c_str(), X_OK), 0) << SCRIPT;
        // The stand-ins answer, not the machine's own programs.
        machine.user(1000);
        // One listed and one unlisted package, to see both answers of dpkg-query.
        machine.installed(View::ONLY_THESE, {"cmake"});
        const CommandResult id = runCommand({"id"});
        ASSERT_EQ(id.output, "1000\n") << "PATH does not start with " << machine.folder();
        ASSERT_EQ(runCommand({"dpkg-query", "-W", "-f=${Status}", "cmake"}).output, "install ok installed");
        ASSERT_EQ(runCommand({"dpkg-query", "-W", "-f=${Status}", "valgrind"}).exitStatus, 1);
    }

    CommandResult run(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv{SCRIPT};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runCommand(argv);
    }

    FakeSystem machine;
};

// Passing with just these packages shows that the demo set asks for nothing outside DEMO_PACKAGES;
// DemoPackageTest shows the other half, that it asks for each of them.
TEST_F(InstallDepsTest, DemoSetPassesWithOnlyTheDemosPackages)
{
    machine.installed(View::ONLY_THESE, DEMO_PACKAGES);
    const CommandResult result = run({"demo"});
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(machine.aptGetCalls(), "");
}

class DemoPackageTest : public InstallDepsTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(DemoPackageTest, DemoSetAsksAUserForTheOneMissing)
{
    machine.installed(View::ALL_BUT_THESE, {GetParam()});
    const CommandResult result = run({"demo"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(askedFor(result.errors), std::set<std::string>{GetParam()}) << result.errors;
    EXPECT_EQ(machine.aptGetCalls(), "");
}

// GoogleTest allows only letters, digits and underscores in these names, so "libssl-dev" becomes
// "libssl_dev". Two packages must not end up with the same name.
INSTANTIATE_TEST_SUITE_P(Packages, DemoPackageTest, ::testing::ValuesIn(DEMO_PACKAGES),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name;
                             for (const char c : info.param) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

struct FullSetCase {
    const char* name;
    std::vector<std::string> arguments;
    friend void PrintTo(const FullSetCase& value, std::ostream* out) { *out << value.name; }
};

// Runs each test without an argument and with "all", which must behave alike.
class FullSetTest : public InstallDepsTest, public ::testing::WithParamInterface<FullSetCase> {};

// The whole toolchain: what the demo needs and the tests' tools beside it.
TEST_P(FullSetTest, AsksBeyondTheDemoForTheTestTools)
{
    machine.installed(View::ONLY_THESE, DEMO_PACKAGES);
    const CommandResult result = run(GetParam().arguments);
    EXPECT_EQ(result.exitStatus, 1);
    const std::set<std::string> asked = askedFor(result.errors);
    // Looks for these names one by one instead of comparing sets, so the script may ask for
    // further packages.
    for (const char* tool : {"valgrind", "g++-mingw-w64-i686", "clang-format", "googletest", "swtpm"}) {
        EXPECT_EQ(asked.count(tool), 1U) << tool << " not in: " << result.errors;
    }
    for (const std::string& package : DEMO_PACKAGES) {
        EXPECT_EQ(asked.count(package), 0U) << package << " asked for again: " << result.errors;
    }
}

TEST_P(FullSetTest, AsksForClangFormatWhenOnlyItIsMissing)
{
    machine.installed(View::ALL_BUT_THESE, {"clang-format"});
    const CommandResult result = run(GetParam().arguments);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(askedFor(result.errors), std::set<std::string>{"clang-format"}) << result.errors;
}

TEST_P(FullSetTest, PassesWithEverythingInstalled)
{
    // With an empty list no package is found in it, so each query is answered as installed.
    machine.installed(View::ALL_BUT_THESE, {});
    const CommandResult result = run(GetParam().arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Arguments, FullSetTest,
                         ::testing::Values(FullSetCase{"Default", {}}, FullSetCase{"All", {"all"}}),
                         [](const ::testing::TestParamInfo<FullSetCase>& info) { return info.param.name; });

TEST_F(InstallDepsTest, RootGetsTheMissingPackagesInstalled)
{
    machine.user(0);
    machine.installed(View::ALL_BUT_THESE, {"softhsm2", "opensc"});
    const CommandResult result = run({"demo"});
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    // The order is the script's own: the std::set in this test would put opensc first.
    EXPECT_EQ(result.output, "==> installing: softhsm2 opensc\n");
    EXPECT_EQ(machine.aptGetCalls(), "update -qq\ninstall -y -qq softhsm2 opensc\n");
}

TEST_F(InstallDepsTest, AnUnknownSetIsRefused)
{
    machine.user(0);
    // Root with nothing installed is the case where accepting the name would leave a trace in the
    // apt-get log.
    machine.installed(View::ONLY_THESE, {});
    const CommandResult result = run({"everything"});
    // Distinct from 1, the status for missing packages.
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.errors.find("usage:"), std::string::npos) << result.errors;
    EXPECT_EQ(machine.aptGetCalls(), "");
}

} // namespace

// tools/demo.sh beside a stand-in install-deps.sh that notes its arguments
// and refuses: the demo asks for its own set, then stops before building.
TEST(DemoPrerequisites, TheDemoAsksForTheDemoSetOnly)
{
    const std::string demo = std::string(PEXLOR_TOOLS_DIR) + "/demo.sh";
    ASSERT_EQ(access(demo.c_str(), R_OK), 0) << demo;
    TempDir root("pexlor-demo-copy");
    std::filesystem::create_directories(root.file("tools"));
    std::filesystem::copy_file(demo, root.file("tools/demo.sh"));
    writeFile(root.file("tools/install-deps.sh"), "#!/bin/sh\necho \"$*\" >>'" + root.file("asked") + "'\nexit 1\n");
    ASSERT_EQ(chmod(root.file("tools/install-deps.sh").c_str(), 0755), 0);

    ScopedEnvironment environment;
    // Puts the build folder inside the temporary root, where its absence at the end shows that the
    // demo stopped in time.
    environment.set("PEXLOR_DEMO_BUILD", root.file("build"));
    const CommandResult result = runCommand({"bash", root.file("tools/demo.sh")});
    EXPECT_EQ(result.exitStatus, 1) << result.output << result.errors;
    EXPECT_EQ(readFile(root.file("asked")), "demo\n");
    EXPECT_FALSE(std::filesystem::exists(root.file("build")));
}
