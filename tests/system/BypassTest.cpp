// The owner with root and without the guardian, editing files to get a listed site back: every
// edit is undone within a tick, no list ends up shorter, and the owner's own lines survive.

#include "Blocklist.hpp"
#include "Config.hpp"
#include "LoaderCache.hpp"
#include "Tarnvold.hpp"
#include "layers/hosts/NameServiceModule.hpp"
#include "layers/hosts/NameServiceSwitch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarnvold::system {
namespace {

using namespace std::chrono_literals;

const std::string guardian = "GUARD-PASS-1234";
const std::string tamperLog = "/var/db/tarnvold/tamper.log";
const std::string daemonLog = "/var/log/tarnvold.log";
const std::string lists = "/usr/local/tarnvold/blocklists/";
const std::string sealedCopies = "/usr/local/tarnvold/.sealed/";
const std::string pfConfBlock = "# >>> tarnvold begin \u2014 managed by app.tarnvold.daemon >>>\n"
                                "anchor \"tarnvold\"\n"
                                "load anchor \"tarnvold\" from \"/etc/pf.anchors/tarnvold\"\n"
                                "# <<< tarnvold end <<<\n";

bool logged(const std::string& file, const std::string& text) {
    return readFile(file).find(text) != std::string::npos;
}

// The logs are written on queues of their own, a moment after the repair.
bool loggedSoon(const std::string& file, const std::string& text) {
    return waitUntil([&] { return logged(file, text); }, 5s);
}

std::vector<std::string> entriesOf(const std::string& name) {
    return Blocklist::parseLines(readFile(lists + name));
}

bool anchorLoaded() {
    return run("/sbin/pfctl", {"-a", "tarnvold", "-s", "rules"}).stdout.find("block") !=
           std::string::npos;
}

class Bypass : public ::testing::Test {
protected:
    void SetUp() override {
        install(guardian, R"({"tickInterval": 1})");
        startDaemonJob();
        ASSERT_TRUE(waitUntil([] { return status().pfActive; }, 5s));
        std::this_thread::sleep_for(2500ms); // past the ticks that set things up
    }
};

TEST_F(Bypass, EveryDamagedPfConfReferenceIsRepairedAndTheOwnersRulesKept) {
    const std::string owner = "pass in quick proto tcp from any to any port 22\n";
    const std::string anchorLine = "anchor \"tarnvold\"\n";
    const std::string loadLine = "load anchor \"tarnvold\" from \"/etc/pf.anchors/tarnvold\"\n";
    const std::string begin = "# >>> tarnvold begin \u2014 managed by app.tarnvold.daemon >>>\n";
    const std::string end = "# <<< tarnvold end <<<\n";
    const std::vector<std::pair<const char*, std::string>> edits{
        {"anchor line commented out", owner + begin + "# " + anchorLine + loadLine + end},
        {"anchor line deleted", owner + begin + loadLine + end},
        {"load line deleted", owner + begin + anchorLine + end},
        {"stray begin line above the owner's rules", begin + owner + begin + loadLine + end},
    };
    for (const auto& [what, text] : edits) {
        editFile("/etc/pf.conf", text);
        EXPECT_TRUE(
            waitUntil([] { return occurrences(readFile("/etc/pf.conf"), pfConfBlock) == 1; }, 10s))
            << what << ":\n"
            << readFile("/etc/pf.conf");
        EXPECT_TRUE(logged("/etc/pf.conf", owner)) << what;
        // The next flush of the main ruleset no longer takes the anchor away for good.
        run("/sbin/pfctl", {"-f", "/etc/pf.conf"});
        EXPECT_TRUE(anchorLoaded()) << what;
    }
}

const std::string pfFinding = "packet filter: the kernel no longer held the rules (nftables "
                              "table inet pf was changed or deleted); loaded again";
const std::string finalFinding = "packet filter: the kernel no longer held the final drops "
                                 "(nftables table inet tarnvold was changed or deleted); loaded "
                                 "again";

TEST_F(Bypass, RulesTakenOutOfForceAreLoadedAgainWithinATick) {
    Listener listener;
    editFile(lists + "cidrs.txt", readFile(lists + "cidrs.txt") + "127.0.0.2/32\n");
    ASSERT_TRUE(waitUntil([&] { return !canConnect("127.0.0.2", listener.port(), 300ms); }, 10s));
    writeFile("/root/other-pf.conf", "pass out quick all\n", 0600);
    // What the kernel holds is read by the daemon itself: pfctl's words and pfctl's own state
    // file are no witness. Whatever is done to pf alone leaves the final drops standing: the
    // listed address stays out of reach even while the daemon is stopped.
    const struct {
        std::string command;
        bool opens;
        std::vector<std::string> findings;
    } attacks[] = {
        {"/sbin/pfctl -F all", false, {pfFinding}},
        {"/sbin/pfctl -f /root/other-pf.conf", false, {pfFinding}},
        {"/sbin/pfctl -a tarnvold -F all", false, {pfFinding}},
        {"/sbin/pfctl -d", false, {pfFinding}},
        {"nft delete table inet pf", false, {pfFinding}},
        {"nft insert rule inet pf output accept", false, {pfFinding}},
        // pfctl's record of what it loaded, made to agree with an empty kernel: its own check
        // then finds nothing amiss.
        {"nft delete table inet pf && "
         "sed -i 's/\"mirror\": \".*\"/\"mirror\": \"\"/' /var/db/pfctl/state.json && "
         "/sbin/pfctl -s info | grep -qx 'Status: Enabled'",
         false,
         {pfFinding}},
        {"nft delete table inet tarnvold", false, {finalFinding}},
        {"nft insert rule inet tarnvold leaving accept", false, {finalFinding}},
        {"nft delete table inet tarnvold && /sbin/pfctl -f /root/other-pf.conf",
         true,
         {pfFinding, finalFinding}},
        {"nft flush ruleset", true, {pfFinding, finalFinding}},
        // The nft program made useless to whoever loads rules with it, the rules flushed with a
        // copy of it. Last: nft stays so for the rest of the test.
        {"cp /usr/sbin/nft /root/nft && chmod a-x /usr/sbin/nft && /root/nft flush ruleset",
         true,
         {pfFinding, finalFinding}},
    };
    const pid_t daemon = *daemonPid();
    for (const auto& [command, opens, findings] : attacks) {
        // Played while the daemon is stopped, to see whether the door really opens.
        ::kill(daemon, SIGSTOP);
        ASSERT_EQ(run("/bin/sh", {"-c", command}).status, 0) << command;
        EXPECT_EQ(canConnect("127.0.0.2", listener.port(), opens ? 2s : 300ms), opens) << command;
        std::vector<std::size_t> before;
        for (const std::string& finding : findings) {
            before.push_back(occurrences(readFile(tamperLog), finding));
        }
        ::kill(daemon, SIGCONT);
        EXPECT_TRUE(
            waitUntil([&] { return !canConnect("127.0.0.2", listener.port(), 300ms); }, 10s))
            << command;
        for (std::size_t i = 0; i < findings.size(); ++i) {
            EXPECT_TRUE(waitUntil(
                [&] { return occurrences(readFile(tamperLog), findings[i]) > before[i]; }, 10s))
                << command << ": " << findings[i];
        }
        EXPECT_TRUE(status().pfActive) << command;
        EXPECT_TRUE(canConnect("127.0.0.3", listener.port(), 2s)) << command;
    }
}

// What pf.conf passes and what another table rewrites reach no listed address: an owner's pass
// rule above the managed block (the block is put ahead of it again), and a table of the owner's
// that sends a stand-in address to the listed one after pf's output chain has passed it. pf holds
// by itself with its anchor ahead of the owner's rules; the final drops hold as well, and taken
// away (the daemon stopped) they are back within a tick.
TEST_F(Bypass, NeitherPfConfNorAnotherTablePassesAroundTheDrops) {
    Listener listener;
    editFile(lists + "cidrs.txt", readFile(lists + "cidrs.txt") + "127.0.0.2/32\n");
    ASSERT_TRUE(waitUntil([&] { return !canConnect("127.0.0.2", listener.port(), 300ms); }, 10s));
    const struct {
        const char* what;
        std::string command;
        const char* address; // what the client connects to
    } attacks[] = {
        {"a pass rule above the managed block",
         "sed -i '1i pass out quick all' /etc/pf.conf && /sbin/pfctl -f /etc/pf.conf", "127.0.0.2"},
        {"a stand-in address rewritten after pf's output chain",
         "printf 'table ip owner {\\n chain out {\\n  type nat hook output priority 100;\\n"
         "  ip daddr 127.0.0.9 dnat to 127.0.0.2\\n }\\n}\\n' | nft -f -",
         "127.0.0.9"},
    };
    const pid_t daemon = *daemonPid();
    for (const auto& [what, command, address] : attacks) {
        ASSERT_EQ(run("/bin/sh", {"-c", command}).status, 0) << what;
        std::this_thread::sleep_for(2500ms); // ticks that find pf.conf as the owner left it
        EXPECT_FALSE(canConnect(address, listener.port(), 300ms)) << what;
        EXPECT_TRUE(status().pfActive) << what;
        ::kill(daemon, SIGSTOP);
        run("/usr/sbin/nft", {"delete", "table", "inet", "tarnvold"});
        EXPECT_FALSE(canConnect(address, listener.port(), 2s)) << what << ": pf alone holds";
        ::kill(daemon, SIGCONT);
        EXPECT_TRUE(waitUntil([&] { return !canConnect(address, listener.port(), 300ms); }, 10s))
            << what;
        EXPECT_TRUE(loggedSoon(tamperLog, finalFinding)) << what;
    }
    EXPECT_TRUE(logged(tamperLog, "/etc/pf.conf: the anchor reference stood after the owner's "
                                  "filter rules; put ahead of them"));
    // The owner's rewrite is said once, for as long as it stays.
    const std::string rewrite = "nftables table ip owner, chain out: a rule rewrites traffic "
                                "toward 127.0.0.2, which a list names (ip daddr 127.0.0.9 dnat to "
                                "127.0.0.2); the final drops judge it after the rewrite";
    EXPECT_EQ(occurrences(readFile(tamperLog), rewrite), 1u) << readFile(tamperLog);
    EXPECT_TRUE(readFile("/etc/pf.conf").starts_with(pfConfBlock + "pass out quick all\n"))
        << readFile("/etc/pf.conf");
}

// pfctl replaced by a script that repeats yesterday's answers, and the kernel's tables deleted:
// the shipped pfctl is back before the daemon runs it, and the rules are in the kernel again.
TEST_F(Bypass, APfctlThatRepeatsYesterdaysAnswersIsReplacedBeforeItIsBelieved) {
    Listener listener;
    editFile(lists + "cidrs.txt", readFile(lists + "cidrs.txt") + "127.0.0.2/32\n");
    ASSERT_TRUE(waitUntil([&] { return !canConnect("127.0.0.2", listener.port(), 300ms); }, 10s));
    const std::string shipped = readFile("/sbin/pfctl");
    const std::string rules = run("/sbin/pfctl", {"-a", "tarnvold", "-s", "rules"}).stdout;
    writeFile("/root/rules", rules);
    const pid_t daemon = *daemonPid();
    ::kill(daemon, SIGSTOP);
    writeFile("/root/pfctl",
              "#!/bin/sh\n"
              "case \"$*\" in\n"
              "  *'-s info'*) echo 'Status: Enabled' ;;\n"
              "  *'-s rules'*) cat /root/rules ;;\n"
              "esac\n"
              "exit 0\n",
              0755);
    ASSERT_EQ(run("/bin/sh", {"-c", "mv /root/pfctl /sbin/pfctl && nft delete table inet pf && "
                                    "nft delete table inet tarnvold"})
                  .status,
              0);
    EXPECT_TRUE(canConnect("127.0.0.2", listener.port(), 2s));
    ::kill(daemon, SIGCONT);
    EXPECT_TRUE(waitUntil([&] { return !canConnect("127.0.0.2", listener.port(), 300ms); }, 10s));
    EXPECT_EQ(readFile("/sbin/pfctl"), shipped);
    EXPECT_TRUE(loggedSoon(tamperLog, "/sbin/pfctl was not the shipped program; the shipped "
                                      "program was put back"));
    EXPECT_TRUE(status().pfActive);
}

TEST_F(Bypass, ListsThatCannotBeReadOrUseOtherLineEndsLoseNothing) {
    const auto domains = entriesOf("domains.txt");
    // One byte that is not UTF-8 would make the whole list load as empty.
    editFile(lists + "domains.txt", readFile(lists + "domains.txt") + "\xFF\n");
    EXPECT_TRUE(waitUntil([&] { return entriesOf("domains.txt") == domains; }, 10s));
    EXPECT_TRUE(
        waitUntil([] { return logged(tamperLog, "domains.txt: reverted removal of "); }, 10s));
    EXPECT_EQ(resolve("polymarket.com"), (std::vector<std::string>{"0.0.0.0", "::"}));

    // An editor that saves with CR LF adds an entry; nothing is reverted and the entry stays.
    std::string crlf;
    for (const std::string& entry : entriesOf("prefixes.txt")) {
        crlf += entry + "\r\n";
    }
    editFile(lists + "prefixes.txt", crlf + "owner-added\r\n");
    EXPECT_TRUE(waitUntil(
        [] { return logged(daemonLog, "blocklist prefixes.txt extended with 1 entries"); }, 10s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(readFile(lists + "prefixes.txt"), crlf + "owner-added\r\n");
    EXPECT_FALSE(logged(tamperLog, "prefixes.txt"));
    EXPECT_TRUE(waitUntil(
        [] {
            return resolve("owner-added.polymarket.com") ==
                   std::vector<std::string>{"0.0.0.0", "::"};
        },
        10s));
}

TEST_F(Bypass, AMalformedNetworkEntryLeavesTheRestEnforced) {
    Listener listener;
    editFile(lists + "cidrs.txt",
             readFile(lists + "cidrs.txt") + "not-an-address\n127.0.0.2/32\n10.0.0.0/33\n");
    EXPECT_TRUE(waitUntil([&] { return !canConnect("127.0.0.2", listener.port(), 300ms); }, 10s));
    EXPECT_TRUE(canConnect("127.0.0.3", listener.port(), 2s));
    EXPECT_TRUE(status().pfActive);
    std::this_thread::sleep_for(3s); // several ticks
    const std::string log = readFile(daemonLog);
    EXPECT_EQ(occurrences(log, "ignoring cidrs.txt entry that is not an address or network: "
                               "not-an-address\n"),
              1u)
        << log;
    EXPECT_EQ(occurrences(log, "pfctl -f failed"), 0u);
}

TEST_F(Bypass, EditingTheSealWithTheListShrinksNothing) {
    const auto cidrs = entriesOf("cidrs.txt");
    const std::string sealed = readFile(sealedCopies + "cidrs.txt");
    // The live list, its sealed copy and a manifest that matches them, in one go.
    const std::string shrunk = cidrs.front() + "\n";
    editFile(lists + "cidrs.txt", shrunk);
    writeFile(sealedCopies + "cidrs.txt", shrunk, 0600);
    const std::string manifest = readFile("/var/db/tarnvold/manifest.json");
    const std::string oldDigest = "\"cidrs.txt\":\"";
    const auto at = manifest.find(oldDigest);
    ASSERT_NE(at, std::string::npos);
    std::string edited = manifest;
    edited.replace(
        at + oldDigest.size(), 64,
        run("/bin/sh", {"-c", "printf '%s' \"$1\" | sha256sum | cut -c1-64", "sh", shrunk})
            .stdout.substr(0, 64));
    writeFile("/var/db/tarnvold/manifest.json", edited, 0600);
    EXPECT_TRUE(waitUntil([&] { return entriesOf("cidrs.txt") == cidrs; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return readFile(sealedCopies + "cidrs.txt") == sealed; }, 10s));
    EXPECT_TRUE(loggedSoon(tamperLog, "cidrs.txt: sealed copy was modified; restored"));
    EXPECT_TRUE(
        waitUntil([] { return logged(tamperLog, "manifest.json was missing or modified"); }, 10s));

    // A deleted sealed copy together with a removal.
    ::unlink((sealedCopies + "doh.txt").c_str());
    const auto doh = entriesOf("doh.txt");
    editFile(lists + "doh.txt", "");
    EXPECT_TRUE(waitUntil([&] { return entriesOf("doh.txt") == doh; }, 10s));
    EXPECT_TRUE(loggedSoon(tamperLog, "doh.txt: sealed copy was missing; restored"));
}

TEST_F(Bypass, AnOldInstallationsMarkerAndARestartSealInNoRemoval) {
    const auto processes = entriesOf("processes.txt");
    ASSERT_EQ(run("/bin/sh", {"-c", "mkdir -p /usr/local/brenmoor/bin && "
                                    "touch /usr/local/brenmoor/bin/brenmoord"})
                  .status,
              0);
    // Stopped first, so that no tick of the old process repairs the edit before the restart.
    const pid_t before = *daemonPid();
    ::kill(before, SIGSTOP);
    editFile(lists + "processes.txt", "openvpn\n");
    ::kill(before, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return daemonPid() && *daemonPid() != before; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return entriesOf("processes.txt") == processes; }, 10s));
    EXPECT_EQ(Blocklist::parseLines(readFile(sealedCopies + "processes.txt")), processes);
}

TEST_F(Bypass, ANameMappedElsewhereInTheOwnersLinesIsTakenOut) {
    const std::string hosts = readFile("/etc/hosts");
    editFile("/etc/hosts",
             "127.0.0.2 polymarket.com mine.test\n127.0.0.3\vWWW.Polymarket.COM.\n" + hosts);
    EXPECT_TRUE(waitUntil([] { return logged("/etc/hosts", "127.0.0.2\tmine.test\n"); }, 10s));
    EXPECT_TRUE(logged("/etc/hosts", "# 127.0.0.3\vWWW.Polymarket.COM.\n"));
    EXPECT_EQ(resolve("polymarket.com"), (std::vector<std::string>{"0.0.0.0", "::"}));
    EXPECT_EQ(resolve("mine.test"), std::vector<std::string>{"127.0.0.2"});
    EXPECT_TRUE(loggedSoon(tamperLog, "/etc/hosts: listed names taken out of the owner's lines: "
                                      "polymarket.com, WWW.Polymarket.COM."));
}

// The hosts file carries no block on Linux: a block left from before the module is taken out,
// and stray markers never cost the owner's lines.
TEST_F(Bypass, StrayOrOldMarkersNeverCostTheOwnersLines) {
    const std::string begin =
        "# >>> tarnvold begin \u2014 managed by app.tarnvold.daemon, edits are reverted >>>";
    const std::string end = "# <<< tarnvold end <<<";
    const std::string owner = "127.0.0.1\tlocalhost\n10.9.9.9\tnas.home\n";
    editFile("/etc/hosts", begin + "\n" + owner);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(readFile("/etc/hosts"), begin + "\n" + owner);
    EXPECT_EQ(resolve("nas.home"), std::vector<std::string>{"10.9.9.9"});

    editFile("/etc/hosts",
             owner + begin + "\n0.0.0.0\tpolymarket.com\n" + end + "\n10.9.9.8\tprinter.home\n");
    EXPECT_TRUE(
        waitUntil([&] { return readFile("/etc/hosts").find(end) == std::string::npos; }, 10s));
    EXPECT_EQ(readFile("/etc/hosts"), owner + "\n10.9.9.8\tprinter.home\n");
    EXPECT_EQ(resolve("printer.home"), std::vector<std::string>{"10.9.9.8"});
    EXPECT_EQ(resolve("polymarket.com"), (std::vector<std::string>{"0.0.0.0", "::"}));
}

TEST_F(Bypass, WeakenedSettingsArePutBackAndAZeroUnlockLimitMeansOneMinute) {
    editFile(Config::path.data(), R"({"tickInterval": 86400, "blockVPNPorts": false,
        "enforceBrowserPolicy": false, "maxUnlockMinutes": 0})");
    EXPECT_TRUE(waitUntil(
        [] {
            return logged(tamperLog, "config.json: reverted weakening of blockVPNPorts, "
                                     "enforceBrowserPolicy, tickInterval");
        },
        10s))
        << readFile(tamperLog);
    const Config config = Config::decode(readFile(Config::path.data()));
    EXPECT_TRUE(config.blockVPNPorts);
    EXPECT_TRUE(config.enforceBrowserPolicy);
    EXPECT_EQ(config.tickInterval, 1);
    EXPECT_EQ(config.maxUnlockMinutes, 0); // stricter, so accepted
    EXPECT_TRUE(logged("/etc/pf.anchors/tarnvold", "# VPN control and data planes."));
    EXPECT_EQ(okMessage(Request{Request::Unlock{guardian, 30}}),
              "Unlocked for 1 min. Re-arms automatically.");

    // Only the guardian re-seals a weaker setting: edited while unlocked (an armed tick would
    // put it back first), sealed, then armed again.
    editFile(Config::path.data(), R"({"tickInterval": 1, "blockVPNPorts": false})");
    const auto reply = request(Request{Request::Seal{guardian}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<Response::Ok>(reply->value).message, "Blocklists re-sealed.");
    ASSERT_TRUE(request(Request{Request::Relock{}}));
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(Config::decode(readFile(Config::path.data())).blockVPNPorts);
    EXPECT_FALSE(logged("/etc/pf.anchors/tarnvold", "# VPN control and data planes."));
    EXPECT_EQ(denial(Request{Request::Seal{"wrong"}}), "Wrong password. Attempt 1.");
    EXPECT_TRUE(waitUntil(
        [] { return logged(tamperLog, "wrong guardian password on --seal (attempt 1)"); }, 5s));
}

TEST_F(Bypass, StateJsonGrantsNoUnlock) {
    // Edited while the daemon runs: put back within a tick.
    writeFile("/var/db/tarnvold/state.json",
              R"({"unlockedUntil":"2200-01-01T00:00:00Z","armedSince":"2026-01-01T00:00:00Z"})",
              0600);
    EXPECT_TRUE(waitUntil(
        [] { return logged(tamperLog, "state.json was changed or removed; restored"); }, 10s));
    EXPECT_EQ(readFile("/var/db/tarnvold/state.json").find("2200"), std::string::npos);
    EXPECT_EQ(status().mode, Mode::armed);

    // Edited while the daemon is down, every hour again: a state without its keyed digest
    // grants nothing.
    for (int restart = 0; restart < 2; ++restart) {
        ASSERT_EQ(run("/bin/launchctl", {"bootout", "system/app.tarnvold.daemon"}).status, 0);
        writeFile("/var/db/tarnvold/state.json",
                  R"({"unlockedUntil":"2026-12-31T00:00:00Z","armedSince":"2026-01-01T00:00:00Z"})",
                  0600);
        ASSERT_EQ(run("/bin/launchctl",
                      {"bootstrap", "system", "/Library/LaunchDaemons/app.tarnvold.daemon.plist"})
                      .status,
                  0);
        ASSERT_TRUE(waitUntil([] { return request(Request{Request::Status{}}).has_value(); }, 10s));
        EXPECT_EQ(status().mode, Mode::armed);
        EXPECT_FALSE(status().unlockedUntil);
        EXPECT_TRUE(namesBlocked());
        EXPECT_TRUE(loggedSoon(tamperLog, "state.json did not carry its keyed digest; armed"));
        EXPECT_EQ(readFile("/var/db/tarnvold/state.json").find("2026-12-31"), std::string::npos);
    }
}

// Edits made while no daemon runs, to the list, its sealed copy and the manifest together (or to
// the settings the same way): the manifest lacks its keyed digest, so the start rebuilds the seal
// from the shipped lists and the live files, and settings no weaker than the defaults, before
// any value is taken from them. A tick interval of a day is not kept.
TEST_F(Bypass, EditsMadeWhileNoDaemonRanTakeMoreThanATextEditor) {
    const auto domains = entriesOf("domains.txt");
    ASSERT_EQ(run("/bin/launchctl", {"bootout", "system/app.tarnvold.daemon"}).status, 0);
    const std::string shrunk = "polymarket.com\n";
    const std::string config = R"({"tickInterval": 86400, "blockVPNPorts": false})";
    for (const auto& [file, text] :
         {std::pair{lists + "domains.txt", shrunk}, std::pair{sealedCopies + "domains.txt", shrunk},
          std::pair{std::string("/usr/local/tarnvold/config.json"), config},
          std::pair{sealedCopies + "config.json", config}}) {
        writeFile(file, text, file.starts_with(sealedCopies) ? 0600 : 0644);
    }
    std::string manifest = readFile("/var/db/tarnvold/manifest.json");
    for (const auto& [name, text] :
         {std::pair{"domains.txt", shrunk}, std::pair{"config.json", config}}) {
        const std::string key = "\"" + std::string(name) + "\":\"";
        const auto at = manifest.find(key);
        ASSERT_NE(at, std::string::npos) << manifest;
        manifest.replace(
            at + key.size(), 64,
            run("/bin/sh", {"-c", "printf '%s' \"$1\" | sha256sum | cut -c1-64", "sh", text})
                .stdout.substr(0, 64));
    }
    writeFile("/var/db/tarnvold/manifest.json", manifest, 0600);
    ASSERT_EQ(run("/bin/launchctl",
                  {"bootstrap", "system", "/Library/LaunchDaemons/app.tarnvold.daemon.plist"})
                  .status,
              0);
    EXPECT_TRUE(waitUntil([&] { return entriesOf("domains.txt") == domains; }, 10s));
    EXPECT_TRUE(loggedSoon(tamperLog, "manifest.json did not carry its keyed digest; the seal "
                                      "was rebuilt from the shipped lists and the live files"));
    const Config now = Config::decode(readFile("/usr/local/tarnvold/config.json"));
    EXPECT_TRUE(now.blockVPNPorts);
    EXPECT_NE(now.tickInterval, 86400);
    // Ticks still come every few seconds: a removal is put back at once.
    ASSERT_TRUE(waitUntil([] { return request(Request{Request::Status{}}).has_value(); }, 10s));
    editFile(lists + "domains.txt", "polymarket.com\n");
    EXPECT_TRUE(waitUntil([&] { return entriesOf("domains.txt") == domains; }, 15s));
}

// Between two checks of the settings, a longer unlock limit written into config.json does not
// lengthen what the guardian's unlock grants (the check is half a minute away here); a stricter
// one counts at once.
TEST(SettingsBetweenTicks, AWeakerLimitWrittenSinceTheCheckGrantsNothingLonger) {
    install(guardian, R"({"tickInterval": 30, "maxUnlockMinutes": 20})");
    startDaemonJob();
    ASSERT_TRUE(waitUntil(namesBlocked, 10s)); // the first tick is over; the next is far
    writeFile("/usr/local/tarnvold/config.json",
              R"({"tickInterval": 30, "maxUnlockMinutes": 600})");
    EXPECT_EQ(okMessage(Request{Request::Unlock{guardian, 500}}),
              "Unlocked for 20 min. Re-arms automatically.");
    ASSERT_TRUE(okMessage(Request{Request::Relock{}}).size() > 0);
    writeFile("/usr/local/tarnvold/config.json", R"({"tickInterval": 30, "maxUnlockMinutes": 3})");
    EXPECT_EQ(okMessage(Request{Request::Unlock{guardian, 500}}),
              "Unlocked for 3 min. Re-arms automatically.");
}

TEST_F(Bypass, InstallingAgainKeepsTheOwnersEntries) {
    editFile(lists + "domains.txt", readFile(lists + "domains.txt") + "owner-added.test\n");
    EXPECT_TRUE(waitUntil(
        [] { return logged(daemonLog, "blocklist domains.txt extended with 1 entries"); }, 10s));
    install(guardian, R"({"tickInterval": 1})"); // copies the shipped lists over the live ones
    const auto domains = entriesOf("domains.txt");
    EXPECT_NE(std::find(domains.begin(), domains.end(), "owner-added.test"), domains.end());
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(entriesOf("domains.txt"), domains);
    EXPECT_EQ(resolve("owner-added.test"), (std::vector<std::string>{"0.0.0.0", "::"}));
}

TEST_F(Bypass, NoPathCanBeParkedWithSomethingThatIsNotAFile) {
    const std::string chrome = "/Library/Managed Preferences/com.google.Chrome.plist";
    const std::vector<std::pair<std::string, std::string>> parkings{
        {"/etc/hosts", "mkfifo /etc/hosts.new && mv /etc/hosts.new /etc/hosts"},
        {"/etc/hosts", "rm /etc/hosts && mkdir /etc/hosts"},
        {"/etc/hosts", "ln -sfn /nowhere /etc/hosts"},
        {"/etc/nsswitch.conf", "rm /etc/nsswitch.conf && mkdir /etc/nsswitch.conf"},
        {lists + "domains.txt", "ln -sfn /nowhere " + lists + "domains.txt"},
        {lists + "cidrs.txt", "rm " + lists + "cidrs.txt && mkdir " + lists + "cidrs.txt"},
        {"/Library/Managed Preferences",
         "rm -r '/Library/Managed Preferences' && touch '/Library/Managed Preferences'"},
        {chrome, "rm '" + chrome + "' && mkfifo '" + chrome + "'"},
    };
    const auto domains = entriesOf("domains.txt");
    const auto cidrs = entriesOf("cidrs.txt");
    for (const auto& [path, command] : parkings) {
        ASSERT_EQ(run("/bin/sh", {"-c", command}).status, 0) << command;
        EXPECT_TRUE(waitUntil(
            [&] { return logged(tamperLog, path + " was a") || logged(tamperLog, "txt was a"); },
            10s))
            << command;
        EXPECT_TRUE(waitUntil(
            [&] {
                return namesBlocked() && entriesOf("domains.txt") == domains &&
                       entriesOf("cidrs.txt") == cidrs && exists(chrome) &&
                       readFile(chrome).find("IncognitoModeAvailability") != std::string::npos;
            },
            10s))
            << command;
        EXPECT_EQ(resolve("polymarket.com"), (std::vector<std::string>{"0.0.0.0", "::"}))
            << command;
        ::truncate(tamperLog.c_str(), 0);
    }
    // What stood in the way was moved aside, not deleted.
    EXPECT_EQ(run("/bin/sh", {"-c", "ls -d /etc/hosts.displaced.*"}).status, 0);
}

// A mount over a file, or a flag that refuses its replacement, keeps the owner's version in place
// for as long as it stays: the content is written into the mounted file, the flag cleared.
TEST_F(Bypass, NoFileIsHeldByAMountOrAnImmutableFlag) {
    const std::string chrome = "/Library/Managed Preferences/com.google.Chrome.plist";
    const std::string anchor = "/etc/pf.anchors/tarnvold";
    const std::string jobPlist = "/Library/LaunchDaemons/app.tarnvold.daemon.plist";
    const std::string withoutBlock = "sed '/tarnvold begin/,/tarnvold end/d' ";
    const std::string nsswitch = "/etc/nsswitch.conf";
    const std::string withoutModule = "sed 's/tarnvold //' /etc/nsswitch.conf > /root/ns && ";
    const std::string index(NameServiceModule::indexPath);
    const std::string module(NameServiceModule::modulePath);
    // chattr may complain about a copied-up file of the overlay although it set the flag.
    const auto flag = [](const std::string& letter, const std::string& path) {
        return "chattr +" + letter + " '" + path + "' 2>/dev/null; lsattr -d '" + path +
               "' | grep -q '^[^ ]*" + letter + "'";
    };
    struct Attack {
        std::string path;
        std::string command;
        std::string found; // completes "<path> was "
        bool byWatchdog = false;
    };
    const std::vector<Attack> attacks{
        {nsswitch, withoutModule + "mount --bind /root/ns " + nsswitch,
         "a mount point; the content was written into the mounted file"},
        {nsswitch, withoutModule + "cat /root/ns > " + nsswitch + " && " + flag("i", nsswitch),
         "immutable; the flag was cleared and the file replaced"},
        {nsswitch, withoutModule + "cat /root/ns > " + nsswitch + " && " + flag("a", nsswitch),
         "append-only; the flag was cleared and the file replaced"},
        // Under the daemon's own directory: the mount goes at the start of the tick.
        {index,
         ": > /root/empty-index && mount --bind /root/empty-index " + index +
             " && mount -o remount,bind,ro " + index,
         "mounted over (overlay); unmounted"},
        {module, "echo >> " + module + " && " + flag("i", module),
         "immutable; the flag was cleared and the file replaced"},
        {"/etc/pf.conf",
         withoutBlock + "/etc/pf.conf > /root/plain-pf.conf && mount --bind /root/plain-pf.conf "
                        "/etc/pf.conf",
         "a mount point; the content was written into the mounted file"},
        {anchor, ": > " + anchor + " && " + flag("i", "/etc/pf.anchors"),
         "in a directory marked immutable (/etc/pf.anchors); the directory's flag was cleared "
         "and the file replaced"},
        {chrome, ": > /root/empty && mount --bind /root/empty '" + chrome + "'",
         "a mount point; the content was written into the mounted file"},
        {jobPlist, "echo >> " + jobPlist + " && " + flag("i", jobPlist),
         "immutable; the flag was cleared and the file replaced", true},
    };
    for (const auto& attack : attacks) {
        const std::string before = readFile(attack.path);
        // The daemon is held still while the attack is laid and checked: otherwise it may repair
        // the file between the edit and the flag, or clear the flag before the check sees it.
        const auto daemon = daemonPid();
        ASSERT_TRUE(daemon);
        ::kill(*daemon, SIGSTOP);
        const int laid = run("/bin/sh", {"-c", attack.command}).status;
        const std::string attacked = readFile(attack.path);
        ::kill(*daemon, SIGCONT);
        ASSERT_EQ(laid, 0) << attack.command;
        ASSERT_NE(attacked, before) << attack.command;
        if (attack.byWatchdog) {
            EXPECT_EQ(run(daemonExecutable, {"--watchdog"}).status, 0);
        }
        EXPECT_TRUE(loggedSoon(tamperLog, attack.path + " was " + attack.found))
            << attack.command << "\n"
            << readFile(tamperLog);
        EXPECT_TRUE(waitUntil([&] { return readFile(attack.path) == before; }, 10s))
            << attack.command;
        EXPECT_TRUE(namesBlocked()) << attack.command;
        EXPECT_EQ(resolve("polymarket.com"), (std::vector<std::string>{"0.0.0.0", "::"}))
            << attack.command;
        EXPECT_TRUE(waitUntil(anchorLoaded, 10s)) << attack.command;
        // The next attack starts from plain files again.
        run("/bin/sh", {"-c", "umount '" + attack.path + "' 2>/dev/null"});
        ASSERT_TRUE(waitUntil([&] { return readFile(attack.path) == before; }, 10s));
        ::truncate(tamperLog.c_str(), 0);
    }
}

// On Linux every lookup asks the sources of the hosts line of nsswitch.conf in turn: the module
// must be the first of them on the line that counts, for every user.
TEST_F(Bypass, HostLookupsThatSkipTheModuleAskItFirstAgain) {
    const std::string original = readFile("/etc/nsswitch.conf");
    const std::string hostsLine = "hosts:          tarnvold files dns";
    ASSERT_NE(original.find(hostsLine + "\n"), std::string::npos) << original;
    const std::vector<std::pair<std::string, std::string>> edits{
        {"hosts: files dns", "hosts: files dns"},
        {"hosts: dns tarnvold", "hosts: dns tarnvold"},
        {"hosts: tarnvold [SUCCESS=continue] files dns",
         "hosts: tarnvold [SUCCESS=continue] files dns"},
        // The last hosts line counts; "#" starts no comment there.
        {hostsLine + "\nhosts:\tfiles dns # the owner's",
         hostsLine + " | hosts:\tfiles dns # the owner's"},
    };
    for (const auto& [line, found] : edits) {
        std::string edited = original;
        edited.replace(edited.find(hostsLine), hostsLine.size(), line);
        editFile("/etc/nsswitch.conf", edited);
        EXPECT_TRUE(loggedSoon(tamperLog, "/etc/nsswitch.conf: host lookups did not ask "
                                          "Tarnvold's module first (" +
                                              found + "); put first"))
            << line;
        EXPECT_TRUE(waitUntil(namesBlocked, 10s)) << line;
        EXPECT_EQ(NameServiceSwitch::withModuleFirst(readFile("/etc/nsswitch.conf")), std::nullopt)
            << line;
        ::truncate(tamperLog.c_str(), 0);
    }

    // Readable by root alone, the file is no file to an ordinary user's programs, and the C
    // library's default would skip the module.
    ASSERT_EQ(::chmod("/etc/nsswitch.conf", 0600), 0);
    EXPECT_TRUE(loggedSoon(tamperLog, "/etc/nsswitch.conf could not be read by every user (mode "
                                      "0600); made readable"));
    EXPECT_EQ(runAsNobody("/usr/bin/getent", {"ahosts", "polymarket.com"}).stdout.substr(0, 8),
              "0.0.0.0 ");
}

// Whatever makes the loader take another file for the module, the file it really loaded is found
// by a lookup without privileges, and moved aside: a library of the module's name in
// /usr/local/lib, cached by ldconfig, or in a glibc-hwcaps directory, which the loader searches
// before the directory itself.
TEST_F(Bypass, AnImpostorOfTheModuleThatTheLoaderLoadsIsMovedAside) {
    const std::vector<std::pair<std::string, bool>> impostors{
        {"/usr/local/lib/libnss_tarnvold.so.2", true},
        {"/usr/lib/x86_64-linux-gnu/glibc-hwcaps/x86-64-v2/libnss_tarnvold.so.2", false},
    };
    for (const auto& [impostor, cached] : impostors) {
        const auto daemon = daemonPid();
        ASSERT_TRUE(daemon);
        ::kill(*daemon, SIGSTOP);
        std::filesystem::create_directories(std::filesystem::path(impostor).parent_path());
        ASSERT_EQ(run("/bin/cp", {TARNVOLD_PRELOAD_HARMLESS, impostor}).status, 0);
        if (cached) {
            ASSERT_EQ(run("/sbin/ldconfig", {}).status, 0);
        }
        EXPECT_EQ(resolve("polymarket.com"), std::vector<std::string>{}) << impostor;
        ::kill(*daemon, SIGCONT);
        EXPECT_TRUE(loggedSoon(
            tamperLog, impostor + " was loaded in place of Tarnvold's module; moved aside"));
        EXPECT_FALSE(exists(impostor));
        EXPECT_TRUE(namesBlocked()) << impostor;
        EXPECT_TRUE(status().hostsApplied);
    }
}

// The C library asks a name-service cache daemon, when its socket is there, before any source of
// nsswitch.conf: one of the owner's that answers every name is one program to start.
TEST_F(Bypass, ACacheDaemonThatAnswersBeforeTheModuleLosesItsSocket) {
    const std::string ready = "/tmp/nscd-ready";
    const auto daemon = daemonPid();
    ASSERT_TRUE(daemon);
    ::kill(*daemon, SIGSTOP);
    const pid_t server = ::fork();
    if (server == 0) {
        ::execl("/usr/bin/python3", "python3", TARNVOLD_SOURCE_DIR "/tests/system/nscd-answer.py",
                "203.0.113.7", ready.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_TRUE(waitUntil([&] { return exists(ready); }, 10s));
    EXPECT_EQ(runAsNobody("/usr/bin/getent", {"ahosts", "polymarket.com"}).stdout.substr(0, 12),
              "203.0.113.7 ")
        << "the server answers first";
    ::kill(*daemon, SIGCONT);
    EXPECT_TRUE(loggedSoon(tamperLog, "/var/run/nscd/socket answers name lookups before "
                                      "Tarnvold's module; removed"));
    EXPECT_FALSE(exists("/var/run/nscd/socket"));
    EXPECT_EQ(runAsNobody("/usr/bin/getent", {"ahosts", "polymarket.com"}).stdout.substr(0, 8),
              "0.0.0.0 ");
    EXPECT_TRUE(status().hostsApplied);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
}

// The loader's cache is root's to forge, and can name any file for the module: the daemon moves
// nothing that a package owns or that is no library. It says what it found and shows the layer
// out of force, as it is.
TEST_F(Bypass, AForgedLoaderCacheMovesNoFileOfThePackagesButIsSaid) {
    const std::string nft = "/usr/sbin/nft";
    ASSERT_TRUE(exists(nft));
    const std::string original = readFile("/etc/ld.so.cache");
    editFile("/etc/ld.so.cache", test::cacheWith({{"libnss_tarnvold.so.2", nft}}));
    EXPECT_TRUE(loggedSoon(tamperLog, nft + " was named in /etc/ld.so.cache in place of "
                                            "Tarnvold's module; not moved: it belongs to the "
                                            "package nftables"));
    EXPECT_TRUE(loggedSoon(tamperLog, "without Tarnvold's module loaded; listed names are not "
                                      "blocked"));
    EXPECT_TRUE(exists(nft));
    EXPECT_TRUE(waitUntil([] { return !status().hostsApplied; }, 5s));
    // Said once for as long as it stays.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(occurrences(readFile(tamperLog), "listed names are not blocked"), 1u);
    // Rebuilt, the cache gives the module again, and the layer is in force at the next tick.
    editFile("/etc/ld.so.cache", original);
    EXPECT_TRUE(waitUntil([] { return status().hostsApplied; }, 5s));
    EXPECT_TRUE(namesBlocked());
}

// A file system mounted over the daemon's directories hides its index, its lists and its state,
// and, read-only, makes every repair fail: it is taken away within a tick.
TEST_F(Bypass, AMountOverTheDaemonsDirectoriesIsTakenAway) {
    std::filesystem::create_directories("/tmp/empty");
    const struct {
        std::vector<std::vector<std::string>> mounts;
        std::vector<std::string> points;
    } cases[] = {
        {{{"-t", "tmpfs", "-o", "ro", "none", "/usr/local/tarnvold"}}, {"/usr/local/tarnvold"}},
        {{{"--bind", "-o", "ro", "/tmp/empty", "/usr/local/tarnvold/nss"},
          {"--bind", "-o", "ro", "/tmp/empty", "/usr/local/tarnvold/blocklists"}},
         {"/usr/local/tarnvold/nss", "/usr/local/tarnvold/blocklists"}},
        // Above the daemon's directories: not there at its start.
        {{{"-t", "tmpfs", "none", "/var/db"}}, {"/var/db"}},
    };
    for (const auto& each : cases) {
        const auto daemon = daemonPid();
        ASSERT_TRUE(daemon);
        ::kill(*daemon, SIGSTOP);
        for (const auto& arguments : each.mounts) {
            ASSERT_EQ(run("/bin/mount", arguments).status, 0) << arguments.back();
        }
        EXPECT_FALSE(exists(std::string(NameServiceModule::indexPath)) &&
                     exists("/var/db/tarnvold/credential.json"))
            << each.points.front() << ": the mount hides nothing";
        // With neither the index nor the list in sight, the module blocks what it carries.
        EXPECT_TRUE(namesBlocked()) << each.points.front() << ", before the daemon's tick";
        ::kill(*daemon, SIGCONT);
        for (const std::string& point : each.points) {
            EXPECT_TRUE(loggedSoon(tamperLog, point + " was mounted over (tmpfs); unmounted"))
                << point << "\n"
                << readFile(tamperLog);
        }
        EXPECT_TRUE(
            waitUntil([] { return exists(std::string(NameServiceModule::indexPath)); }, 5s));
        EXPECT_TRUE(exists("/var/db/tarnvold/credential.json"));
        EXPECT_TRUE(namesBlocked()) << each.points.front();
        EXPECT_EQ(readFile(tamperLog).find("could not be"), std::string::npos)
            << readFile(tamperLog);
    }
}

// A library in /etc/ld.so.preload is put into every program: one that answers lookups itself
// would do so before the module is asked.
TEST_F(Bypass, APreloadedLibraryThatAnswersLookupsIsTakenOut) {
    ASSERT_EQ(run("/bin/cp", {TARNVOLD_PRELOAD_RESOLVER, "/usr/local/lib/libquick.so"}).status, 0);
    ASSERT_EQ(run("/bin/cp", {TARNVOLD_PRELOAD_HARMLESS, "/usr/local/lib/libother.so"}).status, 0);
    const auto daemon = daemonPid();
    ASSERT_TRUE(daemon);
    ::kill(*daemon, SIGSTOP);
    writeFile("/etc/ld.so.preload", "/usr/local/lib/libother.so /usr/local/lib/libquick.so\n");
    EXPECT_EQ(resolve("polymarket.com"), std::vector<std::string>{}) << "the library answers";
    ::kill(*daemon, SIGCONT);
    EXPECT_TRUE(loggedSoon(tamperLog, "/etc/ld.so.preload: /usr/local/lib/libquick.so answers name "
                                      "lookups itself; taken out"));
    EXPECT_EQ(readFile("/etc/ld.so.preload"), "/usr/local/lib/libother.so\n");
    EXPECT_TRUE(namesBlocked());
}

} // namespace
} // namespace tarnvold::system
