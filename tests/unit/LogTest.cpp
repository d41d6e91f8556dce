#include "support/Log.hpp"

#include "Files.hpp"
#include "TempDirectory.hpp"
#include "reporting/TamperLog.hpp"
#include "support/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvold {
namespace {

Timestamp at(const char* text) {
    return *Wire::parseTimestamp(text);
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(Log, LineHasTimeStampPrefixAndMessage) {
    const Timestamp moment = at("2026-03-01T14:05:09Z");
    EXPECT_EQ(Log::formatLine(moment, Log::Level::info, "x"), "2026-03-01T14:05:09Z INFO  x\n");
    EXPECT_EQ(Log::formatLine(moment, Log::Level::error, "x"), "2026-03-01T14:05:09Z ERROR x\n");
    EXPECT_EQ(Log::formatLine(moment, Log::Level::tamper, "x"), "2026-03-01T14:05:09Z TAMPER x\n");
    EXPECT_EQ(Log::formatLine(moment, Log::Level::info, "two\nlines"),
              "2026-03-01T14:05:09Z INFO  two\nlines\n");
}

TEST(Log, RotatesOnlyAFileOverTheThreshold) {
    test::TempDirectory directory;
    const std::string file = directory.file("tarnvold.log");
    const std::string rotated = directory.file("tarnvold.log.1");
    directory.write("tarnvold.log.1", "older generation\n");

    directory.write("tarnvold.log", std::string(100, 'a'));
    Log::append(file, rotated, 100, "at the threshold\n");
    EXPECT_EQ(Files::read(file)->size(), 100u + 17u);
    EXPECT_EQ(Files::read(rotated), "older generation\n");

    Log::append(file, rotated, 100, "over it\n");
    EXPECT_EQ(Files::read(file), "over it\n");
    EXPECT_EQ(Files::read(rotated)->size(), 117u);
    EXPECT_EQ(modeOf(file), 0644u);
}

TEST(Log, NewFileIsCreatedWithMode0644WhateverTheUmask) {
    test::TempDirectory directory;
    const std::string file = directory.file("new.log");
    const mode_t previous = ::umask(077);
    Log::append(file, file + ".1", 2097152, "first\n");
    ::umask(previous);
    EXPECT_EQ(Files::read(file), "first\n");
    EXPECT_EQ(modeOf(file), 0644u);
}

std::string lines(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    return text;
}

TEST(TamperLog, TrimsAboveFourHundredPiecesToTheLastTwoHundred) {
    EXPECT_FALSE(TamperLog::trimmed(lines(1, 399))); // 400 pieces with the empty last one
    const auto kept = TamperLog::trimmed(lines(1, 400));
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, lines(202, 400) + "\n"); // 199 lines and the empty piece
    EXPECT_FALSE(TamperLog::trimmed(*kept + lines(401, 401)));
}

TEST(TamperLog, FourHundredAndOneAppendsKeepTheNewestLinesAfterATrim) {
    test::TempDirectory directory;
    const std::string file = directory.file("tamper.log");
    for (int i = 1; i <= 401; ++i) {
        TamperLog::append(file, "line " + std::to_string(i) + "\n");
        TamperLog::trim(file);
    }
    EXPECT_EQ(Files::read(file), lines(202, 400) + "\n" + lines(401, 401));
    EXPECT_EQ(modeOf(file), 0644u);
}

TEST(TamperLog, RecentGivesTheNewestFirstWithoutEmptyLines) {
    test::TempDirectory directory;
    const std::string file = directory.file("tamper.log");
    EXPECT_TRUE(TamperLog::recent(file, 8).empty());
    directory.write("tamper.log", "t1\tfirst\n\nt2\tsecond\n\n\nt3\tthird\n");
    EXPECT_EQ(TamperLog::recent(file, 8),
              (std::vector<std::string>{"t3\tthird", "t2\tsecond", "t1\tfirst"}));
    EXPECT_EQ(TamperLog::recent(file, 2), (std::vector<std::string>{"t3\tthird", "t2\tsecond"}));
    EXPECT_TRUE(TamperLog::recent(file, 0).empty());
}

// The status shows every line of the file, those another process (the watchdog) appends
// included, each once, and this process's own already before they are written.
TEST(TamperLog, RecentFollowsTheFileWhoeverWritesIt) {
    test::TempDirectory directory;
    const std::string file = directory.file("tamper.log");
    SerialQueue queue{"test.tamper"};
    TamperLog log(queue, file);
    EXPECT_TRUE(log.recent(8).empty());

    std::promise<void> release;
    queue.post([held = release.get_future().share()] { held.wait(); });
    log.record("mine");
    TamperLog::append(file, "t\ttheirs\n"); // as the watchdog writes it
    auto shown = log.recent(8);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0].ends_with("\tmine")) << shown[0];
    EXPECT_EQ(shown[1], "t\ttheirs");
    release.set_value();
    ASSERT_TRUE(queue.drain(std::chrono::seconds(10)));
    shown = log.recent(8);
    ASSERT_EQ(shown.size(), 2u) << "each line once";
    EXPECT_TRUE(shown[0].ends_with("\tmine")) << shown[0];
    EXPECT_EQ(shown[1], "t\ttheirs");

    // A line still being written is shown once its line feed is there.
    TamperLog::append(file, "t\tpart");
    EXPECT_EQ(log.recent(8).size(), 2u);
    TamperLog::append(file, "ly written\n");
    EXPECT_EQ(log.recent(1), std::vector<std::string>{"t\tpartly written"});
    // A file replaced (as a trim replaces it) is read again from its start.
    ASSERT_TRUE(Files::replace(file, "t\tfresh\n", {}));
    EXPECT_EQ(log.recent(8), std::vector<std::string>{"t\tfresh"});
    // One that grew by far more than is ever shown is read from near its end only.
    std::string many;
    for (int i = 0; i < 20000; ++i) {
        many += "t\tline " + std::to_string(i) + "\n";
    }
    TamperLog::append(file, many);
    const auto newest = log.recent(8);
    ASSERT_EQ(newest.size(), 8u);
    EXPECT_EQ(newest.front(), "t\tline 19999");
    EXPECT_EQ(newest.back(), "t\tline 19992");
    ::unlink(file.c_str());
    EXPECT_TRUE(log.recent(8).empty());
}

TEST(TamperLog, RecentLinesAreAlwaysValidText) {
    test::TempDirectory directory;
    directory.write("tamper.log", "t1\tterminated /opt/vpn\xFF\n");
    EXPECT_EQ(TamperLog::recent(directory.file("tamper.log"), 8),
              (std::vector<std::string>{"t1\tterminated /opt/vpn\xEF\xBF\xBD"}));
}

} // namespace
} // namespace tarnvold
