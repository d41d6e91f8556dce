#include "reporting/TamperLog.hpp"

#include "Files.hpp"
#include "Utf8.hpp"
#include "Wire.hpp"
#include "support/SerialQueue.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvold {
namespace {

constexpr std::size_t trimAbove = 400;
constexpr std::size_t keep = 200;
constexpr std::size_t recentHeld = 8;
// The most of the file read at one look: a few hundred of the longest lines.
constexpr off_t tailLimit = 1 << 16;

std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> result;
    for (;;) {
        const std::size_t end = text.find('\n');
        result.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            return result;
        }
        text.remove_prefix(end + 1);
    }
}

} // namespace

TamperLog::TamperLog(SerialQueue& queue, std::string path)
    : queue_(queue), path_(std::move(path)) {}

namespace {

// The newest non-empty pieces of text, newest first, in front of lines, which keeps at most
// recentHeld.
void takeNewest(std::string_view text, std::deque<std::string>& lines) {
    for (const std::string_view piece : pieces(text)) {
        if (!piece.empty()) {
            // A message may carry bytes that are not UTF-8 (a process path, say); the status
            // reply must still be encodable.
            lines.push_front(Utf8::decodeLossy(piece));
            if (lines.size() > recentHeld) {
                lines.pop_back();
            }
        }
    }
}

} // namespace

void TamperLog::follow() {
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        fileLines_.clear();
        inode_ = 0;
        consumed_ = 0;
        return;
    }
    const bool untouched =
        info.st_mtim.tv_sec == modified_.tv_sec && info.st_mtim.tv_nsec == modified_.tv_nsec;
    if (info.st_ino == inode_ && info.st_size == consumed_ && untouched) {
        return; // the steady case: one stat
    }
    modified_ = info.st_mtim;
    // Grown by appends; anything else (trimmed, replaced, edited in place) is read again.
    const bool grown = info.st_ino == inode_ && info.st_size > consumed_;
    if (!grown) {
        // Trimmed, replaced or shortened: read again from the start.
        fileLines_.clear();
        inode_ = info.st_ino;
        consumed_ = 0;
    }
    // Without blocking: what stands there now may no longer be the file that was looked at.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return;
    }
    // Only the newest lines are shown: of a file that grew by a great deal (written by hand),
    // only its last part is read, from the first whole line in it.
    const off_t from = std::max<off_t>(consumed_, info.st_size - tailLimit);
    std::string added;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        ::lseek(fd, from, SEEK_SET) == from) {
        Files::readAll(fd, added);
    }
    ::close(fd);
    std::size_t start = 0;
    if (from > consumed_) {
        start = added.find('\n');
        start = start == std::string::npos ? added.size() : start + 1;
    }
    // Up to the last line feed: a line still being written is taken whole next time.
    const std::size_t end = added.rfind('\n');
    if (end == std::string::npos || end < start) {
        return;
    }
    takeNewest(std::string_view(added).substr(start, end - start), fileLines_);
    consumed_ = from + static_cast<off_t>(end + 1);
}

void TamperLog::record(std::string_view message) {
    std::string line =
        Wire::formatTimestamp(std::chrono::system_clock::now()) + "\t" + std::string(message);
    {
        const std::lock_guard guard(pending_->lock);
        pending_->lines.push_front(line);
    }
    queue_.post([pending = pending_, file = path_, line = std::move(line)] {
        {
            // Appended and no longer pending in one step: a status sees the line once.
            const std::lock_guard guard(pending->lock);
            append(file, line + "\n");
            if (!pending->lines.empty()) {
                pending->lines.pop_back();
            }
        }
        trim(file);
    });
}

std::vector<std::string> TamperLog::recent(std::size_t n) {
    const std::lock_guard guard(pending_->lock);
    follow();
    std::deque<std::string> lines;
    // As the file will hold them: a message with line feeds is several lines there.
    for (auto it = pending_->lines.rbegin(); it != pending_->lines.rend(); ++it) {
        takeNewest(*it, lines);
    }
    std::vector<std::string> newest(lines.begin(), lines.end());
    for (const std::string& line : fileLines_) {
        newest.push_back(line);
    }
    newest.resize(std::min({n, recentHeld, newest.size()}));
    return newest;
}

void TamperLog::append(const std::string& path, std::string_view line) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size == 0) {
        ::fchmod(fd, 0644);
    }
    [[maybe_unused]] const ssize_t ignored = ::write(fd, line.data(), line.size());
    ::close(fd);
}

std::optional<std::string> TamperLog::trimmed(std::string_view text) {
    const auto all = pieces(text);
    if (all.size() <= trimAbove) {
        return std::nullopt;
    }
    std::string kept;
    for (std::size_t i = all.size() - keep; i < all.size(); ++i) {
        kept.append(all[i]);
        kept.push_back('\n');
    }
    return kept;
}

void TamperLog::trim(const std::string& path) {
    const auto text = Files::read(path);
    if (!text) {
        return;
    }
    if (const auto kept = trimmed(*text)) {
        [[maybe_unused]] const auto ignored = Files::replace(path, *kept, {.mode = 0644});
    }
}

std::vector<std::string> TamperLog::recent(const std::string& path, std::size_t n) {
    std::vector<std::string> lines;
    const auto text = Files::read(path);
    if (!text || n == 0) {
        return lines;
    }
    std::vector<std::string_view> nonEmpty;
    for (const std::string_view piece : pieces(*text)) {
        if (!piece.empty()) {
            nonEmpty.push_back(piece);
        }
    }
    for (auto it = nonEmpty.rbegin(); it != nonEmpty.rend() && lines.size() < n; ++it) {
        // A message may carry bytes that are not UTF-8 (a process path, say); the status reply
        // must still be encodable.
        lines.push_back(Utf8::decodeLossy(*it));
    }
    return lines;
}

} // namespace tarnvold
