/*
 * Routes the free logging functions to whichever Sink is attached through an atomic pointer, and
 * to the system log when none is. File writes each line to the system log at once and leaves the
 * disk append to a serial queue, so callers never wait for the file. append rotates by size before
 * each write, so a file can pass the threshold by one line before the next write moves it aside.
 */
#include "support/Log.hpp"

#include "Paths.hpp"
#include "support/SerialQueue.hpp"

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace tarnvold::Log {
namespace {

// Atomic so a sink attached on one thread is seen by logging on others; keeping it alive is the
// attacher's duty.
std::atomic<Sink*> attached{nullptr};

// The system-log record of a message, made at once on the caller's thread (ident
// "app.tarnvold.daemon", category "enforcement" in the text).
void toSystemLog(Level level, std::string_view message) {
    static std::once_flag opened;
    // call_once opens the system log once per process, even when several threads log first at the
    // same moment.
    std::call_once(opened, [] { ::openlog("app.tarnvold.daemon", LOG_PID, LOG_DAEMON); });
    // The category travels in the text.
    const std::string_view prefix = level == Level::tamper ? "tamper: " : "";
    ::syslog(level == Level::info ? LOG_INFO : LOG_ERR, "enforcement: %.*s%.*s",
             static_cast<int>(prefix.size()), prefix.data(), static_cast<int>(message.size()),
             message.data());
}

void report(Level level, std::string_view message) {
    if (Sink* sink = attached.load()) {
        sink->report(level, message);
    } else {
        toSystemLog(level, message);
    }
}

} // namespace

Sink* attach(Sink* sink) {
    return attached.exchange(sink);
}

File::File(SerialQueue& queue, std::string path) : queue_(queue), path_(std::move(path)) {}

void File::write(Level level, std::string_view message) {
    toSystemLog(level, message);
    // Path and message are copied into the job since the caller's view may be gone when the queue
    // runs; the timestamp is taken when the job runs.
    queue_.post([file = path_, level, text = std::string(message)] {
        append(file, file + ".1", rotationThreshold,
               formatLine(std::chrono::system_clock::now(), level, text));
    });
}

std::string formatLine(Timestamp moment, Level level, std::string_view message) {
    const char* prefix = level == Level::info    ? "INFO  "
                         : level == Level::error ? "ERROR "
                                                 : "TAMPER ";
    return Wire::formatTimestamp(moment) + " " + prefix + std::string(message) + "\n";
}

void append(const std::string& file, const std::string& rotated, std::uintmax_t threshold,
            std::string_view line) {
    struct stat info {};
    // Rotation needs more than threshold: a 2097153-byte file replaces the old .1 and a new file
    // starts, while exactly 2097152 bytes stay put.
    if (::stat(file.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > threshold) {
        ::unlink(rotated.c_str());
        ::rename(file.c_str(), rotated.c_str());
    }
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return;
    }
    // An existing empty file matches too and is also set to 0644.
    if (::fstat(fd, &info) == 0 && info.st_size == 0) {
        ::fchmod(fd, 0644); // a new file: exactly 0644 whatever the umask
    }
    [[maybe_unused]] const ssize_t ignored = ::write(fd, line.data(), line.size());
    ::close(fd);
}

void info(std::string_view message) {
    report(Level::info, message);
}

void error(std::string_view message) {
    report(Level::error, message);
}

void tamper(std::string_view message) {
    report(Level::tamper, message);
}

void tamper(const Findings& findings) {
    for (const std::string& finding : findings) {
        tamper(finding);
    }
}

void tamperLogOnly(std::string_view message) {
    // With no sink attached the line goes nowhere, not even to the system log.
    if (Sink* sink = attached.load()) {
        sink->tamperLogOnly(message);
    }
}

void flush(std::chrono::milliseconds limit) {
    if (Sink* sink = attached.load()) {
        sink->flush(limit);
    }
}

std::string logFile() {
    const Sink* sink = attached.load();
    return sink ? sink->logFile() : std::string(path);
}

std::string tamperLogFile() {
    const Sink* sink = attached.load();
    return sink ? sink->tamperLogFile() : std::string(Paths::tamperLog);
}

} // namespace tarnvold::Log
