#pragma once

#include "Wire.hpp"
#include "support/Findings.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tarnvold {

class SerialQueue;

// The daemon's messages. Layers report through the free functions; where the messages go is
// decided by the process's reporter (see Reporting), attached as the sink while it lives.
namespace Log {

enum class Level { info, error, tamper };

// The daemon log, rotated to this path + ".1" once it holds more than 2 MiB.
inline constexpr std::string_view path = "/var/log/tarnvold.log";
inline constexpr std::uintmax_t rotationThreshold = 2097152;

// Where messages go: the process's reporter.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void report(Level level, std::string_view message) = 0;
    // A tamper finding for the tamper log alone, as the watchdog records its repairs.
    virtual void tamperLogOnly(std::string_view message) = 0;
    virtual void flush(std::chrono::milliseconds limit) = 0;
    virtual std::string logFile() const = 0;
    virtual std::string tamperLogFile() const = 0;
};

// Makes sink the destination of every message from now on (nullptr: the system log alone) and
// returns the one it replaces. The sink must stay alive until it is replaced in turn.
Sink* attach(Sink* sink);

void info(std::string_view message);
void error(std::string_view message);
// A tamper finding: the daemon log line "TAMPER ...", the tamper log and the telemetry counter.
void tamper(std::string_view message);
// Each of them, in order.
void tamper(const Findings& findings);
// A line in the tamper log alone, as the watchdog records its repairs: the daemon log and the
// counters are the daemon's.
void tamperLogOnly(std::string_view message);

// Waits until the lines reported so far are in their files, or the time is up.
void flush(std::chrono::milliseconds limit);

// The files the attached sink writes; the fixed paths when none is attached.
std::string logFile();
std::string tamperLogFile();

// The daemon log file: each line appended on the serial queue it is handed (callers never wait
// for the disk) and mirrored to the system log at once. It knows nothing else.
class File {
public:
    File(SerialQueue& queue, std::string path);
    void write(Level level, std::string_view message);
    const std::string& path() const { return path_; }

private:
    SerialQueue& queue_;
    std::string path_;
};

// "2026-03-01T14:05:09Z INFO  message\n"; the prefixes are "INFO  ", "ERROR ", "TAMPER ".
std::string formatLine(Timestamp moment, Level level, std::string_view message);

// Appends the line to the file at path (created with mode 0644), first moving a file of more
// than threshold bytes to rotatedPath. Errors are swallowed.
void append(const std::string& path, const std::string& rotatedPath, std::uintmax_t threshold,
            std::string_view line);

} // namespace Log
} // namespace tarnvold
