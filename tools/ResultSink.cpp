/*
 * Writes a result to standard output, or to a file so that a regular file is replaced as a whole
 * or not at all. prepare follows a link and opens a temporary file beside the target; finish
 * writes the bytes there, closes it and renames it into place. A device or pipe is opened and
 * written directly. Errors go through fail, which reports them and has discard close and remove
 * what is left; the destructor does the same for an unfinished sink. For a file, finish works
 * once, since it uses up the descriptor while prepared_ stays true.
 */
#include "ResultSink.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
// Without O_BINARY the Windows runtime would turn each \n into \r\n and so change the result's
// bytes.
constexpr int OPEN_FLAGS = O_BINARY;
constexpr int NEW_FILE_MODE = S_IREAD | S_IWRITE;

// Links are not followed on Windows, nor permissions kept.
std::string linkTarget(const std::string& path)
{
    return path;
}
void keepPermissions(int, unsigned) {}
std::string replaceFile(const std::string& from, const std::string& to)
{
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) {
        return std::string();
    }
    return "Windows error " + std::to_string(GetLastError());
}
#else
constexpr int OPEN_FLAGS = O_CLOEXEC;
// The mode a new file gets from the user's umask.
constexpr int NEW_FILE_MODE = 0666;

// A link stays a link: the file it leads to gets the result.
std::string linkTarget(const std::string& path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return path;
    }
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string target(resolved);
    std::free(resolved);
    return target;
}
// The replacement keeps the permissions of the file it replaces.
void keepPermissions(int descriptor, unsigned permissions)
{
    if (fchmod(descriptor, static_cast<mode_t>(permissions)) != 0) {
        std::cerr << "pexlor-host: cannot keep the permissions of the replaced file: " << std::strerror(errno) << '\n';
    }
}
std::string replaceFile(const std::string& from, const std::string& to)
{
    return rename(from.c_str(), to.c_str()) == 0 ? std::string() : std::strerror(errno);
}
#endif

// 0: absent, 1: a regular file, -1: something else.
int fileKind(const std::string& path, unsigned& permissions)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return 0;
    }
    permissions = static_cast<unsigned>(info.st_mode & 07777);
    return S_ISREG(info.st_mode) ? 1 : -1;
}

bool writeAll(int descriptor, const char* bytes, size_t length)
{
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (length > 0) {
        const auto written = write(descriptor, bytes, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

ResultSink::ResultSink(std::string path) : path_(std::move(path)) {}

ResultSink::~ResultSink()
{
    discard();
}

bool ResultSink::prepare()
{
    if (prepared_ || path_.empty()) {
        prepared_ = true;
        return true;
    }
    target_ = linkTarget(path_);
    unsigned permissions = 0;
    const int kind = fileKind(target_, permissions);
    if (kind < 0) {
        // A device or a pipe cannot be replaced; it is written in place.
        descriptor_ = open(target_.c_str(), O_WRONLY | OPEN_FLAGS);
    } else {
        // Beside the target, so the rename stays on one file system.
        const std::string stem = target_ + "." + std::to_string(getpid()) + ".";
        // O_EXCL refuses a name that exists, so no other file is overwritten; the next number is
        // tried instead. For target a.pem and process 4711 the names run from a.pem.4711.0.tmp to
        // a.pem.4711.99.tmp. Another kind of error would likely come back for each name, so it
        // ends the loop.
        for (int attempt = 0; descriptor_ < 0 && attempt < 100; ++attempt) {
            temporary_ = stem + std::to_string(attempt) + ".tmp";
            descriptor_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | OPEN_FLAGS, NEW_FILE_MODE);
            if (descriptor_ < 0 && errno != EEXIST) {
                break;
            }
        }
        if (descriptor_ >= 0 && kind > 0) {
            keepPermissions(descriptor_, permissions);
        }
    }
    if (descriptor_ < 0) {
        // No file was made under this name, so discard must not remove one that belongs to someone
        // else.
        temporary_.clear();
        return fail(std::strerror(errno));
    }
    prepared_ = true;
    return true;
}

bool ResultSink::finish(bool exportSucceeded, const char* bytes, size_t length)
{
    if (path_.empty()) {
        std::cout.write(bytes, static_cast<std::streamsize>(length));
        std::cout << '\n';
        if (!std::cout.flush()) {
            std::cerr << "pexlor-host: cannot write the result to standard output\n";
            return false;
        }
        return true;
    }
    if (!exportSucceeded) {
        discard();
        return true;
    }
    if (!prepare()) {
        return false;
    }
    if (!writeAll(descriptor_, bytes, length)) {
        return fail(std::strerror(errno));
    }
    // close can be the first to report a failed write, so the rename waits for it. The descriptor
    // is marked gone before the check, else discard would close it twice.
    const int closed = close(descriptor_);
    descriptor_ = -1;
    if (closed != 0) {
        return fail(std::strerror(errno));
    }
    if (!temporary_.empty()) {
        const std::string problem = replaceFile(temporary_, target_);
        if (!problem.empty()) {
            return fail(problem);
        }
        temporary_.clear();
    }
    return true;
}

bool ResultSink::finish(bool exportSucceeded, const std::string& text)
{
    return finish(exportSucceeded, text.data(), text.size());
}

bool ResultSink::finishText(bool exportSucceeded, const char* text)
{
    return finish(exportSucceeded, text != nullptr ? text : "", text != nullptr ? std::strlen(text) : 0);
}

bool ResultSink::fail(const std::string& reason)
{
    std::cerr << "pexlor-host: cannot write " << path_ << ": " << reason << '\n';
    discard();
    return false;
}

void ResultSink::discard()
{
    // Closed before the removal, as Windows does not delete a file that is still open this way.
    // Both halves reset their field, so a second call does nothing.
    if (descriptor_ >= 0) {
        close(descriptor_);
        descriptor_ = -1;
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
    }
}
