// The millisecond pause of the authorisation step.
#pragma once

namespace platform {

void sleepMilliseconds(unsigned int milliseconds);

} // namespace platform
