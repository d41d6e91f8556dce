#include "Shell.hpp"

#include "Files.hpp"
#include "Utf8.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tarnvold::Shell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto pollInterval = 20ms;
constexpr auto killGrace = 200ms;
constexpr auto readerWait = 5s;

// Shared between a run and its two pipe readers. A reader that outlives the run's wait keeps it
// alive and writes only into its own buffer, which nobody reads any more.
struct Capture {
    std::mutex lock;
    std::condition_variable finished;
    std::string output[2];
    int readersDone = 0;
};

void closeQuietly(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

// Reads fd to its end, then stores the bytes as buffer `slot` and closes fd.
void readToEnd(const std::shared_ptr<Capture>& capture, int fd, int slot) {
    std::string bytes;
    Files::readAll(fd, bytes); // a failed read ends the stream like its end would
    ::close(fd);
    {
        const std::lock_guard guard(capture->lock);
        capture->output[slot] = std::move(bytes);
        ++capture->readersDone;
    }
    capture->finished.notify_all();
}

void startReader(const std::shared_ptr<Capture>& capture, int fd, int slot) {
    try {
        std::thread([capture, fd, slot] { readToEnd(capture, fd, slot); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the stream is dropped. Closing the read end lets the child go on
        // (its writes fail) instead of blocking on a full pipe.
        ::close(fd);
        const std::lock_guard guard(capture->lock);
        ++capture->readersDone;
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

} // namespace

CommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                  double timeout) {
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        return startFailure(errno, executable);
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        const int error = errno;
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
    pid_t pid = -1;
    const int spawnError =
        ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    closeQuietly(outPipe[1]);
    closeQuietly(errPipe[1]);
    if (spawnError != 0) {
        closeQuietly(outPipe[0]);
        closeQuietly(errPipe[0]);
        return startFailure(spawnError, executable);
    }

    auto capture = std::make_shared<Capture>();
    startReader(capture, outPipe[0], 0);
    startReader(capture, errPipe[0], 1);

    int waitStatus = 0;
    const auto deadline = Clock::now() + limit(timeout);
    bool ended = reaped(pid, waitStatus);
    while (!ended && Clock::now() < deadline) {
        std::this_thread::sleep_for(pollInterval);
        ended = reaped(pid, waitStatus);
    }
    if (!ended) {
        ::kill(pid, SIGTERM);
        std::this_thread::sleep_for(killGrace);
        if (!reaped(pid, waitStatus)) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &waitStatus, 0) < 0) {
                if (errno != EINTR) {
                    waitStatus = -1;
                    break;
                }
            }
        }
    }

    std::unique_lock guard(capture->lock);
    capture->finished.wait_for(guard, readerWait, [&] { return capture->readersDone == 2; });
    CommandResult result;
    result.stdout = Utf8::decodeLossy(capture->output[0]);
    result.stderr = Utf8::decodeLossy(capture->output[1]);
    guard.unlock();
    result.status = waitStatus == -1 ? -1 : terminationStatus(waitStatus);
    return result;
}

} // namespace tarnvold::Shell
