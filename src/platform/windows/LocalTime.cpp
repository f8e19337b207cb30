// The local time on Windows: msvcrt's 64-bit calls, since its time_t is 32
// bits in a 32-bit build; they stay valid after 2038.
#include "platform/LocalTime.h"

#include <time.h>

namespace platform {

bool localTimeText(char (&text)[LOCAL_TIME_TEXT_SIZE])
{
    tm local{};
    const auto now = _time64(nullptr);
    static_assert(sizeof(now) == 8, "the local-time text needs 64-bit time");
    return now != -1 && _localtime64_s(&local, &now) == 0 && asctime_s(text, LOCAL_TIME_TEXT_SIZE, &local) == 0;
}

} // namespace platform
