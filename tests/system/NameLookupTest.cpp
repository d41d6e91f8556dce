// Every program that resolves through the C library meets the block the same way, whoever runs
// it and however the name is written: a listed domain and every name under it resolve to
// nowhere, a look-alike resolves normally. Names are answered by a local DNS server (dnsmasq)
// that gives every name a real address, as a provider's resolver would.

#include "HttpServer.hpp"
#include "Tarnvold.hpp"
#include "layers/hosts/NameServiceModule.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tarnvold::system {
namespace {

using namespace std::chrono_literals;

const std::string guardian = "GUARD-PASS-1234";
const std::string everyName = "127.0.0.61"; // what the DNS server answers for any name
const std::vector<std::string> nowhere{"0.0.0.0", "::"};
const std::vector<std::string> answered{everyName};

// Listed: polymarket.com is in the shipped domains.txt, "a.b.live." is in no prefix list.
const std::vector<std::string> blockedNames{"polymarket.com",          "www.polymarket.com",
                                            "a.b.live.polymarket.com", "POLYMARKET.COM",
                                            "polymarket.com.",         "Clob.PolyMarket.com."};
const std::vector<std::string> lookAlikes{"notpolymarket.com", "polymarket.com.example.org",
                                          "polymarket.co"};

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;) {
        result.push_back(word);
    }
    return result;
}

const std::string pythonLookup =
    "import socket, sys\n"
    "try:\n"
    "    print(' '.join(sorted({a[4][0] for a in socket.getaddrinfo(sys.argv[1], 80)})))\n"
    "except socket.gaierror:\n"
    "    print('error')\n";

std::vector<std::string> pythonResolves(const std::string& name) {
    return words(run("/usr/bin/python3", {"-c", pythonLookup, name}).stdout);
}

// The addresses curl tries for http://name:port/ (nothing listens there, so it tries them all).
std::vector<std::string> curlTries(const std::string& name, bool asNobody = false) {
    const std::vector<std::string> arguments{
        "-sv", "-o", "/dev/null", "--connect-timeout", "3", "http://" + name + ":9/"};
    const CommandResult result =
        asNobody ? runAsNobody("/usr/bin/curl", arguments) : run("/usr/bin/curl", arguments);
    std::set<std::string> tried;
    const std::regex trying("Trying \\[?([0-9a-fA-F:.]+?)\\]?:9");
    for (std::sregex_iterator at(result.stderr.begin(), result.stderr.end(), trying), end;
         at != end; ++at) {
        tried.insert((*at)[1]);
    }
    return {tried.begin(), tried.end()};
}

class NameLookup : public ::testing::Test {
protected:
    void SetUp() override {
        ::unlink("/etc/resolv.conf");
        writeFile("/etc/resolv.conf", "nameserver 127.0.0.53\noptions single-request\n");
        dns_ = spawn({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                      "--no-resolv", "--no-hosts", "--pid-file=", "--user=root",
                      "--listen-address=127.0.0.53", "--bind-interfaces",
                      "--address=/#/" + everyName});
        ASSERT_TRUE(waitUntil([] { return resolve("polymarket.com") == answered; }, 10s));
        install(guardian, R"({"tickInterval": 1})");
        startDaemonJob();
        ASSERT_TRUE(waitUntil(namesBlocked, 10s));
    }
    void TearDown() override { ::kill(dns_, SIGTERM); }

    pid_t dns_ = -1;
};

TEST_F(NameLookup, EveryProgramFindsListedNamesAndEverythingUnderThemNowhere) {
    for (const std::string& name : blockedNames) {
        EXPECT_EQ(resolve(name), nowhere) << "getent " << name;
        EXPECT_EQ(pythonResolves(name), nowhere) << "python " << name;
        EXPECT_EQ(curlTries(name), nowhere) << "curl " << name;
    }
    for (const std::string& name : lookAlikes) {
        EXPECT_EQ(resolve(name), answered) << "getent " << name;
        EXPECT_EQ(pythonResolves(name), answered) << "python " << name;
        EXPECT_EQ(curlTries(name), answered) << "curl " << name;
    }
    // The hosts file holds no block: the owner's lines only.
    EXPECT_EQ(readFile("/etc/hosts").find("tarnvold"), std::string::npos);
}

TEST_F(NameLookup, AnOrdinaryUserWritingTheNameOddlyFindsItNowhere) {
    for (const char* name : {"POLYMARKET.COM", "polymarket.com.", "WWW.Polymarket.Com.",
                             "deep.mirror.polymarket.com."}) {
        EXPECT_EQ(curlTries(name, true), nowhere) << name;
        const std::vector<std::string> seen =
            words(runAsNobody("/usr/bin/getent", {"ahosts", name}).stdout);
        EXPECT_NE(std::find(seen.begin(), seen.end(), "0.0.0.0"), seen.end()) << name;
        EXPECT_EQ(std::find(seen.begin(), seen.end(), everyName), seen.end()) << name;
    }
    EXPECT_EQ(curlTries("notpolymarket.com", true), answered);
    // What those lookups read is readable by anyone.
    for (const std::string& path :
         {std::string("/etc/nsswitch.conf"), std::string(NameServiceModule::modulePath),
          std::string(NameServiceModule::indexPath)}) {
        EXPECT_EQ(runAsNobody("/usr/bin/head", {"-c", "1", path}).status, 0) << path;
    }
}

// The dns source completes a name the module did not know: with the search list of resolv.conf
// or of the user's LOCALDOMAIN, or from the aliases file the user's HOSTALIASES names. The module
// answers for what it would be completed to.
TEST_F(NameLookup, AShortNameTheResolverWouldCompleteToAListedOneIsFoundNowhere) {
    writeFile("/tmp/aliases", "pm polymarket.com\nnews example.org\n");
    const std::string withSearch = "nameserver 127.0.0.53\noptions single-request\n"
                                   "search example.org com\n";
    const struct {
        const char* what;
        std::string resolvConf;
        std::vector<std::string> command;
        bool blocked;
    } cases[] = {
        {"LOCALDOMAIN", "", {"LOCALDOMAIN=com", "getent", "ahosts", "polymarket"}, true},
        {"search list", withSearch, {"getent", "ahosts", "polymarket"}, true},
        {"search list, a name with a dot",
         withSearch,
         {"getent", "ahosts", "www.polymarket"},
         true},
        {"HOSTALIASES", "", {"HOSTALIASES=/tmp/aliases", "getent", "ahosts", "pm"}, true},
        {"LOCALDOMAIN, a name completed to no listed one",
         "",
         {"LOCALDOMAIN=com", "getent", "ahosts", "notpolymarket"},
         false},
        {"HOSTALIASES, an alias of no listed name",
         "",
         {"HOSTALIASES=/tmp/aliases", "getent", "ahosts", "news"},
         false},
    };
    const std::string plain = readFile("/etc/resolv.conf");
    for (const auto& each : cases) {
        editFile("/etc/resolv.conf", each.resolvConf.empty() ? plain : each.resolvConf);
        const std::vector<std::string> seen =
            words(runAsNobody("/usr/bin/env", each.command).stdout);
        ASSERT_FALSE(seen.empty()) << each.what;
        EXPECT_EQ(seen.front(), each.blocked ? "0.0.0.0" : everyName) << each.what;
    }
}

TEST_F(NameLookup, AProgramBuiltWithGoAndCgoFindsThemNowhereToo) {
    if (!exists("/usr/bin/go")) {
        GTEST_SKIP() << "Go is not installed (Debian package golang-go)";
    }
    const std::string work = "/tmp/go-lookup";
    std::filesystem::create_directories(work);
    std::filesystem::copy_file(std::string(TARNVOLD_SOURCE_DIR) + "/tests/system/lookup.go",
                               work + "/lookup.go",
                               std::filesystem::copy_options::overwrite_existing);
    const CommandResult built =
        run("/usr/bin/env",
            {"HOME=" + work, "GOCACHE=" + work + "/cache", "GOPATH=" + work, "GOFLAGS=-mod=mod",
             "GO111MODULE=off", "CGO_ENABLED=1", "/usr/bin/go", "build", "-o", work + "/lookup",
             work + "/lookup.go"},
            300);
    ASSERT_EQ(built.status, 0) << built.stdout << built.stderr;
    std::vector<std::string> arguments{"GODEBUG=netdns=cgo", work + "/lookup"};
    arguments.insert(arguments.end(), blockedNames.begin(), blockedNames.end());
    arguments.insert(arguments.end(), lookAlikes.begin(), lookAlikes.end());
    const CommandResult looked = run("/usr/bin/env", arguments);
    ASSERT_EQ(looked.status, 0) << looked.stderr;
    std::istringstream lines(looked.stdout);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const std::vector<std::string> parts = words(line);
        ASSERT_FALSE(parts.empty());
        const bool listed = std::find(blockedNames.begin(), blockedNames.end(), parts.front()) !=
                            blockedNames.end();
        EXPECT_EQ(std::vector<std::string>(parts.begin() + 1, parts.end()),
                  listed ? nowhere : answered)
            << line;
    }
    EXPECT_EQ(count, blockedNames.size() + lookAlikes.size()) << looked.stdout;
}

// The packet filter drops traffic to VPN ports, 51820 among them; a lookup that happens to leave
// from local port 51820 must still get its answer, while a packet sent to port 51820 is dropped.
TEST_F(NameLookup, AnAnswerToALookupFromPort51820ArrivesWhileTrafficToItIsDropped) {
    // The packet filter comes after the hosts layer in a tick.
    ASSERT_TRUE(waitUntil([] { return status().pfActive; }, 10s));
    const std::string script =
        "import socket\n"
        "query = bytes.fromhex('123401000001000000000000076c696272617279036f72670000010001')\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind(('127.0.0.1', 51820))\n"
        "s.settimeout(3)\n"
        "s.sendto(query, ('127.0.0.53', 53))\n"
        "print(s.recvfrom(512)[0][:2].hex())\n";
    const CommandResult result = run("/usr/bin/python3", {"-c", script});
    EXPECT_EQ(result.stdout, "1234\n") << result.stderr;

    const std::string toVpnPort = "import socket\n"
                                  "server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                  "server.bind(('127.0.0.1', 51820))\n"
                                  "server.settimeout(2)\n"
                                  "client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                  "try:\n"
                                  "    client.sendto(b'handshake', ('127.0.0.1', 51820))\n"
                                  "    print(server.recvfrom(64)[0].decode())\n"
                                  "except (socket.timeout, PermissionError):\n"
                                  "    print('dropped')\n";
    const CommandResult sent = run("/usr/bin/python3", {"-c", toVpnPort});
    EXPECT_EQ(sent.stdout, "dropped\n") << sent.stderr;
}

// While a program resolves names in a loop, root damages what the module reads in every way a
// file can be damaged. The program never crashes, listed names stay blocked (the damaged index
// gives way to the plain list), other names keep resolving, and the daemon puts it all back.
TEST_F(NameLookup, DamageToTheIndexOrTheModuleNeverCrashesAProgramNorLetsAListedNameThrough) {
    const std::string index(NameServiceModule::indexPath);
    const std::string module(NameServiceModule::modulePath);
    const std::string written = readFile(index);
    const std::string shipped = readFile(module);
    const std::string results = "/tmp/lookups.txt";
    // The loop starts once every layer is in place: the kernel drops a packet that lo sends
    // while a hook is first made on it (the connection-name filter's, in the first tick), and a
    // lookup whose answer is lost waits out the resolver's five seconds.
    ASSERT_TRUE(waitUntil([] { return status().connectionNamesJudged.value_or(false); }, 10s));
    const pid_t looping = spawn({"/usr/bin/python3",
                                 std::string(TARNVOLD_SOURCE_DIR) + "/tests/system/lookup-loop.py",
                                 results, "a.b.live.polymarket.com", "library.org"});
    ASSERT_GT(looping, 0);
    ASSERT_TRUE(waitUntil([&] { return readFile(results).size() > 1000; }, 10s));

    const std::vector<std::pair<std::string, std::string>> attacks{
        {"truncated in place", "truncate -s 100 " + index},
        {"random bytes written over it",
         "dd if=/dev/urandom of=" + index + " bs=4096 count=4 conv=notrunc status=none"},
        {"replaced by random bytes",
         "head -c 70000 /dev/urandom > " + index + ".new && mv " + index + ".new " + index},
        {"deleted", "rm -f " + index},
        {"a FIFO in its place", "rm -f " + index + " && mkfifo " + index},
        {"a device mounted over it", "mount --bind /dev/zero " + index},
    };
    for (const auto& [what, command] : attacks) {
        // The daemon held still, so that the attack is what the lookups meet. (Held too long, the
        // watchdog would start another one: the pid is read each time.)
        const pid_t daemon = daemonPid().value_or(-1);
        ASSERT_GT(daemon, 0);
        ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
        EXPECT_EQ(run("/bin/sh", {"-c", command}).status, 0) << what;
        const std::size_t before = readFile(results).size();
        EXPECT_TRUE(waitUntil([&] { return readFile(results).size() > before + 1000; }, 10s))
            << what << ": the program stopped resolving";
        EXPECT_EQ(resolve("a.b.live.polymarket.com"), nowhere) << what << ": a new program";
        ASSERT_EQ(::kill(daemon, SIGCONT), 0);
        EXPECT_TRUE(waitUntil([&] { return readFile(index) == written; }, 10s))
            << what << ": not put back";
        ::umount2(index.c_str(), MNT_DETACH);
    }

    // The module deleted: programs that loaded it keep it; a program started before it is put
    // back passes the module by (the C library treats a missing module as unavailable), and
    // within a tick it is back.
    ASSERT_EQ(::unlink(module.c_str()), 0);
    EXPECT_TRUE(waitUntil(namesBlocked, 5s)) << "the module was not put back";
    EXPECT_EQ(readFile(module), shipped);

    int status = 0;
    EXPECT_EQ(::waitpid(looping, &status, WNOHANG), 0) << "the looping program ended";
    ::kill(looping, SIGTERM);
    ::waitpid(looping, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    // Listed names are answered by the module, never by DNS; other names by the DNS server.
    std::istringstream lines(readFile(results));
    std::size_t listed = 0;
    std::size_t other = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("listed ")) {
            ++listed;
            EXPECT_EQ(line, "listed 0.0.0.0 ::");
        } else if (!line.empty()) {
            ++other;
            EXPECT_EQ(line, "other " + everyName);
        }
    }
    EXPECT_GT(listed, 100u);
    EXPECT_GT(other, 100u);
}

} // namespace
} // namespace tarnvold::system
