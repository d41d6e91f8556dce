#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnvold {

// What an external command left behind.
struct CommandResult {
    // The exit status; the signal number when a signal ended the child; -1 when it never started.
    std::int32_t status = -1;
    std::string stdout; // decoded as UTF-8, invalid sequences replaced by U+FFFD, not trimmed
    std::string stderr; // the same; the start error's description when the program did not start

    bool succeeded() const { return status == 0; }
};

namespace Shell {

// Runs the program at the absolute path executable with arguments (no shell, no PATH search,
// nothing interpreted) and waits for it. The child inherits the environment, working directory
// and standard input; both output streams are captured whole. A child still running after
// timeout seconds gets SIGTERM, and SIGKILL 200 ms later. The call blocks for at most timeout
// + 0.2 s + the child's dying + 5 s (when a grandchild keeps a pipe open). Never throws.
CommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                  double timeout);

} // namespace Shell
} // namespace tarnvold
