// getHardDriveNumber and the serial-details text without a token.
#include "api/DeviceIdentifier.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "PexlorToken.h"
#include "api/CallState.h"
#include "common/HeapPtr.h"
#include "common/Trace.h"
#include "platform/DeviceInfo.h"

// Formats a volume's serial number as decimal text in a heap block, which the export hands
// straight to its caller. The tokenless serial answer takes the same block, copies its text and
// appends a suffix. Both share one path for choosing the drive and reading the serial.
std::string getCommonDocumentsDrive()
{
    return platform::commonDocumentsDrive();
}

void writeTokenlessSerialDetails()
{
    HeapPtr<char> identifier(newDeviceIdentifierText());
    // A null block counts as empty text, so the answer is then just "$@Windows".
    const std::string text = identifier ? std::string(identifier.get()) : std::string();
    // A text too long for the buffer leaves it all zero, which reads as the empty text.
    static_cast<void>(writeResultBuffer(serialDetailsBuffer, text + TOKENLESS_SERIAL_SUFFIX));
}

char* newDeviceIdentifierText()
{
    try {
        std::string drive = getCommonDocumentsDrive();
        if (drive.empty()) {
            drive = platform::fallbackDrive();
        }
        HeapPtr<char> block(static_cast<char*>(std::malloc(DEVICE_IDENTIFIER_BLOCK_SIZE)));
        if (!block) {
            return nullptr;
        }
        std::memset(block.get(), 0, DEVICE_IDENTIFIER_BLOCK_SIZE);
        uint32_t serialNumber = 0;
        // An unreadable volume gives the empty text.
        if (platform::volumeSerialNumber(drive, serialNumber)) {
            try {
                const std::string digits = std::to_string(serialNumber);
                // No terminator is copied; the zero fill supplies it. The largest serial,
                // 4294967295, takes ten bytes.
                std::memcpy(block.get(), digits.data(), digits.size());
            } catch (...) {
                // A failed conversion still yields a block with empty text, not null.
                std::memset(block.get(), 0, DEVICE_IDENTIFIER_BLOCK_SIZE);
            }
        }
        PEXLOR_TRACE("getHardDriveNumber", " drive ", drive);
        return block.release();
    } catch (...) {
        return nullptr;
    }
}

extern "C" PEXLOR_EXPORT char* PEXLOR_CALL getHardDriveNumber(void)
{
    return newDeviceIdentifierText();
}
