// The console line: its text, and the host's SIGPIPE left as the host left it.
#include <gtest/gtest.h>

#include <string>

#include "OutputCapture.h"
#include "PipeSignalHost.h"
#include "platform/Console.h"

namespace {

const char consoleLine[] = "Current local time and date: Mon Jan 15 12:00:00 2024\n";

// The action that the signal cases run inside the prepared host. It answers true whatever became
// of the write, so the verdict comes from the outcome's findings and output.
bool writeTheLine()
{
    platform::writeConsoleLine(consoleLine);
    return true;
}

TEST(ConsoleLine, GoesOutWholeAndFlushed)
{
    OutputCapture capture(OutputCapture::Streams::OutputAndError);
    // The bare newline goes out as a second write, so the expected text ends in two newlines and
    // also shows that the order of the writes is kept.
    platform::writeConsoleLine(consoleLine);
    platform::writeConsoleLine("\n");
    capture.finish();
    EXPECT_EQ(capture.standardOutput(), std::string(consoleLine) + "\n");
    EXPECT_EQ(capture.standardError(), "");
}

struct SignalCase {
    const char* name;
    // The rows give the disposition, whether the mask blocks SIGPIPE, the pending signal and
    // whether the reader is open. Rows with a pending signal also block it, because an unblocked
    // one would be delivered instead of staying pending.
    PipeSignalHost host;
};

using Disposition = PipeSignalHost::Disposition;
using Pending = PipeSignalHost::Pending;

// Each host is left its mask, its disposition and exactly the SIGPIPE it had
// pending; a counted host's handler runs once for its own signal, never for
// the line's.
const SignalCase signalCases[] = {
    {"default disposition", {Disposition::Default, false, Pending::None, false}},
    {"signal ignored", {Disposition::Ignored, false, Pending::None, false}},
    {"handler, signal unblocked", {Disposition::Counted, false, Pending::None, false}},
    {"handler, mask blocks the signal", {Disposition::Counted, true, Pending::None, false}},
    {"default disposition, mask blocks the signal", {Disposition::Default, true, Pending::None, false}},
    {"handler, own signal pending for the thread", {Disposition::Counted, true, Pending::ThreadDirected, false}},
    {"handler, own signal pending for the process", {Disposition::Counted, true, Pending::ProcessDirected, false}},
    {"ignored, own signal pending for the process", {Disposition::Ignored, true, Pending::ProcessDirected, false}},
    {"default, own signal pending for the process", {Disposition::Default, true, Pending::ProcessDirected, false}},
    {"reader open, own signal pending for the process", {Disposition::Counted, true, Pending::ProcessDirected, true}},
    {"reader open, own signal pending for the thread", {Disposition::Counted, true, Pending::ThreadDirected, true}},
    {"reader open, nothing pending", {Disposition::Counted, false, Pending::None, true}},
};

TEST(ConsoleLine, PipeWithoutReaderLeavesTheHostsSignalStateAlone)
{
    for (const SignalCase& signalCase : signalCases) {
        SCOPED_TRACE(signalCase.name);
        const PipeSignalOutcome outcome = runInPipeSignalHost(signalCase.host, writeTheLine);
        EXPECT_EQ(outcome.findings, 0) << describeFindings(outcome.findings);
        // Without a reader there is nobody to receive the line, so the first nine rows expect no
        // output and the last three, with the reader open, expect the whole line.
        EXPECT_EQ(outcome.output, signalCase.host.readerOpen ? consoleLine : "");
    }
}

} // namespace
