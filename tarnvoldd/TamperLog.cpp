/*
 * Appends tamper findings to a log file as timestamped lines, keeps that file short, and reads
 * back its newest lines. record copies each message and posts the append-then-trim work to one
 * serial queue, so jobs run in posting order and never overlap. flush waits on that same queue.
 * The path-taking functions do the file work directly on whatever file they are given.
 */
#include "TamperLog.hpp"

#include "Files.hpp"
#include "Log.hpp"
#include "SerialQueue.hpp"
#include "Utf8.hpp"
#include "Wire.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvold::TamperLog {
namespace {

// Counted in pieces split at line feeds, so the empty piece after a final line feed counts too:
// 401 line-feed-ended lines make 402 pieces and are cut.
constexpr std::size_t trimAbove = 400;
constexpr std::size_t keep = 200;

// The queue is built on first use, and every record call shares it.
SerialQueue& queue() {
    static SerialQueue instance("tarnvold.tamper");
    return instance;
}

// Empty pieces are kept: "a\n" gives "a" and "", and "" gives one empty piece. The views point
// into text, so text must outlive the result.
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

void record(std::string_view message) {
    // Copied into a std::string, since the caller's view may be gone when the job runs.
    queue().post([text = std::string(message)] {
        const std::string file = Log::tamperLogFile();
        // The time stamp is taken when the job runs, not when record was called.
        append(file, Wire::formatTimestamp(std::chrono::system_clock::now()) + "\t" + text + "\n");
        // The whole file is reread after every append.
        trim(file);
    });
}

std::vector<std::string> recent(std::size_t n) {
    return recent(Log::tamperLogFile(), n);
}

void flush(std::chrono::milliseconds limit) {
    queue().drain(limit);
}

void append(const std::string& path, std::string_view line) {
    // O_NOFOLLOW refuses a symbolic link at the path. The 0644 given with O_CREAT is reduced by
    // the umask.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    // An empty file, such as one just created, gets 0644 whatever the umask took away.
    if (::fstat(fd, &info) == 0 && info.st_size == 0) {
        ::fchmod(fd, 0644);
    }
    // A short or failed write is neither retried nor reported.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, line.data(), line.size());
    ::close(fd);
}

std::optional<std::string> trimmed(std::string_view text) {
    const auto all = pieces(text);
    if (all.size() <= trimAbove) {
        return std::nullopt;
    }
    std::string kept;
    // Here all.size() exceeds 400, so subtracting 200 cannot wrap.
    for (std::size_t i = all.size() - keep; i < all.size(); ++i) {
        kept.append(all[i]);
        kept.push_back('\n');
    }
    return kept;
}

void trim(const std::string& path) {
    const auto text = Files::read(path);
    if (!text) {
        return;
    }
    if (const auto kept = trimmed(*text)) {
        [[maybe_unused]] const auto ignored = Files::replace(path, *kept, {.mode = 0644});
    }
}

std::vector<std::string> recent(const std::string& path, std::size_t n) {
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
    // Walking backwards gives newest first. The skipped empty pieces include the one after the
    // final line feed.
    for (auto it = nonEmpty.rbegin(); it != nonEmpty.rend() && lines.size() < n; ++it) {
        // A message may carry bytes that are not UTF-8 (a process path, say); the status reply
        // must still be encodable.
        lines.push_back(Utf8::decodeLossy(*it));
    }
    return lines;
}

} // namespace tarnvold::TamperLog
