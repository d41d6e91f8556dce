// A new user's installation, run for real inside the sandbox from the built app bundle: as root
// (no prompt), and as an ordinary user whose approval is refused.

#include "Config.hpp"
#include "Installer.hpp"
#include "Tarnvold.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnvold::system {
namespace {

using namespace std::chrono_literals;

// The built bundle's path, set by the build through TARNVOLD_APP_BUNDLE.
const std::string bundle = TARNVOLD_APP_BUNDLE;
const std::string agentPlist = "/Library/LaunchAgents/app.tarnvold.menubar.plist";
// Used both as the uid and as the gid for the child that drops its privileges.
constexpr uid_t nobody = 65534;

// Names in directory that begin with "tarnvold-", the prefix of the installer's temporary files
// such as the password and config files. Every run must leave none.
std::vector<std::string> temporaryLeftovers(const std::string& directory) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("tarnvold-")) {
            found.push_back(name);
        }
    }
    return found;
}

// Callers give the temporary directory with its trailing slash.
Installer::Environment environment(const std::string& temporary = "/tmp/") {
    return {bundle, temporary};
}

// Runs the installation as the user nobody and returns what it reported ("" for a password).
std::string installAsNobody(const std::string& temporary) {
    // The pipe carries the child's report to the parent, which reads until end of file.
    int pipe[2];
    EXPECT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    // In the child, supplementary groups go first, then the gid while the process still may change
    // it, then the uid. Exit 3 marks a failure to drop them and trips the parent's exit check.
    if (child == 0) {
        ::close(pipe[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
            ::_exit(3);
        }
        const auto result = Installer::install(false, environment(temporary));
        const std::string report = result ? "" : result.error().description();
        // _exit keeps the forked child from running the parent's exit handlers and gtest's
        // teardown.
        [[maybe_unused]] const auto written = ::write(pipe[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string report;
    char buffer[512];
    for (ssize_t count; (count = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return report;
}

// A directory of nobody's own, mode 0700, so the child can write its temporary files. A mkdir
// failure is ignored, so a second test reuses it.
std::string nobodysTemporaryDirectory() {
    const std::string directory = "/tmp/nobody-tmp";
    ::mkdir(directory.c_str(), 0700);
    EXPECT_EQ(::chown(directory.c_str(), nobody, nobody), 0);
    return directory + "/";
}

// On a fresh system, install returns a password inside the expected, and the daemon must come up
// armed.
TEST(Installation, AsANewUserWould) {
    EXPECT_FALSE(Installer::isInstalled());
    const auto password = Installer::install(false, environment());
    ASSERT_TRUE(password) << password.error().description();
    ASSERT_TRUE(*password);
    EXPECT_EQ((*password)->size(), 29u);
    EXPECT_TRUE(Installer::isInstalled());

    // Waits up to 10 s for the daemon to answer a Status request, and prints its error log when it
    // never does.
    ASSERT_TRUE(waitUntil([] { return request(Request{Request::Status{}}).has_value(); }, 10s))
        << readFile("/var/log/tarnvold.daemon.err");
    EXPECT_EQ(status().mode, Mode::armed);
    for (const char* job : {"system/app.tarnvold.daemon", "system/app.tarnvold.watchdog"}) {
        EXPECT_EQ(run("/bin/launchctl", {"print", job}).status, 0) << job;
    }
    // The agent file must match byte for byte, with the bundle's path inside the array element.
    EXPECT_EQ(readFile(agentPlist), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                    "<plist version=\"1.0\">\n"
                                    "<dict>\n"
                                    "  <key>Label</key><string>app.tarnvold.menubar</string>\n"
                                    "  <key>ProgramArguments</key>\n"
                                    "  <array><string>" +
                                        bundle +
                                        "/Contents/MacOS/Tarnvold</string></array>\n"
                                        "  <key>RunAtLoad</key><true/>\n"
                                        "  <key>KeepAlive</key><true/>\n"
                                        "</dict>\n"
                                        "</plist>\n");
    struct stat info {};
    ASSERT_EQ(::stat(agentPlist.c_str(), &info), 0);
    // 07777 keeps the setuid, setgid and sticky bits with the permissions, so any stray bit fails.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    // This run passes false and expects telemetry off; the second-run test passes true and expects
    // it on.
    Config expected = Config::defaults();
    expected.telemetryEnabled = false;
    EXPECT_EQ(readFile("/usr/local/tarnvold/config.json"), expected.installerText());
    // The password the installation reported must unlock.
    EXPECT_EQ(okMessage(Request{Request::Unlock{**password, 1}}),
              "Unlocked for 1 min. Re-arms automatically.");
    EXPECT_TRUE(temporaryLeftovers("/tmp").empty());

    // Installed means both files: either alone is not enough.
    ASSERT_EQ(::unlink("/Library/LaunchDaemons/app.tarnvold.daemon.plist"), 0);
    EXPECT_FALSE(Installer::isInstalled());
}

// A second run with the watchdog's file deleted puts the file back and gets the jobs answering
// again. It returns no password, and the first password still unlocks.
TEST(Installation, ASecondRunRepairsAndKeepsTheGuardiansPassword) {
    const auto first = Installer::install(false, environment());
    ASSERT_TRUE(first && *first) << (first ? "no password" : first.error().description());
    ASSERT_TRUE(waitUntil([] { return request(Request{Request::Status{}}).has_value(); }, 10s));
    ::unlink("/Library/LaunchDaemons/app.tarnvold.watchdog.plist");
    const auto second = Installer::install(true, environment());
    ASSERT_TRUE(second) << second.error().description();
    EXPECT_EQ(*second, std::nullopt); // no new password to show: it would not work
    EXPECT_TRUE(exists("/Library/LaunchDaemons/app.tarnvold.watchdog.plist"));
    ASSERT_TRUE(waitUntil([] { return request(Request{Request::Status{}}).has_value(); }, 10s));
    EXPECT_EQ(okMessage(Request{Request::Unlock{**first, 1}}),
              "Unlocked for 1 min. Re-arms automatically.");
    Config expected = Config::defaults();
    expected.telemetryEnabled = true;
    EXPECT_EQ(readFile("/usr/local/tarnvold/config.json"), expected.installerText());
    EXPECT_TRUE(temporaryLeftovers("/tmp").empty());
}

// The script's lines that load the two jobs, as the installation runs them.
std::vector<std::string> jobLoadingLines() {
    // The placeholder arguments do not matter here: only the bootstrap lines are kept, and they
    // name fixed job files.
    const std::string script = Installer::installScript("d", "b", bundle, "p", "c");
    std::vector<std::string> found;
    // find gives npos for a last line with no newline; std::min turns that into the end of the
    // text.
    for (std::size_t start = 0, end = 0; start < script.size(); start = end + 1) {
        end = std::min(script.find('\n', start), script.size());
        const std::string line = script.substr(start, end - start);
        if (line.starts_with("/bin/launchctl bootstrap ")) {
            found.push_back(line);
        }
    }
    return found;
}

// Under set -e a failing line ends the shell with its status, so "echo loaded" runs only when the
// line succeeded.
int runUnderSetE(const std::string& line) {
    return run("/bin/sh", {"-c", "set -e\n" + line + "\necho loaded"}).status;
}

// Each job loads the other again when it finds it missing, so a guard may load a job between the
// script's bootouts and its bootstraps: that job is loaded, and the installation goes on. A job
// that is neither loaded nor loadable still stops it.
TEST(Installation, AJobAGuardLoadedFirstCountsAsLoaded) {
    // Both jobs are already loaded, so each bootstrap fails; the line's launchctl print fallback
    // must still make it succeed.
    const auto first = Installer::install(false, environment());
    ASSERT_TRUE(first && *first) << (first ? "no password" : first.error().description());
    ASSERT_TRUE(waitUntil([] { return request(Request{Request::Status{}}).has_value(); }, 10s));
    const auto loads = jobLoadingLines();
    ASSERT_EQ(loads.size(), 2u);
    for (const std::string& line : loads) {
        EXPECT_EQ(runUnderSetE(line), 0) << line;
    }

    // Nothing may load the watchdog job again while its file is away: the daemon is frozen.
    const auto daemon = daemonPid();
    ASSERT_TRUE(daemon);
    ASSERT_EQ(::kill(*daemon, SIGSTOP), 0);
    ASSERT_EQ(run("/bin/launchctl", {"bootout", "system/app.tarnvold.watchdog"}, 30).status, 0);
    const std::string watchdogPlist = "/Library/LaunchDaemons/app.tarnvold.watchdog.plist";
    ASSERT_EQ(::rename(watchdogPlist.c_str(), "/Library/LaunchDaemons/aside"), 0);
    EXPECT_NE(runUnderSetE(loads[1]), 0);
    ASSERT_EQ(::rename("/Library/LaunchDaemons/aside", watchdogPlist.c_str()), 0);
    ASSERT_EQ(::kill(*daemon, SIGCONT), 0);
}

TEST(Installation, ARefusedApprovalLeavesNothingBehind) {
    // pkexec is replaced by a script that reports a dismissed request and exits 126. The installer
    // must turn that into its approval-required text.
    writeFile("/usr/bin/pkexec",
              "#!/bin/sh\necho 'Error executing command as another user: Request dismissed' >&2\n"
              "exit 126\n",
              0755);
    const std::string temporary = nobodysTemporaryDirectory();
    EXPECT_EQ(installAsNobody(temporary),
              "Administrator approval is required to install the protection service.");
    // A refusal leaves no temporary files, no install directory and no agent file.
    EXPECT_TRUE(temporaryLeftovers(temporary).empty());
    EXPECT_FALSE(exists("/usr/local/tarnvold"));
    EXPECT_FALSE(exists(agentPlist));
}

TEST(Installation, AFailingScriptReportsItsMessage) {
    // Approval given, but the script still runs without privileges: its first write fails.
    writeFile("/usr/bin/pkexec", "#!/bin/sh\nexec \"$@\"\n", 0755);
    const std::string temporary = nobodysTemporaryDirectory();
    const std::string report = installAsNobody(temporary);
    EXPECT_NE(report.find("Permission denied"), std::string::npos) << report;
    EXPECT_TRUE(temporaryLeftovers(temporary).empty());
}

} // namespace
} // namespace tarnvold::system
