// SHA-1/SHA-256 digests into a caller buffer and the local-time text.
#include "crypto/EncodingHelpers.h"

#include <cstddef>
#include <cstdio>

#include <openssl/sha.h>

#include "common/Trace.h"
#include "platform/Console.h"
#include "platform/LocalTime.h"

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

char timeTextBuffer[platform::LOCAL_TIME_TEXT_SIZE];

// The line is formatted here and goes out whole through the platform's console.
void printTimeLine(const char* timeText)
{
    char line[sizeof "Current local time and date: " + platform::LOCAL_TIME_TEXT_SIZE];
    std::snprintf(line, sizeof line, "Current local time and date: %s", timeText);
    platform::writeConsoleLine(line);
}

} // namespace

const char* getCurrentTimeText()
{
    if (!platform::localTimeText(timeTextBuffer)) {
        // No time to tell: an empty text, and the console line still ends.
        timeTextBuffer[0] = '\0';
        printTimeLine("\n");
    } else {
        printTimeLine(timeTextBuffer);
    }
    PEXLOR_TRACE("getCurrentTimeText", " time : ", timeTextBuffer);
    return timeTextBuffer;
}
