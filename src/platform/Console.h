// The console line: one line of text on standard output.
#pragma once

namespace platform {

// Prints the line, which ends with its own line feed, on standard output and
// flushes it. A standard output that leads to a pipe without a reader
// neither kills the host with SIGPIPE nor leaves it one pending; the host's
// signal mask and disposition stay as they were. A failed write is ignored
// and leaves the stream's error flag as it was.
void writeConsoleLine(const char* line);

} // namespace platform
