#include "Log.hpp"

#include "Paths.hpp"
#include "SerialQueue.hpp"
#include "TamperLog.hpp"
#include "Telemetry.hpp"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace tarnvold::Log {
namespace {

SerialQueue& queue() {
    static SerialQueue instance("tarnvold.log");
    return instance;
}

struct Destination {
    std::mutex lock;
    std::string log{path};
    std::string tamper{Paths::tamperLog};
};

// Never destroyed: the queues finish their work at exit and still need to know where to write.
Destination& destination() {
    static Destination* const instance = new Destination;
    return *instance;
}

// The system-log record, made at once on the caller's thread. The category travels in the text.
void toSystemLog(int priority, std::string_view prefix, std::string_view message) {
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("app.tarnvold.daemon", LOG_PID, LOG_DAEMON); });
    ::syslog(priority, "enforcement: %.*s%.*s", static_cast<int>(prefix.size()), prefix.data(),
             static_cast<int>(message.size()), message.data());
}

void write(Level level, std::string_view message) {
    queue().post([level, text = std::string(message)] {
        const std::string file = logFile();
        append(file, file + ".1", rotationThreshold,
               formatLine(std::chrono::system_clock::now(), level, text));
    });
}

} // namespace

std::string formatLine(Timestamp moment, Level level, std::string_view message) {
    const char* prefix = level == Level::info    ? "INFO  "
                         : level == Level::error ? "ERROR "
                                                 : "TAMPER ";
    return Wire::formatTimestamp(moment) + " " + prefix + std::string(message) + "\n";
}

void append(const std::string& file, const std::string& rotated, std::uintmax_t threshold,
            std::string_view line) {
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > threshold) {
        ::unlink(rotated.c_str());
        ::rename(file.c_str(), rotated.c_str());
    }
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return;
    }
    if (::fstat(fd, &info) == 0 && info.st_size == 0) {
        ::fchmod(fd, 0644); // a new file: exactly 0644 whatever the umask
    }
    [[maybe_unused]] const ssize_t ignored = ::write(fd, line.data(), line.size());
    ::close(fd);
}

void info(std::string_view message) {
    toSystemLog(LOG_INFO, "", message);
    write(Level::info, message);
}

void error(std::string_view message) {
    toSystemLog(LOG_ERR, "", message);
    write(Level::error, message);
}

void tamper(std::string_view message) {
    toSystemLog(LOG_ERR, "tamper: ", message);
    write(Level::tamper, message);
    TamperLog::record(message);
    Telemetry::record(Telemetry::Event::tamperDetected);
}

void redirect(const std::string& logPath, const std::string& tamperLogPath) {
    Destination& where = destination();
    const std::lock_guard guard(where.lock);
    where.log = logPath;
    where.tamper = tamperLogPath;
}

std::string logFile() {
    Destination& where = destination();
    const std::lock_guard guard(where.lock);
    return where.log;
}

std::string tamperLogFile() {
    Destination& where = destination();
    const std::lock_guard guard(where.lock);
    return where.tamper;
}

void flush(std::chrono::milliseconds limit) {
    queue().drain(limit);
    TamperLog::flush(limit);
}

} // namespace tarnvold::Log
