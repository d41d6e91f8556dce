#include "Shell.hpp"

#include "Files.hpp"
#include "ShellInput.hpp"
#include "Utf8.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnvold::Shell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto killGrace = 200ms;
constexpr auto readerWait = 5s;
// Where the kernel has no process descriptors, the child's end is looked for this often.
constexpr auto fallbackPoll = 20ms;

void closeQuietly(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

// The child's termination status as callers see it: the exit code, or the number of the signal
// that ended it.
std::int32_t terminationStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    if (WIFSIGNALED(waitStatus)) {
        return WTERMSIG(waitStatus);
    }
    return -1;
}

// Reaps the child if it has ended; returns true then.
bool reaped(pid_t pid, int& waitStatus) {
    for (;;) {
        const pid_t result = ::waitpid(pid, &waitStatus, WNOHANG);
        if (result == pid) {
            return true;
        }
        if (result == 0) {
            return false;
        }
        if (errno != EINTR) {
            waitStatus = -1; // already reaped elsewhere: nothing more to learn about it
            return true;
        }
    }
}

Clock::duration limit(double timeout) {
    if (!(timeout > 0)) {
        return Clock::duration::zero(); // also NaN
    }
    // Far beyond any caller's need, and far from the clock's range.
    const double seconds = std::min(timeout, 1e9);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

CommandResult startFailure(int error, const std::string& executable) {
    return {-1, "", "cannot launch " + executable + ": " + std::strerror(error)};
}

// A descriptor that becomes readable when the child ends; -1 where the kernel has none.
int processDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    return -1;
}

// The child and its two output pipes, watched together on the calling thread: one poll learns
// of the child's end and of output on either pipe, so nothing waits a polling period.
class Child {
public:
    Child(pid_t pid, int out, int err, std::size_t outputLimit)
        : pid_(pid), pidfd_(processDescriptor(pid)), outputLimit_(outputLimit) {
        pipes_[0] = out;
        pipes_[1] = err;
        for (const int fd : pipes_) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    ~Child() {
        closeQuietly(pidfd_);
        for (const int fd : pipes_) {
            closeQuietly(fd);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads output until the child has ended or the time is up; true when it has ended.
    bool waitUntil(Clock::time_point deadline) {
        while (!ended_) {
            ended_ = reaped(pid_, waitStatus_);
            if (ended_ || !serve(deadline, true) || overLimit_) {
                break;
            }
        }
        return ended_;
    }

    // After the child's end: the rest of its output, for as long as some process (a grandchild)
    // keeps a pipe open, but no longer than until deadline.
    void drain(Clock::time_point deadline) {
        while ((pipes_[0] >= 0 || pipes_[1] >= 0) && serve(deadline, false)) {
        }
    }

    // Ends the child: SIGTERM, then SIGKILL after the grace period.
    void stop() {
        ::kill(pid_, SIGTERM);
        if (waitUntil(Clock::now() + killGrace)) {
            return;
        }
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &waitStatus_, 0) < 0) {
            if (errno != EINTR) {
                waitStatus_ = -1;
                break;
            }
        }
        ended_ = true;
    }

    int waitStatus() const { return waitStatus_; }
    bool overLimit() const { return overLimit_; }
    const std::string& output(int slot) const { return output_[slot]; }

private:
    // One wait for the child's end or output, then reads what is there. False when the deadline
    // has passed.
    bool serve(Clock::time_point deadline, bool watchChild) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd fds[3];
        nfds_t count = 0;
        for (const int fd : pipes_) {
            if (fd >= 0) {
                fds[count++] = {fd, POLLIN, 0};
            }
        }
        if (watchChild) {
            if (pidfd_ >= 0) {
                fds[count++] = {pidfd_, POLLIN, 0};
            } else {
                wait = std::min<std::chrono::milliseconds>(wait, fallbackPoll);
            }
        }
        const int timeout = static_cast<int>(std::min<std::int64_t>(wait.count(), 60000));
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) {
            return false;
        }
        for (int slot = 0; slot < 2; ++slot) {
            readAvailable(slot);
        }
        return true;
    }

    void readAvailable(int slot) {
        int& fd = pipes_[slot];
        if (fd < 0) {
            return;
        }
        char chunk[65536];
        for (;;) {
            const ssize_t count = ::read(fd, chunk, sizeof chunk);
            if (count > 0) {
                output_[slot].append(chunk, static_cast<std::size_t>(count));
                if (slot == 0 && outputLimit_ != 0 && output_[0].size() > outputLimit_) {
                    output_[0].resize(outputLimit_);
                    overLimit_ = true;
                    ::close(fd);
                    fd = -1;
                    return;
                }
                continue;
            }
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0 && errno == EAGAIN) {
                return;
            }
            ::close(fd); // the end of the stream, or a failed read, which ends it the same way
            fd = -1;
            return;
        }
    }

    pid_t pid_;
    int pidfd_;
    int pipes_[2];
    std::string output_[2];
    int waitStatus_ = 0;
    bool ended_ = false;
    const std::size_t outputLimit_;
    bool overLimit_ = false;
};

} // namespace

CommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                  double timeout) {
    return run(executable, arguments, timeout, RunOptions{});
}

CommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                  double timeout, const RunOptions& options) {
    int input = -1;
    if (!options.input.empty() && (input = inputDescriptor(options.input)) < 0) {
        return startFailure(errno, executable);
    }
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        closeQuietly(input);
        return startFailure(error, executable);
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        closeQuietly(input);
        closeQuietly(outPipe[0]);
        closeQuietly(outPipe[1]);
        return startFailure(error, executable);
    }

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    if (input >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    }
    std::vector<char*> environment;
    if (options.environment) {
        for (const std::string& variable : *options.environment) {
            environment.push_back(const_cast<char*>(variable.c_str()));
        }
        environment.push_back(nullptr);
    }
    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(),
                                         options.environment ? environment.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    closeQuietly(outPipe[1]);
    closeQuietly(errPipe[1]);
    closeQuietly(input);
    if (spawnError != 0) {
        closeQuietly(outPipe[0]);
        closeQuietly(errPipe[0]);
        return startFailure(spawnError, executable);
    }

    if (options.started) {
        options.started(pid);
    }
    Child child(pid, outPipe[0], errPipe[0], options.outputLimit);
    if (!child.waitUntil(Clock::now() + limit(timeout))) {
        child.stop();
    }
    if (options.started) {
        options.started(0);
    }
    child.drain(Clock::now() + readerWait);
    CommandResult result;
    result.overLimit = child.overLimit();
    result.stdout = options.rawOutput ? child.output(0) : Utf8::decodeLossy(child.output(0));
    result.stderr = Utf8::decodeLossy(child.output(1));
    result.status = child.waitStatus() == -1 ? -1 : terminationStatus(child.waitStatus());
    return result;
}

} // namespace tarnvold::Shell
