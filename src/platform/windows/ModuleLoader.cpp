// Module loading on Windows: LoadLibraryW / LoadLibraryExW, GetProcAddress,
// FreeLibrary.
#include "platform/ModuleLoader.h"

#include <windows.h>

namespace platform {

ModuleHandle loadModule(const std::string& path)
{
    // The narrow path is text in the ANSI code page.
    int wideLength = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    if (wideLength <= 0) {
        return nullptr;
    }
    std::wstring widePath(static_cast<size_t>(wideLength), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &widePath[0], wideLength) <= 0) {
        return nullptr;
    }
    // A bare name is looked for in the application's folder, System32 and the
    // folders the process added, never in the current directory, where anyone
    // may have put a DLL of that name. A path with a folder loads as given.
    if (widePath.find_first_of(L"\\/:") == std::wstring::npos) {
        return static_cast<ModuleHandle>(LoadLibraryExW(widePath.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
    }
    return static_cast<ModuleHandle>(LoadLibraryW(widePath.c_str()));
}

ModuleFunction findFunction(ModuleHandle handle, const char* name)
{
    if (handle == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<ModuleFunction>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void unloadModule(ModuleHandle handle)
{
    if (handle != nullptr) {
        FreeLibrary(static_cast<HMODULE>(handle));
    }
}

} // namespace platform
