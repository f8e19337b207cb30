// Loading a dynamic module by path, looking functions up by name, unloading.
#pragma once

#include <string>

namespace platform {

using ModuleHandle = void*;
using ModuleFunction = void (*)();

// Null when the module cannot be loaded. The narrow path is taken in the
// platform's native narrow encoding (bytes unchanged on Linux, ANSI code page on Windows).
ModuleHandle loadModule(const std::string& path);
// Null when the module has no function of that name, or handle is null.
ModuleFunction findFunction(ModuleHandle handle, const char* name);
void unloadModule(ModuleHandle handle);

} // namespace platform
