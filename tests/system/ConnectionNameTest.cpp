// The kernel judges the name every connection asks for: a listed site stays out of reach when
// its address is known and the name lookup is gone around, for every user, however the client
// splits its hello; and the filter is put back when the owner takes it away.

#include "HttpServer.hpp"
#include "Tarnvold.hpp"
#include "layers/connectionname/TrafficControl.hpp"

#include <gtest/gtest.h>

#include <bpf/bpf.h>
#include <csignal>
#include <linux/bpf.h>
#include <net/if.h>
#include <thread>
#include <unistd.h>

namespace tarnvold::system {
namespace {

using namespace std::chrono_literals;

const std::string guardian = "GUARD-PASS-1234";
const std::string listed = "polymarket.com";
const std::string unlisted = "example.org";
// Where nobody can read it, whatever the checkout's permissions (copied there by the test).
const std::string helloClient = "/tmp/hello-client.py";

// What a curl to https://NAME:PORT/ at address gets: its exit status and the seconds it took.
struct Fetched {
    int status = -1;
    double seconds = 0;
};

Fetched fetch(bool asNobody, const std::vector<std::string>& arguments) {
    const auto start = std::chrono::steady_clock::now();
    const CommandResult result =
        asNobody ? runAsNobody("/usr/bin/curl", arguments) : run("/usr/bin/curl", arguments);
    return {result.status,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

Fetched fetchTls(const std::string& name, const std::string& address, int port,
                 bool asNobody = false) {
    const std::string target =
        address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return fetch(asNobody, {"-sk", "-o", "/dev/null", "--max-time", "10", "--resolve",
                            name + ":" + std::to_string(port) + ":" + target,
                            "https://" + name + ":" + std::to_string(port) + "/"});
}

Fetched fetchPlain(const std::string& host, const std::string& url, bool asNobody = false) {
    return fetch(asNobody,
                 {"-s", "-o", "/dev/null", "--max-time", "10", "-H", "Host: " + host, url});
}

// The filter at the layer's place on an interface's egress: its program, or 0.
std::uint32_t filterProgram(const std::string& interface) {
    const auto filters =
        TrafficControl::filters(static_cast<int>(::if_nametoindex(interface.c_str())));
    if (!filters) {
        return 0;
    }
    for (const TrafficControl::Filter& filter : *filters) {
        if (filter.priority == 1 && filter.handle == 1) {
            return filter.programId;
        }
    }
    return 0;
}

// How many connection starts the program on lo holds (in its own map "flows"); -1 when it
// cannot be read.
int heldStarts() {
    const int program = bpf_prog_get_fd_by_id(filterProgram("lo"));
    if (program < 0) {
        return -1;
    }
    std::uint32_t maps[8] = {};
    bpf_prog_info info{};
    info.nr_map_ids = 8;
    info.map_ids = reinterpret_cast<std::uint64_t>(maps);
    std::uint32_t size = sizeof info;
    const int read = bpf_obj_get_info_by_fd(program, &info, &size);
    ::close(program);
    if (read != 0) {
        return -1;
    }
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(info.nr_map_ids, 8); ++i) {
        const int map = bpf_map_get_fd_by_id(maps[i]);
        bpf_map_info mapInfo{};
        std::uint32_t mapSize = sizeof mapInfo;
        if (map < 0 || bpf_obj_get_info_by_fd(map, &mapInfo, &mapSize) != 0 ||
            std::string(mapInfo.name) != "flows") {
            if (map >= 0) {
                ::close(map);
            }
            continue;
        }
        std::vector<char> key(mapInfo.key_size);
        std::vector<char> next(mapInfo.key_size);
        int count = 0;
        for (const void* previous = nullptr; bpf_map_get_next_key(map, previous, next.data()) == 0;
             previous = key.data()) {
            key = next;
            ++count;
        }
        ::close(map);
        return count;
    }
    return -1;
}

// A program of the owner's that lets every packet go.
int passEverything() {
    const bpf_insn instructions[] = {
        {BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0}, // r0 = TC_ACT_OK
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    return bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "owners_pass", "GPL", instructions, 2, nullptr);
}

class ConnectionNames : public ::testing::Test {
protected:
    void SetUp() override {
        // One server answers every name at one address, as a content network does.
        server.emplace("127.0.0.1", 0, test::makeSelfSigned(unlisted));
        plain.emplace("127.0.0.1", 0);
        // Before the install both names are reached.
        ASSERT_EQ(fetchTls(listed, "127.0.0.1", server->port()).status, 0);
        install(guardian, R"({"tickInterval": 1})");
        startDaemonJob();
        ASSERT_TRUE(waitUntil([] { return status().connectionNamesJudged.value_or(false); }, 10s));
    }

    std::optional<test::HttpServer> server;
    std::optional<test::HttpServer> plain;
};

TEST_F(ConnectionNames, AListedNameIsRefusedAtOnceForEveryUserWhateverItsAddress) {
    for (const bool asNobody : {false, true}) {
        SCOPED_TRACE(asNobody ? "as nobody" : "as root");
        const Fetched refused = fetchTls(listed, "127.0.0.1", server->port(), asNobody);
        // 35: the TLS handshake ended by a reset; 56: the connection reset while receiving.
        EXPECT_TRUE(refused.status == 35 || refused.status == 56) << refused.status;
        EXPECT_LT(refused.seconds, 1.0);
        EXPECT_NE(fetchTls("WWW.Polymarket.COM.", "127.0.0.1", server->port(), asNobody).status, 0);
        EXPECT_EQ(fetchTls(unlisted, "127.0.0.1", server->port(), asNobody).status, 0);
        EXPECT_EQ(fetchTls("notpolymarket.com", "127.0.0.1", server->port(), asNobody).status, 0);

        const std::string url = "http://127.0.0.1:" + std::to_string(plain->port()) + "/";
        const Fetched host = fetchPlain("sports." + listed + ":80", url, asNobody);
        EXPECT_EQ(host.status, 56);
        EXPECT_LT(host.seconds, 1.0);
        EXPECT_EQ(fetchPlain(unlisted, url, asNobody).status, 0);
    }
    EXPECT_EQ(status().connectionNamesJudged, std::optional<bool>(true));
    EXPECT_NE(run(TARNVOLDD_EXECUTABLE, {"--status"}).stdout.find("names judged:   true"),
              std::string::npos);
}

TEST_F(ConnectionNames, AHelloSplitIntoTinySegmentsOrSeveralRecordsIsJudgedAsAWholeOne) {
    writeFile(helloClient, readFile(TARNVOLD_SOURCE_DIR "/tests/system/hello-client.py"), 0644);
    for (const std::string mode : {"whole", "bytes", "records"}) {
        SCOPED_TRACE(mode);
        const auto listedRun =
            runAsNobody("/usr/bin/python3",
                        {helloClient, "127.0.0.1", std::to_string(server->port()), listed, mode});
        EXPECT_EQ(listedRun.stdout.substr(0, 6), "reset ") << listedRun.stdout << listedRun.stderr;
        const auto unlistedRun =
            runAsNobody("/usr/bin/python3",
                        {helloClient, "127.0.0.1", std::to_string(server->port()), unlisted, mode});
        EXPECT_EQ(unlistedRun.stdout.substr(0, 9), "answered ")
            << unlistedRun.stdout << unlistedRun.stderr;
    }
}

// The start of a refused connection is held for a while, so that a segment sent again is refused
// again; then it is let go, and the program's room for starts does not fill up.
TEST_F(ConnectionNames, WhatIsHeldOfARefusedConnectionIsLetGoAfterwards) {
    ASSERT_NE(fetchTls(listed, "127.0.0.1", server->port()).status, 0);
    EXPECT_EQ(heldStarts(), 1);
    EXPECT_TRUE(waitUntil([] { return heldStarts() == 0; }, 15s));
}

TEST_F(ConnectionNames, IPv6ConnectionsAreJudgedToo) {
    const pid_t http = spawn({"/usr/bin/python3", "-m", "http.server", "--bind", "::1", "8086"});
    ASSERT_TRUE(
        waitUntil([] { return fetchPlain(unlisted, "http://[::1]:8086/").status == 0; }, 10s));
    const Fetched refused = fetchPlain(listed, "http://[::1]:8086/");
    EXPECT_EQ(refused.status, 56);
    EXPECT_LT(refused.seconds, 1.0);
    ::kill(http, SIGTERM);
}

TEST_F(ConnectionNames, TheFilterTakenAwayOrReplacedIsPutBackWithinATick) {
    const std::uint32_t ours = filterProgram("lo");
    ASSERT_NE(ours, 0u);
    const std::vector<std::pair<std::string, std::vector<std::string>>> attacks{
        {"was removed; restored", {"filter", "del", "dev", "lo", "egress"}},
        {"was removed; restored", {"qdisc", "del", "dev", "lo", "clsact"}},
    };
    for (const auto& [line, command] : attacks) {
        SCOPED_TRACE(command[0]);
        ASSERT_EQ(run("/sbin/tc", command).status, 0);
        EXPECT_TRUE(waitUntil([&] { return filterProgram("lo") == ours; }, 3s));
        EXPECT_TRUE(tamperLogShows("connection-name filter on lo " + line));
    }
    // Another program in its place, and one put ahead of it.
    const int owners = passEverything();
    ASSERT_GE(owners, 0);
    const int lo = static_cast<int>(::if_nametoindex("lo"));
    ASSERT_EQ(TrafficControl::attach(lo, owners, 1, 1), 0);
    EXPECT_TRUE(waitUntil([&] { return filterProgram("lo") == ours; }, 3s));
    EXPECT_TRUE(
        tamperLogShows("another program took the connection-name filter's place on lo; restored"));
    ASSERT_EQ(TrafficControl::attach(lo, owners, 1, 7), 0);
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto filters = TrafficControl::filters(lo);
            return filters && filters->size() == 1;
        },
        3s));
    EXPECT_TRUE(tamperLogShows("a bpf filter was put ahead of the connection-name filter on lo; "
                               "removed"));
    ::close(owners);
    EXPECT_NE(fetchTls(listed, "127.0.0.1", server->port()).status, 0);
}

TEST_F(ConnectionNames, AnInterfaceThatAppearsIsCoveredWithinATick) {
    ASSERT_EQ(
        run("/sbin/ip", {"link", "add", "guest0", "type", "veth", "peer", "name", "guest1"}).status,
        0);
    EXPECT_TRUE(
        waitUntil([] { return filterProgram("guest0") != 0 && filterProgram("guest1") != 0; }, 3s));
}

// A container or virtual machine behind this machine: what it sends is routed out through this
// machine's interfaces, and is judged there as this machine's own connections are.
TEST_F(ConnectionNames, AConnectionRoutedForAGuestIsJudgedToo) {
    ASSERT_TRUE(routeGuestToFar());
    std::optional<test::HttpServer> far;
    ASSERT_TRUE(inNetworkNamespace(
        "far", [&] { far.emplace("10.96.0.2", 0, test::makeSelfSigned(unlisted)); }));
    ASSERT_TRUE(waitUntil([] { return filterProgram("wan1") != 0; }, 3s));
    // The guest's own network namespace: curl run there.
    const auto inGuest = [&](const std::string& name) {
        const auto start = std::chrono::steady_clock::now();
        const std::string port = std::to_string(far->port());
        const CommandResult result =
            run("/sbin/ip", {"netns", "exec", "guest", "/usr/bin/curl", "-sk", "-o", "/dev/null",
                             "--max-time", "10", "--resolve", name + ":" + port + ":10.96.0.2",
                             "https://" + name + ":" + port + "/"});
        return Fetched{
            result.status,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    };
    EXPECT_EQ(inGuest(unlisted).status, 0);
    const Fetched refused = inGuest(listed);
    EXPECT_TRUE(refused.status == 35 || refused.status == 56) << refused.status;
    EXPECT_LT(refused.seconds, 1.0);
}

TEST_F(ConnectionNames, TheBlockStaysWhileTheDaemonIsStopped) {
    const auto pid = daemonPid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
    EXPECT_NE(fetchTls(listed, "127.0.0.1", server->port()).status, 0);
    EXPECT_EQ(fetchTls(unlisted, "127.0.0.1", server->port()).status, 0);
    ::kill(*pid, SIGCONT);
}

TEST_F(ConnectionNames, AnUnlockLiftsItReArmingRestoresItAndTheUninstallLeavesNothing) {
    ASSERT_EQ(okMessage(Request{Request::Unlock{guardian, 5}}).substr(0, 8), "Unlocked");
    EXPECT_EQ(filterProgram("lo"), 0u);
    EXPECT_EQ(fetchTls(listed, "127.0.0.1", server->port()).status, 0);
    EXPECT_EQ(status().connectionNamesJudged, std::optional<bool>(false));
    ASSERT_EQ(okMessage(Request{Request::Relock{}}), "Armed.");
    EXPECT_NE(filterProgram("lo"), 0u);
    EXPECT_NE(fetchTls(listed, "127.0.0.1", server->port()).status, 0);
    // No tamper line for what the guardian's unlock took away.
    EXPECT_FALSE(tamperLogShows("connection-name filter on lo was removed"));

    ASSERT_EQ(okMessage(Request{Request::Uninstall{guardian}}).substr(0, 12), "Uninstalling");
    const int lo = static_cast<int>(::if_nametoindex("lo"));
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto egress = TrafficControl::filters(lo);
            return egress && egress->empty() &&
                   run("/sbin/tc", {"qdisc", "show", "dev", "lo"}).stdout.find("clsact") ==
                       std::string::npos;
        },
        10s));
    EXPECT_EQ(fetchTls(listed, "127.0.0.1", server->port()).status, 0);
}

} // namespace
} // namespace tarnvold::system
