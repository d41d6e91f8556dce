#include "support/OwnedFiles.hpp"

#include "TempDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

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

} // namespace
} // namespace tarnvold
