// The daemon's command line, seen from outside: the built executable is run as a child.

#include "Shell.hpp"
#include "TempDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvold {
namespace {

constexpr const char* helpText =
    "tarnvoldd \xE2\x80\x94 enforcement daemon for Tarnvold\n"
    "\n"
    "  --daemon     run the enforcement loop (launchd invokes this)\n"
    "  --watchdog   one-shot check that the daemon is still loaded\n"
    "  --install    generate the guardian password and install the launchd jobs\n"
    "  --seal       re-seal the blocklists after an authorised edit\n"
    "  --allow      let one site through (NAME, or *.DOMAIN), with the guardian password\n"
    "  --disallow   block a site allowed with --allow again\n"
    "  --status     print current status (no privileges required)\n"
    "  --uninstall  remove Tarnvold, with the guardian password (asked at the terminal)\n"
    "  --migration-dry-run\n"
    "               show what a migration from a previous install would carry\n";

CommandResult tarnvoldd(const std::vector<std::string>& arguments) {
    return Shell::run(TARNVOLDD_EXECUTABLE, arguments, 30);
}

// A copy of the executable that any user can reach: the build directory may sit below a
// directory that only root may enter.
const std::string& reachableCopy() {
    static const test::TempDirectory directory;
    static const std::string copy = [] {
        ::chmod(directory.path().c_str(), 0755);
        const std::string path = directory.file("tarnvoldd");
        std::filesystem::copy_file(TARNVOLDD_EXECUTABLE, path);
        ::chmod(path.c_str(), 0755);
        return path;
    }();
    return copy;
}

// Runs tarnvoldd as an ordinary user: directly when the tests are not root, otherwise with the
// real and effective ids of nobody.
CommandResult tarnvolddAsUser(const std::vector<std::string>& arguments) {
    if (::getuid() != 0) {
        return tarnvoldd(arguments);
    }
    std::vector<std::string> wrapped{"--reuid=65534", "--regid=65534", "--clear-groups",
                                     reachableCopy()};
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    return Shell::run("/usr/bin/setpriv", wrapped, 30);
}

TEST(DaemonEntry, HelpIsPrintedWithExitZeroForHelpAndTwoOtherwise) {
    const std::vector<std::pair<std::vector<std::string>, int>> cases{
        {{"--help"}, 0},           {{"--help", "--daemon"}, 0},
        {{"--Daemon"}, 2},         {{"-daemon"}, 2},
        {{"daemon"}, 2},           {{""}, 2},
        {{"--stdin-password"}, 2}, {{"--bogus", "--status"}, 2}};
    for (const auto& [arguments, status] : cases) {
        const CommandResult result = tarnvolddAsUser(arguments);
        EXPECT_EQ(result.status, status) << arguments.front();
        EXPECT_EQ(result.stdout, helpText) << arguments.front();
        EXPECT_EQ(result.stderr, "") << arguments.front();
    }
}

TEST(DaemonEntry, RootOnlyCommandsRefuseOrdinaryUsersBeforeDoingAnything) {
    const std::vector<std::vector<std::string>> cases{
        {}, {"--daemon"}, {"--watchdog"}, {"--install", "--stdin-password"}, {"--seal"}};
    for (const auto& arguments : cases) {
        const CommandResult result = tarnvolddAsUser(arguments);
        const std::string shown = arguments.empty() ? "(no arguments)" : arguments.front();
        EXPECT_EQ(result.status, 1) << shown;
        EXPECT_EQ(result.stderr, "tarnvoldd must run as root\n") << shown;
        EXPECT_EQ(result.stdout, "") << shown;
    }
}

TEST(DaemonEntry, OnlyTheFirstArgumentSelects) {
    // "--status" needs no root, so "--daemon" behind it must not trigger the root check.
    const CommandResult result = tarnvolddAsUser({"--status", "--daemon"});
    EXPECT_EQ(result.stderr, "");
    EXPECT_TRUE(result.stdout.starts_with("daemon unreachable: ") ||
                result.stdout.starts_with("mode:           "))
        << result.stdout;
}

} // namespace
} // namespace tarnvold
