// The console line on Linux. A standard output that leads to a pipe without
// a reader must neither kill the host with SIGPIPE nor leave it one pending:
// the signal is blocked for this thread while the line goes out, and the one
// the write raised is taken. The host's disposition of the signal is not
// touched.
#include "platform/Console.h"

#include <cerrno>
#include <cstdio>

#include <pthread.h>
#include <signal.h>

namespace platform {

void writeConsoleLine(const char* line)
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    const bool streamErrorBefore = std::ferror(stdout) != 0;
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);

    std::printf("%s", line);
    std::fflush(stdout);

    sigemptyset(&pending);
    if (!pendingBefore && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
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
