// The current local time as the runtime's asctime text.
#pragma once

#include <cstddef>

namespace platform {

// asctime's 26 bytes: 24 characters, the line feed and the zero byte.
constexpr std::size_t LOCAL_TIME_TEXT_SIZE = 26;

// The current local time (64-bit seconds, the process's time zone) in
// asctime form, through the reentrant calls so that no buffer of the C
// runtime, which the host shares, changes. False when the time cannot be
// read, converted or formatted; the text is then not to be read.
bool localTimeText(char (&text)[LOCAL_TIME_TEXT_SIZE]);

} // namespace platform
