/*
 * Runs Shell::run on real programs and /bin/sh scripts to pin down its results: the exit status or
 * the number of the ending signal, -1 with a reason when a program cannot start, both streams
 * captured whole, and a time-out that sends SIGTERM and later SIGKILL. It also covers the
 * RunOptions for standard input, an output limit, raw bytes and the started callback. Upper time
 * bounds sit far below the 30 s time-out, so a run that waited it out fails clearly instead of
 * passing slowly.
 */
#include "Shell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>

namespace tarnvold {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Goes through /bin/sh -c so tests can use redirection, traps and background jobs.
CommandResult sh(const std::string& script, double timeout = 30) {
    return Shell::run("/bin/sh", {"-c", script}, timeout);
}

// A program that cannot be started is status -1 with the reason on standard error, at once: a
// missing program, a bare name (never looked up in PATH), a directory.
TEST(Shell, WhatCannotStartFailsAtOnceWithItsReason) {
    const struct {
        const char* program;
        const char* reason; // a part of standard error, or nothing to look for
    } cases[] = {
        {"/nonexistent/pfctl", "No such file or directory"},
        {"true", nullptr},
        {"/tmp", nullptr},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.program);
        const auto start = Clock::now();
        const CommandResult result = Shell::run(each.program, {"-s", "info"}, 30);
        EXPECT_EQ(result.status, -1);
        EXPECT_FALSE(result.succeeded());
        EXPECT_EQ(result.stdout, "");
        EXPECT_FALSE(result.stderr.empty());
        if (each.reason) {
            EXPECT_NE(result.stderr.find(each.reason), std::string::npos) << result.stderr;
        }
        // Ten seconds is far below the 30 s time-out passed above, so a start failure that waited
        // for it fails here.
        EXPECT_LT(secondsSince(start), 10) << "waited for the time-out";
    }
}

TEST(Shell, ExitStatusComesBackWithoutWaitingForTheTimeout) {
    const auto start = Clock::now();
    const CommandResult result = sh("echo out; echo err >&2; exit 3");
    EXPECT_EQ(result.status, 3);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.stdout, "out\n");
    EXPECT_EQ(result.stderr, "err\n");
    EXPECT_LT(secondsSince(start), 10);
}

TEST(Shell, SuccessKeepsOutputUntrimmed) {
    const CommandResult result = sh("printf '  two lines\\n\\n'");
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.stdout, "  two lines\n\n");
}

TEST(Shell, ChildThatIgnoresSigtermIsKilledAfterTheGracePeriod) {
    const auto start = Clock::now();
    // trap '' TERM makes SIGTERM ignored and exec keeps that setting in the child itself, so only
    // SIGKILL ends it and status is 9; a 0.3 s time-out plus 200 ms grace puts the result at 0.5 s
    // or later.
    const CommandResult result = sh("trap '' TERM; exec sleep 20", 0.3);
    EXPECT_EQ(result.status, 9);
    EXPECT_FALSE(result.succeeded());
    EXPECT_GE(secondsSince(start), 0.5); // the time-out and then the 200 ms grace
    EXPECT_LT(secondsSince(start), 10);
}

TEST(Shell, ChildThatHonoursSigtermEndsWithStatus15) {
    // Without the trap, sleep dies of the first SIGTERM, so status is that signal's number, 15.
    const CommandResult result = sh("exec sleep 20", 0.2);
    EXPECT_EQ(result.status, 15);
}

TEST(Shell, LargeOutputOnBothStreamsComesBackWhole) {
    // Far over a pipe's capacity on each stream, standard error written last: reading the two
    // pipes one after the other would dead-lock here.
    const CommandResult result =
        sh("head -c 700000 /dev/zero | tr '\\0' o; head -c 500000 /dev/zero | tr '\\0' e >&2");
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.stdout, std::string(700000, 'o'));
    EXPECT_EQ(result.stderr, std::string(500000, 'e'));
}

TEST(Shell, ArgumentsReachTheProgramVerbatim) {
    // printf reuses its format for each argument, so each arrives as one bracketed line with no
    // splitting, quote removal, globbing or expansion, and the empty argument still gives [].
    const CommandResult result =
        Shell::run("/usr/bin/printf",
                   {"[%s]\\n", "two words", "\"quoted\"", "'single'", "*", "$HOME", ""}, 10);
    ASSERT_TRUE(result.succeeded()) << result.stderr;
    EXPECT_EQ(result.stdout, "[two words]\n[\"quoted\"]\n['single']\n[*]\n[$HOME]\n[]\n");
}

TEST(Shell, InvalidUtf8IsReplacedNotRejected) {
    // Byte \377 and a \300 lead byte with no continuation are invalid UTF-8; each becomes the
    // three bytes of U+FFFD while the valid bytes around them stay.
    const CommandResult result = sh("printf 'a\\377b'; printf '\\300x' >&2");
    EXPECT_EQ(result.stdout, "a\xEF\xBF\xBD"
                             "b");
    EXPECT_EQ(result.stderr, "\xEF\xBF\xBDx");
}

TEST(Shell, ChildInheritsTheEnvironment) {
    ::setenv("TARNVOLD_SHELL_TEST", "inherited", 1);
    EXPECT_EQ(sh("printf %s \"$TARNVOLD_SHELL_TEST\"").stdout, "inherited");
    ::unsetenv("TARNVOLD_SHELL_TEST");
}

// Counts this process's threads through Linux's /proc/self/task.
std::size_t threadCount() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                      std::filesystem::directory_iterator()));
}

TEST(Shell, GrandchildHoldingThePipesDelaysTheResultByAtMostFiveSeconds) {
    const std::size_t threadsBefore = threadCount();
    const auto start = Clock::now();
    // The background sleep keeps the pipes' write ends open for 8 s after the shell exits with 4;
    // the 4.5 to 7.5 s window shows the reader stops about five seconds after the exit rather than
    // at end of file.
    const CommandResult result = sh("sleep 8 & echo early; exit 4");
    const double elapsed = secondsSince(start);
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.stdout, "early\n"); // what was written before the wait ran out
    EXPECT_GE(elapsed, 4.5);
    EXPECT_LT(elapsed, 7.5);
    // Nothing is left reading the pipes the grandchild still holds.
    EXPECT_EQ(threadCount(), threadsBefore);
}

} // namespace
} // namespace tarnvold

namespace tarnvold {
namespace {

TEST(ShellOptions, InputIsTheChildsWholeStandardInput) {
    // A NUL and 200000 bytes after it: the input must be written by length, not as a C string, and
    // rawOutput keeps cat's copy byte for byte.
    const std::string input =
        std::string("a body\nwith a NUL ") + '\0' + " inside, " + std::string(200000, 'x');
    RunOptions options;
    options.input = input;
    options.rawOutput = true;
    const CommandResult result = Shell::run("/bin/cat", {}, 10, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.stdout, input);
}

TEST(ShellOptions, OutputPastTheLimitEndsTheChild) {
    RunOptions options;
    options.outputLimit = 100000;
    const CommandResult result = Shell::run("/usr/bin/yes", {}, 30, options);
    EXPECT_TRUE(result.overLimit);
    // yes never ends on its own, so only the limit stops it, and stdout is cut at exactly 100000
    // bytes.
    EXPECT_EQ(result.stdout.size(), 100000u);
    EXPECT_NE(result.status, 0); // ended: SIGPIPE, as its reader is gone, or SIGTERM after it

    options.outputLimit = 10;
    // "123456789\n" is exactly 10 bytes: output that reaches the limit without passing it is not
    // over.
    const CommandResult within = Shell::run("/bin/echo", {"123456789"}, 10, options);
    EXPECT_FALSE(within.overLimit);
    EXPECT_EQ(within.stdout, "123456789\n");
}

TEST(ShellOptions, RawOutputKeepsTheBytesAndStartedGivesThePid) {
    std::vector<pid_t> told;
    RunOptions options;
    options.rawOutput = true;
    options.started = [&told](pid_t pid) { told.push_back(pid); };
    const CommandResult result =
        Shell::run("/bin/sh", {"-c", "printf '\\377\\376'; echo $$ >&2"}, 10, options);
    EXPECT_EQ(result.stdout, "\xff\xfe");
    // started is called twice: first with the child's pid, which the shell prints as $$ since it
    // is the child, then with 0.
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(std::to_string(told[0]) + "\n", result.stderr);
    EXPECT_EQ(told[1], 0);
}

} // namespace
} // namespace tarnvold
