// What pexlor-host leaves where a user takes it: the result alone on
// standard output, and an exit status that tells a failed export.
#include <sstream>
#include <string>
#include <vector>

#include "HostProgram.h"
#include "OpenSslTool.h"
#include "SoftHsmToken.h"

namespace {

using hostprogram::describeRun;
using hostprogram::runHost;
using hostprogram::TOKEN_LIBRARY;
using hostprogram::WEB_LIBRARY;

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

class HostStandardOutputTest : public hostprogram::HostProgramTest {
protected:
    SoftHsmToken tokens;
};

TEST_F(HostStandardOutputTest, ARequestOnStandardOutputIsThePemAlone)
{
    const std::vector<std::string> arguments = {"generate-csr",
                                                "--module",
                                                SoftHsmToken::modulePath(),
                                                "--pin",
                                                SoftHsmToken::USER_PIN,
                                                "--alias",
                                                "stdout-key",
                                                "--cn",
                                                "Stdout"};
    const CommandResult result = runHost(TOKEN_LIBRARY, arguments);
    ASSERT_EQ(result.exitStatus, 0) << describeRun(arguments, result);
    std::vector<std::string> output = linesOf(result.output);
    // The host ends the result with a line feed of its own.
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.back(), "");
    output.pop_back();
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.front(), "-----BEGIN CERTIFICATE REQUEST-----") << result.output;
    EXPECT_EQ(output.back(), "-----END CERTIFICATE REQUEST-----") << result.output;
    std::string diagnostics;
    EXPECT_TRUE(requestVerifies(result.output, &diagnostics)) << diagnostics;

    // The library's own line is still printed, once, where the status goes.
    const std::vector<std::string> errors = linesOf(result.errors);
    ASSERT_EQ(errors.size(), 2u) << result.errors;
    EXPECT_EQ(errors[0].rfind("Current local time and date: ", 0), 0u) << result.errors;
    EXPECT_EQ(errors[1], "generateCSR status: 1");
}

using HostWebPostTest = hostprogram::HostProgramTest;

// The twin's endpoints are 127.0.0.1 and localhost, and no answer comes from
// either: the CA file it trusts is never written.
TEST_F(HostWebPostTest, TheEmptyAnswerExitsOne)
{
    for (const char* selector : {"0", "7"}) {
        SCOPED_TRACE(std::string("selector ") + selector);
        const std::vector<std::string> arguments = {"pdr", "--selector", selector, "--xml", xmlFile()};
        const CommandResult result = runHost(WEB_LIBRARY, arguments);
        EXPECT_EQ(result.exitStatus, 1) << describeRun(arguments, result);
        EXPECT_EQ(result.errors, "pdr returned an empty text\n");
        EXPECT_EQ(result.output, "\n");
    }
}

} // namespace
