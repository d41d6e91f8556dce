// The guardian lets one wrongly listed site through: its name resolves and a connection to it
// passes, for every user, while its parent and its siblings stay blocked; only the guardian's
// password adds an exception, and one written into allowed.txt by any other means does not hold.

#include "seal/AllowedSites.hpp"

#include "HttpServer.hpp"
#include "Tarnvold.hpp"
#include "seal/KeyedDigest.hpp"

#include <gtest/gtest.h>

namespace tarnvold::system {
namespace {

using namespace std::chrono_literals;

const std::string guardian = "GUARD-PASS-1234";
const std::string allowedFile = "/usr/local/tarnvold/blocklists/allowed.txt";
// A name under a listed domain, and two that must stay blocked beside it.
const std::string site = "news.polymarket.com";
const std::string sibling = "clob.polymarket.com";
const std::string parent = "polymarket.com";
const std::vector<std::string> nowhere{"0.0.0.0", "::"};
const std::string dnsAnswers = "/tmp/dns-answers";

Request allow(const std::string& password, const std::string& name) {
    return Request{Request::Allow{password, name}};
}

// The sites a status shows, or nothing while no daemon answers (a restart).
std::optional<std::vector<std::string>> shownSites() {
    const auto reply = request(Request{Request::Status{}});
    if (!reply || !std::holds_alternative<Status>(reply->value)) {
        return std::nullopt;
    }
    return std::get<Status>(reply->value).allowedSites;
}

void restartDaemon() {
    ASSERT_EQ(run("/bin/launchctl", {"bootout", "system/app.tarnvold.daemon"}).status, 0);
    ASSERT_EQ(run("/bin/launchctl",
                  {"bootstrap", "system", "/Library/LaunchDaemons/app.tarnvold.daemon.plist"})
                  .status,
              0);
    ASSERT_TRUE(waitUntil([] { return shownSites().has_value(); }, 15s));
}

class AllowedSites : public ::testing::Test {
protected:
    void SetUp() override {
        // Every name is at this machine, as a DNS server of the network would answer it.
        std::string answers;
        for (const std::string& name : {site, sibling, parent}) {
            answers += name + " 127.0.0.1\n";
        }
        writeFile(dnsAnswers, answers);
        writeFile("/etc/resolv.conf", "nameserver 127.0.0.53\n");
        spawn({"/usr/bin/python3", std::string(TARNVOLD_SOURCE_DIR) + "/tests/system/dns-answer.py",
               dnsAnswers, "/tmp/dns-ready"});
        ASSERT_TRUE(waitUntil([] { return exists("/tmp/dns-ready"); }, 10s));
        server.emplace("127.0.0.1", 0, test::makeSelfSigned(site));
        ASSERT_EQ(fetch(site), 0) << "reached before the install";
        install(guardian, R"({"tickInterval": 1})");
        startDaemonJob();
        ASSERT_TRUE(waitUntil([] { return status().connectionNamesJudged.value_or(false); }, 10s));
        ASSERT_TRUE(waitUntil([] { return resolve(site) == nowhere; }, 10s));
    }

    // curl's exit status for https://NAME:PORT/ as the user nobody, the name looked up as any
    // program looks it up (or, with address, at that address: the lookup gone around).
    int fetch(const std::string& name, const std::string& address = "") const {
        const std::string port = std::to_string(server->port());
        std::vector<std::string> arguments{"-sk", "-o", "/dev/null", "--max-time", "10"};
        if (!address.empty()) {
            arguments.insert(arguments.end(), {"--resolve", name + ":" + port + ":" + address});
        }
        arguments.push_back("https://" + name + ":" + port + "/");
        return runAsNobody("/usr/bin/curl", arguments).status;
    }

    // Whether the name is blocked in both ways: no address, and no connection at its address.
    bool blocked(const std::string& name) const {
        return resolve(name) == nowhere && fetch(name, "127.0.0.1") != 0;
    }

    std::optional<test::HttpServer> server;
};

TEST_F(AllowedSites, OnlyTheGuardiansPasswordLetsTheOneNameThroughAndTakingItBackBlocksIt) {
    EXPECT_EQ(denial(allow("guess", site)), "Wrong password. Attempt 1.");
    EXPECT_EQ(status().failedAttempts, 1);
    EXPECT_TRUE(tamperLogShows("wrong guardian password on --allow (attempt 1)"));
    EXPECT_TRUE(blocked(site));
    EXPECT_TRUE(status().allowedSites.empty());
    // What is no site is refused before the password is looked at: no guess is spent on it.
    EXPECT_EQ(denial(allow("guess", "polymarket")), "Not a site: a single label is no site.");
    EXPECT_EQ(denial(allow("guess", "*.com")), "Not a site: a single label is no site.");
    EXPECT_EQ(status().failedAttempts, 1);

    EXPECT_EQ(okMessage(allow(guardian, "News.Polymarket.com.")), "Allowed " + site + ".");
    EXPECT_EQ(resolve(site), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(fetch(site), 0) << "the name looked up and the connection judged";
    for (const std::string& name : {sibling, parent, "www." + site}) {
        EXPECT_TRUE(blocked(name)) << name;
    }
    EXPECT_EQ(status().allowedSites, std::vector<std::string>{site});
    const CommandResult printed = run(daemonExecutable, {"--status"});
    EXPECT_NE(printed.stdout.find("1 site allowed by the guardian:\n  " + site + "\n"),
              std::string::npos)
        << printed.stdout;
    EXPECT_NE(readFile("/var/log/tarnvold.log").find("INFO  the guardian allowed " + site + "\n"),
              std::string::npos);

    // Taking it back needs no password: it only tightens the block.
    const CommandResult taken = runAsNobody(daemonExecutable, {"--disallow", site});
    EXPECT_EQ(taken.status, 0) << taken.stderr;
    EXPECT_EQ(taken.stdout, site + " is blocked again.\n");
    EXPECT_TRUE(blocked(site));
    EXPECT_TRUE(status().allowedSites.empty());
}

TEST_F(AllowedSites, ADomainWithEverythingUnderItAndANameNoListNames) {
    EXPECT_EQ(okMessage(allow(guardian, "*.polymarket.com")), "Allowed *.polymarket.com.");
    for (const std::string& name : {site, sibling, parent}) {
        EXPECT_EQ(fetch(name), 0) << name;
    }
    EXPECT_TRUE(blocked("kalshi.com")) << "another listed domain";
    EXPECT_EQ(okMessage(allow(guardian, "example.org")),
              "Allowed example.org, which no list names: the exception changes nothing.");
    EXPECT_EQ(status().allowedSites, (std::vector<std::string>{"*.polymarket.com", "example.org"}));
}

TEST_F(AllowedSites, ASiteWrittenInByHandIsTakenOutAndOnlyTheKeyedDigestCarriesOneOverARestart) {
    ASSERT_EQ(okMessage(allow(guardian, site)), "Allowed " + site + ".");
    const std::string written = readFile(allowedFile);
    EXPECT_EQ(written, tarnvold::AllowedSites::render({site}));

    // Added by hand while the daemon runs: taken out within a tick, the rest kept.
    editFile(allowedFile, written + "*.polymarket.com\n");
    EXPECT_TRUE(tamperLogShows(
        "allowed.txt: *.polymarket.com added without the guardian; taken out again"));
    EXPECT_TRUE(waitUntil([&] { return readFile(allowedFile) == written; }, 5s));
    EXPECT_TRUE(blocked(sibling));
    EXPECT_EQ(fetch(site), 0);

    // Over a restart the exception holds with its keyed digest.
    restartDaemon();
    EXPECT_TRUE(waitUntil([] { return shownSites() == std::vector<std::string>{site}; }, 15s));
    EXPECT_TRUE(waitUntil([this] { return fetch(site) == 0; }, 15s));

    // Edited while no daemon runs, without the key: no site at all is trusted at the start.
    ASSERT_EQ(run("/bin/launchctl", {"bootout", "system/app.tarnvold.daemon"}).status, 0);
    writeFile(allowedFile, written + "*.polymarket.com\n");
    ASSERT_EQ(run("/bin/launchctl",
                  {"bootstrap", "system", "/Library/LaunchDaemons/app.tarnvold.daemon.plist"})
                  .status,
              0);
    ASSERT_TRUE(waitUntil([] { return shownSites().has_value(); }, 15s));
    EXPECT_TRUE(tamperLogShows(
        "allowed.txt does not carry its keyed digest; no site is allowed, the file was written "
        "empty"));
    EXPECT_TRUE(waitUntil([this] { return blocked(site); }, 15s));
    EXPECT_TRUE(blocked(sibling));
    EXPECT_TRUE(status().allowedSites.empty());
    EXPECT_TRUE(
        KeyedDigest::holds(std::string(KeyedDigest::keyFile), allowedFile, readFile(allowedFile)));
}

CommandResult allowAtTerminal(const std::string& name, const std::string& typed) {
    return runAtTerminal(std::string(daemonExecutable) + " --allow " + name,
                         "Guardian password: ", typed);
}

TEST_F(AllowedSites, TheCommandAsksForThePasswordAndTheDaemonDecides) {
    const CommandResult wrong = allowAtTerminal(site, "guess");
    EXPECT_NE(wrong.stdout.find("Wrong password. Attempt 1."), std::string::npos) << wrong.stdout;
    EXPECT_EQ(status().failedAttempts, 1);
    const CommandResult right = allowAtTerminal(site, guardian);
    EXPECT_EQ(right.status, 0) << right.stdout;
    EXPECT_EQ(right.stdout.find(guardian), std::string::npos) << "the password was echoed";
    EXPECT_NE(right.stdout.find("Allowed " + site + "."), std::string::npos) << right.stdout;
    EXPECT_EQ(fetch(site), 0);
    const CommandResult malformed = run(daemonExecutable, {"--allow", "1.2.3.4"});
    EXPECT_EQ(malformed.status, 2);
    EXPECT_EQ(malformed.stderr, "Not a site: an address is no site.\n");
}

} // namespace
} // namespace tarnvold::system
