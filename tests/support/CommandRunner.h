// Runs a program with an argument vector (no shell) and captures its output.
#pragma once

#include <string>
#include <vector>

struct CommandResult {
    int exitStatus = -1; // the exit code, or -1 when the program did not exit normally
    std::string output;  // standard output
    std::string errors;  // standard error
};

// argv[0] is looked up on PATH. input is written to the program's standard
// input, which is then closed. The environment is the process's own.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = "");

// "a b c" form of an argument vector, for failure messages.
std::string describeCommand(const std::vector<std::string>& argv);
