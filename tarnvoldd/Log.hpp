#pragma once

#include "Wire.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tarnvold {

// The daemon log, "/var/log/tarnvold.log": one line per message, rotated to ".1" once it holds
// more than 2 MiB, each message mirrored to the system log at once. File work runs on the
// serial queue "tarnvold.log"; callers never wait for the disk, and nothing is reported back.
namespace Log {

enum class Level { info, error, tamper };

// Rotated to this path + ".1".
inline constexpr std::string_view path = "/var/log/tarnvold.log";
inline constexpr std::uintmax_t rotationThreshold = 2097152;

void info(std::string_view message);
void error(std::string_view message);
// A tamper finding: the daemon log line "TAMPER ...", the system log, the tamper log, and the
// telemetry counter.
void tamper(std::string_view message);

// Waits until the lines queued so far are in the file, or the time is up.
void flush(std::chrono::milliseconds limit);

// Sends the daemon log (and its rotation) and the tamper log to other files. The daemon never
// does this; tests do, so that they leave the machine's logs alone.
void redirect(const std::string& logPath, const std::string& tamperLogPath);

// The files in use: the fixed paths unless redirected.
std::string logFile();
std::string tamperLogFile();

// "2026-03-01T14:05:09Z INFO  message\n"; the prefixes are "INFO  ", "ERROR ", "TAMPER ".
std::string formatLine(Timestamp moment, Level level, std::string_view message);

// Appends the line to the file at path (created with mode 0644), first moving a file of more
// than threshold bytes to rotatedPath. Errors are swallowed.
void append(const std::string& path, const std::string& rotatedPath, std::uintmax_t threshold,
            std::string_view line);

} // namespace Log
} // namespace tarnvold
