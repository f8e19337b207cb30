// What the code under test writes to standard output, and to standard error
// when asked, between construction and finish(). The descriptors themselves
// are redirected into files, so C stdio and the libraries' own writes are
// caught as well.
#pragma once

#include <string>

#include "TempDir.h"

class OutputCapture {
public:
    enum class Streams { OutputOnly, OutputAndError };

    explicit OutputCapture(Streams streams = Streams::OutputOnly);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Puts the streams back (the first time) and returns standard output's text.
    std::string finish();
    // What reached each stream; read after finish().
    const std::string& standardOutput() const { return output; }
    const std::string& standardError() const { return error; }

private:
    TempDir folder;
    int savedOutput = -1;
    int savedError = -1;
    std::string output;
    std::string error;
};
