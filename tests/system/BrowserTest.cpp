// What the person sees: a real browser (Debian's headless Chromium) reaches a listed gambling site
// before the install and cannot once armed, while other sites still load; an unlock window lets
// it through and re-arming closes it again. Names are answered by a local DNS server (dnsmasq),
// as a provider's resolver would answer them, and the sites are served over TLS on addresses of
// their own (never 0.0.0.0, which on Linux reaches whatever listens locally).

#include "HttpServer.hpp"
#include "Tarnvold.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarnvold::system {
namespace {

using namespace std::chrono_literals;

const std::string guardian = "GUARD-PASS-1234";
const std::string browser = "/usr/bin/chromium";
const std::string firefox = "/usr/bin/firefox-esr";
const std::string listedName = "1xbet.com"; // in the shipped domains.txt
const std::string unlistedName = "library.example";
const std::string listedAddress = "127.0.0.50";
const std::string unlistedAddress = "127.0.0.51";
const std::string listedNetwork = "127.0.0.52";     // added to cidrs.txt, reached by number
const std::string mirror = "live.eu." + listedName; // under it, in no prefix list

// A site: a TLS server on its own address that counts the requests it gets.
struct Site {
    Site(const std::string& address, const std::string& name)
        : server(address, 0, test::makeSelfSigned(name)) {}
    test::HttpServer server;
};

// Whether one headless Chromium run reaches the site within the time: its server gets the
// request. The browser is ended as soon as it has, or when the time is up. asNobody: run by an
// ordinary user (nobody) instead of root; options: the browser's own, beside the test's.
bool loads(Site& site, const std::string& host, std::chrono::seconds limit, bool asNobody = false,
           const std::vector<std::string>& options = {}) {
    static int run = 0;
    const std::string profile = "/tmp/chromium-profile-" + std::to_string(++run);
    std::filesystem::create_directories(profile);
    if (asNobody) {
        ::chown(profile.c_str(), 65534, 65534);
    }
    const std::size_t before = site.server.received().size();
    const std::string url = "https://" + host + ":" + std::to_string(site.server.port()) + "/";
    std::vector<std::string> command{"/usr/bin/setsid"}; // its helpers end with it
    if (asNobody) {
        command.insert(command.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", "/usr/bin/env", "HOME=" + profile});
    }
    command.insert(command.end(), {browser, "--headless=new", "--no-sandbox", "--disable-gpu",
                                   "--disable-dev-shm-usage", "--no-first-run",
                                   "--ignore-certificate-errors", "--user-data-dir=" + profile});
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {"--dump-dom", url});
    const pid_t pid = spawn(command);
    const auto reached = [&] { return site.server.received().size() > before; };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool ended = false;
    while (!reached() && std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    const bool result = reached();
    if (!ended) {
        if (pid > 1 && ::getpgid(pid) == pid) {
            ::kill(-pid, SIGKILL); // the browser and the helpers it started
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::filesystem::remove_all(profile);
    return result;
}

// Reaching a site that must load may take a while on a busy machine; one that must not load
// has had its chance once a normal load would long have arrived.
constexpr auto mayTakeAWhile = 40s;
constexpr auto wouldHaveArrived = 12s;

class RealBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(exists(browser)) << "chromium is not installed";
        // The provider's resolver: the real addresses of both names, and no hosts file of its own.
        ::unlink("/etc/resolv.conf");
        writeFile("/etc/resolv.conf", "nameserver 127.0.0.53\n");
        dns_ = spawn({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                      "--no-resolv", "--no-hosts", "--pid-file=", "--user=root",
                      "--listen-address=127.0.0.53", "--bind-interfaces",
                      "--address=/" + listedName + "/" + listedAddress,
                      "--address=/" + unlistedName + "/" + unlistedAddress});
        ASSERT_TRUE(
            waitUntil([] { return resolve(listedName) == std::vector{listedAddress}; }, 10s));
    }
    void TearDown() override { ::kill(dns_, SIGTERM); }

    // Armed, the site does not load; during an unlock window it does; re-armed, not again.
    static void expectOnlyWhileUnlocked(Site& site, const std::string& host) {
        EXPECT_FALSE(loads(site, host, wouldHaveArrived)) << "armed";
        EXPECT_EQ(okMessage(Request{Request::Unlock{guardian, 5}}),
                  "Unlocked for 5 min. Re-arms automatically.");
        EXPECT_TRUE(loads(site, host, mayTakeAWhile)) << "unlocked";
        EXPECT_EQ(okMessage(Request{Request::Relock{}}), "Armed.");
        EXPECT_FALSE(loads(site, host, wouldHaveArrived)) << "armed again";
    }

    pid_t dns_ = -1;
};

TEST_F(RealBrowser, AListedNameLoadsBeforeTheInstallAndOnlyWhileUnlockedAfterIt) {
    Site listed(listedAddress, listedName);
    Site unlisted(unlistedAddress, unlistedName);
    ASSERT_TRUE(loads(listed, listedName, mayTakeAWhile)) << "before the install";
    ASSERT_TRUE(loads(listed, mirror, mayTakeAWhile)) << "before the install";
    ASSERT_TRUE(loads(unlisted, unlistedName, mayTakeAWhile)) << "before the install";

    install(guardian, R"({"tickInterval": 1})");
    startDaemonJob();
    ASSERT_TRUE(waitUntil([] { return status().pfActive && status().hostsApplied; }, 10s));
    EXPECT_TRUE(loads(unlisted, unlistedName, mayTakeAWhile)) << "armed: others still load";
    // A subdomain in no list, which the DNS server answers like the site itself.
    EXPECT_FALSE(loads(listed, mirror, wouldHaveArrived)) << "armed: " << mirror;
    expectOnlyWhileUnlocked(listed, listedName);
}

// An ordinary user, typing the name in a way the hosts file would not have matched.
TEST_F(RealBrowser, AnOrdinaryUserWritingTheNameOddlyDoesNotReachIt) {
    Site listed(listedAddress, listedName);
    Site unlisted(unlistedAddress, unlistedName);
    ASSERT_TRUE(loads(listed, listedName + ".", mayTakeAWhile, true)) << "before the install";

    install(guardian, R"({"tickInterval": 1})");
    startDaemonJob();
    ASSERT_TRUE(waitUntil([] { return status().pfActive && status().hostsApplied; }, 10s));
    EXPECT_TRUE(loads(unlisted, unlistedName, mayTakeAWhile, true)) << "armed: others still load";
    for (const std::string& host : {listedName + ".", std::string("1XBET.COM"), mirror + "."}) {
        EXPECT_FALSE(loads(listed, host, wouldHaveArrived, true)) << host;
    }
}

// A user who knows the site's address and has the browser map the name to it itself: no name
// lookup is made, and the kernel, judging the name the connection asks for, refuses it.
TEST_F(RealBrowser, ABrowserMappingAListedNameToItsAddressItselfDoesNotReachIt) {
    Site listed(listedAddress, listedName);
    const std::vector<std::string> mapped{"--host-resolver-rules=MAP " + listedName + " " +
                                          listedAddress + ", MAP " + unlistedName + " " +
                                          listedAddress};
    ASSERT_TRUE(loads(listed, listedName, mayTakeAWhile, true, mapped)) << "before the install";

    install(guardian, R"({"tickInterval": 1})");
    startDaemonJob();
    ASSERT_TRUE(waitUntil([] { return status().connectionNamesJudged.value_or(false); }, 10s));
    EXPECT_TRUE(loads(listed, unlistedName, mayTakeAWhile, true, mapped))
        << "the same address under a name nothing lists";
    EXPECT_FALSE(loads(listed, listedName, wouldHaveArrived, true, mapped));
}

TEST_F(RealBrowser, AListedNetworkReachedByNumberLoadsOnlyWhileUnlocked) {
    Site network(listedNetwork, listedNetwork);
    ASSERT_TRUE(loads(network, listedNetwork, mayTakeAWhile)) << "before the install";

    install(guardian, R"({"tickInterval": 1})");
    startDaemonJob();
    editFile("/usr/local/tarnvold/blocklists/cidrs.txt",
             readFile("/usr/local/tarnvold/blocklists/cidrs.txt") + listedNetwork + "/32\n");
    ASSERT_TRUE(
        waitUntil([&] { return !canConnect(listedNetwork, network.server.port(), 300ms); }, 10s));
    expectOnlyWhileUnlocked(network, listedNetwork);
}

// Whether one headless Firefox run connects to the listener within the time.
bool firefoxReaches(Listener& site, const std::string& host, std::chrono::seconds limit) {
    static int run = 0;
    const std::string profile = "/tmp/firefox-profile-" + std::to_string(++run);
    std::filesystem::create_directories(profile);
    const std::size_t before = site.connections();
    const pid_t pid =
        spawn({"/usr/bin/setsid", "/usr/bin/env", "HOME=" + profile, firefox, "--headless",
               "--no-remote", "--profile", profile, "--screenshot", profile + "/page.png",
               "http://" + host + ":" + std::to_string(site.port()) + "/"});
    const bool reached =
        waitUntil([&] { return site.connections() > before; }, std::chrono::milliseconds(limit));
    if (pid > 1 && ::getpgid(pid) == pid) {
        ::kill(-pid, SIGKILL);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::filesystem::remove_all(profile);
    return reached;
}

// Firefox, with the DNS-over-HTTPS that its policy turns off, resolves through the C library.
TEST_F(RealBrowser, FirefoxDoesNotReachAListedSiteNorAnythingUnderIt) {
    if (!exists(firefox)) {
        GTEST_SKIP() << "Firefox is not installed (Debian package firefox-esr)";
    }
    Listener listed(listedAddress);
    Listener unlisted(unlistedAddress);
    ASSERT_TRUE(firefoxReaches(listed, mirror, mayTakeAWhile)) << "before the install";

    install(guardian, R"({"tickInterval": 1})");
    startDaemonJob();
    ASSERT_TRUE(waitUntil([] { return status().pfActive && status().hostsApplied; }, 10s));
    EXPECT_TRUE(firefoxReaches(unlisted, unlistedName, mayTakeAWhile)) << "others still load";
    for (const std::string& host : {listedName, mirror, std::string("1XBET.COM.")}) {
        EXPECT_FALSE(firefoxReaches(listed, host, wouldHaveArrived)) << host;
    }
}

} // namespace
} // namespace tarnvold::system
