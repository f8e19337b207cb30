// pexlor-host's command line: help from anywhere, options named when they
// are unknown or not the subcommand's, and a selector that fits in int32.
#include <string>
#include <vector>

#include "HostProgram.h"

namespace {

using hostprogram::describeRun;
using hostprogram::runHost;
using hostprogram::WEB_LIBRARY;

// The two statuses separate a command that was accepted and then failed (1) from a command line
// that was refused (2).
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// Matched as the start of standard output, so the rest of the usage text can change without
// touching the tests.
constexpr char USAGE_START[] = "usage: pexlor-host ";
// The limits are those of a signed 32-bit integer. The line feed is part of the match, so nothing
// may follow the range on that line.
constexpr char SELECTOR_ERROR[] = "pexlor-host: --selector needs a whole number from -2147483648 to 2147483647\n";
// pdr's own outcome: the selector was taken and the post made.
constexpr char EMPTY_ANSWER[] = "pdr returned an empty text\n";

// One command line and the outcome it must have; check() runs a list of them.
struct ArgumentCase {
    // The file's path is known once the fixture exists, so the tables hold a placeholder. It is
    // replaced where a whole argument equals XML, not inside longer text.
    std::vector<std::string> arguments; // XML stands for a readable XML file
    int exitStatus;
    // An empty string matches whatever was printed, so such a case says nothing about standard
    // error.
    std::string errorsStart; // standard error begins with it
    // Checked both ways: with false, standard output must not begin with the usage.
    bool printsUsage;        // on standard output
};

class HostArgumentsTest : public hostprogram::HostProgramTest {
protected:
    // Runs the cases in turn. The checks are EXPECTs, so one failing case does not hide the ones
    // after it.
    void check(const std::vector<ArgumentCase>& cases) const
    {
        for (const ArgumentCase& test : cases) {
            // A copy, since the cases are const and the placeholder is replaced in place.
            std::vector<std::string> arguments = test.arguments;
            for (std::string& argument : arguments) {
                if (argument == "XML") {
                    argument = xmlFile();
                }
            }
            // Set after the replacement, so a failure shows the command line that was really run.
            SCOPED_TRACE(describeCommand(arguments));
            // pdr goes only to the twin's loopback endpoints.
            const CommandResult result = runHost(WEB_LIBRARY, arguments);
            EXPECT_EQ(result.exitStatus, test.exitStatus) << describeRun(arguments, result);
            // rfind with position 0 gives 0 for a match at the start and npos otherwise, without
            // searching further into the text.
            EXPECT_EQ(result.errors.rfind(test.errorsStart, 0), 0u) << result.errors;
            EXPECT_EQ(result.output.rfind(USAGE_START, 0) == 0, test.printsUsage) << result.output;
        }
    }
};

// Help wins over whatever else is wrong with the line: in one row --help stands where the value of
// --module would be, and in another the command does not exist.
TEST_F(HostArgumentsTest, HelpAnywherePrintsTheUsage)
{
    check({
        {{"--help"}, 0, "", true},
        {{"gtp", "--help"}, 0, "", true},
        {{"--help", "gtp"}, 0, "", true},
        {{"generate-csr", "--module", "--help"}, 0, "", true},
        {{"pdr", "--selector", "0", "--xml", "XML", "--help"}, 0, "", true},
        {{"no-such-command", "--help"}, 0, "", true},
    });
}

// The pdr row is complete apart from the misspelt --selectr, so the refusal cannot come from a
// missing option. In the row with "--foo bar" the option is named, not the word after it.
TEST_F(HostArgumentsTest, AnUnknownOptionIsNamedAsSuch)
{
    check({
        {{"--foo", "gtp"}, EXIT_USAGE, "pexlor-host: unknown option '--foo'\n", false},
        {{"gtp", "--foo"}, EXIT_USAGE, "pexlor-host: unknown option '--foo'\n", false},
        {{"gtp", "--foo", "bar"}, EXIT_USAGE, "pexlor-host: unknown option '--foo'\n", false},
        {{"pdr", "--selector", "0", "--xml", "XML", "--selectr", "1"},
         EXIT_USAGE,
         "pexlor-host: unknown option '--selectr'\n",
         false},
        {{"gtp", "extra"}, EXIT_USAGE, "pexlor-host: unexpected argument 'extra'\n", false},
    });
}

TEST_F(HostArgumentsTest, AnOptionTheSubcommandDoesNotTakeNamesBoth)
{
    const std::vector<std::string> tokenOptions = {"--module", "m.so", "--pin", "1234", "--alias", "a"};
    // Puts the token options right after the subcommand and the extra arguments at the end:
    // generate-csr with --root becomes generate-csr --module m.so --pin 1234 --alias a --root. The
    // list is taken by value and edited as a copy; it needs at least one element, because the
    // insertion point is begin() + 1.
    auto with = [&](std::vector<std::string> arguments, const std::vector<std::string>& more) {
        arguments.insert(arguments.begin() + 1, tokenOptions.begin(), tokenOptions.end());
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    };
    // The last rows fix which message wins. An option the subcommand never takes is reported as
    // such even in the right place, as with --out before import-pfx; one that is merely misplaced
    // gets the message about its position, as with --out after gtp.
    check({
        {{"gtp", "--root"}, EXIT_USAGE, "pexlor-host: gtp does not take --root\n", false},
        {{"test-fun", "--encryption-key"}, EXIT_USAGE, "pexlor-host: test-fun does not take --encryption-key\n", false},
        {{"hard-drive-number", "--cn", "x"}, EXIT_USAGE, "pexlor-host: hard-drive-number does not take --cn\n", false},
        {{"serial-details", "--root"}, EXIT_USAGE, "pexlor-host: serial-details does not take --root\n", false},
        {with({"generate-csr"}, {"--root"}), EXIT_USAGE, "pexlor-host: generate-csr does not take --root\n", false},
        {with({"import-cert"}, {"--cert", "c.pem", "--encryption-key"}),
         EXIT_USAGE,
         "pexlor-host: import-cert does not take --encryption-key\n",
         false},
        {{"gen-csr", "--key", "k.pem", "--root"}, EXIT_USAGE, "pexlor-host: gen-csr does not take --root\n", false},
        {{"import-pfx", "--module", "m.so", "--encryption-key"},
         EXIT_USAGE,
         "pexlor-host: import-pfx does not take --encryption-key\n",
         false},
        {{"pdr", "--selector", "0", "--xml", "XML", "--module", "m.so"},
         EXIT_USAGE,
         "pexlor-host: pdr does not take --module\n",
         false},
        {{"--out", "r.txt", "import-pfx", "--module", "m.so"},
         EXIT_USAGE,
         "pexlor-host: import-pfx does not take --out\n",
         false},
        {{"--out", "r.txt", "import-cert"}, EXIT_USAGE, "pexlor-host: import-cert does not take --out\n", false},
        {{"gtp", "--out", "r.txt"}, EXIT_USAGE, "pexlor-host: option '--out' goes before the command\n", false},
        {{"--cn", "x", "gtp"}, EXIT_USAGE, "pexlor-host: option '--cn' goes after the command\n", false},
    });
}

TEST_F(HostArgumentsTest, TheSelectorIsAWholeNumberInInt32)
{
    // The rest of the command line is valid, so the selector alone decides the outcome.
    auto pdr = [](const std::string& selector) {
        return std::vector<std::string>{"pdr", "--selector", selector, "--xml", "XML"};
    };
    // Both limits are accepted and their outer neighbours refused. 4294967296 is 2 to the power 32
    // and would turn into the valid 0 if cut to 32 bits; the twenty-digit number does not fit in
    // 64 bits either. Leading or trailing spaces, trailing letters and hexadecimal are refused
    // rather than read in part. An accepted selector shows by pdr's own failure, status 1.
    check({
        {pdr("4294967296"), EXIT_USAGE, SELECTOR_ERROR, false},
        {pdr("99999999999"), EXIT_USAGE, SELECTOR_ERROR, false},
        {pdr("2147483648"), EXIT_USAGE, SELECTOR_ERROR, false},
        {pdr("-2147483649"), EXIT_USAGE, SELECTOR_ERROR, false},
        {pdr("99999999999999999999"), EXIT_USAGE, SELECTOR_ERROR, false},
        {pdr("12abc"), EXIT_USAGE, SELECTOR_ERROR, false},
        {pdr("1 "), EXIT_USAGE, SELECTOR_ERROR, false},
        {pdr(" 1"), EXIT_USAGE, SELECTOR_ERROR, false},
        {pdr("0x10"), EXIT_USAGE, SELECTOR_ERROR, false},
        {pdr(""), EXIT_USAGE, SELECTOR_ERROR, false},
        {pdr("-"), EXIT_USAGE, SELECTOR_ERROR, false},
        {pdr("2147483647"), EXIT_FAILED, EMPTY_ANSWER, false},
        {pdr("-2147483648"), EXIT_FAILED, EMPTY_ANSWER, false},
        {pdr("-1"), EXIT_FAILED, EMPTY_ANSWER, false},
        {pdr("0"), EXIT_FAILED, EMPTY_ANSWER, false},
    });
}

} // namespace
