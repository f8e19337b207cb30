// The pause on Linux: nanosleep, resumed after a signal.
#include "platform/Sleep.h"

#include <cerrno>

#include <time.h>

namespace platform {

void sleepMilliseconds(unsigned int milliseconds)
{
    timespec remaining;
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

} // namespace platform
