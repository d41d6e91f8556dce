#include "support/OwnedFiles.hpp"

#include "TempDirectory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarnvold {
namespace {

TEST(OwnedFiles, ReadTextMovesAsideWhatIsNoFileAndTellsIt) {
    const struct {
        const char* name;
        std::function<void(const std::string& path)> put;
        std::string text;
        const char* found; // completes "<path> was ...; moved aside and replaced", or none
    } cases[] = {
        {"a file",
         [](const std::string& path) { ASSERT_TRUE(Files::replace(path, "lines\n", {})); },
         "lines\n", nullptr},
        {"nothing", [](const std::string&) {}, "", nullptr},
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, "",
         "a FIFO"},
        {"a directory", [](const std::string& path) { std::filesystem::create_directory(path); },
         "", "a directory"},
        {"a dangling link",
         [](const std::string& path) { std::filesystem::create_symlink("/nonexistent", path); }, "",
         "a dangling link"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        test::TempDirectory directory;
        const std::string path = directory.file("pf.conf");
        each.put(path);
        Findings findings;
        bool displaced = false;
        EXPECT_EQ(OwnedFiles::readText(path, "pf.conf update failed", findings, &displaced),
                  each.text);
        EXPECT_EQ(displaced, each.found != nullptr);
        EXPECT_EQ(findings,
                  each.found ? Findings{path + " was " + each.found + "; moved aside and replaced"}
                             : Findings{});
        if (each.found) {
            struct stat info {};
            EXPECT_NE(::lstat(path.c_str(), &info), 0) << "the path is free for the file";
        }
    }
}

// Reading never opens what is no regular file: a program blocked writing into a FIFO (as one
// opening a device would set it going) is not let go by the daemon's look at the path, whoever
// named it. The start of a regular file is read as far as asked.
TEST(Files, OnlyARegularFileIsEverOpenedForReading) {
    test::TempDirectory directory;
    const std::string fifo = directory.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::atomic<bool> writerOpened{false};
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); // until a reader opens it
        writerOpened = true;
        if (fd >= 0) {
            ::close(fd);
        }
    });
    EXPECT_EQ(Files::read(fifo), std::nullopt);
    EXPECT_EQ(Files::readStart(fifo, 4), std::nullopt);
    EXPECT_EQ(Files::read("/dev/null"), std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(writerOpened) << "the FIFO was opened for reading";
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // lets it go
    writer.join();
    ::close(reader);

    const std::string file = directory.write("file", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(Files::readStart(file, 2), "#!");
    EXPECT_EQ(Files::readStart(file, 1000), "#!/bin/sh\nexit 0\n");
    const std::string link = directory.path() + "/link";
    std::filesystem::create_symlink(file, link);
    EXPECT_EQ(Files::read(link), "#!/bin/sh\nexit 0\n");
}

} // namespace
} // namespace tarnvold
