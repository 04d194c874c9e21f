#pragma once
// A shell command line run to its end by a test, as a user would type it (POSIX only).
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace vela::testing_support {

struct CommandRun {
    std::string output;  // standard output and error
    int exit = -1;
};

// Runs the command line with no input; exit is -1 when it did not end normally.
inline CommandRun RunCommand(const std::string& command) {
    CommandRun run;
    FILE* pipe = popen((command + " 2>&1 </dev/null").c_str(), "r");
    if (!pipe) return run;
    std::array<char, 512> buffer;
    while (fgets(buffer.data(), buffer.size(), pipe)) run.output += buffer.data();
    const int status = pclose(pipe);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace vela::testing_support
