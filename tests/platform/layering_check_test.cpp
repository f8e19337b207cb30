// The layering check: include lines between the folders of src/, and the
// operating system kept in the platform implementations.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CommandRunner.h"
#include "TempDir.h"

namespace {

// One file to write: path is relative to the src folder of the temporary tree, and text is the
// complete content.
struct SourceFile {
    const char* path;
    const char* text;
};

// A small tree that keeps every rule, each folder using what it may.
const SourceFile cleanTree[] = {
    {"api/Export.cpp", "#include \"PexlorToken.h\"\n#include \"token/Flow.h\"\n#include <curl/curl.h>\n"},
    {"api/WebServicePost.cpp", "#include <string>\n#ifdef _WIN32\n#endif\n"},
    {"token/Flow.h", "#pragma once\n#include <cstdint>\n#include \"crypto/Digest.h\"\n"},
    {"token/Cryptoki.h", "#pragma once\n#if defined(_WIN32)\n#pragma pack(push, 1)\n#endif\n"},
    {"crypto/Digest.h", "#pragma once\n#include \"common/Trace.h\"\n#include \"platform/Console.h\"\n"},
    {"crypto/Digest.cpp", "#include \"crypto/Digest.h\"\n#include <openssl/sha.h>\n#include <cstdio>\n"},
    {"common/Trace.h", "#pragma once\n#include <string>\n"},
    {"platform/Console.h", "#pragma once\nnamespace platform {\n}\n"},
    {"platform/linux/Console.cpp",
     "#include \"platform/Console.h\"\n#include <signal.h>\n#include <sys/stat.h>\n#ifdef __linux__\n#endif\n"},
    {"platform/windows/Console.cpp",
     "#include \"platform/Console.h\"\n#include <windows.h>\n#include <shlobj.h>\n#ifdef _WIN32\n#endif\n"},
};

class LayeringCheck : public ::testing::Test {
protected:
    // Builds a fresh clean tree for each test. A failed ASSERT returns before anything is planted,
    // and GoogleTest then skips the test body, so the script is not run on a tree that was never
    // built.
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::is_regular_file(PEXLOR_CHECK_LAYERS_SCRIPT)) << PEXLOR_CHECK_LAYERS_SCRIPT;
        ASSERT_FALSE(folder.path().empty());
        for (const SourceFile& file : cleanTree) {
            plant(file);
        }
    }

    // The folder must be called src, because the refusal test looks for "/src/" followed by the
    // planted path in the script's messages.
    std::string sourceFolder() const { return folder.file("src"); }

    void plant(const SourceFile& file) const
    {
        const std::filesystem::path path = std::filesystem::path(sourceFolder()) / file.path;
        // Folders that already exist are no error here, so several files can be planted in the
        // same one.
        std::filesystem::create_directories(path.parent_path());
        writeFile(path.string(), file.text);
    }

    // The script is handed to bash as an argument, so it needs no execute permission of its own.
    // The tests read exit status 0 as a pass and 1 as a refusal.
    CommandResult check() const { return runCommand({"bash", PEXLOR_CHECK_LAYERS_SCRIPT, sourceFolder()}); }

private:
    TempDir folder{"pexlor-layers"};
};

TEST_F(LayeringCheck, PassesTheCleanTree)
{
    // This is also the baseline for the planted cases: since the tree alone passes without a
    // message, a refusal there comes from the added file.
    const CommandResult result = check();
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
}

// A file to add and the verdict expected for it. Direction matters for includes between folders:
// crypto/Digest.h may include common/Trace.h in the clean tree, but a file in common that includes
// crypto/Digest.h is refused.
struct PlantedCase {
    SourceFile file;
    bool refused;
};

// One file at a time added to the clean tree.
const PlantedCase plantedCases[] = {
    {{"crypto/Planted.cpp", "#include <windows.h>\n"}, true},
    {{"crypto/Planted.cpp", "#  include<Windows.h>\n"}, true},
    {{"api/Planted.cpp", "#include <dlfcn.h>\n"}, true},
    {{"token/Planted.cpp", "#include <pthread.h>\n"}, true},
    {{"crypto/Planted.cpp", "#include <signal.h>\n"}, true},
    {{"common/Planted.h", "#include <unistd.h>\n"}, true},
    {{"api/Planted.cpp", "#include <sys/stat.h>\n"}, true},
    {{"api/Planted.cpp", "#include <shlobj.h>\n"}, true},
    {{"crypto/Planted.cpp", "#include <stdio.h>\n"}, true},
    {{"platform/Planted.h", "#pragma once\n#include <windows.h>\n"}, true},
    {{"crypto/Planted.cpp", "#ifdef _WIN32\n#endif\n"}, true},
    {{"token/Planted.cpp", "#if defined(__linux__)\n#endif\n"}, true},
    {{"api/Planted.cpp", "#ifndef _WIN32\n#endif\n"}, true},
    {{"platform/Planted.h", "#pragma once\n#if defined(__APPLE__) || defined(_WIN64)\n#endif\n"}, true},
    {{"crypto/Planted.cpp", "#include \"token/Flow.h\"\n"}, true},
    {{"common/Planted.h", "#include \"crypto/Digest.h\"\n"}, true},
    {{"Planted.cpp", "#include \"common/Trace.h\"\n"}, true},
    {{"crypto/Planted.cpp", "// #include <windows.h> would belong in src/platform/windows\n"}, false},
    {{"crypto/Planted.cpp", "#include <openssl/evp.h> // EVP_MD\n"}, false},
    {{"api/Planted.cpp", "#ifdef PEXLOR_WINDOWS_SERVICE_TEST\n#endif\n#if PEXLOR_WIN32_SETTING\n#endif\n"}, false},
    {{"platform/windows/Planted.cpp", "#include <winsock2.h>\n#if defined(_WIN32)\n#endif\n"}, false},
    {{"platform/linux/Planted.cpp", "#include <dlfcn.h>\n#include <sys/statvfs.h>\n"}, false},
};

TEST_F(LayeringCheck, RefusesEachBreachAndPassesWhatOnlyLooksLikeOne)
{
    for (const PlantedCase& planted : plantedCases) {
        // Many rows share a path such as crypto/Planted.cpp, so the trace adds the text to tell
        // them apart.
        SCOPED_TRACE(std::string(planted.file.path) + ": " + planted.file.text);
        plant(planted.file);
        const CommandResult result = check();
        // The file goes before the verdict is examined, so each row starts from the clean tree. A
        // breach left in crypto would otherwise make a later harmless row in api fail.
        std::filesystem::remove(std::filesystem::path(sourceFolder()) / planted.file.path);
        if (planted.refused) {
            // The exact status matters: bash ends with 127 when it cannot find a script and with 2
            // on a syntax error, and neither may count as a refusal.
            EXPECT_EQ(result.exitStatus, 1);
            // The message has to name the culprit, for example "/src/crypto/Planted.cpp", so a
            // refusal for some other file does not satisfy the row.
            EXPECT_NE(result.errors.find(std::string("/src/") + planted.file.path), std::string::npos) << result.errors;
        } else {
            EXPECT_EQ(result.exitStatus, 0) << result.errors;
        }
    }
}

// Needs no planted tree, hence no fixture. Status 1 is also what a breach gives, so the "no
// folder" message is what tells the two apart.
TEST(LayeringCheckFolder, RefusesAFolderThatIsNotThere)
{
    TempDir folder("pexlor-layers");
    const CommandResult result = runCommand({"bash", PEXLOR_CHECK_LAYERS_SCRIPT, folder.file("no-such-src")});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.errors.find("no folder"), std::string::npos) << result.errors;
}

} // namespace
