#include "Files.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvold::Files {

Descriptor::~Descriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool readAll(int fd, std::string& bytes) {
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            bytes.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

bool writeAll(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

bool exists(std::string_view path) {
    struct stat info {};
    return ::stat(std::string(path).c_str(), &info) == 0;
}

std::optional<std::string> makeWay(const std::string& path, bool directory) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) {
        return std::nullopt;
    }
    struct stat target {};
    const bool resolves = ::stat(path.c_str(), &target) == 0;
    if (resolves && (directory ? S_ISDIR(target.st_mode) : S_ISREG(target.st_mode))) {
        return std::nullopt;
    }
    std::string found;
    if (!resolves) {
        found = "a dangling link";
    } else if (S_ISLNK(link.st_mode)) {
        found = S_ISDIR(target.st_mode) ? "a link to a directory" : "a link to a special file";
    } else if (S_ISDIR(link.st_mode)) {
        found = "a directory";
    } else if (S_ISFIFO(link.st_mode)) {
        found = "a FIFO";
    } else if (S_ISSOCK(link.st_mode)) {
        found = "a socket";
    } else if (S_ISREG(link.st_mode)) {
        found = "a file";
    } else {
        found = "a device";
    }
    const std::string aside = path + ".displaced." + std::to_string(::time(nullptr));
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        return found + " that could not be moved aside (" + std::strerror(errno) + ")";
    }
    return found;
}

namespace {

// A regular file at path opened for reading; -1 for anything else. What is at the path is looked
// at before it is opened for reading: opening a device can do something by itself (a watchdog
// device starts counting), and a FIFO could hang the reader. The file is then opened through the
// descriptor that found it, so that nothing can be put in its place in between.
int openRegular(std::string_view path) {
    const std::string name(path);
#ifdef O_PATH
    const int found = ::open(name.c_str(), O_PATH | O_CLOEXEC);
    if (found < 0) {
        return -1;
    }
    struct stat seen {};
    if (::fstat(found, &seen) != 0 || !S_ISREG(seen.st_mode)) {
        ::close(found);
        return -1;
    }
    const std::string through = "/proc/self/fd/" + std::to_string(found);
    int fd = ::open(through.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        // No /proc (a bare chroot): the path once more.
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    }
    ::close(found);
#else
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
#endif
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::optional<std::string> read(std::string_view path) {
    const int fd = openRegular(path);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string bytes;
    const bool complete = readAll(fd, bytes);
    ::close(fd);
    if (!complete) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> readStart(std::string_view path, std::size_t limit) {
    const int fd = openRegular(path);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string bytes(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t count = ::read(fd, bytes.data() + got, limit - got);
        if (count > 0) {
            got += static_cast<std::size_t>(count);
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

namespace {

constexpr int stickyFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;

// Clears the immutable and append-only flags of what is at path (a link is not followed) and
// returns the ones it cleared; 0 when none was set or they could not be cleared.
int clearStickyFlags(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    int flags = 0;
    int cleared = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & stickyFlags) != 0) {
        const int kept = flags & ~stickyFlags;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &kept) == 0) {
            cleared = flags & stickyFlags;
        }
    }
    ::close(fd);
    return cleared;
}

std::string describeFlags(int flags) {
    if ((flags & FS_IMMUTABLE_FL) != 0 && (flags & FS_APPEND_FL) != 0) {
        return "immutable and append-only";
    }
    return (flags & FS_IMMUTABLE_FL) != 0 ? "immutable" : "append-only";
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// When a flag on path, or on the directory it is in, refuses a change (EPERM), clears it and
// says what it found; nothing when no flag was in the way.
std::optional<std::string> clearFlagsInTheWay(const std::string& path) {
    if (const int cleared = clearStickyFlags(path)) {
        return describeFlags(cleared) + "; the flag was cleared and the file replaced";
    }
    const std::string directory = directoryOf(path);
    if (const int cleared = clearStickyFlags(directory)) {
        return "in a directory marked " + describeFlags(cleared) + " (" + directory +
               "); the directory's flag was cleared and the file replaced";
    }
    return std::nullopt;
}

bool setAttributesAndFlush(int fd, const ReplaceOptions& options) {
    return (!options.rootOwned || ::fchown(fd, 0, 0) == 0) && ::fchmod(fd, options.mode) == 0 &&
           ::fsync(fd) == 0;
}

// Writes bytes into the regular file at path itself: where path is a mount point this is the
// file mounted there, which is what everyone who opens path reads. Not atomic: a reader may
// see a part for a moment, which is better than the old content for good.
bool writeInPlace(const std::string& path, std::string_view bytes, const ReplaceOptions& options) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == EPERM || errno == EACCES) && clearStickyFlags(path) != 0) {
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    const bool written = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && writeAll(fd, bytes) &&
                         ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 &&
                         setAttributesAndFlush(fd, options);
    return ::close(fd) == 0 && written;
}

// Writes bytes into a new file at temporary (anything there is removed first, never followed),
// with its attributes, flushed to disk and closed. A directory that takes no new file because of
// a flag has the flag cleared, told in obstacle. Returns 0, or the error number of what failed.
int writeTemporary(const std::string& temporary, std::string_view bytes,
                   const ReplaceOptions& options, std::optional<std::string>& obstacle) {
    ::unlink(temporary.c_str());
    const auto create = [&] {
        return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    };
    int fd = create();
    if (fd < 0 && errno == EPERM) {
        obstacle = clearFlagsInTheWay(temporary);
        if (!obstacle) {
            return EPERM;
        }
        fd = create();
    }
    if (fd < 0) {
        return errno;
    }
    if (!writeAll(fd, bytes) || !setAttributesAndFlush(fd, options)) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    return ::close(fd) == 0 ? 0 : errno;
}

// Puts the finished temporary file at path after a rename failed with error, by dealing with
// what stands in the way: a directory at path is moved aside, a file mounted over path is
// written in place (or, when it cannot be written, unmounted), a flag on path or its directory is
// cleared. Whether the file is in place; what was found is told in obstacle, completing
// "<path> was ...".
bool putPastObstacle(const std::string& path, const std::string& temporary, std::string_view bytes,
                     const ReplaceOptions& options, int error,
                     std::optional<std::string>& obstacle) {
    if (error == EISDIR) {
        return makeWay(path) && ::rename(temporary.c_str(), path.c_str()) == 0;
    }
    if (error == EBUSY) {
        if (writeInPlace(path, bytes, options)) {
            ::unlink(temporary.c_str());
            obstacle = "a mount point; the content was written into the mounted file";
            return true;
        }
        if (::umount2(path.c_str(), MNT_DETACH) == 0 &&
            ::rename(temporary.c_str(), path.c_str()) == 0) {
            obstacle = "a mount point that could not be written; it was unmounted and the file "
                       "replaced";
            return true;
        }
        return false;
    }
    if (error == EPERM) {
        if (auto found = clearFlagsInTheWay(path);
            found && ::rename(temporary.c_str(), path.c_str()) == 0) {
            obstacle = std::move(found);
            return true;
        }
    }
    return false;
}

// Flushes the directory, so that the names in it are on disk. Returns 0, or the error number; a
// file system that cannot flush a directory (EINVAL) has nothing to flush.
int syncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int error = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return error;
}

} // namespace

std::expected<Replaced, WriteError> replace(const std::string& path, std::string_view bytes,
                                            const ReplaceOptions& options) {
    const std::string temporary = options.temporaryPath.empty()
                                      ? path + ".tmp." + std::to_string(::getpid())
                                      : options.temporaryPath;
    const auto fail = [&](WriteError::Stage stage, int error) {
        ::unlink(temporary.c_str());
        return std::unexpected(WriteError{stage, std::strerror(error)});
    };
    Replaced replaced;
    if (const int error = writeTemporary(temporary, bytes, options, replaced.obstacle)) {
        return fail(WriteError::Stage::write, error);
    }
    if (options.keepExisting) {
        if (::link(temporary.c_str(), path.c_str()) != 0) {
            return fail(WriteError::Stage::rename, errno);
        }
        ::unlink(temporary.c_str());
    } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        if (!putPastObstacle(path, temporary, bytes, options, error, replaced.obstacle)) {
            return fail(WriteError::Stage::rename, error);
        }
    }
    // The new name is on disk only once its directory is: without this, a power cut after the
    // caller was told of the write could bring the old file back, or lose a new one.
    if (const int error = syncDirectory(directoryOf(path))) {
        return std::unexpected(WriteError{WriteError::Stage::rename, std::strerror(error)});
    }
    return replaced;
}

} // namespace tarnvold::Files
