// The list feed, fetched from a real HTTPS server on loopback whose certificate the sandbox
// trusts: what the lists take, what they refuse, who fetches, and that a bad server holds up
// nothing.

#include "Feed.hpp"
#include "HttpServer.hpp"
#include "Tarnvold.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/stat.h>

namespace tarnvold::system {
namespace {

using namespace std::chrono_literals;

const std::string guardian = "GUARD-PASS-1234";
const std::string host = "feeds.test";
const std::string address = "127.0.0.8";
const std::string url = "https://" + host + "/lists.feed";
const std::vector<std::string> nowhere{"0.0.0.0", "::"};
// Names that resolve (through /etc/hosts) until a feed lists them.
const std::vector<std::string> fresh{"fresh-casino.test", "mirror.fresh-casino.test",
                                     "another-bookmaker.test", "third-sportsbook.test"};
const std::string liveDomains = "/usr/local/tarnvold/blocklists/domains.txt";
const std::string sealedDomains = "/usr/local/tarnvold/.sealed/domains.txt";

const Feed::KeyPair& publisher() {
    static const Feed::KeyPair pair = *Feed::generateKeyPair();
    return pair;
}

std::string feed(std::int64_t sequence, std::vector<std::string> domains,
                 const Feed::KeyPair& key = publisher()) {
    Feed::Contents contents;
    contents.sequence = sequence;
    contents.made = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    contents.domains = std::move(domains);
    return *Feed::make(key.secretPem, contents);
}

// The processes running the network helper for a download ("--network-helper get URL LIMIT"),
// not the daemon's other helpers, such as its lookup probe.
std::vector<pid_t> helpers() {
    std::vector<pid_t> downloading;
    for (const pid_t pid : processesWithArgument("--network-helper")) {
        const std::string arguments = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        constexpr char get[] = "--network-helper\0get\0";
        if (arguments.find(std::string(get, sizeof get - 1)) != std::string::npos) {
            downloading.push_back(pid);
        }
    }
    return downloading;
}

// The Uid line of a process's status: real, effective, saved and file-system user.
std::string uidLine(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("\nUid:");
    return at == std::string::npos ? "" : status.substr(at + 1, status.find('\n', at + 1) - at - 1);
}

// The inodes of the sockets that the kernel's IPv4 and IPv6 TCP and UDP tables list.
std::set<std::string> inetSocketInodes() {
    std::set<std::string> inodes;
    for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
        const std::string text = readFile(std::string("/proc/net/") + table);
        for (std::size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size();
             at = text.find('\n', at + 1)) {
            const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
            std::vector<std::string> fields;
            for (std::size_t from = line.find_first_not_of(' '); from != std::string::npos;
                 from = line.find_first_not_of(' ', line.find(' ', from))) {
                fields.push_back(line.substr(from, line.find(' ', from) - from));
            }
            if (fields.size() > 9) {
                inodes.insert(fields[9]);
            }
        }
    }
    return inodes;
}

// The network sockets a process holds: its descriptors that name a socket in those tables.
std::vector<std::string> inetSocketsOf(pid_t pid) {
    const auto inodes = inetSocketInodes();
    std::vector<std::string> found;
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(directory.c_str());
    while (const dirent* entry = fds != nullptr ? ::readdir(fds) : nullptr) {
        char target[256] = {};
        const std::string link = directory + "/" + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string_view(target).starts_with("socket:[")) {
            const std::string inode(target + 8, std::strlen(target) - 9);
            if (inodes.contains(inode)) {
                found.push_back(target);
            }
        }
    }
    if (fds != nullptr) {
        ::closedir(fds);
    }
    return found;
}

class ListFeedUpdates : public ::testing::Test {
protected:
    void SetUp() override {
        const test::TlsIdentity identity = test::makeSelfSigned(host);
        trustCertificate(identity.certificatePem);
        std::string hosts = readFile("/etc/hosts") + address + " " + host + "\n";
        for (const std::string& name : fresh) {
            hosts += "127.0.0.9 " + name + "\n";
        }
        writeFile("/etc/hosts", hosts);
        server.emplace(address, 443, identity);
    }

    void start() {
        install(guardian, R"({"tickInterval": 1, "listFeedURL": ")" + url +
                              R"(", "listFeedPublicKey": ")" + publisher().publicKey + "\"}");
        startDaemonJob();
    }

    // Starts the daemon again, which fetches the feed at its start, and waits for the fetch.
    void restartAndFetch() {
        const std::size_t before = server->received().size();
        ASSERT_EQ(
            run("/bin/launchctl", {"kickstart", "-k", "system/app.tarnvold.daemon"}, 30).status, 0);
        ASSERT_TRUE(waitUntil([&] { return server->received().size() > before; }, 15s));
    }

    std::optional<test::HttpServer> server;
};

TEST_F(ListFeedUpdates, ASignedFeedIsFetchedByNobodySealedAndItsNamesBlockedInTheSameTick) {
    for (const std::string& name : fresh) {
        EXPECT_EQ(resolve(name), std::vector<std::string>{"127.0.0.9"}) << name;
    }
    server->respondWithBody(
        feed(42, {"fresh-casino.test", "another-bookmaker.test", "third-sportsbook.test"}));
    start();
    ASSERT_TRUE(waitUntil([] { return status().listFeedSequence == 42; }, 15s))
        << readFile("/var/log/tarnvold.log");
    // The tick that took the feed also wrote the names' block, before its status was published.
    for (const std::string& name : fresh) {
        EXPECT_EQ(resolve(name), nowhere) << name;
    }
    for (const std::string& list : {liveDomains, sealedDomains}) {
        const std::string text = readFile(list);
        EXPECT_NE(text.find("\n# from list feed 42\nfresh-casino.test\nanother-bookmaker.test\n"
                            "third-sportsbook.test\n"),
                  std::string::npos)
            << list;
    }
    EXPECT_NE(readFile("/var/log/tarnvold.log")
                  .find("lists updated from feed 42: 3 domains, 0 networks added"),
              std::string::npos);

    // The connection was the helper's, as nobody: the daemon, root, holds no network socket.
    const auto daemon = daemonPid();
    ASSERT_TRUE(daemon);
    EXPECT_EQ(inetSocketsOf(*daemon), std::vector<std::string>{});
    const auto received = server->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].target, "/lists.feed");
    EXPECT_EQ(received[0].clientUid, 65534u);

    const CommandResult shown = run(daemonExecutable, {"--status"});
    EXPECT_NE(shown.stdout.find("Lists updated less than a minute ago from feed 42\n"),
              std::string::npos)
        << shown.stdout;
}

TEST_F(ListFeedUpdates, AnotherKeyAnOlderFeedOrAShorterOneTakesNothingAway) {
    server->respondWithBody(feed(42, {"fresh-casino.test", "another-bookmaker.test"}));
    start();
    ASSERT_TRUE(waitUntil([] { return status().listFeedSequence == 42; }, 15s));
    const std::string taken = readFile(liveDomains);

    const Feed::KeyPair stranger = *Feed::generateKeyPair();
    struct Refused {
        std::string feed;
        std::string failure;
    };
    for (const Refused& refused :
         {Refused{feed(43, {"third.test"}, stranger), "signature does not match"},
          Refused{feed(41, {"third.test"}), "feed 41 is not newer than feed 42"}}) {
        server->respondWithBody(refused.feed);
        restartAndFetch();
        ASSERT_TRUE(waitUntil([&] { return status().listUpdateFailure == refused.failure; }, 10s))
            << refused.failure;
        EXPECT_EQ(readFile(liveDomains), taken);
        EXPECT_EQ(status().listFeedSequence, 42);
    }

    // A newer feed that lists fewer entries adds what it has and removes nothing.
    server->respondWithBody(feed(43, {"fresh-casino.test"}));
    restartAndFetch();
    ASSERT_TRUE(waitUntil([] { return status().listFeedSequence == 43; }, 10s));
    EXPECT_EQ(status().listUpdateFailure, std::nullopt);
    EXPECT_EQ(readFile(liveDomains), taken);
    EXPECT_EQ(resolve("another-bookmaker.test"), nowhere);
}

TEST_F(ListFeedUpdates, AServerThatNeverAnswersHoldsUpNoTickAndNoStatus) {
    server->answer(test::HttpServer::Answer::silent);
    start();
    // Connected: past the helper's first step, which gives up root.
    ASSERT_TRUE(waitUntil([&] { return server->connections() > 0 && !helpers().empty(); }, 15s));
    const pid_t helper = helpers().front();
    EXPECT_EQ(uidLine(helper), "Uid:\t65534\t65534\t65534\t65534");
    // The connection is the helper's (which shows the probe sees one), none is the daemon's.
    EXPECT_EQ(inetSocketsOf(helper).size(), 1u);
    EXPECT_EQ(inetSocketsOf(*daemonPid()), std::vector<std::string>{});
    // Nor is it in root's group.
    EXPECT_EQ(readFile("/proc/" + std::to_string(helper) + "/status").find("Gid:\t0"),
              std::string::npos);

    // While it waits: a status is answered, and a list cut short is put back within ticks.
    EXPECT_TRUE(request(Request{Request::Status{}}).has_value());
    const std::string domains = readFile(liveDomains);
    writeFile(liveDomains, "# emptied\n");
    EXPECT_TRUE(waitUntil([&] { return readFile(liveDomains) == domains; }, 10s));
    EXPECT_EQ(helpers(), std::vector<pid_t>{helper}) << "the helper was still waiting";
}

TEST_F(ListFeedUpdates, AServerThatSendsForeverIsCutOffAtTheLimit) {
    server->answer(test::HttpServer::Answer::endless);
    start();
    ASSERT_TRUE(waitUntil(
        [] {
            return status().listUpdateFailure ==
                   std::optional<std::string>("the download is larger than 16 MiB");
        },
        30s))
        << readFile("/var/log/tarnvold.log");
    EXPECT_EQ(status().listFeedSequence, std::nullopt);
    EXPECT_TRUE(helpers().empty());
}

} // namespace
} // namespace tarnvold::system
