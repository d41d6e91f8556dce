#pragma once

#include <chrono>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tarnvold {

class SerialQueue;

// The tamper log, "/var/db/tarnvold/tamper.log": one line per tamper finding (time stamp, tab,
// message), trimmed to its last 200 pieces once it holds more than 400. Appends run on the serial
// queue it is handed. Other processes (the watchdog) append to the same file, so the newest lines
// for the status come from the file, followed as it grows: only what was added since the last
// look is read, and the whole file again only once it was trimmed or replaced.
class TamperLog {
public:
    TamperLog(SerialQueue& queue, std::string path);
    TamperLog(const TamperLog&) = delete;
    TamperLog& operator=(const TamperLog&) = delete;

    // Queues the line; nothing is reported back.
    void record(std::string_view message);

    // Up to n (at most 8) of the newest lines, newest first, each decoded as UTF-8 with
    // replacement: those this object recorded that are not in the file yet, then the file's
    // newest, whoever wrote them. Reads only what the file gained since the last call.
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
    // Brings fileLines_ up to the file as it is now; with pending_->lock held.
    void follow();

    // Shared with the appends on the queue, which may outlive this object.
    struct Pending {
        std::mutex lock;               // also guards what follow reads and keeps
        std::deque<std::string> lines; // recorded, not appended yet; newest first
    };

    SerialQueue& queue_;
    std::string path_;
    std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
    std::deque<std::string> fileLines_; // the file's newest lines, newest first
    ino_t inode_ = 0;                   // the file they were read from (0: none)
    off_t consumed_ = 0;                // its bytes read so far, up to a line feed
    timespec modified_{};               // its modification time then
};

} // namespace tarnvold
