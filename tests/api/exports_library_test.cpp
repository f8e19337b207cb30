// The library as a host sees it without a token: the exported names, the
// small exports, the device identifier, the token-less serial details, and
// what the exports do with a missing record or text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "CommandRunner.h"
#include "ExportRecord.h"
#include "ExportsHost.h"
#include "TempDir.h"
#include "TextHelpers.h"
#include "token/ProcessorStatus.h"

namespace {

class ExportsLibraryTest : public ::testing::Test {
protected:
    TempDir folder{"pexlor-exports"};
    ExportsHost host{folder.path()};
};

// The volume serial the library reports on Linux: the filesystem id of the
// volume holding /home (or /), folded to 32 bits; coreutils stat is the judge.
std::string expectedDeviceIdentifier()
{
    const char* folderOfVolume = std::filesystem::is_directory("/home") ? "/home" : "/";
    const CommandResult result = runCommand({"stat", "-f", "-c", "%i", folderOfVolume});
    if (result.exitStatus != 0) {
        return "";
    }
    const uint64_t fsid = std::stoull(trimmed(result.output.substr(0, result.output.find('\n'))), nullptr, 16);
    return std::to_string(static_cast<uint32_t>(fsid) ^ static_cast<uint32_t>(fsid >> 32));
}

TEST(ExportedSymbols, OnlyTheNineExportsAreDefined)
{
    const CommandResult result = runCommand({"nm", "-D", "--defined-only", PEXLOR_LIBRARY_PATH});
    ASSERT_EQ(result.exitStatus, 0) << result.errors;
    std::set<std::string> names;
    std::istringstream lines(result.output);
    std::string address, kind, name;
    while (lines >> address >> kind >> name) {
        names.insert(name);
    }
    const std::set<std::string> exports{"genCSR",
                                        "generateCSR",
                                        "getHardDriveNumber",
                                        "getTokenSerialDetails",
                                        "gtp",
                                        "importCert",
                                        "importPFX",
                                        "pdr",
                                        "testFun"};
    EXPECT_EQ(names, exports) << result.output;
}

TEST_F(ExportsLibraryTest, TestFunAnswersOne)
{
    EXPECT_EQ(host.testFun(), 1);
}

TEST_F(ExportsLibraryTest, GtpHandsOutTheConfiguredBytesThenAZeroInANewBlockEachCall)
{
    const std::string expected = fromHex(PEXLOR_GTP_VALUE_HEX);
    ASSERT_EQ(expected.size(), 9u);
    char* first = host.gtp();
    char* second = host.gtp();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // Ten bytes: reading the tenth is out of bounds under the sanitizers and
    // valgrind unless the block has it.
    EXPECT_EQ(std::string(first, 10), expected + '\0');
    EXPECT_EQ(std::string(second, 10), expected + '\0');
    EXPECT_LE(std::strlen(first), 9u);
    std::free(first);
    std::free(second);
}

struct GtpLibrary {
    std::string path;
    std::string valueHex;
};

// The test twin is built with bytes that are not all zero; the release library
// is checked too when it is configured with such bytes (all-zero bytes stand
// in any binary).
std::vector<GtpLibrary> librariesWithGtpBytes()
{
    std::vector<GtpLibrary> libraries{{PEXLOR_GTPTEST_LIBRARY, PEXLOR_GTPTEST_VALUE_HEX}};
    if (fromHex(PEXLOR_GTP_VALUE_HEX).find_first_not_of('\0') != std::string::npos) {
        libraries.push_back({PEXLOR_LIBRARY_PATH, PEXLOR_GTP_VALUE_HEX});
    }
    return libraries;
}

TEST(GtpStorage, TheConfiguredBytesDoNotStandInTheLibraryInClear)
{
    TempDir folder("pexlor-gtp");
    for (const GtpLibrary& gtpLibrary : librariesWithGtpBytes()) {
        SCOPED_TRACE(gtpLibrary.path);
        const std::string value = fromHex(gtpLibrary.valueHex);
        ASSERT_EQ(value.size(), 9u);
        ASSERT_NE(value.find_first_not_of('\0'), std::string::npos);
        // The library holds the bytes: its gtp hands them out.
        ExportsHost host(folder.path(), gtpLibrary.path);
        char* block = host.gtp();
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::string(block, 9), value);
        std::free(block);
        const std::string library = readFile(gtpLibrary.path);
        ASSERT_FALSE(library.empty());
        EXPECT_EQ(library.find(value), std::string::npos);
    }
}

TEST_F(ExportsLibraryTest, DeviceIdentifierIsTheVolumeSerialAsUnsignedDecimal)
{
    const std::string expected = expectedDeviceIdentifier();
    ASSERT_FALSE(expected.empty());
    char* first = host.getHardDriveNumber();
    char* second = host.getHardDriveNumber();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(std::string(first), expected);
    EXPECT_EQ(std::string(second), expected);
    // The whole 1024-byte block is zero past the text.
    EXPECT_EQ(std::string(first, 1024), expected + std::string(1024 - expected.size(), '\0'));
    std::free(first);
    std::free(second);
}

TEST_F(ExportsLibraryTest, SerialDetailsWithoutAModuleAreTheDeviceIdentifierAndWindows)
{
    RequestRecord request;
    TokenRequest* record = request.get();
    // Only modulePath is read on this path.
    record->tokenPin = unreadText();
    record->commonName = unreadText();
    record->aliasName = unreadText();
    record->certificateData = unreadText();
    char* identifier = host.getHardDriveNumber();
    ASSERT_NE(identifier, nullptr);
    const std::string expected = std::string(identifier) + "$@Windows";
    std::free(identifier);

    char* first = host.getTokenSerialDetails(record);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(bufferBytes(first), bufferHolding(expected));
    EXPECT_LE(expected.size(), 19u);
    EXPECT_EQ(request.status(), UNTOUCHED_STATUS);
    // The same library-owned buffer every time.
    EXPECT_EQ(host.getTokenSerialDetails(record), first);
}

TEST_F(ExportsLibraryTest, ResultBuffersHoldTheEmptyTextRightAfterLoad)
{
    TempDir files("pexlor-notamodule");
    writeFile(files.file("module.so"), "this is not a shared library");
    RequestRecord request;
    request.texts.modulePath = files.file("module.so");
    char* csr = host.generateCSR(request.refresh());
    ASSERT_NE(csr, nullptr);
    EXPECT_EQ(request.status(), STATUS_LOAD_LIBRARY_FAILED);
    EXPECT_EQ(bufferBytes(csr), bufferHolding(""));

    request.get()->resultStatus = UNTOUCHED_STATUS;
    char* serial = host.getTokenSerialDetails(request.get());
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(request.status(), STATUS_LOAD_LIBRARY_FAILED);
    EXPECT_EQ(bufferBytes(serial), bufferHolding(""));
    EXPECT_NE(csr, serial);
}

TEST_F(ExportsLibraryTest, MissingRecordOrTextsNeverCrashAnExport)
{
    // Fill both buffers first, so "unchanged" means something.
    RequestRecord request;
    char* serial = host.getTokenSerialDetails(request.get());
    const std::string serialBefore = bufferBytes(serial);
    ASSERT_NE(serialBefore, bufferHolding(""));

    EXPECT_EQ(host.getTokenSerialDetails(nullptr), serial);
    EXPECT_EQ(bufferBytes(serial), serialBefore);
    EXPECT_EQ(host.importCert(nullptr), STATUS_RESET);
    EXPECT_EQ(host.importPFX(nullptr, nullptr, nullptr), 0);

    char* csr = host.generateCSR(nullptr);
    ASSERT_NE(csr, nullptr);
    EXPECT_EQ(bufferBytes(csr), bufferHolding(""));
    EXPECT_EQ(host.genCSR(nullptr, nullptr), csr);
    EXPECT_EQ(bufferBytes(csr), bufferHolding(""));
    EXPECT_EQ(host.genCSR(request.get(), nullptr), csr);
    EXPECT_EQ(bufferBytes(csr), bufferHolding(""));

    // Null text slots read as empty texts: an empty module path is the
    // default module name, which is not to be found here.
    TokenRequest blank{};
    blank.resultStatus = UNTOUCHED_STATUS;
    EXPECT_EQ(host.generateCSR(&blank), csr);
    EXPECT_EQ(blank.resultStatus, STATUS_LOAD_LIBRARY_FAILED);
    EXPECT_EQ(host.importCert(&blank), STATUS_LOAD_LIBRARY_FAILED);
    blank.resultStatus = UNTOUCHED_STATUS;
    EXPECT_EQ(host.getTokenSerialDetails(&blank), serial);
    EXPECT_EQ(bufferBytes(serial), serialBefore);
    EXPECT_EQ(blank.resultStatus, UNTOUCHED_STATUS);
}

TEST_F(ExportsLibraryTest, ImportPFXAnswersZeroWhenItsModuleCannotBeLoaded)
{
    EXPECT_EQ(host.importPFX("a.pfx", "b.pfx", "/nonexistent/module.so"), 0);
    EXPECT_EQ(host.importPFX("", "", ""), 0);
}

} // namespace
