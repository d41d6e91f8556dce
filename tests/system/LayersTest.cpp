// The packet filter, the sealed lists, the browser policies, the process sweeper and the
// launchd jobs, each against the tampering a determined user would try, checked from outside.

#include "JobPlist.hpp"
#include "Tarnvold.hpp"
#include "jobs/LaunchdGuard.hpp"
#include "layers/browsers/BrowserPolicy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarnvold::system {
namespace {

using namespace std::chrono_literals;

// The guardian password that SetUp installs with, and that unlock, uninstall and the
// wrong-password test are checked against.
const std::string guardian = "GUARD-PASS-1234";
// The daemon's tamper record. Tests search it for exact lines, so its wording is part of what they
// check.
const std::string tamperLog = "/var/db/tarnvold/tamper.log";

// Reads the whole file afresh on each call, so it can be polled inside waitUntil.
bool logged(const std::string& file, const std::string& text) {
    return readFile(file).find(text) != std::string::npos;
}

// Returns the modification time to the nanosecond. A failed stat leaves info zero-initialised, so
// a missing file yields a zero time.
struct timespec modified(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mtim;
}

// Both fields are compared, because a rewrite within the same second changes only tv_nsec.
bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Each test starts from a fresh install with a one-second tick, the daemon job started and the
// packet filter active. The Firefox.app directory is made before install, so the Firefox policy
// path checked below has an application to belong to.
class Layers : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir("/Applications/Firefox.app", 0755);
        install(guardian, R"({"tickInterval": 1})");
        startDaemonJob();
        ASSERT_TRUE(waitUntil([] { return status().pfActive; }, 5s));
        // Waiting 2.5 s lets the first ticks finish their setup, so later checks see changes the
        // test caused rather than the install still settling.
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

    // The repairs are provoked one by one: flushing the anchor's rules, disabling pf, blanking the
    // anchor file, then blanking pf.conf. Each wait checks that the daemon puts that piece back
    // within a few ticks.
    ASSERT_EQ(run("/sbin/pfctl", {"-a", "tarnvold", "-F", "all"}).status, 0);
    EXPECT_TRUE(waitUntil(
        [] {
            return run("/sbin/pfctl", {"-a", "tarnvold", "-s", "rules"}).stdout.find("block") !=
                   std::string::npos;
        },
        10s));
    ASSERT_EQ(run("/sbin/pfctl", {"-d"}).status, 0);
    EXPECT_TRUE(waitUntil([] { return status().pfActive; }, 10s));
    // The anchor is read while intact, so restoring it means byte-for-byte the same text.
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
    // The final connect check shows that the restored files are loaded into pf again, not only
    // written back.
    EXPECT_TRUE(waitUntil([&] { return !canConnect("127.0.0.2", listener.port(), 300ms); }, 10s));
}

TEST_F(Layers, UnlockLiftsThePacketFilterAndRelockRestoresIt) {
    ASSERT_TRUE(status().pfActive);
    Listener listener;
    editFile("/usr/local/tarnvold/blocklists/cidrs.txt",
             readFile("/usr/local/tarnvold/blocklists/cidrs.txt") + "127.0.0.2/32\n");
    ASSERT_TRUE(waitUntil([&] { return !canConnect("127.0.0.2", listener.port(), 300ms); }, 10s));
    // The second field is the window in minutes, as the "Unlocked for 1 min" replies in later
    // tests show. The checks run right after the reply with no wait, so the daemon must lift pf
    // and empty the anchor before answering; relock likewise restores the rules before its reply.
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
    // The daemon reports how many entries it put back. Nine is the size of cidrs.txt as installed,
    // since every test starts from a fresh install.
    EXPECT_TRUE(waitUntil(
        [] { return logged(tamperLog, "\tcidrs.txt: reverted removal of 9 entries ("); }, 10s))
        << readFile(tamperLog);

    ::unlink("/usr/local/tarnvold/blocklists/processes.txt");
    EXPECT_TRUE(
        waitUntil([] { return exists("/usr/local/tarnvold/blocklists/processes.txt"); }, 10s));

    // A changed byte in a sealed copy no longer costs the list its entries: the daemon holds
    // what it sealed.
    const std::string domains = readFile("/usr/local/tarnvold/blocklists/domains.txt");
    // Only the sealed copy is overwritten, not the list. The daemon must restore the copy from
    // what it holds, and the list must keep all of its entries.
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
    // Every Chromium-family bundle gets the same XML, so one expected value covers them all.
    for (const std::string_view bundle : BrowserPolicy::chromiumBrowsers) {
        EXPECT_EQ(readFile("/Library/Managed Preferences/" + std::string(bundle) + ".plist"),
                  BrowserPolicy::chromiumPolicyXml());
    }
    EXPECT_EQ(readFile(firefox), BrowserPolicy::firefoxPolicyText());
    // No Waterfox application exists here, so nothing is created for it; policies go only where a
    // browser is present.
    EXPECT_FALSE(exists("/Applications/Waterfox.app/Contents"));

    const auto unchanged = modified(chrome);
    // 1.5 s spans at least one tick at the 1 s interval, so an unchanged mtime shows that the tick
    // compared the policy and skipped the write.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(sameTime(modified(chrome), unchanged)) << "an unchanged policy is not rewritten";

    ::unlink(chrome.c_str());
    // Three kinds of damage land in the same tick: a deleted file, a trailing space, and a foreign
    // Edge policy that turns DNS over HTTPS to automatic. All three must converge to the daemon's
    // text.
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

// Where browsers on Linux read their policies: every Chromium-family managed directory (the Snap
// package's among them), the system-wide Firefox files, the distribution directory of a Firefox
// found installed, and, once Flatpak is installed, the extensions its Chromium and Firefox read.
TEST_F(Layers, LinuxBrowserPoliciesAreWrittenPutBackKeptWhileUnlockedAndRemovedAtUninstall) {
    ::mkdir("/usr/lib/firefox-esr", 0755);
    ::mkdir("/var/lib/flatpak", 0755);
    // Builds every expected path and content pair once. The Chromium directories come first, in
    // BrowserPolicy's order, and the check below pins the first one as Chrome's.
    const auto policies = [] {
        std::vector<std::pair<std::string, std::string>> files;
        for (const std::string_view directory : BrowserPolicy::linuxChromiumPolicyDirectories) {
            files.emplace_back(std::string(directory) + "/tarnvold.json",
                               BrowserPolicy::chromiumPolicyJson());
        }
        // Flatpak extension paths put the architecture between the extension id and the branch,
        // which is "1" for the Chromium extension and "stable" for Firefox's.
        files.emplace_back("/var/lib/flatpak/extension/org.chromium.Chromium.Extension.tarnvold/" +
                               std::string(BrowserPolicy::flatpakArchitecture) +
                               "/1/policies/managed/tarnvold.json",
                           BrowserPolicy::chromiumPolicyJson());
        for (const std::string& path : std::vector<std::string>{
                 "/etc/firefox/policies/policies.json", "/etc/firefox-esr/policies/policies.json",
                 "/usr/lib/firefox-esr/distribution/policies.json",
                 "/var/lib/flatpak/extension/org.mozilla.firefox.systemconfig/" +
                     std::string(BrowserPolicy::flatpakArchitecture) +
                     "/stable/policies/policies.json"}) {
            files.emplace_back(path, BrowserPolicy::linuxFirefoxPolicyText());
        }
        return files;
    }();
    const auto allInPlace = [&] {
        return std::all_of(policies.begin(), policies.end(),
                           [](const auto& file) { return readFile(file.first) == file.second; });
    };
    // A file counts as in place only when its whole text equals the expected text, so an extra
    // space is damage just like a deletion.
    ASSERT_TRUE(waitUntil(allInPlace, 10s));
    EXPECT_EQ(policies.front().first, "/etc/opt/chrome/policies/managed/tarnvold.json");
    // The JSON is parsed so that the three settings that matter are checked as values, independent
    // of formatting.
    const auto json = nlohmann::json::parse(BrowserPolicy::chromiumPolicyJson());
    EXPECT_EQ(json.at("DnsOverHttpsMode"), "off");
    EXPECT_EQ(json.at("BuiltInDnsClientEnabled"), false);
    EXPECT_EQ(json.at("IncognitoModeAvailability"), 1);
    EXPECT_FALSE(exists("/opt/waterfox/distribution"));

    ::unlink("/etc/opt/chrome/policies/managed/tarnvold.json");
    writeFile("/etc/brave/policies/managed/tarnvold.json",
              BrowserPolicy::chromiumPolicyJson() + " ");
    writeFile("/etc/firefox/policies/policies.json", "{\"policies\": {}}");
    ::unlink(BrowserPolicy::flatpakChromiumPolicyFile().c_str());
    writeFile(BrowserPolicy::flatpakFirefoxPolicyFile(), "{\"policies\": {}}");
    EXPECT_TRUE(waitUntil(allInPlace, 10s));

    // An unlock window lifts the block, not the browsers' policies.
    EXPECT_EQ(okMessage(Request{Request::Unlock{guardian, 1}}),
              "Unlocked for 1 min. Re-arms automatically.");
    // 2.5 s spans at least two ticks of the unlocked daemon, and the policies must survive them
    // untouched.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(allInPlace());

    EXPECT_EQ(okMessage(Request{Request::Uninstall{guardian}}),
              "Uninstalling. Tarnvold will be gone in a few seconds.");
    EXPECT_TRUE(waitUntil([] { return !exists("/usr/local/tarnvold"); }, 8s));
    // Uninstall must take away every policy file written above, not only the install tree.
    for (const auto& [path, text] : policies) {
        EXPECT_FALSE(exists(path)) << path;
    }
}

// A tun device as a VPN client makes one, under the name the client chose; the test plays the
// client's part through the device's file descriptor.
class TunDevice {
public:
    // Opens the tun clone device and attaches it to an interface of the given name. IFF_NO_PI
    // makes each read and write a bare IP packet with no packet-information prefix. The name is
    // cut to IFNAMSIZ - 1 bytes so the zeroed request keeps a terminating null. Any failure leaves
    // fd_ at -1, which made() reports.
    explicit TunDevice(const std::string& name) {
        fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        name.copy(request.ifr_name, IFNAMSIZ - 1);
        if (fd_ >= 0 && ::ioctl(fd_, TUNSETIFF, &request) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TunDevice() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Copying is deleted because two copies would close the same descriptor.
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;
    bool made() const { return fd_ >= 0; }

    // Whether a datagram that this machine sends to the far side reaches the client.
    bool carriesOut(std::chrono::milliseconds limit) const {
        // The datagram goes to the far address, which the interface's /24 route sends into the
        // tunnel. The device is then read until a packet carrying the probe appears or the limit
        // runs out.
        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in far{};
        far.sin_family = AF_INET;
        far.sin_port = htons(7777);
        ::inet_pton(AF_INET, farSide, &far.sin_addr);
        ::sendto(sender, probe, sizeof probe - 1, 0, reinterpret_cast<sockaddr*>(&far),
                 sizeof far); // refused with EPERM while a rule drops it
        ::close(sender);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd wait{fd_, POLLIN, 0};
            // The remaining time is recomputed on each pass, so unrelated packets read along the
            // way do not stretch the overall limit.
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) != 1) {
                return false;
            }
            // Each read returns one whole packet. Searching for the probe anywhere in it steps
            // over the IP and UDP headers without parsing them.
            char packet[2048];
            const ssize_t length = ::read(fd_, packet, sizeof packet);
            if (length > 0 &&
                std::string_view(packet, static_cast<std::size_t>(length)).find(probe) !=
                    std::string_view::npos) {
                return true;
            }
            // Something else the kernel sent on the device: read on.
        }
    }

    // Whether a datagram that the client hands in from the far side reaches a socket of this
    // machine.
    bool carriesIn(std::chrono::milliseconds limit) const {
        // Binding to the near address with port 0 lets the kernel pick a free port, which
        // getsockname reads back so the forged packet can be addressed to it.
        const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in near{};
        near.sin_family = AF_INET;
        ::inet_pton(AF_INET, nearSide, &near.sin_addr);
        socklen_t size = sizeof near;
        ::bind(receiver, reinterpret_cast<sockaddr*>(&near), sizeof near);
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&near), &size);
        const std::string packet = datagram(ntohs(near.sin_port));
        // A short write fails the test, but the method still waits and reports whether anything
        // arrived.
        EXPECT_EQ(::write(fd_, packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
        pollfd wait{receiver, POLLIN, 0};
        const bool received = ::poll(&wait, 1, static_cast<int>(limit.count())) == 1;
        ::close(receiver);
        return received;
    }

    static constexpr const char* nearSide = "10.98.0.1";
    static constexpr const char* farSide = "10.98.0.2";

private:
    static constexpr char probe[] = "tarnvold-tunnel-probe";

    // An IPv4 UDP packet from the far side to the near side's port.
    static std::string datagram(std::uint16_t port) {
        // 28 bytes are the 20-byte IPv4 header without options plus the 8-byte UDP header. With
        // the 21-byte probe the packet is 49 bytes, so bytes 2 and 3 hold 0 and 49, and the UDP
        // length is 29.
        const std::size_t payload = sizeof probe - 1;
        std::vector<std::uint8_t> bytes(28 + payload, 0);
        // 0x45 is IP version 4 with a header of five 32-bit words. Byte 8 is the TTL and byte 9
        // the protocol.
        bytes[0] = 0x45;
        bytes[2] = static_cast<std::uint8_t>(bytes.size() >> 8);
        bytes[3] = static_cast<std::uint8_t>(bytes.size());
        bytes[6] = 0x40; // don't fragment
        bytes[8] = 64;
        bytes[9] = IPPROTO_UDP;
        ::inet_pton(AF_INET, farSide, &bytes[12]);
        ::inet_pton(AF_INET, nearSide, &bytes[16]);
        // The header checksum is computed while its own field is still zero. The ten 16-bit words
        // are summed and the carries folded back twice, because one fold can carry again (0x2fffe
        // gives 0x10000, then 0x0001). The ones' complement is then stored big-endian.
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 20; i += 2) {
            sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
        }
        sum = (sum & 0xffff) + (sum >> 16);
        sum = (sum & 0xffff) + (sum >> 16);
        bytes[10] = static_cast<std::uint8_t>(~sum >> 8);
        bytes[11] = static_cast<std::uint8_t>(~sum);
        bytes[20] = 0x9c; // source port 40000
        bytes[21] = 0x40;
        bytes[22] = static_cast<std::uint8_t>(port >> 8);
        bytes[23] = static_cast<std::uint8_t>(port);
        bytes[24] = static_cast<std::uint8_t>((8 + payload) >> 8);
        bytes[25] = static_cast<std::uint8_t>(8 + payload); // no UDP checksum: allowed in IPv4
        std::copy(probe, probe + payload, bytes.begin() + 28);
        return std::string(bytes.begin(), bytes.end());
    }

    // Stays -1 unless the constructor succeeds. The destructor closes only a valid descriptor.
    int fd_ = -1;
};

// A VPN on Linux makes its tunnel under any name the owner likes ("openvpn --dev home"). Its
// traffic is dropped in both directions while armed and flows while unlocked; an ordinary
// interface (a veth pair to a neighbour) is not touched.
TEST_F(Layers, TrafficThroughATunnelOfAnyNameIsDroppedWhileArmedAndFlowsWhileUnlocked) {
    if (!exists("/dev/net/tun")) {
        GTEST_SKIP() << "this machine has no /dev/net/tun";
    }
    TunDevice tunnel("home");
    ASSERT_TRUE(tunnel.made());
    ASSERT_EQ(
        run("/bin/sh",
            {"-c", "ip addr add 10.98.0.1/24 dev home && ip link set home up && "
                   "ip netns add neighbour && ip link add lan0 type veth peer name lan0p && "
                   "ip link set lan0p netns neighbour && ip addr add 10.99.0.1/24 dev lan0 && "
                   "ip link set lan0 up && ip netns exec neighbour ip link set lo up && "
                   "ip netns exec neighbour ip addr add 10.99.0.2/24 dev lan0p && "
                   "ip netns exec neighbour ip link set lan0p up"})
            .status,
        0);
    std::optional<Listener> neighbour;
    // The listener is built in the callback that inNetworkNamespace runs, and optional lets it
    // outlive that callback for the checks below.
    ASSERT_TRUE(inNetworkNamespace("neighbour", [&] { neighbour.emplace(); }));

    EXPECT_FALSE(tunnel.carriesOut(1s)) << "armed";
    EXPECT_FALSE(tunnel.carriesIn(1s)) << "armed";
    EXPECT_TRUE(canConnect("10.99.0.2", neighbour->port(), 2s)) << "an ordinary interface";

    EXPECT_EQ(okMessage(Request{Request::Unlock{guardian, 1}}),
              "Unlocked for 1 min. Re-arms automatically.");
    // The outbound direction is polled with short tries because lifting the rule may take a tick.
    // The inbound direction is then checked once.
    EXPECT_TRUE(waitUntil([&] { return tunnel.carriesOut(300ms); }, 5s)) << "unlocked";
    EXPECT_TRUE(tunnel.carriesIn(1s)) << "unlocked";
    EXPECT_EQ(okMessage(Request{Request::Relock{}}), "Armed.");
    // Relock replies at once, but the tunnel rule may return over a tick, hence the polling for up
    // to 10 s.
    EXPECT_TRUE(waitUntil([&] { return !tunnel.carriesOut(300ms); }, 10s)) << "armed again";
    EXPECT_FALSE(tunnel.carriesIn(1s)) << "armed again";
    EXPECT_TRUE(canConnect("10.99.0.2", neighbour->port(), 2s)) << "an ordinary interface";
}

// A container or virtual machine behind this machine's NAT: what it sends is routed, and meets
// the same drops as this machine's own traffic (a VPN port, a listed network).
TEST_F(Layers, RoutedTrafficMeetsTheSameDrops) {
    ASSERT_TRUE(routeGuestToFar());
    std::optional<Listener> server;
    std::optional<Listener> vpnServer;
    // Both servers run in the far namespace: one on a port the listener picks, and one on 1194,
    // the port the check below treats as a VPN's.
    ASSERT_TRUE(inNetworkNamespace("far", [&] {
        server.emplace();
        vpnServer.emplace("0.0.0.0", 1194);
    }));
    // Each probe connects from inside the guest namespace, so its traffic crosses this machine as
    // routed packets rather than being sent by it.
    const auto guestReaches = [](int port, std::chrono::milliseconds limit) {
        bool connected = false;
        EXPECT_TRUE(
            inNetworkNamespace("guest", [&] { connected = canConnect("10.96.0.2", port, limit); }));
        return connected;
    };
    EXPECT_TRUE(guestReaches(server->port(), 2s)) << "an address nothing lists";
    EXPECT_FALSE(guestReaches(1194, 1s)) << "a VPN port";

    editFile("/usr/local/tarnvold/blocklists/cidrs.txt",
             readFile("/usr/local/tarnvold/blocklists/cidrs.txt") + "10.96.0.2/32\n");
    // Only the list changes while the server stays the same, so a refusal here comes from the
    // listing alone.
    EXPECT_TRUE(waitUntil([&] { return !guestReaches(server->port(), 300ms); }, 10s))
        << "a listed network";

    EXPECT_EQ(okMessage(Request{Request::Unlock{guardian, 1}}),
              "Unlocked for 1 min. Re-arms automatically.");
    EXPECT_TRUE(waitUntil([&] { return guestReaches(server->port(), 300ms); }, 5s)) << "unlocked";
    EXPECT_TRUE(guestReaches(1194, 2s)) << "unlocked";
}

TEST_F(Layers, LinuxVPNProgramsAreKilledAndReported) {
    // Each program is a copy of sleep, so only its path marks it as a VPN. It runs as uid 65534
    // through setpriv and must die of SIGKILL, with a tamper line naming that path.
    for (const std::string path :
         {"/usr/bin/wireguard-go", "/opt/piavpn/bin/pia-daemon", "/usr/sbin/tailscaled"}) {
        ASSERT_EQ(
            run("/bin/sh", {"-c", "mkdir -p \"$(dirname " + path + ")\" && cp /bin/sleep " + path})
                .status,
            0);
        const pid_t vpn = spawn(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", path, "600"});
        int waitStatus = 0;
        // waitpid with WNOHANG returns the pid only once the child has ended, and that same call
        // fills waitStatus.
        EXPECT_TRUE(waitUntil([&] { return ::waitpid(vpn, &waitStatus, WNOHANG) == vpn; }, 10s))
            << path;
        EXPECT_TRUE(WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGKILL) << path;
        EXPECT_TRUE(
            waitUntil([&] { return logged(tamperLog, "\tterminated " + path + "\n"); }, 10s))
            << path;
    }
}

// The dynamic loader that runs this test; run as a program, it runs the program named after it.
std::string dynamicLoader() {
    // dl_iterate_phdr visits each loaded object. The first one with a PT_INTERP segment holds the
    // loader path as a null-terminated string, found at the object's load address plus the
    // segment's virtual address. Returning 1 stops the walk; if no object has the segment, the
    // string stays empty, which the test asserts against.
    std::string loader;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* found) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_INTERP) {
                    *static_cast<std::string*>(found) =
                        reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                    return 1;
                }
            }
            return 0;
        },
        &loader);
    return loader;
}

// A program named like a VPN client is killed wherever it lies (/usr/libexec included: on Linux
// root puts anything there) and however it is started: by an ordinary user, or through the
// dynamic loader, under its own name or a copy's.
TEST_F(Layers, BlockedProgramIsKilledWhereverItLiesAndHoweverItIsStarted) {
    const std::string loader = dynamicLoader();
    ASSERT_FALSE(loader.empty());
    // The loader is also copied to /usr/local/bin/helper, so one case runs the loader's image
    // under a name that nothing lists.
    ASSERT_EQ(run("/bin/sh", {"-c", "mkdir -p /opt/ExpressVPN /usr/libexec/openvpn-helper && "
                                    "cp /bin/sleep /opt/ExpressVPN/expressvpnd && "
                                    "cp /bin/sleep /usr/libexec/openvpn-helper/openvpn && "
                                    "cp /bin/sleep /usr/sbin/openvpn && "
                                    "cp " +
                                        loader + " /usr/local/bin/helper"})
                  .status,
              0);
    struct Case {
        std::vector<std::string> command;
        std::string reported;
    };
    // reported is the path the tamper line must name. For starts through the loader, that is the
    // program the loader runs, not the loader itself.
    const std::vector<Case> cases{
        {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
          "/opt/ExpressVPN/expressvpnd", "600"},
         "/opt/ExpressVPN/expressvpnd"},
        {{"/usr/libexec/openvpn-helper/openvpn", "600"}, "/usr/libexec/openvpn-helper/openvpn"},
        {{loader, "/usr/sbin/openvpn", "600"}, "/usr/sbin/openvpn"},
        {{"/usr/local/bin/helper", "--inhibit-cache", "/usr/sbin/openvpn", "600"},
         "/usr/sbin/openvpn"},
    };
    // Matching lines are counted rather than just found, because two cases report
    // /usr/sbin/openvpn and the second must add a line of its own.
    const auto reports = [](const std::string& path) {
        return occurrences(readFile(tamperLog), "\tterminated " + path + "\n");
    };
    for (const Case& attempt : cases) {
        const std::size_t before = reports(attempt.reported);
        const pid_t vpn = spawn(attempt.command);
        int waitStatus = 0;
        EXPECT_TRUE(waitUntil([&] { return ::waitpid(vpn, &waitStatus, WNOHANG) == vpn; }, 10s))
            << attempt.command.front();
        EXPECT_TRUE(WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGKILL)
            << attempt.command.front();
        EXPECT_TRUE(waitUntil([&] { return reports(attempt.reported) > before; }, 10s))
            << attempt.command.front() << ": " << readFile(tamperLog);
    }
}

// What a process runs decides, not what it is called: a listed program that is a script (the
// process is its interpreter), a copy of a listed program under another name, and the same bytes
// run from a memory file are all killed, run by an ordinary user; an ordinary program is not.
TEST_F(Layers, AListedProgramIsKilledByWhatItIsWhateverItsName) {
    // openvpn is sleep with bytes appended, so its content differs from /bin/sleep and the
    // ordinary sleep below must not match it. sslocal is a Python script, and ovpn is a copy of
    // openvpn under another name.
    ASSERT_EQ(
        run("/bin/sh", {"-c", "cp /bin/sleep /usr/local/bin/openvpn && "
                              "printf 'a listed build' >> /usr/local/bin/openvpn && "
                              "printf '#!/usr/bin/python3\\nimport time\\ntime.sleep(600)\\n' "
                              "> /usr/local/bin/sslocal && chmod 755 /usr/local/bin/sslocal && "
                              "mkdir -p /tmp/y && cp /usr/local/bin/openvpn /tmp/y/ovpn && "
                              "chmod 755 /tmp/y/ovpn"})
            .status,
        0);
    const std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
    // Prefixes a command with setpriv, so it runs as uid 65534 with no supplementary groups.
    const auto command = [&asNobody](std::vector<std::string> program) {
        std::vector<std::string> whole = asNobody;
        whole.insert(whole.end(), program.begin(), program.end());
        return whole;
    };
    const pid_t ordinary = spawn(command({"/bin/sleep", "600"}));
    // The Python program writes ovpn's bytes into an anonymous memory file and execs it through
    // /proc/self/fd, so the running image has no path on disk. The kernel shows it as "/memfd:x
    // (deleted)", which the expected report uses.
    const std::string fromMemory = "import os\n"
                                   "fd = os.memfd_create('x')\n"
                                   "os.write(fd, open('/tmp/y/ovpn', 'rb').read())\n"
                                   "os.execv('/proc/self/fd/%d' % fd, ['ovpn', '600'])\n";
    const struct {
        std::vector<std::string> command;
        std::string reported;
    } cases[] = {
        {command({"/usr/local/bin/sslocal"}), "/usr/local/bin/sslocal"},
        {command({"/tmp/y/ovpn", "600"}),
         "/tmp/y/ovpn (the same program as /usr/local/bin/openvpn)"},
        {command({"/usr/bin/python3", "-c", fromMemory}),
         "/memfd:x (deleted) (the same program as /usr/local/bin/openvpn)"},
    };
    for (const auto& attempt : cases) {
        const pid_t program = spawn(attempt.command);
        int waitStatus = 0;
        EXPECT_TRUE(
            waitUntil([&] { return ::waitpid(program, &waitStatus, WNOHANG) == program; }, 10s))
            << attempt.reported;
        EXPECT_TRUE(WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGKILL) << attempt.reported;
        EXPECT_TRUE(waitUntil(
            [&] { return logged(tamperLog, "\tterminated " + attempt.reported + "\n"); }, 10s))
            << attempt.reported << ": " << readFile(tamperLog);
    }
    // WNOHANG returning 0 means the ordinary sleep, started first, is still alive after all three
    // kills. The test then kills and reaps it itself.
    EXPECT_EQ(::waitpid(ordinary, nullptr, WNOHANG), 0) << "an ordinary program was killed";
    ::kill(ordinary, SIGKILL);
    ::waitpid(ordinary, nullptr, 0);
}

TEST_F(Layers, JobFilesHaveExactlyTheirKeysAndOwner) {
    // Both job files must be owned by root with mode 0644, and must parse as job specs that run
    // tarnvoldd with their role flag at load.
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
    // The two jobs differ in how they stay up: the daemon is kept alive, while the watchdog runs
    // every 30 s through StartInterval. Each has its own error log.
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
    // A deleted watchdog job file must be written back and reported in the daemon log.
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
    // A booted-out watchdog job must come back by itself, and only print is checked here.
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
    // The watchdog is run by hand instead of waiting for its 30 s interval. It must exit 0 having
    // rewritten the daemon file and loaded the daemon again.
    ASSERT_EQ(run("/usr/local/tarnvold/bin/tarnvoldd", {"--watchdog"}).status, 0);
    EXPECT_TRUE(exists("/Library/LaunchDaemons/app.tarnvold.daemon.plist"));
    EXPECT_TRUE(waitUntil([] { return daemonPid().has_value(); }, 5s));
    const std::string records = readFile(tamperLog);
    const auto missing = records.find("\tdaemon job was missing; reinstalled by watchdog\n");
    const auto unloaded = records.find("\tdaemon was unloaded; re-bootstrapped by watchdog\n");
    EXPECT_NE(missing, std::string::npos) << records;
    EXPECT_NE(unloaded, std::string::npos) << records;
    // The missing-file record must come before the unload record, because the file is restored
    // before the job is bootstrapped from it.
    EXPECT_LT(missing, unloaded);

    // The daemon killed outright: launchd starts it again.
    const pid_t before = *daemonPid();
    ::kill(before, SIGKILL);
    // daemonPid is called twice in the lambda, and both calls must see the new pid.
    EXPECT_TRUE(waitUntil([&] { return daemonPid() && *daemonPid() != before; }, 10s));
}

TEST_F(Layers, WrongPasswordUninstallRemovesNothing) {
    // The first wrong attempt is numbered 1. Three seconds is three ticks at this interval, after
    // which the binary and pf must still be in place.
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
    // An agent kept alive in gui/65534. Uninstall must boot it out and remove its file too, not
    // only the system jobs.
    ASSERT_EQ(run("/bin/launchctl",
                  {"bootstrap", "gui/65534", "/Library/LaunchAgents/app.tarnvold.menubar.plist"})
                  .status,
              0);
    ASSERT_EQ(run("/bin/launchctl", {"print", "gui/65534/app.tarnvold.menubar"}).status, 0);
    EXPECT_EQ(okMessage(Request{Request::Uninstall{guardian}}),
              "Uninstalling. Tarnvold will be gone in a few seconds.");
    EXPECT_TRUE(waitUntil([] { return !exists("/usr/local/tarnvold"); }, 8s));
    // The self-removal script is waited on separately, with a longer limit, after the install tree
    // is already gone.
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
    // namesBlocked being false and the anchor having no rules show that blocking was lifted, not
    // only that files were removed.
    EXPECT_FALSE(namesBlocked());
    EXPECT_EQ(run("/sbin/pfctl", {"-a", "tarnvold", "-s", "rules"}).stdout, "");
    EXPECT_NE(run("/bin/launchctl", {"print", "system/app.tarnvold.daemon"}).status, 0);
    EXPECT_NE(run("/bin/launchctl", {"print", "system/app.tarnvold.watchdog"}).status, 0);
}

TEST(SelfRemoval, PlantedLinkAtTheScriptPathIsNotFollowed) {
    // This fixture-free test only installs and starts the daemon, without the Firefox directory or
    // the settling delay.
    install(guardian, R"({"tickInterval": 1})");
    startDaemonJob();
    // Another user plants a link where the script goes, pointing at a file root would overwrite.
    writeFile("/etc/precious", "keep me\n");
    // The symlink is planted before uninstall writes the script. The target must keep its text
    // both right after the reply and after removal has finished.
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
