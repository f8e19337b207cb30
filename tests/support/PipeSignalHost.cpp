/*
 * Runs a call in a forked child whose SIGPIPE disposition, mask and pending signal are set first,
 * and compares that state before and after the call. Two channels lead back to the parent: the
 * exit code carries the finding bits and the pipe carries what was written to standard output. The
 * parent drains the pipe before it waits for the child, and describeFindings() turns the resulting
 * number into words.
 */
#include "PipeSignalHost.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

// A type that a signal handler may write. The child counts in its own copy after the fork, so one
// case cannot add to another's count.
volatile sig_atomic_t handlerCalls = 0;

void countCall(int)
{
    handlerCalls = handlerCalls + 1;
}

void (*handlerOf(PipeSignalHost::Disposition disposition))(int)
{
    switch (disposition) {
    case PipeSignalHost::Disposition::Ignored:
        return SIG_IGN;
    case PipeSignalHost::Disposition::Counted:
        return countCall;
    case PipeSignalHost::Disposition::Default:
        break;
    }
    return SIG_DFL;
}

bool pipeSignalPending()
{
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// The host's side, in the child: returns the findings.
int hostFindings(const PipeSignalHost& host, bool (*call)())
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    struct sigaction disposition {};
    disposition.sa_handler = handlerOf(host.disposition);
    sigemptyset(&disposition.sa_mask);
    // Unblocking clears any block inherited from the parent, so that maskBlocks alone or a wanted
    // pending signal decides the mask.
    if (sigaction(SIGPIPE, &disposition, nullptr) != 0 || sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr) != 0) {
        return HOST_SETUP_FAILED;
    }
    // A signal stays pending only while it is blocked, so a pending case blocks SIGPIPE even when
    // maskBlocks is false.
    if (host.maskBlocks || host.pending != PipeSignalHost::Pending::None) {
        sigprocmask(SIG_BLOCK, &pipeSignal, nullptr);
    }
    if (host.pending == PipeSignalHost::Pending::ThreadDirected) {
        raise(SIGPIPE);
    } else if (host.pending == PipeSignalHost::Pending::ProcessDirected) {
        kill(getpid(), SIGPIPE);
    }
    const bool pendingBefore = pipeSignalPending();
    // Checks that the starting state is the one asked for; otherwise a later difference would be
    // blamed on the call.
    if (pendingBefore != (host.pending != PipeSignalHost::Pending::None) || std::ferror(stdout)) {
        return HOST_SETUP_FAILED;
    }
    sigset_t maskBefore;
    sigprocmask(SIG_SETMASK, nullptr, &maskBefore);

    const bool callRight = call();

    sigset_t maskAfter;
    sigprocmask(SIG_SETMASK, nullptr, &maskAfter);
    struct sigaction dispositionAfter {};
    sigaction(SIGPIPE, nullptr, &dispositionAfter);
    int findings = 0;
    if (!callRight) {
        findings |= CALL_RESULT_WRONG;
    }
    if (pipeSignalPending() != pendingBefore) {
        findings |= PENDING_CHANGED;
    }
    if (sigismember(&maskAfter, SIGPIPE) != sigismember(&maskBefore, SIGPIPE)) {
        findings |= MASK_CHANGED;
    }
    if (dispositionAfter.sa_handler != disposition.sa_handler) {
        findings |= DISPOSITION_CHANGED;
    }
    if (std::ferror(stdout)) {
        findings |= STREAM_ERROR_SET;
    }
    if (host.disposition == PipeSignalHost::Disposition::Counted) {
        // Unblocking delivers a pending signal before sigprocmask returns, so the count is read
        // first. With one pending, the handler count must go from 0 to 1; with none, it stays 0.
        const int callsDuringCall = handlerCalls;
        sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);
        const int expected = pendingBefore ? 1 : 0;
        if (callsDuringCall != 0 || handlerCalls != expected) {
            findings |= HANDLER_COUNT_WRONG;
        }
    }
    return findings;
}

std::string readAll(int descriptor)
{
    std::string text;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(descriptor, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

} // namespace

PipeSignalOutcome runInPipeSignalHost(const PipeSignalHost& host, bool (*call)())
{
    PipeSignalOutcome outcome;
    int ends[2];
    if (pipe(ends) != 0) {
        return outcome;
    }
    if (!host.readerOpen) {
        // Closed before the child exists, so no write of the child can find a reader.
        close(ends[0]);
        ends[0] = -1;
    }
    // The child inherits unflushed stdio buffers, and a flush there would send the parent's text
    // into the pipe.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (ends[0] >= 0) {
            close(ends[0]);
        }
        if (dup2(ends[1], STDOUT_FILENO) != STDOUT_FILENO) {
            _exit(HOST_SETUP_FAILED);
        }
        close(ends[1]);
        // _exit skips the stdio flush and exit handlers, so text the call leaves buffered does not
        // reach the pipe. The bits add up to at most 127, which fits an exit status.
        _exit(hostFindings(host, call));
    }
    // While the parent holds a write end, readAll() would not see end of file.
    close(ends[1]);
    if (ends[0] >= 0) {
        if (child > 0) {
            // Read before waitpid: a child blocked on a full pipe would otherwise keep the parent
            // waiting forever.
            outcome.output = readAll(ends[0]);
        }
        close(ends[0]);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return outcome;
    }
    // The offset keeps signals apart from exit codes, which end at 255: death by signal 13 gives
    // 1013.
    outcome.findings = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return outcome;
}

std::string describeFindings(int findings)
{
    if (findings < 0) {
        return "the host could not be run";
    }
    if (findings >= 1000) {
        return "the host was killed by signal " + std::to_string(findings - 1000);
    }
    static const struct {
        int bit;
        const char* words;
    } names[] = {
        {CALL_RESULT_WRONG, "the call's result was wrong"},
        {PENDING_CHANGED, "the pending SIGPIPE changed"},
        {MASK_CHANGED, "the thread mask changed"},
        {DISPOSITION_CHANGED, "the disposition changed"},
        {STREAM_ERROR_SET, "standard output's error flag was left set"},
        {HANDLER_COUNT_WRONG, "the host's handler ran a wrong number of times"},
        {HOST_SETUP_FAILED, "the host could not be set up"},
    };
    std::string words;
    // Findings of 5 match bits 1 and 4 and give "the call's result was wrong; the thread mask
    // changed".
    for (const auto& name : names) {
        if ((findings & name.bit) != 0) {
            words += words.empty() ? name.words : std::string("; ") + name.words;
        }
    }
    return words.empty() ? "nothing changed" : words;
}
