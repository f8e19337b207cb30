// The common documents folder and the serial number of the volume that
// holds it, from which the device identifier is made.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The drive of the common documents folder: its drive letter on Windows, the
// folder itself on Linux (/home plays that folder there). Empty when the
// folder cannot be looked up.
std::string commonDocumentsDrive();

// The drive used when the folder cannot be looked up: drive C on Windows,
// the root / on Linux.
std::string fallbackDrive();

// The 32-bit serial number of the volume that holds the drive's root; false
// when it cannot be read.
bool volumeSerialNumber(const std::string& drive, uint32_t& serialNumber);

} // namespace platform
