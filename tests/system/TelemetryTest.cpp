// Opt-in counters posted to a real HTTPS server on loopback whose certificate the sandbox
// trusts, checked from the server's side and through the daemon's files.

#include "reporting/Telemetry.hpp"

#include "HttpServer.hpp"
#include "Tarnvold.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace tarnvold::system {
namespace {

using namespace std::chrono_literals;

const std::string guardian = "GUARD-PASS-1234";
const std::string host = "telemetry.test";
// The server listens on this loopback address, and the pass-rule checks below expect it alone in
// the telemetry table.
const std::string address = "127.0.0.7";
const std::string endpoint = "https://" + host + "/api/telemetry";
const std::string identityFile = "/var/db/tarnvold/telemetry-identity.json";
const std::string countersFile = "/var/db/tarnvold/telemetry-counters.json";
const std::string lastSentFile = "/var/db/tarnvold/telemetry-last-sent";
// What the DNS server of the sandbox answers (dns-answer.py): the endpoint's name at the server.
const std::string dnsAnswers = "/tmp/dns-answers";

std::string config(bool enabled) {
    return std::string(R"({"tickInterval": 1, "telemetryEnabled": )") +
           (enabled ? "true" : "false") + R"(, "telemetryEndpoint": ")" + endpoint + "\"}";
}

// Backdates the last-sent stamp in the daemon's own format, which sets whether a post is due: 60 s
// ago is not, 25 h ago is.
std::string secondsAgo(std::chrono::seconds age) {
    return Telemetry::formatLastSent(std::chrono::system_clock::now() - age);
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Keeps the permission and special bits and drops the file type; a missing file leaves info
    // zeroed and reads as 0.
    return info.st_mode & 07777;
}

class TelemetryPosts : public ::testing::Test {
protected:
    void SetUp() override {
        const test::TlsIdentity identity = test::makeSelfSigned(host);
        // All of this precedes start, so the daemon's first tick finds the certificate trusted and
        // the endpoint's name resolvable.
        trustCertificate(identity.certificatePem);
        // The post goes where the name-service switch says; the pass rule takes the endpoint's
        // addresses from DNS.
        writeFile("/etc/hosts", readFile("/etc/hosts") + address + " " + host + "\n");
        writeFile(dnsAnswers, host + " " + address + "\n");
        writeFile("/etc/resolv.conf", "nameserver 127.0.0.53\n");
        spawn({"/usr/bin/python3", std::string(TARNVOLD_SOURCE_DIR) + "/tests/system/dns-answer.py",
               dnsAnswers, "/tmp/dns-ready"});
        // A fatal failure in SetUp skips the test body.
        ASSERT_TRUE(waitUntil([] { return exists("/tmp/dns-ready"); }, 10s));
        // The server is built last, on address port 443 with the self-signed identity.
        server.emplace(address, 443, identity);
    }

    void start(bool enabled, const std::string& lastSent = "") {
        install(guardian, config(enabled));
        if (!lastSent.empty()) {
            // The stamp is written after install and before the job starts, so the daemon's first
            // tick already sees it.
            writeFile(lastSentFile, lastSent, 0600);
        }
        startDaemonJob();
    }

    bool posts(std::size_t count, std::chrono::milliseconds limit = 15s) {
        // Counts every request the server received, whatever it answered.
        return waitUntil([&] { return server->received().size() >= count; }, limit);
    }

    std::optional<test::HttpServer> server;
};

TEST_F(TelemetryPosts, AFreshOptInPostsOnceWithOnlyAnonymousKeys) {
    start(true);
    ASSERT_TRUE(posts(1)) << readFile("/var/log/tarnvold.log");
    // After a successful post the counters are cleared to "{}" and the stamp is written; the test
    // waits for both.
    ASSERT_TRUE(
        waitUntil([] { return readFile(countersFile) == "{}" && exists(lastSentFile); }, 10s))
        << readFile(countersFile);
    std::this_thread::sleep_for(3s); // more ticks: the day has not passed
    const auto received = server->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/api/telemetry");
    EXPECT_EQ(received[0].header("content-type"), "application/json");
    // Sent by the network helper as nobody: the daemon, root, opens no connection of its own.
    EXPECT_EQ(received[0].clientUid, 65534u);

    // ordered_json keeps the keys in the order sent, so the check below fixes their order as well
    // as their set.
    const auto body = nlohmann::ordered_json::parse(received[0].body);
    std::vector<std::string> keys;
    for (const auto& item : body.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"installID", "version", "os", "firstSeen", "sentAt",
                                              "counts", "mode"}));
    // installID must be an uppercase hexadecimal UUID in 8-4-4-4-12 groups.
    EXPECT_TRUE(std::regex_match(body["installID"].get<std::string>(),
                                 std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
    EXPECT_EQ(body["version"], "1.0");
    EXPECT_EQ(body["mode"], "armed");
    EXPECT_EQ(body["counts"]["heartbeat"], 1);
    // Any counter name outside the known set, or a value that is not an unsigned integer, fails
    // the test.
    for (const auto& count : body["counts"].items()) {
        static const std::set<std::string> known{
            "installed",     "armed",           "unlock_requested", "unlock_granted",
            "unlock_denied", "tamper_detected", "uninstalled",      "heartbeat"};
        EXPECT_TRUE(known.contains(count.key())) << count.key();
        EXPECT_TRUE(count.value().is_number_unsigned()) << count.key();
    }
    EXPECT_TRUE(Wire::parseTimestamp(body["firstSeen"].get<std::string>()));
    EXPECT_TRUE(Wire::parseTimestamp(body["sentAt"].get<std::string>()));
    EXPECT_TRUE(received[0].body.ends_with("}\n"));

    const auto identity = Wire::decode<Telemetry::Identity>(readFile(identityFile));
    EXPECT_EQ(identity.installID, body["installID"]);
    EXPECT_EQ(Wire::formatTimestamp(identity.firstSeen), body["firstSeen"]);
    const auto sent = Telemetry::parseLastSent(readFile(lastSentFile));
    ASSERT_TRUE(sent);
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *sent), 30s);
    // All three telemetry files must be readable and writable by their owner alone.
    for (const std::string& path : {identityFile, countersFile, lastSentFile}) {
        EXPECT_EQ(modeOf(path), 0600u) << path;
    }
}

// A wrong password for an unlock is an unlock denial; one for a re-seal is no unlock, and only
// a tamper finding.
TEST_F(TelemetryPosts, DeniedAndGrantedUnlocksAreCountedButNotAWrongSeal) {
    // A stamp a minute old means no post is due, so the counters build up in the file instead of
    // being sent and cleared.
    start(true, secondsAgo(60s));
    // Two wrong guesses: a third would start a lock-out.
    EXPECT_NE(denial(Request{Request::Unlock{"wrong", 5}}), "");
    EXPECT_NE(denial(Request{Request::Seal{"wrong"}}), "");
    EXPECT_NE(okMessage(Request{Request::Unlock{guardian, 5}}), "");
    // The file is read only after the last event, the granted unlock, appears in it.
    ASSERT_TRUE(waitUntil(
        [] {
            const auto counts = Telemetry::decodeCounts(readFile(countersFile));
            return counts.contains("unlock_granted");
        },
        10s));
    const auto counts = Telemetry::decodeCounts(readFile(countersFile));
    EXPECT_EQ(counts.at("unlock_denied"), 1);
    EXPECT_EQ(counts.at("unlock_granted"), 1);
    // Each wrong password is also a tamper finding.
    EXPECT_GE(counts.at("tamper_detected"), 2);
    EXPECT_EQ(server->connections(), 0); // the last post is a minute old
}

TEST_F(TelemetryPosts, AFailedPostChangesNothingAndIsRetriedOnTheNextTick) {
    server->respondWith(500);
    install(guardian, config(true));
    // The counters are seeded before the job starts, so the first post carries armed 3.
    writeFile(countersFile, R"({"armed":3})", 0600);
    startDaemonJob();
    // Two posts against 500 answers show a retry on a later tick. The kept count and the missing
    // stamp show the failure changed nothing.
    ASSERT_TRUE(posts(2));
    EXPECT_EQ(Telemetry::decodeCounts(readFile(countersFile)).at("armed"), 3);
    EXPECT_FALSE(exists(lastSentFile));
    const auto received = server->received();
    EXPECT_EQ(nlohmann::json::parse(received[0].body)["counts"]["armed"], 3);
    EXPECT_EQ(nlohmann::json::parse(received[1].body)["installID"],
              nlohmann::json::parse(received[0].body)["installID"]);

    server->respondWith(200);
    // Once the server answers 200, the stamp appears and the sent armed count leaves the file.
    ASSERT_TRUE(waitUntil([] { return exists(lastSentFile); }, 10s));
    ASSERT_TRUE(waitUntil(
        [] { return !Telemetry::decodeCounts(readFile(countersFile)).contains("armed"); }, 5s))
        << readFile(countersFile);
}

TEST_F(TelemetryPosts, APostIsDueOnlyADayAfterTheLastOne) {
    start(true, secondsAgo(23h));
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(server->connections(), 0);
    // The stamp is rewritten under the running daemon with no restart, and a post follows within
    // the default 15 s.
    writeFile(lastSentFile, secondsAgo(25h), 0600);
    EXPECT_TRUE(posts(1));
}

TEST_F(TelemetryPosts, ACorruptIdentityIsReplaced) {
    install(guardian, config(true));
    // The identity is a truncated JSON object; afterwards the file must decode and hold the
    // installID that was posted.
    writeFile(identityFile, "{\"installID\": ", 0600);
    startDaemonJob();
    ASSERT_TRUE(posts(1));
    ASSERT_TRUE(waitUntil([] { return exists(lastSentFile); }, 10s));
    const auto identity = Wire::decode<Telemetry::Identity>(readFile(identityFile));
    EXPECT_EQ(nlohmann::json::parse(server->received()[0].body)["installID"], identity.installID);
}

TEST_F(TelemetryPosts, OffMeansNoFileAndNoConnection) {
    start(false);
    // A wrong unlock is an event that would be counted if telemetry were on, yet no file may
    // appear.
    EXPECT_NE(denial(Request{Request::Unlock{"wrong", 5}}), "");
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(server->connections(), 0);
    for (const std::string& path : {identityFile, countersFile, lastSentFile}) {
        EXPECT_FALSE(exists(path)) << path;
    }
    // With telemetry off, the anchor has no telemetry table at all.
    EXPECT_EQ(readFile("/etc/pf.anchors/tarnvold").find("bm_telemetry"), std::string::npos);
}

TEST_F(TelemetryPosts, TheEndpointIsLetThroughThePacketFilterFirst) {
    start(true, secondsAgo(60s));
    ASSERT_TRUE(waitUntil([] { return status().pfActive; }, 10s));
    const std::string anchor = readFile("/etc/pf.anchors/tarnvold");
    EXPECT_NE(anchor.find("table <bm_telemetry> persist { " + address + " }\n"), std::string::npos)
        << anchor;
    const auto pass = anchor.find("pass out quick proto tcp from any to <bm_telemetry> port 443");
    ASSERT_NE(pass, std::string::npos);
    // A quick rule ends evaluation at its match, so the pass rule takes effect only if it comes
    // before the first line starting with block.
    EXPECT_LT(pass, anchor.find("\nblock "));
    // The anchor's text is also checked against the rules pfctl reports as loaded.
    const CommandResult rules = run("/sbin/pfctl", {"-a", "tarnvold", "-s", "rules"});
    EXPECT_NE(rules.stdout.find("<bm_telemetry>"), std::string::npos) << rules.stdout;
}

// The owner maps the endpoint's name to an address of his choice in /etc/hosts, and his DNS
// server answers with a listed resolver among the endpoint's addresses: the pass rule ahead of
// every block takes neither, and the resolver's port 443 stays closed.
TEST_F(TelemetryPosts, ThePassRuleTakesNoOwnersLineAndNoListedAddress) {
    const std::string resolver = "127.0.0.9";
    // The owner's mapping goes first in /etc/hosts, so lookups through the file meet it before the
    // test's own line.
    writeFile("/etc/hosts", "127.0.0.8 " + host + "\n" + readFile("/etc/hosts"));
    writeFile(dnsAnswers, host + " " + resolver + " " + address + "\n");
    // A real listener on the resolver's port 443, so a connect that fails below is stopped by the
    // packet filter, not by a closed port.
    Listener resolverHttps(resolver, 443);
    start(true, secondsAgo(60s));
    ASSERT_TRUE(waitUntil([] { return status().pfActive; }, 10s));
    // The resolver is listed while the daemon runs, through a one-step replace, so the daemon
    // never reads half a list.
    editFile("/usr/local/tarnvold/blocklists/doh.txt",
             readFile("/usr/local/tarnvold/blocklists/doh.txt") + resolver + "\n");
    const std::string table = "table <bm_telemetry> persist { " + address + " }\n";
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string anchor = readFile("/etc/pf.anchors/tarnvold");
            // Both must hold: the telemetry table keeps the endpoint's address alone, and the
            // resolver ends some other set in the anchor.
            return anchor.find(table) != std::string::npos &&
                   anchor.find(", " + resolver + " }") != std::string::npos;
        },
        10s))
        << readFile("/etc/pf.anchors/tarnvold");
    EXPECT_TRUE(waitUntil(
        [&] {
            return readFile("/var/db/tarnvold/tamper.log")
                       .find("\ttelemetry endpoint " + host + " resolved to " + resolver +
                             ", which the lists block; it is not let through\n") !=
                   std::string::npos;
        },
        10s));
    // Polled, since the block holds only once the reloaded rules are active.
    EXPECT_TRUE(waitUntil([&] { return !canConnect(resolver, 443, 300ms); }, 10s));
    EXPECT_EQ(readFile("/etc/pf.anchors/tarnvold").find("127.0.0.8"), std::string::npos);
}

} // namespace
} // namespace tarnvold::system
