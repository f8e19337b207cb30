// Module loading and the pause on Linux: dlopen, dlsym, dlclose, nanosleep.
#include "platform/ModuleLoader.h"

#include <cerrno>

#include <dlfcn.h>
#include <time.h>

namespace platform {

ModuleHandle loadModule(const std::string& path)
{
    // The path's bytes go to the loader unchanged.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

ModuleFunction findFunction(ModuleHandle handle, const char* name)
{
    // A null handle would make dlsym search the whole process.
    if (handle == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<ModuleFunction>(dlsym(handle, name));
}

void unloadModule(ModuleHandle handle)
{
    if (handle != nullptr) {
        dlclose(handle);
    }
}

void sleepMilliseconds(unsigned int milliseconds)
{
    timespec remaining;
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

} // namespace platform
