// Files::replace makes its rename durable by flushing the directory after it. This program
// stands between the library and the C library's fsync (its own definition is the one the
// statically linked library calls), to see each directory flush, what the file held at that
// moment, and to make a flush fail.

#include "Files.hpp"
#include "TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct DirectoryFlush {
    std::string directory;
    std::optional<std::string> watchedContent; // the watched file as it was at the flush
};

std::vector<DirectoryFlush> flushes;
std::string watched;
int directoryFlushError = 0;

std::string pathOf(int fd) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

} // namespace

extern "C" int fsync(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        flushes.push_back({pathOf(fd), tarnvold::Files::read(watched)});
        if (directoryFlushError != 0) {
            errno = directoryFlushError;
            return -1;
        }
    }
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

namespace tarnvold {
namespace {

struct Case {
    std::string name;
    bool keepExisting;
    bool directoryInTheWay; // a directory stands where the file goes
};

TEST(DurableReplace, TheDirectoryIsFlushedAfterTheNewNameIsInPlace) {
    const std::vector<Case> cases{
        {"a replace", false, false},
        {"a first write that keeps what exists", true, false},
        {"a replace that moves a directory aside", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDirectory directory;
        watched = directory.file("state.json");
        if (c.directoryInTheWay) {
            ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
        }
        flushes.clear();
        Files::ReplaceOptions options;
        options.keepExisting = c.keepExisting;
        const auto written = Files::replace(watched, "new", options);
        ASSERT_TRUE(written) << written.error().description;
        ASSERT_FALSE(flushes.empty()) << "no directory was flushed";
        EXPECT_EQ(flushes.back().directory, directory.path());
        EXPECT_EQ(flushes.back().watchedContent, "new") << "flushed before the rename";
    }
}

TEST(DurableReplace, AFlushThatFailsIsAFailedWrite) {
    test::TempDirectory directory;
    watched = directory.write("state.json", "old");
    directoryFlushError = EIO;
    const auto written = Files::replace(watched, "new", {});
    directoryFlushError = 0;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().stage, Files::WriteError::Stage::rename);
    EXPECT_EQ(written.error().description, std::strerror(EIO));
}

} // namespace
} // namespace tarnvold
