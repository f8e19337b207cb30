/*
 * Swaps the standard descriptors for files, then swaps them back and reads the files. A saved
 * descriptor doubles as the state: -1 means not redirected, so the destructor may call finish()
 * after a test already has.
 */
#include "OutputCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace {

// Points descriptor at a new file; returns a copy of what it pointed at.
int redirect(int descriptor, const std::string& path)
{
    const int file = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (file < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    const int saved = dup(descriptor);
    dup2(file, descriptor);
    close(file);
    return saved;
}

void putBack(int descriptor, int& saved)
{
    if (saved >= 0) {
        dup2(saved, descriptor);
        close(saved);
        saved = -1;
    }
}

} // namespace

OutputCapture::OutputCapture(Streams streams) : folder("pexlor-output")
{
    // Text buffered so far belongs to the old target; flushed later, it would land in the capture
    // file.
    std::fflush(stdout);
    std::fflush(stderr);
    savedOutput = redirect(STDOUT_FILENO, folder.file("stdout"));
    if (streams == Streams::OutputAndError) {
        try {
            savedError = redirect(STDERR_FILENO, folder.file("stderr"));
        } catch (...) {
            // The destructor does not run when a constructor throws, so standard output is put
            // back here.
            putBack(STDOUT_FILENO, savedOutput);
            throw;
        }
    }
}

OutputCapture::~OutputCapture()
{
    finish();
}

std::string OutputCapture::finish()
{
    if (savedOutput >= 0) {
        // Flushed while the files are still in place, or buffered text would miss them.
        std::fflush(stdout);
        std::fflush(stderr);
        const bool errorCaught = savedError >= 0;
        putBack(STDOUT_FILENO, savedOutput);
        putBack(STDERR_FILENO, savedError);
        output = readFile(folder.file("stdout"));
        if (errorCaught) {
            error = readFile(folder.file("stderr"));
        }
    }
    return output;
}
