#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

class SerialQueue;

// The tamper log, "/var/db/tarnvold/tamper.log": one line per tamper finding (time stamp, tab,
// message), trimmed to its last 200 pieces once it holds more than 400. Appends run on the serial
// queue it is handed; the newest lines are also kept in memory for the status.
class TamperLog {
public:
    TamperLog(SerialQueue& queue, std::string path);
    TamperLog(const TamperLog&) = delete;
    TamperLog& operator=(const TamperLog&) = delete;

    // Queues the line; nothing is reported back.
    void record(std::string_view message);

    // Up to n (at most 8) of the newest lines, newest first, each decoded as UTF-8 with
    // replacement: the file's last lines when this object was made, then those it recorded
    // since, whether in the file yet or not. Reads no file after the first call.
    std::vector<std::string> recent(std::size_t n);

    const std::string& path() const { return path_; }

    // The file operations behind them, on any path.
    static void append(const std::string& path, std::string_view line);
    static void trim(const std::string& path);
    // Up to n lines of the file, newest first, without empty lines, decoded as above.
    static std::vector<std::string> recent(const std::string& path, std::size_t n);
    // The text to keep when text has more than 400 pieces split at line feeds (empty pieces
    // counted): its last 200 pieces joined by line feeds, plus one line feed. Nothing otherwise.
    static std::optional<std::string> trimmed(std::string_view text);

private:
    void loadOnce(); // with lock_ held

    SerialQueue& queue_;
    std::string path_;
    std::mutex lock_;
    bool loaded_ = false;
    std::deque<std::string> lines_; // newest first
};

} // namespace tarnvold
