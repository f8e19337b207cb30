// Module loading on Linux: dlopen, dlsym, dlclose.
#include "platform/ModuleLoader.h"

#include <dlfcn.h>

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

} // namespace platform
