/*
 * Starts a program with fork and exec and follows it through a single pid, which doubles as the
 * state: positive while a child may still need reaping, -1 once it is gone. running() polls and
 * reaps, stop() builds on running(), and the destructor goes through stop().
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logFile)
{
    if (argv.empty()) {
        throw std::invalid_argument("empty command");
    }
    program = argv[0];
    // The argument array is built before the fork because allocating memory in the child could
    // hang on a lock held by another thread.
    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (input < 0 || output < 0) {
        if (input >= 0) {
            close(input);
        }
        throw std::runtime_error("cannot open the files of " + program);
    }
    const pid_t parent = getpid();
    child = fork();
    if (child == 0) {
        // Only calls that are safe between fork and exec from here on.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, in which case no death signal would
        // come; a changed parent pid reveals that.
        if (getppid() != parent) {
            _exit(127);
        }
        // The copies made by dup2 lose the close-on-exec flag, so they survive execvp while the
        // originals close.
        dup2(input, STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    close(input);
    close(output);
    if (child < 0) {
        throw std::runtime_error("cannot start " + program);
    }
}

ChildProcess::~ChildProcess()
{
    stop();
}

bool ChildProcess::running()
{
    if (child <= 0) {
        return false;
    }
    int status = 0;
    const pid_t waited = waitpid(child, &status, WNOHANG);
    // An error other than EINTR means there is no such child to wait for, so it counts as gone.
    if (waited == child || (waited < 0 && errno != EINTR)) {
        child = -1;
        return false;
    }
    return true;
}

void ChildProcess::stop()
{
    if (!running()) {
        return;
    }
    kill(child, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (running()) {
        kill(child, SIGKILL);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        child = -1;
    }
}
