// Pieces shared by the fuzz targets: cutting an input into texts, failing a
// run so that libFuzzer keeps the input, and keeping standard input closed
// to the code under test.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The input cut at its zero bytes into exactly count texts: missing texts are
// empty, anything after the last one is dropped. Record texts end at their
// first zero byte, so no text holds one.
inline std::vector<std::string> splitTexts(const uint8_t* data, size_t size, size_t count)
{
    std::vector<std::string> texts(count);
    size_t index = 0;
    for (size_t position = 0; position < size && index < count; ++position) {
        if (data[position] == 0) {
            ++index;
        } else {
            texts[index].push_back(static_cast<char>(data[position]));
        }
    }
    return texts;
}

// The inverse of splitTexts, for the seed generator.
inline std::string joinTexts(const std::vector<std::string>& texts)
{
    std::string joined;
    for (size_t index = 0; index < texts.size(); ++index) {
        if (index > 0) {
            joined.push_back('\0');
        }
        joined += texts[index];
    }
    return joined;
}

// A promise of the code under test that this input broke.
inline void fuzzExpect(bool condition, const char* promise)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed: %s\n", promise);
        std::abort();
    }
}

// Reads every byte, so that the address sanitizer sees a run that is shorter
// than it claims.
inline unsigned touchBytes(const unsigned char* bytes, size_t count)
{
    unsigned sum = 0;
    for (size_t index = 0; index < count; ++index) {
        sum += bytes[index];
    }
    return sum;
}

// A library must never ask the host's user for anything. The process gives
// up its terminal, and standard input becomes a pipe holding a few lines, so
// that a read from either shows as bytes missing from the pipe.
constexpr size_t STANDARD_INPUT_BYTES = 1000; // whole lines of five bytes

inline void watchStandardInput()
{
    const int terminal = getsid(0) != getpid() ? open("/dev/tty", O_RDWR | O_NOCTTY) : -1;
    if (terminal >= 0) {
        ioctl(terminal, TIOCNOTTY);
        close(terminal);
    }
    int ends[2];
    fuzzExpect(pipe(ends) == 0, "standard input can be replaced");
    std::string text;
    while (text.size() < STANDARD_INPUT_BYTES) {
        text += "fuzz\n"; // a pass phrase, should anything ask for one
    }
    fuzzExpect(write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()), "the pipe is filled");
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
    // The write end stays open for the life of the process, so a reader waits instead of seeing the end.
}

inline void expectStandardInputUntouched()
{
    int waiting = 0;
    fuzzExpect(ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && static_cast<size_t>(waiting) == STANDARD_INPUT_BYTES,
               "the code under test leaves standard input alone");
}
