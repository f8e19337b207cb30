// Linux: /home stands for the common documents folder, and the filesystem id
// of its volume for the volume serial number.
#include "platform/DeviceInfo.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace platform {

namespace {
constexpr const char* COMMON_DOCUMENTS_FOLDER = "/home";
constexpr const char* ROOT_FOLDER = "/";
} // namespace

std::string commonDocumentsDrive()
{
    struct stat folderStatus {};
    if (stat(COMMON_DOCUMENTS_FOLDER, &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode)) {
        return std::string();
    }
    return COMMON_DOCUMENTS_FOLDER;
}

std::string fallbackDrive()
{
    return ROOT_FOLDER;
}

bool volumeSerialNumber(const std::string& drive, uint32_t& serialNumber)
{
    struct statvfs volume {};
    if (statvfs(drive.c_str(), &volume) != 0) {
        return false;
    }
    // f_fsid may be 64 bits wide: fold it to 32 as low half XOR high half.
    const uint64_t fsid = static_cast<uint64_t>(volume.f_fsid);
    serialNumber = static_cast<uint32_t>(fsid) ^ static_cast<uint32_t>(fsid >> 32);
    return true;
}

} // namespace platform
