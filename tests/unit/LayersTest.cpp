#include "Blocklist.hpp"
#include "Files.hpp"
#include "Paths.hpp"
#include "TempDirectory.hpp"
#include "layers/browsers/BrowserPolicy.hpp"
#include "layers/processes/ListedPrograms.hpp"
#include "layers/processes/ProcessSweeper.hpp"
#include "support/PropertyList.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sys/stat.h>

namespace tarnvold {
namespace {

// Every Linux pattern of the shipped list, with a realistic path of the program it names and a
// near miss: an unrelated program's path that none of the shipped patterns may match.
TEST(ProcessSweeper, TheShippedListCatchesLinuxVPNsAndSparesTheirNeighbours) {
    const auto shipped =
        Blocklist::readEntries(std::string(TARNVOLD_SOURCE_DIR) + "/blocklists/processes.txt");
    ASSERT_TRUE(shipped.has_value());
    std::vector<std::string> patterns;
    for (const std::string& entry : *shipped) {
        std::string lowered = entry;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        patterns.push_back(lowered);
    }
    struct Row {
        const char* pattern;
        const char* program;  // must be killed
        const char* nearMiss; // must be left alone
    };
    const std::vector<Row> rows{
        {"tor-browser", "/home/ana/tor-browser/Browser/firefox.real", "/usr/bin/torchrun"},
        {"torbrowser", "/home/ana/.local/share/torbrowser/tbb/x86_64/tor-browser/Browser/firefox",
         "/usr/bin/tortoisehg"},
        {"wireguard-go", "/usr/bin/wireguard-go", "/usr/bin/wg"},
        {"boringtun", "/usr/local/bin/boringtun-cli", "/usr/bin/boring"},
        {"mullvad-daemon", "/usr/bin/mullvad-daemon", "/usr/bin/mull"},
        {"mullvad-vpn", "/opt/Mullvad VPN/mullvad-vpn", "/usr/bin/vpnc-script-viewer"},
        {"piavpn", "/opt/piavpn/bin/pia-daemon", "/usr/bin/piano"},
        {"hotspotshield", "/usr/bin/hotspotshield", "/usr/bin/hotspot"},
        {"warp-svc", "/usr/bin/warp-svc", "/usr/bin/warp-terminal"},
        {"warp-taskbar", "/usr/bin/warp-taskbar", "/usr/bin/xfce4-taskbar"},
        {"openconnect", "/usr/sbin/openconnect", "/usr/bin/openconfig"},
        {"openfortivpn", "/usr/bin/openfortivpn", "/usr/bin/fortune"},
        {"ipsec/charon", "/usr/lib/ipsec/charon", "/usr/bin/charon-gtk-game"},
        {"charon-systemd", "/usr/sbin/charon-systemd", "/usr/lib/systemd/systemd"},
        {"tailscaled", "/usr/sbin/tailscaled", "/usr/bin/tail"},
        {"zerotier-one", "/usr/sbin/zerotier-one", "/usr/bin/zero"},
        {"i2pd", "/usr/sbin/i2pd", "/usr/bin/i2cdetect"},
        {"i2prouter", "/usr/share/i2p/i2prouter", "/usr/sbin/irouter"},
        {"bin/ss-local", "/usr/bin/ss-local", "/usr/bin/access-local-network"},
        {"bin/ss-redir", "/usr/bin/ss-redir", "/usr/bin/press-redirect"},
        {"bin/sslocal", "/usr/local/bin/sslocal", "/usr/lib/classlocal/tool"},
        {"mihomo", "/usr/bin/mihomo", "/usr/bin/mirror"},
        {"naiveproxy", "/opt/naiveproxy/naive", "/usr/bin/naive-bayes"},
        {"bin/hysteria", "/usr/local/bin/hysteria", "/usr/games/hysteria-puzzle/run"},
        {"redsocks", "/usr/sbin/redsocks", "/usr/bin/redshift"},
        {"openvpn", "/usr/sbin/openvpn", "/usr/bin/openssl"},
    };
    for (const Row& row : rows) {
        EXPECT_NE(std::find(patterns.begin(), patterns.end(), row.pattern), patterns.end())
            << row.pattern << " is not in the shipped list";
        EXPECT_TRUE(ProcessSweeper::matches(row.program, {row.pattern})) << row.program;
        EXPECT_FALSE(ProcessSweeper::matches(row.nearMiss, patterns)) << row.nearMiss;
    }
    // A desktop's own programs, in the directories no exemption covers on Linux.
    for (const char* system : {"/usr/libexec/gnome-session-binary",
                               "/usr/libexec/gsd-xsettings",
                               "/usr/libexec/tracker-miner-fs-3",
                               "/usr/libexec/at-spi-bus-launcher",
                               "/usr/libexec/fwupd/fwupd",
                               "/usr/lib/polkit-1/polkitd",
                               "/usr/libexec/udisks2/udisksd",
                               "/usr/libexec/accounts-daemon",
                               "/usr/libexec/colord",
                               "/usr/libexec/packagekitd",
                               "/usr/libexec/xdg-desktop-portal",
                               "/usr/libexec/gvfsd",
                               "/usr/libexec/goa-daemon",
                               "/usr/libexec/ibus-x11",
                               "/usr/libexec/geoclue",
                               "/usr/libexec/rtkit-daemon",
                               "/usr/libexec/bluetooth/bluetoothd",
                               "/usr/libexec/flatpak-system-helper",
                               "/usr/libexec/power-profiles-daemon",
                               "/usr/libexec/upowerd",
                               "/usr/libexec/boltd",
                               "/usr/libexec/gdm-session-worker",
                               "/usr/lib/snapd/snapd",
                               "/usr/libexec/dconf-service",
                               "/usr/lib/systemd/systemd-resolved",
                               "/usr/lib/xorg/Xorg",
                               "/usr/libexec/sddm-helper",
                               "/usr/lib/x86_64-linux-gnu/libexec/kf5/klauncher",
                               "/usr/libexec/gnome-shell-calendar-server",
                               "/usr/lib/NetworkManager/nm-dispatcher",
                               "/usr/libexec/evolution-source-registry"}) {
        EXPECT_FALSE(ProcessSweeper::matches(system, patterns)) << system;
    }
}

TEST(ProcessSweeper, MatchesPatternsAnywhereInThePathWithoutRegardToCase) {
    const std::vector<std::string> patterns{"tor browser.app", "openvpn", "wireguard.app"};
    const std::vector<std::pair<std::string, bool>> cases{
        {"/Applications/Tor Browser.app/Contents/MacOS/firefox", true},
        {"/usr/local/sbin/OpenVPN", true},
        {"/opt/tools/my-openvpn-wrapper", true},
        {"/Applications/WireGuard.app/Contents/MacOS/WireGuard", true},
#ifdef __APPLE__
        {"/usr/libexec/openvpn-helper", false},
        {"/System/Library/openvpn", false},
        {"/system/library/openvpn", true}, // the protected prefixes are compared exactly
#else
        // The system protects nothing here: a program is judged wherever it lies.
        {"/usr/libexec/openvpn-helper", true},
        {"/System/Library/openvpn", true},
#endif
        {"/usr/bin/sleep", false}};
    for (const auto& [path, killed] : cases) {
        EXPECT_EQ(ProcessSweeper::matches(path, patterns), killed) << path;
    }
    EXPECT_TRUE(ProcessSweeper::sweep({}).empty());
    const auto pids = ProcessSweeper::runningPIDs();
    EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
}

// Listed programs are known by their bytes: a copy under another name, or in a memory file, is
// the same program. A file at a listed path that is a script, a link, or the same bytes as an
// ordinary program elsewhere (a copy of sleep) makes nothing else a listed program.
TEST(ListedPrograms, ACopyUnderAnotherNameIsTheSameProgram) {
    test::TempDirectory root;
    const auto put = [&root](const std::string& path, const std::string& bytes) {
        std::filesystem::create_directories(
            std::filesystem::path(root.path() + path).parent_path());
        root.write(path.substr(1), bytes);
        ::chmod((root.path() + path).c_str(), 0755);
    };
    const std::string program = Files::read("/bin/true").value();
    const std::string vpn = program + "a listed program's own bytes";
    put("/usr/local/bin/openvpn", vpn);
    put("/usr/local/bin/sslocal", "#!/bin/sh\nexec sleep 600\n");
    put("/usr/bin/ordinary", program + "an ordinary program");
    put("/opt/vendor/bin/openvpn-copy-of-ordinary", program + "an ordinary program");
    std::filesystem::create_symlink("/bin/true", root.path() + "/usr/local/bin/wireguard-go");
    put("/home/copy", vpn);
    put("/home/ordinary", program + "an ordinary program");
    put("/home/changed", vpn);

    ListedPrograms programs(root.path());
    const std::vector<std::string> patterns{"openvpn", "bin/sslocal", "wireguard-go"};
    const auto now = ListedPrograms::Clock::now();
    programs.refresh(patterns, now);
    EXPECT_EQ(programs.known(), std::vector<std::string>{"/usr/local/bin/openvpn"});
    EXPECT_EQ(programs.programOf(root.path() + "/home/copy"), "/usr/local/bin/openvpn");
    EXPECT_EQ(programs.programOf(root.path() + "/home/ordinary"), std::nullopt);
    EXPECT_EQ(programs.programOf("/bin/true"), std::nullopt);
    EXPECT_EQ(programs.programOf(root.path() + "/home/changed"), "/usr/local/bin/openvpn");
    // Rewritten with other bytes of the same size, the file is judged again.
    std::string other = vpn;
    other.back() ^= 1;
    root.write("home/changed", other);
    EXPECT_EQ(programs.programOf(root.path() + "/home/changed"), std::nullopt);

    // A program added to a watched directory is known at the next refresh.
    put("/usr/local/bin/mullvad-daemon", program + "another listed program");
    programs.refresh({"openvpn", "mullvad-daemon"}, now);
    EXPECT_EQ(programs.known(), (std::vector<std::string>{"/usr/local/bin/mullvad-daemon",
                                                          "/usr/local/bin/openvpn"}));
}

TEST(BrowserPolicy, ChromiumPolicyHasExactlyItsFiveKeys) {
    const PropertyList::Node policy = PropertyList::fromXml(BrowserPolicy::chromiumPolicyXml());
    ASSERT_TRUE(policy);
    const std::string sameInAnotherOrder =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
        "<key>URLBlocklist</key><array><string>*.onion</string>"
        "<string>chrome://net-internals</string><string>chrome://flags</string></array>"
        "<key>IncognitoModeAvailability</key><integer>1</integer>"
        "<key>BuiltInDnsClientEnabled</key><false/>"
        "<key>DnsOverHttpsTemplates</key><string></string>"
        "<key>DnsOverHttpsMode</key><string>off</string>"
        "</dict></plist>";
    EXPECT_TRUE(PropertyList::equal(policy.get(), PropertyList::fromXml(sameInAnotherOrder).get()));

    const std::vector<std::pair<std::string, std::string>> edits{
        {"<string>off</string>", "<string>automatic</string>"},
        {"<false/>", "<true/>"},
        {"<string>chrome://flags</string>", ""},
        {"</dict></plist>", "<key>Extra</key><true/></dict></plist>"}};
    for (const auto& [from, to] : edits) {
        std::string edited = sameInAnotherOrder;
        edited.replace(edited.find(from), from.size(), to);
        EXPECT_FALSE(PropertyList::equal(policy.get(), PropertyList::fromXml(edited).get())) << to;
    }
}

TEST(BrowserPolicy, FirefoxPolicyIsSorted) {
    const std::string text = BrowserPolicy::firefoxPolicyText();
    const auto document = nlohmann::json::parse(text);
    EXPECT_EQ(document, nlohmann::json::parse(R"({"policies": {
        "DNSOverHTTPS": {"Enabled": false, "Locked": true},
        "Proxy": {"Mode": "system", "Locked": true},
        "DisableFirefoxAccounts": false, "BlockAboutConfig": true,
        "DisablePrivateBrowsing": true}})"));
    EXPECT_LT(text.find("BlockAboutConfig"), text.find("DNSOverHTTPS"));
    EXPECT_LT(text.find("DisablePrivateBrowsing"), text.find("Proxy"));
}

// Where Linux browsers read their policies, the encrypted ClientHello and HTTP/3 are off, so
// that the name of every connection goes in clear to the kernel that judges it; the bundles keep
// the policy as it was.
TEST(BrowserPolicy, LinuxPoliciesKeepEveryConnectionsNameInClear) {
    const auto chromium = nlohmann::json::parse(BrowserPolicy::chromiumPolicyJson());
    EXPECT_EQ(chromium.at("EncryptedClientHelloEnabled"), false);
    EXPECT_EQ(chromium.at("QuicAllowed"), false);
    const auto firefox = nlohmann::json::parse(BrowserPolicy::linuxFirefoxPolicyText());
    for (const char* preference :
         {"network.dns.echconfig.enabled", "network.dns.http3_echconfig.enabled",
          "network.http.http3.enable"}) {
        EXPECT_EQ(firefox["policies"]["Preferences"][preference],
                  nlohmann::json::parse(R"({"Value": false, "Status": "locked"})"))
            << preference;
    }
    auto withoutPreferences = firefox;
    withoutPreferences["policies"].erase("Preferences");
    EXPECT_EQ(withoutPreferences, nlohmann::json::parse(BrowserPolicy::firefoxPolicyText()));
    EXPECT_EQ(BrowserPolicy::firefoxPolicyTextFor(
                  "/Applications/Firefox.app/Contents/Resources/distribution/policies.json"),
              BrowserPolicy::firefoxPolicyText());
    EXPECT_EQ(BrowserPolicy::firefoxPolicyTextFor("/etc/firefox/policies/policies.json"),
              BrowserPolicy::linuxFirefoxPolicyText());
}

// A tick that finds every policy file as it wrote it writes none of them again: a browser that
// watches its policy files, and the disk, see nothing.
TEST(BrowserPolicy, AnUnchangedPolicyFileIsNotRewritten) {
    test::TempDirectory root;
    const auto installation = Installation::under(root.path());
    EXPECT_EQ(BrowserPolicy::applyChromiumPolicy(installation), Findings{});
    EXPECT_EQ(BrowserPolicy::applyFirefoxPolicy(installation), Findings{});
    std::vector<std::string> files = BrowserPolicy::firefoxPolicyPaths(installation);
    const auto chromiumFiles = BrowserPolicy::linuxChromiumPolicyPaths(installation);
    files.insert(files.end(), chromiumFiles.begin(), chromiumFiles.end());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             installation.path("/Library/Managed Preferences"))) {
        files.push_back(entry.path().string());
    }
    ASSERT_GT(files.size(), 2u);
    std::map<std::string, ino_t> inodes;
    for (const std::string& file : files) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        inodes[file] = info.st_ino;
    }
    EXPECT_EQ(BrowserPolicy::applyChromiumPolicy(installation), Findings{});
    EXPECT_EQ(BrowserPolicy::applyFirefoxPolicy(installation), Findings{});
    for (const auto& [file, inode] : inodes) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_ino, inode) << file << " was written again";
    }

    // One that differs is written again, and a FIFO in a policy file's place is moved aside.
    const std::string firefox = files.front();
    ASSERT_TRUE(Files::replace(firefox, "{}", {}));
    ASSERT_FALSE(chromiumFiles.empty());
    const std::string chromium = chromiumFiles.front();
    ::unlink(chromium.c_str());
    ASSERT_EQ(::mkfifo(chromium.c_str(), 0644), 0);
    EXPECT_EQ(BrowserPolicy::applyFirefoxPolicy(installation), Findings{});
    EXPECT_EQ(Files::read(firefox), BrowserPolicy::firefoxPolicyTextFor(firefox));
    EXPECT_EQ(BrowserPolicy::applyChromiumPolicy(installation),
              Findings{chromium + " was a FIFO; moved aside"});
    EXPECT_EQ(Files::read(chromium), BrowserPolicy::chromiumPolicyJson());
}

} // namespace
} // namespace tarnvold
