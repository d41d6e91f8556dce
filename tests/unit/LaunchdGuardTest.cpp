/*
 * Checks LaunchdGuard's self-removal script in two ways. The first compares the exact text
 * generated for the system installation. The second writes the script for an installation rooted
 * in a temporary directory, with shell scripts in place of the launch, firewall and resolver
 * programs that log their calls, and runs it. Afterwards it checks that every installed file is
 * gone and every owner's file remains. It also checks that the script deleted itself and that the
 * logged calls came in the required order.
 */
#include "jobs/LaunchdGuard.hpp"

#include "Files.hpp"
#include "Paths.hpp"
#include "Shell.hpp"
#include "TempDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tarnvold {
namespace {

TEST(LaunchdGuard, RemovalScriptIsItsThirteenLines) {
    // Thirteen lines counting the shebang, ending with rm of "$0" so the script deletes itself.
    EXPECT_EQ(LaunchdGuard::selfRemovalScript(Installation::system()),
              "#!/bin/sh\n"
              "sleep 2\n"
              "/bin/launchctl bootout system/app.tarnvold.watchdog 2>/dev/null\n"
              "/bin/launchctl bootout system/app.tarnvold.daemon 2>/dev/null\n"
              "rm -f \"/Library/LaunchDaemons/app.tarnvold.watchdog.plist\" "
              "\"/Library/LaunchDaemons/app.tarnvold.daemon.plist\"\n"
              "/sbin/pfctl -a tarnvold -F all 2>/dev/null\n"
              "for uid in $(ps -eo uid= | sort -un); do /bin/launchctl bootout "
              "gui/$uid/app.tarnvold.menubar 2>/dev/null; done\n"
              "rm -f \"/Library/LaunchAgents/app.tarnvold.menubar.plist\"\n"
              "rm -rf \"/usr/local/tarnvold\" \"/var/db/tarnvold\"\n"
              "rm -f \"/var/run/tarnvold.sock\"\n"
              "/usr/bin/dscacheutil -flushcache\n"
              "/usr/bin/killall -HUP mDNSResponder\n"
              "rm -f \"$0\"");
}

// The removal script run against an installation in a temporary directory, with stand-ins for
// the platform's programs that record how they were called: it takes away every file of the
// installation and nothing of the owner's, stops the watchdog before the daemon, and goes.
TEST(LaunchdGuard, TheRemovalScriptTakesEveryFileOfTheInstallationAndNothingElse) {
    test::TempDirectory root;
    const auto installation = Installation::under(root.path());
    const std::string calls = root.file("calls");
    // Maps a fixed absolute path into the temporary installation, creating parent directories
    // before writing.
    const auto place = [&](std::string_view fixed, std::string_view text, mode_t mode = 0644) {
        const std::string path = installation.path(fixed);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(Files::replace(path, text, {.mode = mode}).has_value()) << path;
    };
    for (const std::string_view program :
         {"/bin/launchctl", "/sbin/pfctl", "/usr/bin/dscacheutil", "/usr/bin/killall"}) {
        place(program, "#!/bin/sh\necho \"${0##*/} $*\" >> '" + calls + "'\n", 0755);
    }
    const std::vector<std::string_view> installed{
        Paths::watchdogPlist, Paths::daemonPlist,    Paths::appAgentPlist,
        Paths::domainsFile,   Paths::credentialFile, "/usr/local/tarnvold/bin/tarnvoldd",
        Paths::socket};
    for (const std::string_view fixed : installed) {
        place(fixed, "installed");
    }
    const std::vector<std::string_view> owners{"/etc/hosts", "/usr/local/bin/tool",
                                               "/var/db/other/state",
                                               "/Library/LaunchDaemons/org.other.plist"};
    for (const std::string_view fixed : owners) {
        place(fixed, "the owner's");
    }
    const std::string script = root.file("removal.sh");
    ASSERT_TRUE(
        Files::replace(script, LaunchdGuard::selfRemovalScript(installation), {.mode = 0700}));

    // ps is not replaced, so the real process list supplies the user ids for the menubar bootout
    // loop.
    const CommandResult run = Shell::run("/bin/sh", {script}, 30);
    ASSERT_EQ(run.status, 0) << run.stderr;

    for (const std::string_view fixed : installed) {
        EXPECT_FALSE(std::filesystem::exists(installation.path(fixed))) << fixed;
    }
    // The root and state directories must be gone as wholes, not just emptied.
    for (const std::string_view fixed : {Paths::root, Paths::state}) {
        EXPECT_FALSE(std::filesystem::exists(installation.path(fixed))) << fixed;
    }
    for (const std::string_view fixed : owners) {
        EXPECT_EQ(Files::read(installation.path(fixed)), "the owner's") << fixed;
    }
    EXPECT_FALSE(std::filesystem::exists(script));

    const std::string recorded = Files::read(calls).value_or("");
    // Matching with the trailing newline keeps a longer call from matching a shorter one. A
    // missing call gives npos.
    const auto at = [&](const std::string& call) { return recorded.find(call + "\n"); };
    // npos is the largest size_t, so this order check would still pass with the daemon call
    // missing; the next line requires that call separately.
    EXPECT_LT(at("launchctl bootout system/app.tarnvold.watchdog"),
              at("launchctl bootout system/app.tarnvold.daemon"))
        << recorded;
    EXPECT_NE(at("launchctl bootout system/app.tarnvold.daemon"), std::string::npos) << recorded;
    EXPECT_NE(at("pfctl -a tarnvold -F all"), std::string::npos) << recorded;
    // Root processes appear in ps output, so uid 0 is always among the users whose menubar job is
    // booted out.
    EXPECT_NE(at("launchctl bootout gui/0/app.tarnvold.menubar"), std::string::npos) << recorded;
    // As above, killall's presence is checked on its own line, because a missing call would still
    // satisfy this comparison.
    EXPECT_LT(at("dscacheutil -flushcache"), at("killall -HUP mDNSResponder")) << recorded;
    EXPECT_NE(at("killall -HUP mDNSResponder"), std::string::npos) << recorded;
}

} // namespace
} // namespace tarnvold
