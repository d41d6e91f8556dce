#include "daemon/InstanceLock.hpp"

#include "DaemonClient.hpp"
#include "Files.hpp"
#include "Paths.hpp"
#include "support/Log.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarnvold::InstanceLock {
namespace {

constexpr double statusTimeout = 15;

int openLockFile(const std::string& lock) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // Something other than a file stands at the path: it goes aside.
        if (const auto found = Files::makeWay(lock)) {
            Log::tamper(lock + " was " + *found + "; moved aside");
        }
        fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    return fd;
}

void writePid(int fd, const std::string& lock) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        Log::error("cannot write " + lock + ": " + std::strerror(errno));
    }
}

// The parent of a process, from /proc/PID/stat (the field after the name in parentheses); 0
// when it cannot be read.
pid_t parentOf(pid_t pid) {
    const auto stat = Files::read("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return 0;
    }
    const std::size_t close = stat->rfind(')');
    int parent = 0;
    if (close == std::string::npos ||
        std::sscanf(stat->c_str() + close + 1, " %*c %d", &parent) != 1) {
        return 0;
    }
    return parent;
}

// The holders that are not children of another: a daemon's child holds the descriptor too for the
// moment between starting and running its program, and is not named.
std::vector<pid_t> topmost(std::vector<pid_t> pids) {
    const std::vector<pid_t> all = pids;
    std::erase_if(pids, [&all](pid_t pid) {
        return std::find(all.begin(), all.end(), parentOf(pid)) != all.end();
    });
    return pids;
}

// Whether the process runs this program (the same file, or one of its name: an upgraded
// daemon's program is a new file). Only such a holder may be a daemon that is still starting.
bool runsTheDaemon(pid_t pid) {
    struct stat mine {};
    struct stat theirs {};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat("/proc/self/exe", &mine) == 0 && ::stat(exe.c_str(), &theirs) == 0 &&
        mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino) {
        return true;
    }
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(exe, error).filename().string();
    return !error && (target == "tarnvoldd" || target.starts_with("tarnvoldd "));
}

} // namespace

std::vector<pid_t> holders(int fd) {
    struct stat lock {};
    std::vector<pid_t> found;
    if (::fstat(fd, &lock) != 0) {
        return found;
    }
    // Every process with the file open: a lock taken by one process stays with the children that
    // inherited its descriptor.
    // Processes come and go while the table is read: every step takes an error code, and
    // nothing here throws.
    using std::filesystem::directory_iterator;
    std::error_code error;
    for (directory_iterator process("/proc", error), end; !error && process != end;
         process.increment(error)) {
        const std::string name = process->path().filename().string();
        if (name.empty() || name.size() > 9 ||
            name.find_first_not_of("0123456789") != std::string::npos ||
            name == std::to_string(::getpid())) {
            continue;
        }
        std::error_code inner;
        for (directory_iterator descriptor(process->path() / "fd", inner);
             !inner && descriptor != end; descriptor.increment(inner)) {
            struct stat info {};
            if (::stat(descriptor->path().c_str(), &info) == 0 && info.st_ino == lock.st_ino &&
                info.st_dev == lock.st_dev) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
        }
    }
    return found;
}

namespace {

enum class Holder { answers, gone, silent };

// Whether the daemon holding the lock on fd answers a status within the limit. A holder that is
// still starting has no socket yet, and one that is ending has none any more: asked again until
// the time is up, and the lock taken as soon as it is free.
Holder askHolder(int fd, const std::string& socket) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(statusTimeout);
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) {
            return Holder::silent;
        }
        if (DaemonClient(socket).send(Request{Request::Status{}}, left)) {
            return Holder::answers;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return Holder::gone;
        }
    }
}

} // namespace

std::optional<Refused> acquire(const Installation& installation) {
    const std::string lock = installation.path(path);
    const int fd = openLockFile(lock);
    if (fd < 0) {
        // Running unguarded is better than not running at all.
        Log::error("cannot open " + lock + ": " + std::strerror(errno));
        return std::nullopt;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            writePid(fd, lock);
            return std::nullopt;
        }
        if (errno != EWOULDBLOCK) {
            Log::error("cannot lock " + lock + ": " + std::strerror(errno));
            return std::nullopt;
        }
        const std::vector<pid_t> pids = holders(fd);
        // A holder that does not run the daemon's program is no daemon that is still starting:
        // it is not waited for.
        const Holder holder = std::any_of(pids.begin(), pids.end(), runsTheDaemon)
                                  ? askHolder(fd, installation.path(Paths::socket))
                                  : Holder::silent;
        if (holder == Holder::gone) {
            writePid(fd, lock);
            return std::nullopt;
        }
        if (holder == Holder::answers) {
            ::close(fd);
            std::string names;
            for (const pid_t pid : topmost(pids)) {
                names += (names.empty() ? " (pid " : ", ") + std::to_string(pid);
            }
            return Refused{"another tarnvoldd --daemon is running" +
                           (names.empty() ? names : names + ")") + " and answers on its socket"};
        }
        for (const pid_t pid : pids) {
            Log::tamper("process " + std::to_string(pid) +
                        " held the daemon's lock without answering; killed");
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ::close(fd);
    return Refused{"the lock " + lock + " stays held by another process"};
}

bool held(const Installation& installation) {
    const int fd = ::open(installation.path(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    const bool taken = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd); // also lets go of the shared lock, where it was had
    return taken;
}

} // namespace tarnvold::InstanceLock
