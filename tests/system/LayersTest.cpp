// The packet filter, the sealed lists, the browser policies, the process sweeper and the
// launchd jobs, each against the tampering a determined user would try, checked from outside.

#include "BrowserPolicy.hpp"
#include "JobPlist.hpp"
#include "LaunchdGuard.hpp"
#include "Tarnvold.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarnvold::system {
namespace {

using namespace std::chrono_literals;

const std::string guardian = "GUARD-PASS-1234";
const std::string tamperLog = "/var/db/tarnvold/tamper.log";

bool logged(const std::string& file, const std::string& text) {
    return readFile(file).find(text) != std::string::npos;
}

struct timespec modified(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mtim;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class Layers : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir("/Applications/Firefox.app", 0755);
        install(guardian, R"({"tickInterval": 1})");
        startDaemonJob();
        ASSERT_TRUE(waitUntil([] { return status().pfActive; }, 5s));
        std::this_thread::sleep_for(2500ms); // past the ticks that set things up
    }
};

TEST_F(Layers, ListedNetworkIsDroppedAndAHandFlushIsRepaired) {
    Listener listener;
    ASSERT_TRUE(canConnect("127.0.0.2", listener.port(), 2s));
    // The owner may add to a list at any time; it is sealed in and enforced.
    editFile("/usr/local/tarnvold/blocklists/cidrs.txt",
             readFile("/usr/local/tarnvold/blocklists/cidrs.txt") + "127.0.0.2/32\n");
    EXPECT_TRUE(waitUntil([&] { return !canConnect("127.0.0.2", listener.port(), 300ms); }, 10s));
    EXPECT_TRUE(canConnect("127.0.0.3", listener.port(), 2s));
    EXPECT_TRUE(logged("/var/log/tarnvold.log",
                       "INFO  blocklist cidrs.txt extended with 1 entries; re-sealed"));

    ASSERT_EQ(run("/sbin/pfctl", {"-a", "tarnvold", "-F", "all"}).status, 0);
    EXPECT_TRUE(waitUntil(
        [] {
            return run("/sbin/pfctl", {"-a", "tarnvold", "-s", "rules"}).stdout.find("block") !=
                   std::string::npos;
        },
        10s));
    ASSERT_EQ(run("/sbin/pfctl", {"-d"}).status, 0);
    EXPECT_TRUE(waitUntil([] { return status().pfActive; }, 10s));
    const std::string anchor = readFile("/etc/pf.anchors/tarnvold");
    writeFile("/etc/pf.anchors/tarnvold", "# emptied by hand\n");
    EXPECT_TRUE(waitUntil([&] { return readFile("/etc/pf.anchors/tarnvold") == anchor; }, 10s));
    EXPECT_TRUE(waitUntil(
        [] {
            return logged("/var/db/tarnvold/tamper.log",
                          "/etc/pf.anchors/tarnvold was changed; restored");
        },
        5s));
    writeFile("/etc/pf.conf", "# emptied by hand\n");
    EXPECT_TRUE(waitUntil(
        [] {
            return logged("/etc/pf.conf",
                          "load anchor \"tarnvold\" from \"/etc/pf.anchors/tarnvold\"\n");
        },
        10s));
    EXPECT_TRUE(waitUntil(
        [] {
            return logged("/var/db/tarnvold/tamper.log",
                          "/etc/pf.conf: the anchor reference was missing or altered; restored");
        },
        5s));
    EXPECT_TRUE(waitUntil([&] { return !canConnect("127.0.0.2", listener.port(), 300ms); }, 10s));
}

TEST_F(Layers, UnlockLiftsThePacketFilterAndRelockRestoresIt) {
    ASSERT_TRUE(status().pfActive);
    Listener listener;
    editFile("/usr/local/tarnvold/blocklists/cidrs.txt",
             readFile("/usr/local/tarnvold/blocklists/cidrs.txt") + "127.0.0.2/32\n");
    ASSERT_TRUE(waitUntil([&] { return !canConnect("127.0.0.2", listener.port(), 300ms); }, 10s));
    const auto reply = request(Request{Request::Unlock{guardian, 5}});
    ASSERT_TRUE(reply);
    EXPECT_FALSE(status().pfActive);
    EXPECT_EQ(readFile("/etc/pf.anchors/tarnvold"), "");
    EXPECT_TRUE(canConnect("127.0.0.2", listener.port(), 2s));
    ASSERT_TRUE(request(Request{Request::Relock{}}));
    EXPECT_TRUE(status().pfActive);
    EXPECT_FALSE(canConnect("127.0.0.2", listener.port(), 1s));
}

TEST_F(Layers, RemovedListEntriesComeBackAndAreReported) {
    const std::string cidrs = "/usr/local/tarnvold/blocklists/cidrs.txt";
    const std::string sealed = readFile(cidrs);
    writeFile(cidrs, "# nothing to see\n");
    EXPECT_TRUE(waitUntil([&] { return readFile(cidrs) == sealed; }, 10s));
    EXPECT_TRUE(waitUntil(
        [] { return logged(tamperLog, "\tcidrs.txt: reverted removal of 9 entries ("); }, 10s))
        << readFile(tamperLog);

    ::unlink("/usr/local/tarnvold/blocklists/processes.txt");
    EXPECT_TRUE(
        waitUntil([] { return exists("/usr/local/tarnvold/blocklists/processes.txt"); }, 10s));

    // A changed byte in a sealed copy no longer costs the list its entries: the daemon holds
    // what it sealed.
    const std::string domains = readFile("/usr/local/tarnvold/blocklists/domains.txt");
    writeFile("/usr/local/tarnvold/.sealed/domains.txt", "# sealed copy edited\n", 0600);
    EXPECT_TRUE(waitUntil(
        [] { return logged(tamperLog, "domains.txt: sealed copy was modified; restored"); }, 10s));
    EXPECT_TRUE(waitUntil(
        [&] { return readFile("/usr/local/tarnvold/.sealed/domains.txt") == domains; }, 10s));
    EXPECT_EQ(readFile("/usr/local/tarnvold/blocklists/domains.txt"), domains);
}

TEST_F(Layers, BrowserPoliciesAreWrittenAndPutBack) {
    const std::string chrome = "/Library/Managed Preferences/com.google.Chrome.plist";
    const std::string firefox =
        "/Applications/Firefox.app/Contents/Resources/distribution/policies.json";
    ASSERT_TRUE(waitUntil([&] { return exists(chrome) && exists(firefox); }, 10s));
    for (const std::string_view bundle : BrowserPolicy::chromiumBrowsers) {
        EXPECT_EQ(readFile("/Library/Managed Preferences/" + std::string(bundle) + ".plist"),
                  BrowserPolicy::chromiumPolicyXml());
    }
    EXPECT_EQ(readFile(firefox), BrowserPolicy::firefoxPolicyText());
    EXPECT_FALSE(exists("/Applications/Waterfox.app/Contents"));

    const auto unchanged = modified(chrome);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(sameTime(modified(chrome), unchanged)) << "an unchanged policy is not rewritten";

    ::unlink(chrome.c_str());
    writeFile(firefox, BrowserPolicy::firefoxPolicyText() + " ");
    const std::string edge = "/Library/Managed Preferences/com.microsoft.edgemac.plist";
    writeFile(edge,
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>DnsOverHttpsMode</key>"
              "<string>automatic</string></dict></plist>\n");
    EXPECT_TRUE(waitUntil(
        [&] {
            return readFile(chrome) == BrowserPolicy::chromiumPolicyXml() &&
                   readFile(edge) == BrowserPolicy::chromiumPolicyXml() &&
                   readFile(firefox) == BrowserPolicy::firefoxPolicyText();
        },
        10s));
}

// Where browsers on Linux read their policies: every Chromium-family managed directory, the
// system-wide Firefox files and the distribution directory of a Firefox found installed.
TEST_F(Layers, LinuxBrowserPoliciesAreWrittenPutBackKeptWhileUnlockedAndRemovedAtUninstall) {
    ::mkdir("/usr/lib/firefox-esr", 0755);
    const auto policies = [] {
        std::vector<std::pair<std::string, std::string>> files;
        for (const std::string_view directory : BrowserPolicy::linuxChromiumPolicyDirectories) {
            files.emplace_back(std::string(directory) + "/tarnvold.json",
                               BrowserPolicy::chromiumPolicyJson());
        }
        for (const char* path :
             {"/etc/firefox/policies/policies.json", "/etc/firefox-esr/policies/policies.json",
              "/usr/lib/firefox-esr/distribution/policies.json"}) {
            files.emplace_back(path, BrowserPolicy::firefoxPolicyText());
        }
        return files;
    }();
    const auto allInPlace = [&] {
        return std::all_of(policies.begin(), policies.end(),
                           [](const auto& file) { return readFile(file.first) == file.second; });
    };
    ASSERT_TRUE(waitUntil(allInPlace, 10s));
    EXPECT_EQ(policies.front().first, "/etc/opt/chrome/policies/managed/tarnvold.json");
    const auto json = nlohmann::json::parse(BrowserPolicy::chromiumPolicyJson());
    EXPECT_EQ(json.at("DnsOverHttpsMode"), "off");
    EXPECT_EQ(json.at("BuiltInDnsClientEnabled"), false);
    EXPECT_EQ(json.at("IncognitoModeAvailability"), 1);
    EXPECT_FALSE(exists("/opt/waterfox/distribution"));

    ::unlink("/etc/opt/chrome/policies/managed/tarnvold.json");
    writeFile("/etc/brave/policies/managed/tarnvold.json",
              BrowserPolicy::chromiumPolicyJson() + " ");
    writeFile("/etc/firefox/policies/policies.json", "{\"policies\": {}}");
    EXPECT_TRUE(waitUntil(allInPlace, 10s));

    // An unlock window lifts the block, not the browsers' policies.
    EXPECT_EQ(okMessage(Request{Request::Unlock{guardian, 1}}),
              "Unlocked for 1 min. Re-arms automatically.");
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(allInPlace());

    EXPECT_EQ(okMessage(Request{Request::Uninstall{guardian}}),
              "Uninstalling. Tarnvold will be gone in a few seconds.");
    EXPECT_TRUE(waitUntil([] { return !exists("/usr/local/tarnvold"); }, 8s));
    for (const auto& [path, text] : policies) {
        EXPECT_FALSE(exists(path)) << path;
    }
}

// A VPN tunnel on Linux: its traffic is dropped while armed and flows while unlocked. The kernel
// here has no WireGuard, and a tun device carries nothing without a program behind it, so the
// tunnel is a veth pair whose near end is named like an OpenVPN tunnel, with the far end in a
// network namespace of its own, where the server listens.
TEST_F(Layers, TrafficThroughALinuxTunnelIsDroppedWhileArmedAndFlowsWhileUnlocked) {
    ASSERT_EQ(run("/bin/sh",
                  {"-c", "ip netns add vpnpeer && ip link add tun7 type veth peer name tun7p && "
                         "ip link set tun7p netns vpnpeer && ip addr add 10.99.0.1/24 dev tun7 && "
                         "ip link set tun7 up && ip netns exec vpnpeer ip link set lo up && "
                         "ip netns exec vpnpeer ip addr add 10.99.0.2/24 dev tun7p && "
                         "ip netns exec vpnpeer ip link set tun7p up"})
                  .status,
              0);
    std::optional<Listener> server;
    std::thread([&server] {
        const int peer = ::open("/run/netns/vpnpeer", O_RDONLY | O_CLOEXEC);
        if (peer >= 0 && ::setns(peer, CLONE_NEWNET) == 0) {
            server.emplace(); // its socket stays in the peer's namespace
        }
        ::close(peer);
    }).join();
    ASSERT_TRUE(server.has_value());
    EXPECT_FALSE(canConnect("10.99.0.2", server->port(), 1s)) << "armed";
    const std::string ruleset = run("/usr/sbin/nft", {"list", "table", "inet", "pf"}).stdout;
    EXPECT_NE(ruleset.find("\"tun*\""), std::string::npos) << ruleset;
    EXPECT_NE(ruleset.find("\"wg*\""), std::string::npos) << ruleset;

    EXPECT_EQ(okMessage(Request{Request::Unlock{guardian, 1}}),
              "Unlocked for 1 min. Re-arms automatically.");
    EXPECT_TRUE(waitUntil([&] { return canConnect("10.99.0.2", server->port(), 300ms); }, 5s))
        << "unlocked";
    EXPECT_EQ(okMessage(Request{Request::Relock{}}), "Armed.");
    EXPECT_TRUE(waitUntil([&] { return !canConnect("10.99.0.2", server->port(), 300ms); }, 10s))
        << "armed again";
}

TEST_F(Layers, LinuxVPNProgramsAreKilledAndReported) {
    for (const std::string path :
         {"/usr/bin/wireguard-go", "/opt/piavpn/bin/pia-daemon", "/usr/sbin/tailscaled"}) {
        ASSERT_EQ(
            run("/bin/sh", {"-c", "mkdir -p \"$(dirname " + path + ")\" && cp /bin/sleep " + path})
                .status,
            0);
        const pid_t vpn = spawn(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", path, "600"});
        int waitStatus = 0;
        EXPECT_TRUE(waitUntil([&] { return ::waitpid(vpn, &waitStatus, WNOHANG) == vpn; }, 10s))
            << path;
        EXPECT_TRUE(WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGKILL) << path;
        EXPECT_TRUE(
            waitUntil([&] { return logged(tamperLog, "\tterminated " + path + "\n"); }, 10s))
            << path;
    }
}

TEST_F(Layers, BlockedProgramIsKilledAndReported) {
    // A program named like a VPN client, started by an ordinary user; and one in /usr/libexec.
    ::mkdir("/opt/ExpressVPN", 0755);
    ASSERT_EQ(run("/bin/cp", {"/bin/sleep", "/opt/ExpressVPN/expressvpnd"}).status, 0);
    ::mkdir("/usr/libexec/openvpn-helper", 0755);
    ASSERT_EQ(run("/bin/cp", {"/bin/sleep", "/usr/libexec/openvpn-helper/openvpn"}).status, 0);
    const pid_t vpn = spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             "/opt/ExpressVPN/expressvpnd", "600"});
    const pid_t system = spawn({"/usr/libexec/openvpn-helper/openvpn", "600"});

    int waitStatus = 0;
    EXPECT_TRUE(waitUntil([&] { return ::waitpid(vpn, &waitStatus, WNOHANG) == vpn; }, 10s));
    EXPECT_TRUE(WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGKILL);
    EXPECT_TRUE(waitUntil(
        [] { return logged(tamperLog, "\tterminated /opt/ExpressVPN/expressvpnd\n"); }, 10s));
    EXPECT_EQ(::waitpid(system, &waitStatus, WNOHANG), 0)
        << "a program under /usr/libexec is left alone";
    ::kill(system, SIGKILL);
}

TEST_F(Layers, JobFilesHaveExactlyTheirKeysAndOwner) {
    for (const auto& [path, argument] :
         {std::pair{"/Library/LaunchDaemons/app.tarnvold.daemon.plist", "--daemon"},
          std::pair{"/Library/LaunchDaemons/app.tarnvold.watchdog.plist", "--watchdog"}}) {
        struct stat info {};
        ASSERT_EQ(::stat(path, &info), 0) << path;
        EXPECT_EQ(info.st_mode & 0777, 0644u);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, 0u);
        const auto job = launchd::parseJobPlist(readFile(path));
        ASSERT_TRUE(std::holds_alternative<launchd::JobSpec>(job));
        const auto& spec = std::get<launchd::JobSpec>(job);
        EXPECT_EQ(spec.programArguments,
                  (std::vector<std::string>{"/usr/local/tarnvold/bin/tarnvoldd", argument}));
        EXPECT_TRUE(spec.runAtLoad);
        EXPECT_NE(readFile(path).find("<key>ProcessType</key>"), std::string::npos);
    }
    const auto daemon = std::get<launchd::JobSpec>(
        launchd::parseJobPlist(readFile("/Library/LaunchDaemons/app.tarnvold.daemon.plist")));
    EXPECT_TRUE(daemon.keepAlive);
    EXPECT_EQ(daemon.standardErrorPath, "/var/log/tarnvold.daemon.err");
    const auto watchdog = std::get<launchd::JobSpec>(
        launchd::parseJobPlist(readFile("/Library/LaunchDaemons/app.tarnvold.watchdog.plist")));
    EXPECT_FALSE(watchdog.keepAlive);
    EXPECT_EQ(watchdog.startInterval, 30);
    EXPECT_EQ(watchdog.standardErrorPath, "/var/log/tarnvold.watchdog.err");
}

TEST_F(Layers, TheTwoJobsRestoreEachOther) {
    // The watchdog's job file deleted: the daemon writes it back and reports it.
    ::unlink("/Library/LaunchDaemons/app.tarnvold.watchdog.plist");
    EXPECT_TRUE(waitUntil(
        [] { return exists("/Library/LaunchDaemons/app.tarnvold.watchdog.plist"); }, 10s));
    EXPECT_TRUE(waitUntil(
        [] {
            return logged("/var/log/tarnvold.log",
                          "TAMPER watchdog job was missing; reinstalled\n");
        },
        10s));

    // The watchdog job booted out: loaded again within a tick, without a word.
    ASSERT_EQ(run("/bin/launchctl", {"bootout", "system/app.tarnvold.watchdog"}).status, 0);
    EXPECT_TRUE(waitUntil(
        [] {
            return run("/bin/launchctl", {"print", "system/app.tarnvold.watchdog"}).status == 0;
        },
        10s));

    // Let the watchdog run that the reload started finish, so that the next part is its own.
    EXPECT_TRUE(waitUntil(
        [] {
            return run("/bin/launchctl", {"print", "system/app.tarnvold.watchdog"})
                       .stdout.find("state = not running") != std::string::npos;
        },
        5s));

    // The daemon job booted out and its file deleted: the watchdog's next run restores both.
    ASSERT_EQ(run("/bin/launchctl", {"bootout", "system/app.tarnvold.daemon"}).status, 0);
    ::unlink("/Library/LaunchDaemons/app.tarnvold.daemon.plist");
    ASSERT_EQ(run("/usr/local/tarnvold/bin/tarnvoldd", {"--watchdog"}).status, 0);
    EXPECT_TRUE(exists("/Library/LaunchDaemons/app.tarnvold.daemon.plist"));
    EXPECT_TRUE(waitUntil([] { return daemonPid().has_value(); }, 5s));
    const std::string records = readFile(tamperLog);
    const auto missing = records.find("\tdaemon job was missing; reinstalled by watchdog\n");
    const auto unloaded = records.find("\tdaemon was unloaded; re-bootstrapped by watchdog\n");
    EXPECT_NE(missing, std::string::npos) << records;
    EXPECT_NE(unloaded, std::string::npos) << records;
    EXPECT_LT(missing, unloaded);

    // The daemon killed outright: launchd starts it again.
    const pid_t before = *daemonPid();
    ::kill(before, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return daemonPid() && *daemonPid() != before; }, 10s));
}

TEST_F(Layers, WrongPasswordUninstallRemovesNothing) {
    EXPECT_EQ(denial(Request{Request::Uninstall{"not it"}}), "Wrong password. Attempt 1.");
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(exists("/usr/local/tarnvold/bin/tarnvoldd"));
    EXPECT_TRUE(status().pfActive);
}

TEST_F(Layers, AuthorisedUninstallTakesEveryLayerAndJobAway) {
    // The app's agent, loaded in a user's session and kept alive there.
    writeFile("/Library/LaunchAgents/app.tarnvold.menubar.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "  <key>Label</key><string>app.tarnvold.menubar</string>\n"
              "  <key>ProgramArguments</key><array><string>/bin/sleep</string>"
              "<string>1000</string></array>\n"
              "  <key>RunAtLoad</key><true/>\n  <key>KeepAlive</key><true/>\n</dict>\n</plist>\n");
    ASSERT_EQ(run("/bin/launchctl",
                  {"bootstrap", "gui/65534", "/Library/LaunchAgents/app.tarnvold.menubar.plist"})
                  .status,
              0);
    ASSERT_EQ(run("/bin/launchctl", {"print", "gui/65534/app.tarnvold.menubar"}).status, 0);
    EXPECT_EQ(okMessage(Request{Request::Uninstall{guardian}}),
              "Uninstalling. Tarnvold will be gone in a few seconds.");
    EXPECT_TRUE(waitUntil([] { return !exists("/usr/local/tarnvold"); }, 8s));
    EXPECT_TRUE(
        waitUntil([] { return !exists(std::string(LaunchdGuard::selfRemovalScriptPath)); }, 10s));
    EXPECT_FALSE(exists("/var/db/tarnvold"));
    EXPECT_FALSE(exists("/var/run/tarnvold.sock"));
    EXPECT_FALSE(exists("/Library/LaunchDaemons/app.tarnvold.daemon.plist"));
    EXPECT_FALSE(exists("/Library/LaunchDaemons/app.tarnvold.watchdog.plist"));
    EXPECT_FALSE(exists("/Library/Managed Preferences/com.google.Chrome.plist"));
    EXPECT_FALSE(exists("/Applications/Firefox.app/Contents/Resources/distribution/policies.json"));
    EXPECT_FALSE(exists("/Library/LaunchAgents/app.tarnvold.menubar.plist"));
    EXPECT_NE(run("/bin/launchctl", {"print", "gui/65534/app.tarnvold.menubar"}).status, 0);
    EXPECT_FALSE(namesBlocked());
    EXPECT_EQ(run("/sbin/pfctl", {"-a", "tarnvold", "-s", "rules"}).stdout, "");
    EXPECT_NE(run("/bin/launchctl", {"print", "system/app.tarnvold.daemon"}).status, 0);
    EXPECT_NE(run("/bin/launchctl", {"print", "system/app.tarnvold.watchdog"}).status, 0);
}

TEST(SelfRemoval, PlantedLinkAtTheScriptPathIsNotFollowed) {
    install(guardian, R"({"tickInterval": 1})");
    startDaemonJob();
    // Another user plants a link where the script goes, pointing at a file root would overwrite.
    writeFile("/etc/precious", "keep me\n");
    ASSERT_EQ(::symlink("/etc/precious", std::string(LaunchdGuard::selfRemovalScriptPath).c_str()),
              0);
    EXPECT_EQ(okMessage(Request{Request::Uninstall{guardian}}),
              "Uninstalling. Tarnvold will be gone in a few seconds.");
    EXPECT_EQ(readFile("/etc/precious"), "keep me\n");
    EXPECT_TRUE(waitUntil([] { return !exists("/usr/local/tarnvold"); }, 8s));
    EXPECT_EQ(readFile("/etc/precious"), "keep me\n");
}

} // namespace
} // namespace tarnvold::system
