// A program left running beside the test (a daemon in the foreground), with
// its output going to a file; stopped by its own pid when the owner goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess {
public:
    // argv[0] is looked up on PATH; standard input is /dev/null, standard
    // output and error go to logFile. The child is killed should this
    // process die without stopping it.
    ChildProcess(const std::vector<std::string>& argv, const std::string& logFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return child; }
    // False once the program has exited (it is then reaped).
    bool running();
    // SIGTERM, then SIGKILL if it is still there after a few seconds; waits for it.
    void stop();
    const std::string& name() const { return program; }

private:
    std::string program;
    pid_t child = -1;
};
