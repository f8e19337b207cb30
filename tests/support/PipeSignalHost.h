// A host for the console line: a forked child whose standard output is a
// pipe and whose SIGPIPE is set up as a case says. The child makes the call
// and reports through its exit code what of the host's signal state it found
// changed.
#pragma once

#include <string>

struct PipeSignalHost {
    enum class Disposition { Default, Ignored, Counted };
    enum class Pending { None, ThreadDirected, ProcessDirected };

    Disposition disposition = Disposition::Default;
    // The host's thread mask blocks SIGPIPE during the call.
    bool maskBlocks = false;
    // A SIGPIPE of the host's own, raised while blocked before the call:
    // with raise (this thread) or with kill (the process).
    Pending pending = Pending::None;
    // False: the pipe has no reader at all, so every write to it fails.
    bool readerOpen = false;
};

// Bits of PipeSignalOutcome::findings.
enum PipeSignalFinding : int {
    CALL_RESULT_WRONG = 1,
    PENDING_CHANGED = 2,
    MASK_CHANGED = 4,
    DISPOSITION_CHANGED = 8,
    STREAM_ERROR_SET = 16,
    HANDLER_COUNT_WRONG = 32,
    HOST_SETUP_FAILED = 64,
};

struct PipeSignalOutcome {
    // 0 when the host found its signal state as it left it; otherwise the
    // finding bits, 1000 + the signal that killed the child, or -1 when the
    // child could not be started or waited for.
    int findings = -1;
    // What reached the pipe, when its reader stays open.
    std::string output;
};

// call runs in the child and returns false when its own result is wrong. A
// counted host unblocks SIGPIPE after the call: its handler must run once
// for a pending signal of its own and never otherwise.
PipeSignalOutcome runInPipeSignalHost(const PipeSignalHost& host, bool (*call)());

// The findings in words, for failure messages.
std::string describeFindings(int findings);
