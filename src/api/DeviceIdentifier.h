// The device identifier: the serial number of the volume that holds the
// common documents folder, as unsigned decimal text.
#pragma once

#include <cstddef>
#include <string>

constexpr std::size_t DEVICE_IDENTIFIER_BLOCK_SIZE = 1024;
constexpr const char* TOKENLESS_SERIAL_SUFFIX = "$@Windows";

// The drive of the common documents folder, or the empty text.
std::string getCommonDocumentsDrive();

// The block getHardDriveNumber returns: the identifier as text in a fresh,
// zero-filled block of DEVICE_IDENTIFIER_BLOCK_SIZE bytes from the runtime
// heap, empty when the volume serial cannot be read; null when the heap has
// no block. The library's own callers use this, never the export, which a
// host may have replaced with a function of the same name.
char* newDeviceIdentifierText();

// The serial-details answer when the record names no module: the device
// identifier followed by "$@Windows", written into serialDetailsBuffer.
void writeTokenlessSerialDetails();
