// The console line on Linux. A standard output that leads to a pipe without
// a reader must neither kill the host with SIGPIPE nor leave it one pending:
// the signal is blocked for this thread while the line goes out, and the one
// the write raised is taken. The host's disposition of the signal is not
// touched.
#include "platform/Console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

enum class ThreadPending { No, Yes, Unknown };

// Blocked and pending, for this thread or for the process.
bool pipeSignalPending()
{
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// Pending for this thread itself. sigpending joins these with the signals
// sent to the process; only the thread's status file keeps them apart.
ThreadPending pipeSignalPendingForThread()
{
    const int file = open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return ThreadPending::Unknown;
    }
    char status[4096];
    std::size_t length = 0;
    while (length < sizeof status - 1) {
        const ssize_t got = read(file, status + length, sizeof status - 1 - length);
        if (got > 0) {
            length += static_cast<std::size_t>(got);
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(file);
    status[length] = '\0';
    static const char field[] = "\nSigPnd:";
    const char* line = std::strstr(status, field);
    if (line == nullptr) {
        return ThreadPending::Unknown;
    }
    const char* digits = line + sizeof field - 1;
    char* end = nullptr;
    const unsigned long long signals = std::strtoull(digits, &end, 16);
    if (end == digits || *end != '\n') {
        return ThreadPending::Unknown;
    }
    return ((signals >> (SIGPIPE - 1)) & 1) != 0 ? ThreadPending::Yes : ThreadPending::No;
}

} // namespace

namespace platform {

// The write sends its SIGPIPE to this thread: one already pending there
// takes it in, while one pending for the process stays beside it. So the
// line's own is taken only when this thread had none before and has one
// after, and sigtimedwait takes the thread's before the process's. Should
// the thread's status be unreadable, nothing is taken when anything was
// pending before: never the host's own.
void writeConsoleLine(const char* line)
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
    const bool pendingBefore = pipeSignalPending();
    const ThreadPending threadBefore = pendingBefore ? pipeSignalPendingForThread() : ThreadPending::No;
    const bool streamErrorBefore = std::ferror(stdout) != 0;

    std::printf("%s", line);
    std::fflush(stdout);

    if (threadBefore == ThreadPending::No &&
        (pendingBefore ? pipeSignalPendingForThread() == ThreadPending::Yes : pipeSignalPending())) {
        const timespec noWait = {0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    if (!streamErrorBefore) {
        std::clearerr(stdout);
    }
}

} // namespace platform
