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

void TamperLog::loadOnce() {
    if (!loaded_) {
        loaded_ = true;
        const auto lines = recent(path_, recentHeld);
        lines_.assign(lines.begin(), lines.end());
    }
}

void TamperLog::record(std::string_view message) {
    std::string line =
        Wire::formatTimestamp(std::chrono::system_clock::now()) + "\t" + std::string(message);
    {
        const std::lock_guard guard(lock_);
        loadOnce();
        // As the file will hold it: a message with line feeds is several lines there.
        for (const std::string_view piece : pieces(line)) {
            if (!piece.empty()) {
                lines_.push_front(Utf8::decodeLossy(piece));
            }
        }
        while (lines_.size() > recentHeld) {
            lines_.pop_back();
        }
    }
    queue_.post([file = path_, line = std::move(line)] {
        append(file, line + "\n");
        trim(file);
    });
}

std::vector<std::string> TamperLog::recent(std::size_t n) {
    const std::lock_guard guard(lock_);
    loadOnce();
    const std::size_t count = std::min(n, lines_.size());
    return {lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(count)};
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
