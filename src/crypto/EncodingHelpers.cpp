// SHA-1/SHA-256 digests into a caller buffer and the local-time text.
#include "crypto/EncodingHelpers.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <openssl/sha.h>

#include "common/Trace.h"

namespace {

// One digest family's three steps, so both algorithms run the same sequence.
template <typename Context, int (*Init)(Context*), int (*Update)(Context*, const void*, size_t),
          int (*Final)(unsigned char*, Context*)>
int32_t runDigest(const unsigned char* bytes, int32_t count, unsigned char* output)
{
    Context context;
    if (Init(&context) != 1) {
        return DIGEST_INIT_FAILED;
    }
    if (Update(&context, bytes, static_cast<size_t>(count)) != 1) {
        return DIGEST_UPDATE_FAILED;
    }
    if (Final(output, &context) != 1) {
        return DIGEST_FINAL_FAILED;
    }
    return DIGEST_OK;
}

} // namespace

int32_t computeDigest(int32_t algorithm, const unsigned char* bytes, int32_t count, unsigned char** output)
{
    PEXLOR_TRACE("computeDigest", " algorithm : ", algorithm, " count : ", count);
    switch (algorithm) {
    case DIGEST_SHA1:
        return runDigest<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final>(bytes, count, *output);
    case DIGEST_SHA256:
        return runDigest<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>(bytes, count, *output);
    default:
        // No caller passes another code; nothing is computed and the buffer stays as it was.
        return DIGEST_INIT_FAILED;
    }
}

namespace {

// asctime's 26 bytes: 24 characters, the line feed and the zero byte.
constexpr std::size_t TIME_TEXT_SIZE = 26;
char timeTextBuffer[TIME_TEXT_SIZE];

// The local time in asctime form, through the reentrant calls so that no
// buffer of the C runtime, which the host shares, changes. False when the
// time cannot be read, converted or formatted.
bool formatLocalTime(char (&text)[TIME_TEXT_SIZE])
{
    std::tm local{};
#ifdef _WIN32
    // msvcrt's time_t is 32 bits in a 32-bit build; these calls stay valid after 2038.
    const auto now = _time64(nullptr);
    static_assert(sizeof(now) == 8, "the local-time text needs 64-bit time");
    return now != -1 && _localtime64_s(&local, &now) == 0 && asctime_s(text, TIME_TEXT_SIZE, &local) == 0;
#else
    const std::time_t now = std::time(nullptr);
    return now != static_cast<std::time_t>(-1) && localtime_r(&now, &local) != nullptr &&
           asctime_r(&local, text) != nullptr;
#endif
}

#ifdef _WIN32
void printTimeLine(const char* timeText)
{
    printf("Current local time and date: %s", timeText);
    fflush(stdout);
}
#else
// A standard output that leads to a pipe without a reader must neither kill
// the host with SIGPIPE nor leave it one pending: the signal is blocked for
// this thread while the line goes out, and the one the write raised is taken.
// The host's disposition of the signal is not touched; a failed write is
// ignored.
void printTimeLine(const char* timeText)
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    const bool streamErrorBefore = ferror(stdout) != 0;
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);

    printf("Current local time and date: %s", timeText);
    fflush(stdout);

    sigemptyset(&pending);
    if (!pendingBefore && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const timespec noWait = {0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    if (!streamErrorBefore) {
        clearerr(stdout);
    }
}
#endif

} // namespace

const char* getCurrentTimeText()
{
    if (!formatLocalTime(timeTextBuffer)) {
        // No time to tell: an empty text, and the console line still ends.
        timeTextBuffer[0] = '\0';
        printTimeLine("\n");
    } else {
        printTimeLine(timeTextBuffer);
    }
    PEXLOR_TRACE("getCurrentTimeText", " time : ", timeTextBuffer);
    return timeTextBuffer;
}
