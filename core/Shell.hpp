#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnvold {

// What an external command left behind.
struct CommandResult {
    // The exit status; the signal number when a signal ended the child; -1 when it never started.
    std::int32_t status = -1;
    std::string stdout; // decoded as UTF-8, invalid sequences replaced by U+FFFD, not trimmed
    std::string stderr; // the same; the start error's description when the program did not start

    bool overLimit = false; // standard output went past the caller's limit; the child was ended

    bool succeeded() const { return status == 0; }
};

// What a caller may add to a run.
struct RunOptions {
    // Given to the child as its standard input, which then holds nothing else (from a
    // memory-backed file, so that no write can block); when empty, the input is inherited.
    std::string input{};
    // More standard output than this ends the child as a timeout does, with overLimit set; what
    // was read is kept, cut to the limit. 0: no limit.
    std::size_t outputLimit = 0;
    // Standard output kept as bytes, not decoded as UTF-8.
    bool rawOutput = false;
    // Told the child's process id once it runs, and 0 once it has ended and been reaped, so that
    // another thread can end it sooner.
    std::function<void(pid_t)> started{};
    // The child's whole environment ("NAME=value" each) in place of this process's.
    std::optional<std::vector<std::string>> environment{};
};

namespace Shell {

// Runs the program at the absolute path executable with arguments (no shell, no PATH search,
// nothing interpreted) and waits for it. The child inherits the environment (unless the options
// give one), working directory and standard input; both output streams are captured whole. A
// child still running after timeout seconds gets SIGTERM, and SIGKILL 200 ms later. The call
// blocks for at most timeout + 0.2 s + the child's dying + 5 s (when a grandchild keeps a pipe
// open). Never throws.
CommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                  double timeout);
CommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                  double timeout, const RunOptions& options);

} // namespace Shell
} // namespace tarnvold
