// Windows: the common documents folder from the shell, the serial number
// from the volume information of its drive's root.
#include "platform/DeviceInfo.h"

// windows.h goes first: shlobj.h builds on it.
#include <windows.h>

#include <shlobj.h>

namespace platform {

std::string commonDocumentsDrive()
{
    wchar_t folderPath[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, 0, folderPath))) {
        return std::string();
    }
    // The drive letter, narrowed one code unit to one character.
    return std::string(1, static_cast<char>(folderPath[0]));
}

std::string fallbackDrive()
{
    return "C";
}

bool volumeSerialNumber(const std::string& drive, uint32_t& serialNumber)
{
    const std::string narrowRoot = drive + ":\\";
    std::wstring rootPath;
    for (char character : narrowRoot) {
        rootPath.push_back(static_cast<wchar_t>(static_cast<unsigned char>(character)));
    }
    DWORD volumeSerial = 0;
    if (!GetVolumeInformationW(rootPath.c_str(), nullptr, 0, &volumeSerial, nullptr, nullptr, nullptr, 0)) {
        return false;
    }
    serialNumber = static_cast<uint32_t>(volumeSerial);
    return true;
}

} // namespace platform
