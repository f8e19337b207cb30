// The console line on Windows, which has no SIGPIPE to keep from the host.
#include "platform/Console.h"

#include <cstdio>

namespace platform {

void writeConsoleLine(const char* line)
{
    std::printf("%s", line);
    std::fflush(stdout);
}

} // namespace platform
