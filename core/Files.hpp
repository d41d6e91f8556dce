#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <time.h>

namespace tarnvold::Files {

// A descriptor this scope owns, closed on every path out of it (none when negative).
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Appends everything readable from fd up to its end to bytes; false when a read fails (what was
// read before stays in bytes). Retries reads interrupted by a signal.
bool readAll(int fd, std::string& bytes);

// Writes all of bytes to fd; false when a write fails. Retries writes interrupted by a signal.
bool writeAll(int fd, std::string_view bytes);

// A time of stat's (a modification or change time) in nanoseconds, to tell versions of a file
// apart.
inline std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Whether the path names something, following links (a link to nothing does not count).
bool exists(std::string_view path);

// The whole file as bytes, or nothing when it is missing or cannot be read. Only a regular file
// is ever opened for reading: a device, a FIFO or a socket at the path is nothing.
std::optional<std::string> read(std::string_view path);

// At most its first limit bytes, read as read reads.
std::optional<std::string> readStart(std::string_view path, std::size_t limit);

// Makes way at path for a file (or, with directory, a directory) of the daemon's. Anything else
// there, such as a FIFO, a socket, a device, a link to nothing or to the wrong kind, or a
// directory where a file belongs, is moved aside to path + ".displaced." + the time in seconds,
// so that nothing is lost and the path is free. Returns what was found ("a FIFO", "a directory",
// "a dangling link", ...), or nothing when the path was free or already of the right kind (a
// link to the right kind counts as that kind).
std::optional<std::string> makeWay(const std::string& path, bool directory = false);

struct WriteError {
    enum class Stage { write, rename };
    // write: creating, writing, flushing or setting attributes; rename: putting the file in
    // place, or flushing the directory that holds its name
    Stage stage;
    std::string description; // the system's text for the error
};

struct ReplaceOptions {
    mode_t mode = 0644;
    bool rootOwned = false;      // owner user 0, group 0
    std::string temporaryPath{}; // empty: path + ".tmp." + the process id
    bool keepExisting = false;   // create only: a file already at path is left as it is
};

struct Replaced {
    // What stood in the way and was dealt with, completing "<path> was ...": "a mount point;
    // the content was written into the mounted file", "immutable; the flag was cleared and
    // the file replaced", ... Nothing when the replace went as it should.
    std::optional<std::string> obstacle{};
};

// Replaces the file at path in one step: writes bytes to a temporary file in a fresh inode
// (an existing file or link at the temporary path is removed first, never followed), sets its
// mode (and owner), flushes it to disk, renames it over path (a directory there is moved aside
// first, see makeWay) and flushes the directory, so that once it returns the new file survives a
// power cut. Readers see the old file or the new one, never a part. What would keep path as it is
// for good is dealt with and told in the result: a file mounted over path is written in place (or,
// when it cannot be written, unmounted), an immutable or append-only flag on path or its directory
// is cleared. On failure the temporary file is removed and path is untouched, except when only the
// directory's flush failed: the new file is in place, but may not survive a power cut. With
// keepExisting the finished file is linked to path instead, which fails (stage rename, "File
// exists") when anything is already there.
std::expected<Replaced, WriteError> replace(const std::string& path, std::string_view bytes,
                                            const ReplaceOptions& options);

} // namespace tarnvold::Files
