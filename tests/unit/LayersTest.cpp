#include "BrowserPolicy.hpp"
#include "LaunchdGuard.hpp"
#include "ProcessSweeper.hpp"
#include "PropertyList.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnvold {
namespace {

TEST(ProcessSweeper, MatchesPatternsAnywhereInThePathWithoutRegardToCase) {
    const std::vector<std::string> patterns{"tor browser.app", "openvpn", "wireguard.app"};
    const std::vector<std::pair<std::string, bool>> cases{
        {"/Applications/Tor Browser.app/Contents/MacOS/firefox", true},
        {"/usr/local/sbin/OpenVPN", true},
        {"/opt/tools/my-openvpn-wrapper", true},
        {"/Applications/WireGuard.app/Contents/MacOS/WireGuard", true},
        {"/usr/libexec/openvpn-helper", false},
        {"/System/Library/openvpn", false},
        {"/system/library/openvpn", true}, // the protected prefixes are compared exactly
        {"/usr/bin/sleep", false}};
    for (const auto& [path, killed] : cases) {
        EXPECT_EQ(ProcessSweeper::matches(path, patterns), killed) << path;
    }
    EXPECT_TRUE(ProcessSweeper::sweep({}).empty());
    const auto pids = ProcessSweeper::runningPIDs();
    EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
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

TEST(BrowserPolicy, FirefoxPolicyIsStableAndSorted) {
    const std::string text = BrowserPolicy::firefoxPolicyText();
    EXPECT_EQ(text, BrowserPolicy::firefoxPolicyText());
    const auto document = nlohmann::json::parse(text);
    EXPECT_EQ(document, nlohmann::json::parse(R"({"policies": {
        "DNSOverHTTPS": {"Enabled": false, "Locked": true},
        "Proxy": {"Mode": "system", "Locked": true},
        "DisableFirefoxAccounts": false, "BlockAboutConfig": true,
        "DisablePrivateBrowsing": true}})"));
    EXPECT_LT(text.find("BlockAboutConfig"), text.find("DNSOverHTTPS"));
    EXPECT_LT(text.find("DisablePrivateBrowsing"), text.find("Proxy"));
}

TEST(LaunchdGuard, RemovalScriptIsItsThirteenLines) {
    EXPECT_EQ(LaunchdGuard::selfRemovalScript(),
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

} // namespace
} // namespace tarnvold
