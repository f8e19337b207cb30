// The local time on Linux: time, localtime_r and asctime_r.
#include "platform/LocalTime.h"

#include <time.h>

namespace platform {

bool localTimeText(char (&text)[LOCAL_TIME_TEXT_SIZE])
{
    tm local{};
    const time_t now = time(nullptr);
    return now != static_cast<time_t>(-1) && localtime_r(&now, &local) != nullptr && asctime_r(&local, text) != nullptr;
}

} // namespace platform
