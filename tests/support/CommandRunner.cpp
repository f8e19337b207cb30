/*
 * Runs a program to its end with its three standard streams on pipes. runCommand spawns the child,
 * closes the child's ends in this process, lets exchange move the data, and reaps the child only
 * after both outputs have reached their end. Failures to set up, start or wait are thrown, while
 * the program's own failure is reported in the exit status.
 */
#include "CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace {

// Owns both ends of a pipe, with -1 marking an end already closed. The close methods can therefore
// be called repeatedly, and the destructor closes whatever is left on any path out.
struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
    Pipe()
    {
        int ends[2];
        // Close-on-exec keeps the original descriptors out of the child. If it inherited the write
        // end of its own input, it would never see that input end.
        if (pipe2(ends, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        readEnd = ends[0];
        writeEnd = ends[1];
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (readEnd >= 0) {
            close(readEnd);
            readEnd = -1;
        }
    }
    void closeWrite()
    {
        if (writeEnd >= 0) {
            close(writeEnd);
            writeEnd = -1;
        }
    }
};

// Feeds the input and drains both outputs together, so no pipe fills up.
void exchange(Pipe& in, Pipe& out, Pipe& err, const std::string& input, CommandResult& result)
{
    size_t written = 0;
    // With nothing to send, closing at once gives the program end of file on its standard input.
    if (input.empty()) {
        in.closeWrite();
    }
    while (out.readEnd >= 0 || err.readEnd >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        // The slots stay fixed at 0 for output, 1 for errors and 2 for input even after an end is
        // closed, because poll skips a negative descriptor and leaves its revents at 0.
        auto watch = [&](int fd, short events) {
            fds[count].fd = fd;
            fds[count].events = events;
            fds[count].revents = 0;
            ++count;
        };
        watch(out.readEnd, POLLIN);
        watch(err.readEnd, POLLIN);
        watch(in.writeEnd, POLLOUT);
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("poll failed");
        }
        // Any event counts, not just POLLOUT: when the program has closed its input, the write
        // fails and the end is closed.
        if (fds[2].revents != 0 && in.writeEnd >= 0) {
            const ssize_t n = write(in.writeEnd, input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<size_t>(n);
            }
            if (n < 0 || written == input.size()) {
                in.closeWrite();
            }
        }
        Pipe* sources[2] = {&out, &err};
        std::string* sinks[2] = {&result.output, &result.errors};
        for (int index = 0; index < 2; ++index) {
            if (fds[index].revents == 0 || sources[index]->readEnd < 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(sources[index]->readEnd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[index]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                sources[index]->closeRead();
            }
        }
    }
}

} // namespace

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input)
{
    if (argv.empty()) {
        throw std::invalid_argument("empty command");
    }
    // A program that exits before reading all of its input must not kill us.
    signal(SIGPIPE, SIG_IGN);
    Pipe in;
    Pipe out;
    Pipe err;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.readEnd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.writeEnd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.writeEnd, STDERR_FILENO);

    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);

    pid_t child = -1;
    // posix_spawnp returns the error number itself instead of setting errno, so anything but 0 is
    // a failure.
    const int spawned = posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    // These ends now belong to the child. If this process kept the output write ends open, the
    // reads in exchange would never reach end of file and its loop would not finish.
    in.closeRead();
    out.closeWrite();
    err.closeWrite();

    CommandResult result;
    exchange(in, out, err, input, result);

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    // A program killed by a signal has no exit code and gives -1, which no normal exit can
    // produce.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string describeCommand(const std::vector<std::string>& argv)
{
    // Arguments are joined without quoting, so one that contains a space looks like two.
    std::string text;
    for (const std::string& argument : argv) {
        if (!text.empty()) {
            text += ' ';
        }
        text += argument;
    }
    return text;
}
