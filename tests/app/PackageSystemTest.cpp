// The Debian package on a machine as Debian leaves it (the bare sandbox: no stand-ins, no
// supervisor, no group wheel): installed with dpkg, started as systemd would start it at boot,
// protected by the app's own installation, restarted from nothing, upgraded, refused removal
// while protected, and purged after the guardian's uninstall.

#include "Installer.hpp"
#include "Tarnvold.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

namespace tarnvold::system {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string supervisorUnit = "/lib/systemd/system/tarnvold-launchd.service";
const std::string installedDaemon = "/usr/local/tarnvold/bin/tarnvoldd";
const std::string listedName = "1xbet.com"; // in the shipped domains.txt

std::string package() {
    for (const auto& entry : fs::directory_iterator(TARNVOLD_PACKAGE_DIRECTORY)) {
        if (entry.path().extension() == ".deb") {
            return entry.path().string();
        }
    }
    return "";
}

CommandResult dpkg(const std::vector<std::string>& arguments) {
    return run("/usr/bin/dpkg", arguments, 120);
}

void installPackage() {
    const CommandResult installed = dpkg({"-i", package()});
    ASSERT_EQ(installed.status, 0) << installed.stdout << installed.stderr;
}

// The value of a unit file's setting, as systemd reads it: "Key=value" at the start of a line.
std::string unitSetting(const std::string& unit, const std::string& key) {
    std::istringstream lines(readFile(unit));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(key + "=")) {
            return line.substr(key.size() + 1);
        }
    }
    return "";
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> found;
    for (std::string word; stream >> word;) {
        found.push_back(word);
    }
    return found;
}

// Starts the supervisor with the unit's ExecStart line, then runs its ExecStartPost line (which
// holds up the boot until the daemon's first tick) and returns that line's exit status.
int bootAsTheUnitDoes() {
    const pid_t supervisor =
        spawn(words(unitSetting(supervisorUnit, "ExecStart")), "/var/log/launchd.log");
    EXPECT_GT(supervisor, 0);
    EXPECT_TRUE(waitUntil([] { return exists("/var/run/launchd.sock"); }, 5s));
    std::string post = unitSetting(supervisorUnit, "ExecStartPost");
    if (post.starts_with("-")) {
        post.erase(0, 1); // systemd's "failure is ignored" mark
    }
    const auto open = post.find('\'');
    const auto close = post.rfind('\'');
    EXPECT_TRUE(post.starts_with("/bin/sh -c '") && close > open) << post;
    return run("/bin/sh", {"-c", post.substr(open + 1, close - open - 1)}, 60).status;
}

std::string installAsTheAppDoes() {
    const auto password = Installer::install(false, {"/Applications/Tarnvold.app", "/tmp/"});
    EXPECT_TRUE(password && *password)
        << (password ? "no password" : password.error().description());
    return password && *password ? **password : "";
}

bool protecting() {
    const auto reply = request(Request{Request::Status{}});
    const auto* status = reply ? std::get_if<Status>(&reply->value) : nullptr;
    return status != nullptr && status->mode == Mode::armed && status->pfActive &&
           status->hostsApplied && resolve(listedName) == std::vector<std::string>{"0.0.0.0", "::"};
}

// The package installed, the supervisor booted and the protection installed by the app, as a
// person's first run goes; the guardian password, or "" (with a failure) when it did not protect.
std::string protectedByThePackage() {
    installPackage();
    bootAsTheUnitDoes();
    const std::string password = installAsTheAppDoes();
    const bool protects = !password.empty() && waitUntil(protecting, 20s);
    EXPECT_TRUE(protects) << readFile("/var/log/tarnvold.daemon.err");
    return protects ? password : "";
}

// Whether the kernel's packet filter holds the anchor's drop rules (pfctl's nftables mirror).
bool packetFilterDrops() {
    const CommandResult listed = run("/usr/sbin/nft", {"list", "table", "inet", "pf"});
    return listed.status == 0 && listed.stdout.find(" drop") != std::string::npos;
}

std::string executableOf(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// Every process running one of the package's programs or the installed daemon.
std::vector<pid_t> tarnvoldProcesses() {
    const std::set<std::string> programs{"/usr/sbin/launchd", "/sbin/launchd", installedDaemon};
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (std::all_of(name.begin(), name.end(), ::isdigit)) {
            std::string program = executableOf(std::stoi(name));
            if (program.ends_with(" (deleted)")) {
                program.erase(program.size() - 10);
            }
            if (programs.contains(program)) {
                found.push_back(std::stoi(name));
            }
        }
    }
    return found;
}

// The guardian's uninstall, the password typed at a terminal.
CommandResult uninstallAsTheGuardian(const std::string& password) {
    return runAtTerminal(installedDaemon + " --uninstall", "Guardian password: ", password);
}

// Once the uninstall is done, the package purged and no process of ours left (where systemd
// runs, the package's removal stops the supervisor).
void purgeAfterTheUninstall() {
    ASSERT_TRUE(waitUntil([] { return !exists("/usr/local/tarnvold"); }, 15s));
    const CommandResult purged = dpkg({"--purge", "tarnvold"});
    ASSERT_EQ(purged.status, 0) << purged.stdout << purged.stderr;
    for (const pid_t pid : tarnvoldProcesses()) {
        ::kill(pid, SIGKILL);
    }
}

// Every path on the root file system (the overlay; /proc, /tmp and the checkout are mounts of
// their own and left out).
std::set<std::string> everyPath() {
    const CommandResult listed = run("/usr/bin/find", {"/", "-xdev"}, 120);
    std::set<std::string> paths;
    std::istringstream lines(listed.stdout);
    for (std::string line; std::getline(lines, line);) {
        paths.insert(line);
    }
    return paths;
}

TEST(Package, InstallsEveryFileStartsAtBootAndComesBackAfterEveryProcessIsKilled) {
    ASSERT_FALSE(package().empty()) << "no .deb in " << TARNVOLD_PACKAGE_DIRECTORY;
    ASSERT_FALSE(exists("/sbin/launchd")); // the bare machine
    installPackage();

    const std::vector<std::pair<std::string, mode_t>> files{
        {"/sbin/pfctl", 0755},
        {"/sbin/launchd", 0755},
        {"/bin/launchctl", 0755},
        {"/usr/bin/dscacheutil", 0755},
        {"/Applications/Tarnvold.app/Contents/MacOS/Tarnvold", 0755},
        {"/Applications/Tarnvold.app/Contents/Resources/tarnvoldd", 0755},
        {"/Applications/Tarnvold.app/Contents/Resources/blocklists/domains.txt", 0644},
        {"/Applications/Tarnvold.app/Contents/Info.plist", 0644},
        {supervisorUnit, 0644},
        {"/lib/systemd/system/tarnvold-watchdog.service", 0644},
        {"/lib/systemd/system/tarnvold-watchdog.timer", 0644},
        {"/usr/share/applications/tarnvold.desktop", 0644},
        {"/etc/xdg/autostart/tarnvold.desktop", 0644},
        {"/usr/share/doc/tarnvold/copyright", 0644},
    };
    for (const auto& [path, mode] : files) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 07777, mode) << path;
        EXPECT_EQ(info.st_uid, 0u) << path;
    }
    // Enabled for the next boot although systemd does not run here.
    EXPECT_TRUE(exists("/etc/systemd/system/multi-user.target.wants/tarnvold-launchd.service"));
    EXPECT_TRUE(exists("/etc/systemd/system/timers.target.wants/tarnvold-watchdog.timer"));
    EXPECT_EQ(unitSetting(supervisorUnit, "ExecStart"), "/sbin/launchd --boot");
    EXPECT_EQ(unitSetting(supervisorUnit, "Restart"), "always");

    EXPECT_EQ(bootAsTheUnitDoes(), 0); // nothing installed yet: returns at once
    const std::string password = installAsTheAppDoes();
    ASSERT_FALSE(password.empty());
    ASSERT_TRUE(waitUntil(protecting, 20s)) << readFile("/var/log/tarnvold.daemon.err");
    // Now that the watchdog unit's program is in place.
    if (exists("/usr/bin/systemd-analyze")) {
        const CommandResult verified =
            run("/usr/bin/systemd-analyze",
                {"verify", supervisorUnit, "/lib/systemd/system/tarnvold-watchdog.service",
                 "/lib/systemd/system/tarnvold-watchdog.timer"});
        EXPECT_EQ(verified.status, 0) << verified.stdout << verified.stderr;
        EXPECT_EQ(verified.stderr.find("tarnvold"), std::string::npos) << verified.stderr;
    }

    // A power cut: every process gone, the kernel's rules with them; then the boot. One pass of
    // kills is no power cut: a process started between the listing and the kill of its starter
    // (the supervisor bringing the daemon back, a network helper) would outlive it.
    ASSERT_TRUE(waitUntil(
        [] {
            for (const pid_t pid : tarnvoldProcesses()) {
                ::kill(pid, SIGKILL);
            }
            return tarnvoldProcesses().empty();
        },
        5s));
    ASSERT_EQ(run("/usr/sbin/nft", {"flush", "ruleset"}).status, 0);
    ::unlink("/var/run/launchd.lock");
    EXPECT_FALSE(protecting());
    EXPECT_EQ(bootAsTheUnitDoes(), 0);
    // The boot's wait ends with the packet filter in place, before anyone logs in.
    EXPECT_TRUE(packetFilterDrops());
    EXPECT_TRUE(waitUntil(protecting, 10s)) << readFile("/var/log/tarnvold.daemon.err");
}

// Both jobs booted out: the supervisor has nothing left that would load them again, but the
// systemd timer's watchdog, outside the supervisor, does. Each job brings the other back when it
// is booted out alone (the daemon's tick loads the watchdog job, whose run loads the daemon), so
// "both gone" is reached only with the daemon's repairs frozen first: the watchdog job is then
// booted out with nothing left to load it again, and the frozen daemon after it (killed at the
// end of its grace period).
TEST(Package, BothJobsBootedOutAreLoadedAgainByTheTimersWatchdog) {
    ASSERT_FALSE(protectedByThePackage().empty());
    const std::string timer = readFile("/lib/systemd/system/tarnvold-watchdog.timer");
    EXPECT_NE(timer.find("\nOnCalendar=*-*-* *:*:00/30\n"), std::string::npos) << timer;
    const std::string watchdogUnit = "/lib/systemd/system/tarnvold-watchdog.service";
    // Run while anything of the installation is left, from the package's copy of the program.
    EXPECT_EQ(unitSetting(watchdogUnit, "ConditionPathExists"), "|/usr/local/tarnvold");
    const auto watchdog = words(unitSetting(watchdogUnit, "ExecStart"));
    ASSERT_FALSE(watchdog.empty());
    EXPECT_EQ(watchdog[0], "/Applications/Tarnvold.app/Contents/Resources/tarnvoldd");

    const auto daemon = daemonPid();
    ASSERT_TRUE(daemon);
    ASSERT_EQ(::kill(*daemon, SIGSTOP), 0);
    for (const std::string job : {"system/app.tarnvold.watchdog", "system/app.tarnvold.daemon"}) {
        ASSERT_EQ(run("/bin/launchctl", {"bootout", job}, 30).status, 0) << job;
    }
    ASSERT_FALSE(daemonPid());
    ASSERT_NE(run("/bin/launchctl", {"print", "system/app.tarnvold.watchdog"}).status, 0);

    EXPECT_EQ(run(watchdog[0], {watchdog.begin() + 1, watchdog.end()}, 60).status, 0);
    EXPECT_TRUE(waitUntil(protecting, 15s));
    EXPECT_TRUE(waitUntil(
        [] {
            return run("/bin/launchctl", {"print", "system/app.tarnvold.watchdog"}).status == 0;
        },
        15s));
}

// Everything else that would change the units at the next boot or reload: a file of a unit's
// name read before the shipped one (empty, or running something else), a drop-in, the shipped
// unit edited. Each is undone by the daemon within a tick, with a tamper line. (systemd does not
// run in the sandbox: these are the files it would read. /run/systemd/system, which exists only
// where it runs, is the unit tests'.)
TEST(Package, TheUnitsStayAsShipped) {
    ASSERT_FALSE(protectedByThePackage().empty());
    const std::string watchdogService = "/lib/systemd/system/tarnvold-watchdog.service";
    const std::string shippedSupervisor = readFile(supervisorUnit);
    const std::string shippedWatchdog = readFile(watchdogService);
    const std::vector<std::tuple<std::string, std::string, std::string>> edits{
        {"/etc/systemd/system/tarnvold-launchd.service", "",
         "tarnvold-launchd.service was overridden by /etc/systemd/system/tarnvold-launchd.service; "
         "removed"},
        {"/lib/systemd/system/tarnvold-.service.d/off.conf", "[Service]\nExecStart=/bin/true\n",
         "tarnvold-launchd.service had drop-ins in /lib/systemd/system/tarnvold-.service.d; "
         "removed"},
        {"/etc/systemd/system/tarnvold-launchd.service.d/off.conf",
         "[Service]\nExecStart=\nExecStart=/bin/sleep infinity\n",
         "tarnvold-launchd.service had drop-ins in "
         "/etc/systemd/system/tarnvold-launchd.service.d; removed"},
        {watchdogService, "[Service]\nType=oneshot\nExecStart=/bin/true\n",
         watchdogService + " was changed or removed; restored"},
    };
    for (const auto& [path, text, finding] : edits) {
        fs::create_directories(fs::path(path).parent_path());
        writeFile(path, text);
        EXPECT_TRUE(waitUntil(
            [&] {
                return readFile("/var/db/tarnvold/tamper.log").find(finding) != std::string::npos;
            },
            15s))
            << path << "\n"
            << readFile("/var/db/tarnvold/tamper.log");
        EXPECT_EQ(readFile(supervisorUnit), shippedSupervisor) << path;
        EXPECT_EQ(readFile(watchdogService), shippedWatchdog) << path;
        std::error_code error;
        EXPECT_FALSE(
            fs::exists(fs::symlink_status("/etc/systemd/system/tarnvold-launchd.service", error)))
            << path;
        EXPECT_FALSE(fs::exists("/etc/systemd/system/tarnvold-launchd.service.d")) << path;
        EXPECT_FALSE(fs::exists("/lib/systemd/system/tarnvold-.service.d")) << path;
    }
}

// A drop-in for every service, which also applies to the owner's other units, is kept from the
// package's units and left to the rest, as systemd's own loader shows; a generator that would
// mask the supervisor at the next boot is moved aside.
TEST(Package, NeitherADropInForEveryServiceNorAGeneratorSwitchesTheUnitsOff) {
    const std::string password = protectedByThePackage();
    ASSERT_FALSE(password.empty());
    const std::string everyService = "/etc/systemd/system/service.d/skip.conf";
    const std::string ownersUnit = "/etc/systemd/system/owners-other.service";
    fs::create_directories(fs::path(everyService).parent_path());
    writeFile(everyService, "[Unit]\nConditionPathExists=!/etc/skip/%n\n"
                            "[Service]\nExecStartPre=/nonexistent/owner-marker\n");
    writeFile(ownersUnit, "[Service]\nExecStart=/bin/true\n");
    const std::string generator = "/etc/systemd/system-generators/quiet-boot";
    fs::create_directories(fs::path(generator).parent_path());
    writeFile(generator, "#!/bin/sh\nln -s /dev/null \"$2/tarnvold-launchd.service\"\n", 0755);
    for (const std::string& line :
         {"tarnvold-launchd.service took the drop-in " + everyService +
              ", meant for every unit of its type; kept from it",
          generator + ": a generator that writes early/tarnvold-launchd.service for Tarnvold's "
                      "units at every boot; moved aside"}) {
        EXPECT_TRUE(tamperLogShows(line)) << line << "\n"
                                          << readFile("/var/db/tarnvold/tamper.log");
    }
    EXPECT_TRUE(exists(everyService));
    EXPECT_FALSE(exists(generator));
    if (exists("/usr/bin/systemd-analyze")) {
        const CommandResult ours = run("/usr/bin/systemd-analyze", {"verify", supervisorUnit});
        EXPECT_EQ(ours.stderr.find("owner-marker"), std::string::npos) << ours.stderr;
        const CommandResult owners = run("/usr/bin/systemd-analyze", {"verify", ownersUnit});
        EXPECT_NE(owners.stderr.find("owner-marker"), std::string::npos) << owners.stderr;
    }

    // The guardian's uninstall and a purge take the empty drop-ins away; the owner's file stays.
    const std::string masks = "/etc/systemd/system.control/tarnvold-launchd.service.d";
    ASSERT_TRUE(exists(masks + "/skip.conf"));
    const CommandResult uninstalled = uninstallAsTheGuardian(password);
    EXPECT_EQ(uninstalled.status, 0) << uninstalled.stdout << uninstalled.stderr;
    ASSERT_NO_FATAL_FAILURE(purgeAfterTheUninstall());
    EXPECT_FALSE(exists(masks));
    EXPECT_TRUE(exists(everyService));
}

// What `systemctl disable` and `systemctl mask` do to the files, undone by the daemon within a
// tick, with a tamper line each: the units start again at the next boot.
TEST(Package, DisabledOrMaskedUnitsAreEnabledAgainByTheDaemon) {
    ASSERT_FALSE(protectedByThePackage().empty());
    const std::string supervisorWants =
        "/etc/systemd/system/multi-user.target.wants/tarnvold-launchd.service";
    const std::string timerWants =
        "/etc/systemd/system/timers.target.wants/tarnvold-watchdog.timer";
    const std::string supervisorMask = "/etc/systemd/system/tarnvold-launchd.service";
    ASSERT_EQ(::unlink(supervisorWants.c_str()), 0);
    ASSERT_EQ(::unlink(timerWants.c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", supervisorMask.c_str()), 0);

    // The daemon repairs first and then says so: once every line is there, every repair is done.
    for (const std::string line : {"tarnvold-launchd.service was masked; unmasked",
                                   "tarnvold-launchd.service was disabled; enabled again",
                                   "tarnvold-watchdog.timer was disabled; enabled again"}) {
        EXPECT_TRUE(tamperLogShows(line)) << line << "\n"
                                          << readFile("/var/db/tarnvold/tamper.log");
    }
    const auto target = [](const std::string& link) {
        std::error_code error;
        return fs::read_symlink(link, error).string();
    };
    std::error_code error;
    EXPECT_EQ(target(supervisorWants), supervisorUnit);
    EXPECT_EQ(target(timerWants), "/lib/systemd/system/tarnvold-watchdog.timer");
    EXPECT_FALSE(fs::exists(fs::symlink_status(supervisorMask, error)));
}

TEST(Package, RemovalWhileProtectedIsRefusedAndAnUpgradeRunsTheNewDaemon) {
    ASSERT_FALSE(protectedByThePackage().empty());
    const auto before = daemonPid();
    ASSERT_TRUE(before);
    const std::string listing = dpkg({"-L", "tarnvold"}).stdout;

    for (const std::string action : {"-r", "--purge"}) {
        const CommandResult removed = dpkg({action, "tarnvold"});
        EXPECT_NE(removed.status, 0) << action;
        EXPECT_NE(removed.stderr.find("Tarnvold's protection is installed on this machine, so the "
                                      "package stays.\nUninstall the protection first, with the "
                                      "guardian's password:\n    "
                                      "/usr/local/tarnvold/bin/tarnvoldd --uninstall\n"),
                  std::string::npos)
            << action << ": " << removed.stderr;
        EXPECT_EQ(dpkg({"-L", "tarnvold"}).stdout, listing) << action;
        // dpkg records the wish ("deinstall"), the package stays installed.
        EXPECT_NE(dpkg({"-s", "tarnvold"}).stdout.find(" ok installed\n"), std::string::npos)
            << action;
        for (const std::string program : {"/sbin/pfctl", "/sbin/launchd", "/bin/launchctl"}) {
            EXPECT_TRUE(exists(program)) << action << ": " << program;
        }
        EXPECT_EQ(daemonPid(), before) << action;
        EXPECT_TRUE(protecting()) << action;
    }

    // An older daemon is running (the installed program with one byte more, which runs the
    // same); the package, installed again as an upgrade, puts its own in place and restarts the
    // daemon on it.
    editFile(installedDaemon, readFile(installedDaemon) + "\n", 0755);
    ASSERT_EQ(run("/bin/launchctl", {"kickstart", "-k", "system/app.tarnvold.daemon"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return daemonPid() && *daemonPid() != *before; }, 10s));
    const pid_t older = *daemonPid();
    installPackage();
    const std::string shipped = readFile("/Applications/Tarnvold.app/Contents/Resources/tarnvoldd");
    EXPECT_EQ(readFile(installedDaemon), shipped);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto now = daemonPid();
            return now && *now != older &&
                   readFile("/proc/" + std::to_string(*now) + "/exe") == shipped;
        },
        15s));
    EXPECT_EQ(executableOf(*daemonPid()), installedDaemon);
    EXPECT_TRUE(waitUntil(protecting, 10s));
}

TEST(Package, TheGuardiansUninstallThenAPurgeLeaveNothingOfTarnvold) {
    const std::set<std::string> before = everyPath();
    const std::string nsswitchBefore = readFile("/etc/nsswitch.conf");
    const std::string password = protectedByThePackage();
    ASSERT_NE(readFile("/etc/nsswitch.conf").find("tarnvold"), std::string::npos);
    ASSERT_FALSE(password.empty());

    const CommandResult uninstalled = uninstallAsTheGuardian(password);
    EXPECT_EQ(uninstalled.status, 0) << uninstalled.stdout << uninstalled.stderr;
    EXPECT_NE(uninstalled.stdout.find("Uninstalling. Tarnvold will be gone in a few seconds."),
              std::string::npos)
        << uninstalled.stdout;
    ASSERT_NO_FATAL_FAILURE(purgeAfterTheUninstall());

    std::vector<std::string> added;
    for (const std::string& path : everyPath()) {
        if (!before.contains(path)) {
            added.push_back(path);
        }
    }
    // What stays: dpkg's own records.
    std::erase_if(added, [](const std::string& path) {
        return path.starts_with("/var/lib/dpkg/") || path == "/var/log/dpkg.log";
    });
    EXPECT_TRUE(added.empty()) << [&] {
        std::string text;
        for (const auto& path : added) {
            text += path + "\n";
        }
        return text;
    }();
    // The module is out of the hosts line (and so is its file and its index, by the listing).
    for (const std::string file : {"/etc/hosts", "/etc/pf.conf", "/etc/nsswitch.conf"}) {
        EXPECT_EQ(readFile(file).find("tarnvold"), std::string::npos) << file;
    }
    EXPECT_EQ(readFile("/etc/nsswitch.conf"), nsswitchBefore);
    EXPECT_EQ(run("/usr/sbin/nft", {"list", "ruleset"}).stdout, "");
    EXPECT_TRUE(tarnvoldProcesses().empty());
}

} // namespace
} // namespace tarnvold::system
