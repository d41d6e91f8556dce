#include "Files.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvold::Files {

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

std::optional<std::string> read(std::string_view path) {
    // Non-blocking so that a FIFO planted at the path cannot hang the caller; only regular files
    // are read.
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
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

std::expected<void, WriteError> replace(const std::string& path, std::string_view bytes,
                                        const ReplaceOptions& options) {
    const std::string temporary = options.temporaryPath.empty()
                                      ? path + ".tmp." + std::to_string(::getpid())
                                      : options.temporaryPath;
    const auto fail = [&](WriteError::Stage stage) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(WriteError{stage, std::strerror(error)});
    };
    ::unlink(temporary.c_str());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(WriteError::Stage::write);
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            ::close(fd);
            return fail(WriteError::Stage::write);
        }
        written += static_cast<std::size_t>(count);
    }
    if ((options.rootOwned && ::fchown(fd, 0, 0) != 0) || ::fchmod(fd, options.mode) != 0 ||
        ::fsync(fd) != 0) {
        ::close(fd);
        return fail(WriteError::Stage::write);
    }
    if (::close(fd) != 0) {
        return fail(WriteError::Stage::write);
    }
    if (options.keepExisting) {
        if (::link(temporary.c_str(), path.c_str()) != 0) {
            return fail(WriteError::Stage::rename);
        }
        ::unlink(temporary.c_str());
        return {};
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        if (errno != EISDIR || !makeWay(path) || ::rename(temporary.c_str(), path.c_str()) != 0) {
            return fail(WriteError::Stage::rename);
        }
    }
    return {};
}

} // namespace tarnvold::Files
