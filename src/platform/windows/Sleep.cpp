// The pause on Windows: Sleep.
#include "platform/Sleep.h"

#include <windows.h>

namespace platform {

void sleepMilliseconds(unsigned int milliseconds)
{
    Sleep(milliseconds);
}

} // namespace platform
