#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// The tamper log, "/var/db/tarnvold/tamper.log": one line per tamper finding (time stamp, tab,
// message), trimmed to its last 200 pieces once it holds more than 400. Appends run on the
// serial queue "tarnvold.tamper".
namespace TamperLog {

// Queues the line; nothing is reported back.
void record(std::string_view message);

// Up to n (at most 8) of the newest lines, newest first, each decoded as UTF-8 with replacement:
// the file's last lines when this process started, then those it recorded since, whatever has
// been written to the file or not yet. Reads no file after the first call.
std::vector<std::string> recent(std::size_t n);

// Waits until the lines queued so far are in the file, or the time is up.
void flush(std::chrono::milliseconds limit);

// The file operations behind them, on any path.
void append(const std::string& path, std::string_view line);
void trim(const std::string& path);
std::vector<std::string> recent(const std::string& path, std::size_t n);

// The text to keep when text has more than 400 pieces split at line feeds (empty pieces
// counted): its last 200 pieces joined by line feeds, plus one line feed. Nothing otherwise.
std::optional<std::string> trimmed(std::string_view text);

} // namespace TamperLog
} // namespace tarnvold
