// pexlor-host --out FILE: a whole result replaces the file, a failed export
// or write leaves it as it was, and a place that cannot be written fails
// before the export runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HostProgram.h"
#include "OpenSslTool.h"
#include "Pkcs11Tool.h"
#include "SoftHsmToken.h"
#include "TempDir.h"

namespace {

using hostprogram::describeRun;
using hostprogram::folderEntries;
using hostprogram::permissionsOf;
using hostprogram::runHost;
using hostprogram::TOKEN_LIBRARY;
using hostprogram::WEB_LIBRARY;

// Both lines include their line feed. As arrays their sizeof also counts the terminating null,
// which the suffix check has to subtract.
constexpr char PEM_FIRST_LINE[] = "-----BEGIN CERTIFICATE REQUEST-----\n";
constexpr char PEM_LAST_LINE[] = "-----END CERTIFICATE REQUEST-----\n";

// One run of a subcommand, the --out file left to the test.
struct HostCall {
    // Used in failure traces; it is not passed to the program.
    const char* name;
    const char* library;
    // Starts with the subcommand itself, since --out has to go before it.
    std::vector<std::string> arguments; // after --out FILE
};

// Keeps what the tests prepare apart from what the host writes, so a listing of the output folder
// shows any file a run leaves behind.
class HostResultFileTest : public hostprogram::HostProgramTest {
protected:
    void SetUp() override
    {
        // The base class checks the program and libraries and writes the XML file that the pdr
        // calls use.
        HostProgramTest::SetUp();
        std::filesystem::create_directories(inputs());
        std::filesystem::create_directories(outputs());
        // A real key, so that a gen-csr call given it has no fault of its own and the output place
        // decides the result.
        writeFile(keyFile(), checkedOpenssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}));
        // Readable but no key, so gen-csr fails over the contents rather than over a missing file.
        writeFile(notAKeyFile(), "not a key\n");
    }

    std::string inputs() const { return work.file("in"); }
    std::string outputs() const { return work.file("out"); }
    std::string keyFile() const { return inputs() + "/software.key"; }
    std::string notAKeyFile() const { return inputs() + "/not-a-key.pem"; }

    // The PIN is the one thing that varies: the right one gives a request, and a wrong one makes
    // the export itself fail.
    std::vector<std::string> generateCsr(const std::string& pin) const
    {
        return {"generate-csr",
                "--module",
                SoftHsmToken::modulePath(),
                "--pin",
                pin,
                "--alias",
                "host-key",
                "--cn",
                "Host Program",
                "--country",
                "DE"};
    }

    // Looks at the token through a separate tool rather than through the host. The user PIN
    // matters because PKCS#11 hides private objects from a session that is not logged in.
    std::vector<Pkcs11ToolObject> tokenObjects() const
    {
        return Pkcs11Tool(SoftHsmToken::modulePath(), tokens.slotOf("pexlor-token"), SoftHsmToken::USER_PIN)
            .listObjects();
    }

    // Builds, for test-fun, the line pexlor-host --library LIBRARY --out FILE test-fun. The order
    // matters: the host refuses --out after the subcommand.
    CommandResult runWithOut(const HostCall& call, const std::string& out) const
    {
        std::vector<std::string> arguments{"--out", out};
        arguments.insert(arguments.end(), call.arguments.begin(), call.arguments.end());
        return runHost(call.library, arguments);
    }

    SoftHsmToken tokens;
};

// The text an earlier run left in the file: 948 bytes that no run writes.
std::string earlierContents()
{
    // The sentence is 39 bytes long, so the loop stops after 25 copies at 975 bytes, and the
    // resize cuts that to 948. The text is the same on each call, which lets tests write it once
    // and compare against a fresh copy.
    std::string text;
    while (text.size() < 948) {
        text += "an earlier request, kept byte for byte\n";
    }
    text.resize(948);
    return text;
}

TEST_F(HostResultFileTest, AFolderThatIsMissingFailsBeforeTheExportRuns)
{
    // The arguments are valid for each subcommand. pdr would fail later anyway for want of an
    // answer, so the message, not the status alone, shows that the output place was the cause.
    const std::vector<HostCall> calls = {
        {"generate-csr", TOKEN_LIBRARY, generateCsr(SoftHsmToken::USER_PIN)},
        {"serial-details", TOKEN_LIBRARY, {"serial-details", "--module", SoftHsmToken::modulePath()}},
        {"gen-csr", TOKEN_LIBRARY, {"gen-csr", "--key", keyFile(), "--cn", "Software"}},
        {"hard-drive-number", TOKEN_LIBRARY, {"hard-drive-number"}},
        {"gtp", TOKEN_LIBRARY, {"gtp"}},
        {"test-fun", TOKEN_LIBRARY, {"test-fun"}},
        {"pdr", WEB_LIBRARY, {"pdr", "--selector", "0", "--xml", xmlFile()}},
    };
    const std::string missing = outputs() + "/missing";
    const std::string out = missing + "/r.pem";
    for (const HostCall& call : calls) {
        SCOPED_TRACE(call.name);
        const CommandResult result = runWithOut(call, out);
        EXPECT_EQ(result.exitStatus, 1) << describeRun(call.arguments, result);
        // The system's reason follows the colon and is left unchecked.
        EXPECT_NE(result.errors.find("pexlor-host: cannot write " + out + ": "), std::string::npos) << result.errors;
        // The host must report the missing folder, not create it.
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
    // A key pair on the token would outlast the failed run, so an empty token shows that
    // generate-csr was stopped before its export began.
    EXPECT_TRUE(tokenObjects().empty()) << "generate-csr made a key pair whose request had nowhere to go";
}

TEST_F(HostResultFileTest, AFailingExportLeavesTheFileAsItWas)
{
    // Here the output place is fine and the export is what fails, each time for a different
    // reason.
    const std::vector<HostCall> calls = {
        {"generate-csr with a wrong PIN", TOKEN_LIBRARY, generateCsr("0000")},
        {"serial-details with a module that does not load",
         TOKEN_LIBRARY,
         {"serial-details", "--module", inputs() + "/no-such-module.so"}},
        {"gen-csr with a file that holds no key", TOKEN_LIBRARY, {"gen-csr", "--key", notAKeyFile()}},
        {"pdr without an answer", WEB_LIBRARY, {"pdr", "--selector", "0", "--xml", xmlFile()}},
    };
    const std::string out = outputs() + "/r.pem";
    for (const HostCall& call : calls) {
        SCOPED_TRACE(call.name);
        // Written anew for each call, so damage done by one case does not carry over into the
        // next.
        writeFile(out, earlierContents());
        // chmod ignores the umask, so the mode is exact. Under a umask of 022 a newly made file
        // would get 0644, and a replacement that lost the old mode would show.
        ASSERT_EQ(chmod(out.c_str(), 0640), 0);
        const CommandResult result = runWithOut(call, out);
        EXPECT_EQ(result.exitStatus, 1) << describeRun(call.arguments, result);
        EXPECT_EQ(readFile(out), earlierContents());
        EXPECT_EQ(permissionsOf(out), 0640u);
        // A temporary file left beside the result would appear here as a second name.
        EXPECT_EQ(folderEntries(outputs()), std::vector<std::string>{"r.pem"});
    }
}

TEST_F(HostResultFileTest, ASuccessfulExportPutsTheWholeResultInPlace)
{
    // The umask can be read only by setting it, so it is set to 0 and put back at once, before any
    // file is made. The host inherits it, and the new-file case computes its expected mode from
    // it: 0666 with a umask of 022 gives 0644.
    const mode_t umaskOfRun = umask(0);
    umask(umaskOfRun);
    struct Case {
        const char* name;
        bool fileExists;
        unsigned permissionsAfter;
    };
    const std::vector<Case> cases = {
        {"over a file, whose permissions stay", true, 0640u},
        {"as a new file, with the permissions the umask gives", false, 0666u & ~umaskOfRun},
    };
    const std::string out = outputs() + "/r.pem";
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Clears what the previous case wrote, so the second case really starts without a file.
        // Removing a file that does not exist is no error.
        std::filesystem::remove(out);
        if (test.fileExists) {
            writeFile(out, earlierContents());
            ASSERT_EQ(chmod(out.c_str(), 0640), 0);
        }
        const std::vector<std::string> arguments = generateCsr(SoftHsmToken::USER_PIN);
        // Both cases use the same token and the same alias, so the second request must succeed
        // although host-key already exists.
        const CommandResult result = runWithOut({"generate-csr", TOKEN_LIBRARY, arguments}, out);
        ASSERT_EQ(result.exitStatus, 0) << describeRun(arguments, result);
        const std::string request = readFile(out);
        EXPECT_EQ(request.rfind(PEM_FIRST_LINE, 0), 0u) << request;
        // Guards the subtraction below: the sizes are unsigned, so a shorter text would wrap round
        // and make substr throw.
        ASSERT_GE(request.size(), sizeof PEM_LAST_LINE);
        // The file has to end with the PEM's own line feed. The extra one that the host adds on
        // standard output must not be there.
        EXPECT_EQ(request.substr(request.size() - (sizeof PEM_LAST_LINE - 1)), PEM_LAST_LINE) << request;
        std::string diagnostics;
        EXPECT_TRUE(requestVerifies(request, &diagnostics)) << diagnostics;
        EXPECT_EQ(permissionsOf(out), test.permissionsAfter);
        EXPECT_EQ(folderEntries(outputs()), std::vector<std::string>{"r.pem"});
        // With --out the result goes to the file alone.
        EXPECT_EQ(result.output, "");
    }
}

// The link and its target lie in different folders. Renaming a finished file over the link would
// turn it into a regular file and leave the target with its old text.
TEST_F(HostResultFileTest, ALinkStaysALinkAndItsFileGetsTheResult)
{
    const std::string linked = inputs() + "/result.txt";
    const std::string link = outputs() + "/link.txt";
    writeFile(linked, earlierContents());
    std::filesystem::create_symlink(linked, link);
    const CommandResult result = runWithOut({"test-fun", TOKEN_LIBRARY, {"test-fun"}}, link);
    ASSERT_EQ(result.exitStatus, 0) << describeRun({"test-fun"}, result);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // The one byte must be the whole content: none of the earlier 948 bytes may remain behind it.
    EXPECT_EQ(readFile(linked), "1");
    EXPECT_EQ(folderEntries(outputs()), std::vector<std::string>{"link.txt"});
}

TEST_F(HostResultFileTest, APipeIsWrittenInPlace)
{
    const std::string pipe = outputs() + "/result.fifo";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Open before the run, so the program's open finds a reader and its
    // bytes wait in the pipe.
    const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const CommandResult result = runWithOut({"test-fun", TOKEN_LIBRARY, {"test-fun"}}, pipe);
    char bytes[16] = {};
    // The run is over, so no writer is left, and the read returns at once even if nothing was
    // written. The kernel keeps the byte because this end stayed open.
    const ssize_t got = read(reader, bytes, sizeof bytes);
    close(reader);
    EXPECT_EQ(result.exitStatus, 0) << describeRun({"test-fun"}, result);
    // A failed read returns -1, which would become a huge length as size_t; it counts as empty
    // text instead.
    EXPECT_EQ(std::string(bytes, got > 0 ? static_cast<size_t>(got) : 0), "1");
    // Replacing the path by a new file, as may be done for a regular one, would leave no pipe
    // here.
    EXPECT_EQ(std::filesystem::status(pipe).type(), std::filesystem::file_type::fifo);
    EXPECT_EQ(folderEntries(outputs()), std::vector<std::string>{"result.fifo"});
}

// Under a file size limit of zero, with SIGXFSZ ignored, every write to a
// file fails (EFBIG).
TEST_F(HostResultFileTest, AWriteThatFailsExitsNonZeroAndLeavesTheFileAsItWas)
{
    struct Case {
        const char* name;
        // Run by sh -c, where $0 is the program, $1 the library and $2 the output file. exec makes
        // the host take the shell's place, so the limit, the ignored signal and the exit status
        // are the host's own.
        std::string script;
        std::string message;
    };
    const std::string out = outputs() + "/r.txt";
    // The second script appends with >> because a plain > would empty the file in the shell before
    // the host had started, and the check on its contents would fail.
    const std::vector<Case> cases = {
        {"--out FILE", "exec \"$0\" --library \"$1\" --out \"$2\" test-fun", "pexlor-host: cannot write " + out + ": "},
        {"standard output to FILE",
         "exec \"$0\" --library \"$1\" test-fun >>\"$2\"",
         "pexlor-host: cannot write the result to standard output"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        writeFile(out, earlierContents());
        // The limit and the trap are set in the child shell, so the test process can go on writing
        // files. Without the trap SIGXFSZ would end the host before it could report the failed
        // write.
        const std::vector<std::string> argv = {
            "sh", "-c", "ulimit -f 0 && trap '' XFSZ && " + test.script, PEXLOR_HOST_PROGRAM, TOKEN_LIBRARY, out};
        const CommandResult result = runCommand(argv);
        EXPECT_EQ(result.exitStatus, 1) << describeCommand(argv) << "\n" << result.errors;
        EXPECT_NE(result.errors.find(test.message), std::string::npos) << result.errors;
        // Holds for both ways of writing: the --out file keeps its old contents, and the appended
        // one gains no bytes.
        EXPECT_EQ(readFile(out), earlierContents());
        EXPECT_EQ(folderEntries(outputs()), std::vector<std::string>{"r.txt"});
    }
}

} // namespace
