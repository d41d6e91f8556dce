// The daemon as its owner, its guardian and a determined user meet it: through real name
// resolution, /etc/hosts, the socket and the command line.

#include "Credential.hpp"
#include "DaemonClient.hpp"
#include "Tarnvold.hpp"
#include "Wire.hpp"
#include "layers/hosts/HostsFile.hpp"
#include "layers/hosts/NameServiceModule.hpp"
#include "reporting/TamperLog.hpp"
#include "seal/KeyedDigest.hpp"
#include "support/Log.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarnvold::system {
namespace {

using namespace std::chrono_literals;

const std::string guardian = "GUARD-PASS-1234";
const std::string quickTicks = R"({"tickInterval": 1})";
const std::vector<std::string> nowhere{"0.0.0.0", "::"};

Request unlock(const std::string& password, std::int64_t minutes) {
    return Request{Request::Unlock{password, minutes}};
}

class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        install(guardian, quickTicks);
        startDaemonJob();
        ASSERT_TRUE(waitUntil(namesBlocked, 10s));
        // Names can be blocked before the first tick has checked them (the module carries the
        // shipped domains): the tick's status is what the tests read.
        ASSERT_TRUE(waitUntil([] { return status().hostsApplied; }, 10s));
    }
};

TEST_F(Daemon, ListedDomainAndEveryNameUnderItResolveToNowhere) {
    for (const char* name : {"polymarket.com", "clob.polymarket.com", "www.bet365.com", "bc.game",
                             "any.mirror.bc.game"}) {
        EXPECT_EQ(resolve(name), nowhere) << name;
    }
    // The user's own lines are kept, and the file carries no block.
    const std::string hosts = readFile("/etc/hosts");
    EXPECT_NE(hosts.find("localhost"), std::string::npos);
    EXPECT_FALSE(HostsFile::extractBlock(hosts).has_value()) << hosts;
}

TEST_F(Daemon, BlockTakenAwayByHandComesBackAndIsReportedAsTampering) {
    std::this_thread::sleep_for(4s); // past the first two ticks, whose writes are silent
    // Each piece of the block on its own: the line that asks the module, the module, the index.
    const std::string module(NameServiceModule::modulePath);
    const std::string index(NameServiceModule::indexPath);
    const std::string shipped = readFile(module);
    const std::string written = readFile(index);
    const std::vector<std::pair<std::function<void()>, std::string>> attacks{
        {[] { editFile("/etc/nsswitch.conf", "hosts: files dns\n"); },
         "/etc/nsswitch.conf: host lookups did not ask Tarnvold's module first (hosts: files "
         "dns); put first"},
        {[&] { ::unlink(module.c_str()); }, module + " was missing; restored"},
        {[&] { editFile(module, "not a library"); }, module + " was altered; restored"},
        {[&] { editFile(index, written.substr(0, written.size() / 2)); },
         index + " was altered; restored"},
    };
    for (const auto& [attack, finding] : attacks) {
        attack();
        EXPECT_TRUE(waitUntil(
            [&] {
                return readFile("/var/db/tarnvold/tamper.log").find("\t" + finding + "\n") !=
                       std::string::npos;
            },
            10s))
            << finding;
        EXPECT_TRUE(namesBlocked()) << finding;
    }
    EXPECT_EQ(readFile(module), shipped);
    EXPECT_EQ(readFile(index), written);
    // The daemon log is written on a queue of its own, a moment apart from the tamper log.
    const std::string last = attacks.back().second;
    EXPECT_TRUE(waitUntil(
        [&] {
            return readFile("/var/log/tarnvold.log").find(" TAMPER " + last + "\n") !=
                   std::string::npos;
        },
        5s));
    const Status now = status();
    ASSERT_FALSE(now.recentTamperEvents.empty());
    EXPECT_TRUE(now.recentTamperEvents.front().ends_with("\t" + last));
}

TEST_F(Daemon, WrongPasswordsCountUpToALockoutThatRefusesEvenTheRightOne) {
    EXPECT_EQ(denial(unlock("guess-1", 10)), "Wrong password. Attempt 1.");
    EXPECT_EQ(denial(unlock("guess-2", 10)), "Wrong password. Attempt 2.");
    EXPECT_EQ(denial(Request{Request::Uninstall{"guess-3"}}), "Wrong password. Attempt 3.");

    const std::string refused = denial(unlock(guardian, 10));
    std::smatch seconds;
    ASSERT_TRUE(
        std::regex_match(refused, seconds, std::regex("Locked out for another ([0-9]+)s\\.")))
        << refused;
    EXPECT_LE(std::stoi(seconds[1]), 60);
    EXPECT_GE(std::stoi(seconds[1]), 50); // a tick may run between the two requests
    const Status locked = status();
    EXPECT_EQ(locked.failedAttempts, 3);
    ASSERT_TRUE(locked.lockedOutUntil);
    EXPECT_EQ(locked.mode, Mode::armed);
    EXPECT_TRUE(namesBlocked());
    EXPECT_TRUE(tamperLogShows("wrong guardian password (attempt 3)"));
}

TEST_F(Daemon, RightPasswordUnlocksAtOnceAndRelockRestoresTheBlockBeforeTheReply) {
    EXPECT_EQ(denial(unlock("wrong", 10)), "Wrong password. Attempt 1.");
    EXPECT_EQ(okMessage(unlock(guardian, 500)), "Unlocked for 60 min. Re-arms automatically.");
    EXPECT_FALSE(namesBlocked());
    EXPECT_EQ(resolve("polymarket.com"), std::vector<std::string>{});
    const Status open = status();
    EXPECT_EQ(open.mode, Mode::unlocked);
    EXPECT_EQ(open.failedAttempts, 0);
    ASSERT_TRUE(open.unlockedUntil);
    const auto left = *open.unlockedUntil - std::chrono::system_clock::now();
    EXPECT_GT(left, 59min);
    EXPECT_LE(left, 60min);

    std::this_thread::sleep_for(1500ms); // ticks inside the window keep the block away
    EXPECT_FALSE(namesBlocked());

    EXPECT_EQ(okMessage(Request{Request::Relock{}}), "Armed.");
    EXPECT_TRUE(namesBlocked());
    EXPECT_EQ(status().mode, Mode::armed);
}

TEST_F(Daemon, UnlockIsClampedToTheConfiguredMaximum) {
    writeFile("/usr/local/tarnvold/config.json", R"({"tickInterval": 1, "maxUnlockMinutes": 2})");
    EXPECT_EQ(okMessage(unlock(guardian, 500)), "Unlocked for 2 min. Re-arms automatically.");
    EXPECT_EQ(okMessage(unlock(guardian, -5)), "Unlocked for 1 min. Re-arms automatically.");
}

TEST_F(Daemon, RestartKeepsTheWindowAndItEndsOnTime) {
    // A window that ends twelve seconds from now, as a daemon before the restart saved it. The
    // running daemon puts back a state.json changed behind its back, so it is stopped first;
    // stopping it may take the supervisor's whole grace period of five seconds (a tick of the
    // daemon waiting on launchctl while the supervisor waits for the daemon), and a sanitizer
    // build starts slowly.
    const auto ends = std::chrono::system_clock::now() + 12s;
    ASSERT_EQ(run("/bin/launchctl", {"bootout", "system/app.tarnvold.daemon"}).status, 0);
    // The daemon's own state carries its keyed digest, made here as the daemon makes it.
    const std::string state = "{\"unlockedUntil\":\"" + Wire::formatTimestamp(ends) +
                              "\",\"armedSince\":\"2026-01-01T00:00:00Z\"}\n";
    writeFile("/var/db/tarnvold/state.json", state, 0600);
    ASSERT_TRUE(KeyedDigest::record(std::string(KeyedDigest::keyFile),
                                    "/var/db/tarnvold/state.json", state));
    ASSERT_EQ(run("/bin/launchctl",
                  {"bootstrap", "system", "/Library/LaunchDaemons/app.tarnvold.daemon.plist"})
                  .status,
              0);
    ASSERT_TRUE(waitUntil([] { return daemonPid().has_value(); }, 10s));
    EXPECT_TRUE(waitUntil([] { return !namesBlocked(); }, 10s)) << "the window is open";
    EXPECT_EQ(status().mode, Mode::unlocked);

    EXPECT_TRUE(waitUntil(namesBlocked, 15s)) << "the block is back after the window";
    EXPECT_NE(readFile("/var/log/tarnvold.log").find("INFO  unlock window expired; re-arming\n"),
              std::string::npos);
    EXPECT_EQ(status().mode, Mode::armed);
    EXPECT_EQ(readFile("/var/db/tarnvold/state.json").find("unlockedUntil"), std::string::npos);
}

TEST_F(Daemon, RestartKeepsTheLockout) {
    for (int i = 0; i < 3; ++i) {
        request(unlock("wrong", 5));
    }
    const pid_t before = *daemonPid();
    ::kill(before, SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return daemonPid() && *daemonPid() != before; }, 10s));
    ASSERT_TRUE(waitUntil([] { return request(Request{Request::Status{}}).has_value(); }, 10s));
    EXPECT_TRUE(denial(unlock(guardian, 5)).starts_with("Locked out for another "));
}

TEST_F(Daemon, StatusCommandPrintsModeCountsLayersAndRecentEvents) {
    const CommandResult armed = runAsNobody(daemonExecutable, {"--status"});
    EXPECT_EQ(armed.status, 0) << armed.stderr;
    EXPECT_TRUE(std::regex_match(armed.stdout, std::regex("mode:           armed\n"
                                                          "domains:        [0-9]+ base domains\n"
                                                          "networks:       [0-9]+\n"
                                                          "pf active:      (true|false)\n"
                                                          "hosts applied:  true\n"
                                                          "(names judged:   (true|false)\n)?")))
        << armed.stdout;

    request(unlock("wrong", 5));
    ASSERT_EQ(okMessage(unlock(guardian, 5)), "Unlocked for 5 min. Re-arms automatically.");
    ASSERT_TRUE(waitUntil([] { return !TamperLog::recent(Log::tamperLogFile(), 1).empty(); }, 10s));
    const CommandResult open = run(daemonExecutable, {"--status"});
    EXPECT_TRUE(std::regex_match(
        open.stdout,
        std::regex("mode:           unlocked\n"
                   "unlocked until: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000\n"
                   "domains:        [0-9]+ base domains\n"
                   "networks:       [0-9]+\n"
                   "pf active:      (true|false)\n"
                   "hosts applied:  false\n"
                   "(names judged:   false\n)?"
                   "recent tamper events:\n"
                   "  [0-9T:Z-]+\twrong guardian password \\(attempt 1\\)\n")))
        << open.stdout;
}

TEST_F(Daemon, StatusCommandWithoutADaemonSaysItIsUnreachable) {
    ASSERT_EQ(run("/bin/launchctl", {"bootout", "system/app.tarnvold.daemon"}).status, 0);
    ::unlink("/var/run/tarnvold.sock");
    const CommandResult result = run(daemonExecutable, {"--status"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.stdout, "daemon unreachable: Tarnvold daemon is not running\n");
    // The block stays while the daemon is down.
    EXPECT_TRUE(namesBlocked());
}

TEST_F(Daemon, MalformedEmptyOversizeAndHalfClosedRequests) {
    const std::string malformed = "{\"denied\":{\"reason\":\"Malformed request.\"}}\n";
    EXPECT_EQ(exchange("not json\n"), malformed);
    EXPECT_EQ(exchange("\n"), malformed);
    EXPECT_EQ(exchange("{\"unlock\":{\"password\":\"x\"}}\n"), malformed);
    EXPECT_EQ(exchange(std::string(16384, 'x')), "");
    EXPECT_TRUE(exchange("{\"status\":{}}", true).starts_with("{\"status\":{\"_0\":{"));
    EXPECT_TRUE(exchange("{\"status\":{}}\n{\"relock\":{}}\n").starts_with("{\"status\":"));
}

TEST_F(Daemon, SurvivesClientsThatLeaveEarlyAndAThousandSilentOnes) {
    for (int i = 0; i < 20; ++i) { // request, then gone before the reply
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/var/run/tarnvold.sock");
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::send(fd, "{\"status\":{}}\n", 14, MSG_NOSIGNAL);
        ::close(fd);
    }
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> silent;
    for (int i = 0; i < 1000; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/var/run/tarnvold.sock");
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
        silent.push_back(fd);
    }
    // The status is answered within the client's 10 s limit while every silent client is still
    // connected: nothing waited for their 30 s silence limit to run out.
    EXPECT_EQ(status().mode, Mode::armed);
    std::size_t stillOpen = 0;
    for (const int fd : silent) {
        char byte = 0;
        if (::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) {
            ++stillOpen;
        }
        ::close(fd);
    }
    EXPECT_EQ(stillOpen, silent.size());
    EXPECT_TRUE(daemonPid().has_value());
}

// The watchdog is another process appending to the same tamper log: its line is in the status at
// once, not only after the daemon has started again.
TEST_F(Daemon, TheWatchdogsTamperLinesShowInTheStatusAtOnce) {
    ASSERT_EQ(::unlink("/Library/LaunchDaemons/app.tarnvold.daemon.plist"), 0);
    ASSERT_EQ(run(daemonExecutable, {"--watchdog"}).status, 0);
    const auto shown = status().recentTamperEvents;
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown.front().ends_with("\tdaemon job was missing; reinstalled by watchdog"))
        << shown.front();
}

TEST_F(Daemon, UninstallWithTheRightPasswordRemovesTheInstallation) {
    EXPECT_EQ(okMessage(Request{Request::Uninstall{guardian}}),
              "Uninstalling. Tarnvold will be gone in a few seconds.");
    EXPECT_FALSE(namesBlocked());
    EXPECT_TRUE(waitUntil([] { return !exists("/usr/local/tarnvold"); }, 8s));
    EXPECT_TRUE(waitUntil([] { return !exists("/private/tmp/tarnvold-uninstall.sh"); }, 10s));
    EXPECT_FALSE(exists("/var/db/tarnvold"));
    EXPECT_FALSE(exists("/var/run/tarnvold.sock"));
    EXPECT_FALSE(exists("/Library/LaunchDaemons/app.tarnvold.daemon.plist"));
    EXPECT_NE(run("/bin/launchctl", {"print", "system/app.tarnvold.daemon"}).status, 0);
    EXPECT_FALSE(namesBlocked());
}

// A daemon that starts without a credential it can read grants nothing.
void expectNoUnlockWithCredential(const std::optional<std::string>& bytes) {
    install(guardian, quickTicks);
    if (bytes) {
        writeFile("/var/db/tarnvold/credential.json", *bytes, 0600);
    } else {
        ::unlink("/var/db/tarnvold/credential.json");
    }
    startDaemonJob();
    ASSERT_TRUE(waitUntil(namesBlocked, 10s));
    EXPECT_EQ(denial(unlock(guardian, 5)), "No guardian password is set. Run the installer again.");
    EXPECT_EQ(denial(Request{Request::Uninstall{guardian}}),
              "No guardian password is set. Run the installer again.");
    EXPECT_EQ(status().failedAttempts, 0);
    EXPECT_TRUE(namesBlocked());
}

TEST(DaemonStart, ADamagedCredentialMeansNoUnlock) {
    expectNoUnlockWithCredential("{\"saltBase64\":");
}

TEST(DaemonStart, AMissingCredentialMeansNoUnlock) {
    expectNoUnlockWithCredential(std::nullopt);
}

// ---- without the job supervisor ----

// Receives what programs send to the system log, as the log service of the machine would.
class SystemLog {
public:
    SystemLog() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        ::unlink("/dev/log");
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        const timeval limit{0, 200000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~SystemLog() { ::close(fd_); }
    std::string records() {
        std::string all;
        char record[8192];
        ssize_t count = 0;
        while ((count = ::recv(fd_, record, sizeof record, 0)) > 0) {
            all.append(record, static_cast<std::size_t>(count)).push_back('\n');
        }
        return all;
    }

private:
    int fd_ = -1;
};

TEST_F(Daemon, ACredentialReplacedOrRemovedWhileItRunsIsPutBack) {
    const std::string original = readFile("/var/db/tarnvold/credential.json");
    const std::vector<std::pair<const char*, std::string>> attacks{
        {"replaced", "printf '%s' \"$1\" > /var/db/tarnvold/credential.json"},
        {"removed", "rm /var/db/tarnvold/credential.json"},
    };
    const std::string mine = Wire::encode(Credential::make("mine"));
    for (const auto& [what, command] : attacks) {
        ASSERT_EQ(run("/bin/sh", {"-c", command, "sh", mine}).status, 0) << what;
        // Decided from what the daemon holds, before or after its repair.
        EXPECT_EQ(denial(unlock("mine", 1)), "Wrong password. Attempt 1.") << what;
        EXPECT_TRUE(waitUntil(
            [&] {
                const std::string now = readFile("/var/db/tarnvold/credential.json");
                return Wire::decode<Credential>(now).verify(guardian) &&
                       now.find("\"failedAttempts\":1") != std::string::npos;
            },
            10s))
            << what;
        EXPECT_TRUE(waitUntil(
            [] {
                return readFile("/var/db/tarnvold/tamper.log")
                           .find("credential.json was changed or removed; restored") !=
                       std::string::npos;
            },
            5s))
            << what;
        EXPECT_EQ(okMessage(unlock(guardian, 1)), "Unlocked for 1 min. Re-arms automatically.");
        EXPECT_EQ(okMessage(Request{Request::Relock{}}), "Armed.");
    }
    EXPECT_EQ(readFile("/var/db/tarnvold/credential.json"), original);
}

// A request made by another local user: the connection is made with that user's id.
std::expected<Response, DaemonClient::Error> requestAs(uid_t user, const Request& message) {
    if (::setresuid(user, user, 0) != 0) {
        ADD_FAILURE() << "cannot become user " << user;
    }
    auto reply = DaemonClient().send(message, 10);
    ::setresuid(0, 0, 0);
    return reply;
}

TEST_F(Daemon, AnotherUsersGuessesLockOutThatUserOnly) {
    const uid_t nobody = 65534;
    for (const char* expected : {"Wrong password. Attempt 1.", "Wrong password. Attempt 2.",
                                 "Wrong password. Attempt 3."}) {
        const auto reply = requestAs(nobody, unlock("wrong", 1));
        ASSERT_TRUE(reply && std::holds_alternative<Response::Denied>(reply->value));
        EXPECT_EQ(std::get<Response::Denied>(reply->value).reason, expected);
    }
    const auto locked = requestAs(nobody, unlock(guardian, 1));
    ASSERT_TRUE(locked && std::holds_alternative<Response::Denied>(locked->value));
    EXPECT_TRUE(std::get<Response::Denied>(locked->value).reason.starts_with("Locked out for "));
    // Each user's status shows that user's own count.
    const auto theirs = requestAs(nobody, Request{Request::Status{}});
    ASSERT_TRUE(theirs && std::holds_alternative<Status>(theirs->value));
    EXPECT_EQ(std::get<Status>(theirs->value).failedAttempts, 3);
    EXPECT_TRUE(std::get<Status>(theirs->value).lockedOutUntil.has_value());
    const Status ours = status();
    EXPECT_EQ(ours.failedAttempts, 0);
    EXPECT_FALSE(ours.lockedOutUntil.has_value());
    // The guardian is not locked out by them, and their lock-out survives a restart.
    EXPECT_EQ(okMessage(unlock(guardian, 1)), "Unlocked for 1 min. Re-arms automatically.");
    EXPECT_TRUE(waitUntil(
        [] {
            return readFile("/var/db/tarnvold/tamper.log")
                       .find("wrong guardian password (attempt 3, user 65534)") !=
                   std::string::npos;
        },
        5s));
    ASSERT_EQ(run("/bin/launchctl", {"kickstart", "-k", "system/app.tarnvold.daemon"}).status, 0);
    ASSERT_TRUE(waitUntil([] { return request(Request{Request::Status{}}).has_value(); }, 10s));
    const auto after = requestAs(nobody, unlock(guardian, 1));
    ASSERT_TRUE(after && std::holds_alternative<Response::Denied>(after->value));
    EXPECT_TRUE(std::get<Response::Denied>(after->value).reason.starts_with("Locked out for "));
}

// Another local user keeps thousands of requests outstanding without reading a reply: statuses,
// and wrong guesses. The ticks go on as before and the guardian is answered.
TEST_F(Daemon, OutstandingRequestsOfAnotherUserHoldUpNoTick) {
    rlimit limit{16384, 16384};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const auto connect = [](const std::string& line) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/var/run/tarnvold.sock");
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        }
        return fd;
    };
    std::vector<int> outstanding;
    ASSERT_EQ(::setresuid(65534, 65534, 0), 0);
    for (int i = 0; i < 12000; ++i) {
        outstanding.push_back(connect("{\"status\":{}}\n"));
    }
    for (int i = 0; i < 200; ++i) {
        outstanding.push_back(
            connect(R"({"unlock":{"password":"wrong","minutes":1}})" + std::string("\n")));
    }
    ::setresuid(0, 0, 0);
    // The owner's deletion of the block is repaired by the next ticks, not after the backlog.
    writeFile("/etc/hosts", "127.0.0.1 localhost\n", 0644);
    EXPECT_TRUE(waitUntil(namesBlocked, 10s));
    EXPECT_EQ(okMessage(unlock(guardian, 1)), "Unlocked for 1 min. Re-arms automatically.");
    EXPECT_EQ(status().mode, Mode::unlocked);
    for (const int fd : outstanding) {
        ::close(fd);
    }
}

TEST_F(Daemon, AFullDiskDoesNotStartTheCountAgain) {
    // Whatever the daemon writes from now on finds no room.
    ASSERT_EQ(run("/bin/sh", {"-c", "mount -t tmpfs -o size=8k tmpfs /var/db/tarnvold && "
                                    "dd if=/dev/zero of=/var/db/tarnvold/fill bs=4k count=8 "
                                    "2>/dev/null; true"})
                  .status,
              0);
    EXPECT_EQ(denial(unlock("wrong", 1)), "Wrong password. Attempt 1.");
    EXPECT_EQ(denial(unlock("wrong", 1)), "Wrong password. Attempt 2.");
    EXPECT_EQ(denial(unlock("wrong", 1)), "Wrong password. Attempt 3.");
    EXPECT_TRUE(denial(unlock(guardian, 1)).starts_with("Locked out for another "));
    run("/bin/umount", {"/var/db/tarnvold"});
}

TEST_F(Daemon, AnUninstallWhoseScriptCannotBeWrittenIsDeniedAndChangesNothing) {
    // Nothing can be created where the removal script goes.
    ASSERT_EQ(run("/bin/mount", {"-t", "tmpfs", "-o", "ro", "tmpfs", "/private/tmp"}).status, 0);
    EXPECT_EQ(denial(Request{Request::Uninstall{guardian}}),
              "Uninstall failed: the removal script could not be written or started. Tarnvold "
              "stays armed.");
    run("/bin/umount", {"/private/tmp"});
    EXPECT_EQ(status().mode, Mode::armed);
    EXPECT_TRUE(namesBlocked());
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(namesBlocked());
    EXPECT_TRUE(exists("/usr/local/tarnvold/bin/tarnvoldd"));
    EXPECT_TRUE(waitUntil(
        [] {
            return readFile("/var/log/tarnvold.log")
                       .find("uninstall failed: the removal script could not be written or "
                             "started") != std::string::npos;
        },
        5s));
}

// The processes running the daemon, by their command lines.
std::vector<pid_t> daemonProcesses() {
    std::vector<pid_t> found;
    const CommandResult listed =
        run("/usr/bin/pgrep", {"-f", "^/usr/local/tarnvold/bin/tarnvoldd --daemon"});
    std::istringstream lines(listed.stdout);
    for (pid_t pid = 0; lines >> pid;) {
        found.push_back(pid);
    }
    return found;
}

ino_t socketInode() {
    struct stat info {};
    return ::stat("/var/run/tarnvold.sock", &info) == 0 ? info.st_ino : 0;
}

TEST_F(Daemon, ASecondInstanceTouchesNothingAndTheFirstKeepsAnswering) {
    ASSERT_TRUE(waitUntil([] { return daemonPid().has_value(); }, 5s));
    const pid_t first = *daemonPid();
    const ino_t socket = socketInode();
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--daemon"}, std::vector<std::string>{}}) {
        const CommandResult second = run(daemonExecutable, arguments);
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.stderr, "tarnvoldd: another tarnvoldd --daemon is running (pid " +
                                     std::to_string(first) +
                                     ") and answers on its socket; exiting\n");
        EXPECT_EQ(socketInode(), socket);
        EXPECT_EQ(status().mode, Mode::armed);
        EXPECT_EQ(daemonPid(), first);
    }
}

// A daemon that has taken the lock but is still starting has no socket yet: a second instance
// asks again, and neither kills it nor takes its place. The starting daemon is played by a
// program of the daemon's name (a holder running anything else is no daemon and is not waited
// for): Python under that name takes the lock, starts for two seconds, then answers.
TEST_F(Daemon, AHolderThatIsStillStartingIsNotTakenForADeadOne) {
    // No daemon may start beside the test's: the watchdog job would load the daemon job again,
    // and the daemon's tick the watchdog job. The daemon is frozen while both are booted out.
    const auto daemon = daemonPid();
    ASSERT_TRUE(daemon);
    ASSERT_EQ(::kill(*daemon, SIGSTOP), 0);
    ASSERT_EQ(run("/bin/launchctl", {"bootout", "system/app.tarnvold.watchdog"}).status, 0);
    ASSERT_EQ(run("/bin/launchctl", {"bootout", "system/app.tarnvold.daemon"}, 30).status, 0);
    ASSERT_TRUE(waitUntil([] { return daemonProcesses().empty(); }, 10s));
    ::unlink("/var/run/tarnvold.sock");
    ASSERT_EQ(run("/bin/sh", {"-c", "mkdir -p /root/starting && ln -f \"$(readlink -f "
                                    "/usr/bin/python3)\" /root/starting/tarnvoldd"})
                  .status,
              0);
    const std::string script = R"(
import fcntl, socket, sys, time
lock = open('/var/run/tarnvoldd.lock', 'a+')
fcntl.flock(lock, fcntl.LOCK_EX)
time.sleep(2)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind('/var/run/tarnvold.sock')
server.listen(8)
while True:
    client, _ = server.accept()
    if client.recv(256):
        client.sendall(sys.argv[1].encode())
    client.close()
)";
    const pid_t holder = spawn({"/usr/bin/env", "PYTHONHOME=/usr", "/root/starting/tarnvoldd", "-c",
                                script, Wire::encode(Response{Status{}})});
    ASSERT_TRUE(waitUntil(
        [] {
            return run("/usr/bin/flock", {"-n", "/var/run/tarnvoldd.lock", "true"}).status != 0;
        },
        5s));
    const CommandResult second = run(daemonExecutable, {"--daemon"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.stderr, "tarnvoldd: another tarnvoldd --daemon is running (pid " +
                                 std::to_string(holder) + ") and answers on its socket; exiting\n");
    EXPECT_EQ(::waitpid(holder, nullptr, WNOHANG), 0) << "the starting holder was killed";
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

TEST_F(Daemon, AProcessSittingOnTheLockIsKilledAndTheJobRunsAgain) {
    ASSERT_TRUE(waitUntil([] { return daemonPid().has_value(); }, 5s));
    // Waiting for the lock, the sitter takes it the moment the daemon is gone.
    const pid_t sitter = spawn({"/usr/bin/flock", "/var/run/tarnvoldd.lock", "/bin/sleep", "1000"});
    std::this_thread::sleep_for(300ms);
    ::kill(*daemonPid(), SIGKILL);
    EXPECT_TRUE(waitUntil(
        [] {
            const auto reply = request(Request{Request::Status{}});
            return reply.has_value();
        },
        40s));
    int waitStatus = 0;
    EXPECT_TRUE(waitUntil([&] { return ::waitpid(sitter, &waitStatus, WNOHANG) == sitter; }, 5s));
    EXPECT_TRUE(waitUntil(
        [] {
            return readFile("/var/db/tarnvold/tamper.log")
                       .find(" held the daemon's lock without answering; killed") !=
                   std::string::npos;
        },
        5s));
    // A start of the job that found the lock taken gives way once the daemon answers.
    EXPECT_TRUE(waitUntil([] { return daemonProcesses().size() == 1u; }, 10s))
        << "daemons running: " << daemonProcesses().size();
}

TEST_F(Daemon, AnOrphanMakesWayForTheJobOfANewSupervisor) {
    ASSERT_TRUE(waitUntil([] { return daemonPid().has_value(); }, 5s));
    const pid_t orphan = *daemonPid();
    ASSERT_EQ(run("/usr/bin/pkill", {"-KILL", "-x", "launchd"}).status, 0);
    ::unlink("/var/run/launchd.sock");
    const pid_t supervisor = spawn({"/sbin/launchd", "--boot"}, "/var/log/launchd.log");
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto running = daemonProcesses();
            const auto job = daemonPid();
            return running.size() == 1 && job && running.front() == *job && *job != orphan;
        },
        40s))
        << "daemons running: " << daemonProcesses().size();
    EXPECT_NE(::kill(orphan, 0), 0);
    // The job's daemon may still be starting when the orphan is gone.
    EXPECT_TRUE(waitUntil([] { return request(Request{Request::Status{}}).has_value(); }, 10s));
    EXPECT_EQ(status().mode, Mode::armed);
    ::kill(supervisor, SIGTERM);
}

// Waits until the daemon job runs and answers, then plays command, a shell command line whose $1
// is the daemon's process id (left in daemon).
void playOnTheRunningDaemon(const std::string& command, pid_t& daemon) {
    ASSERT_TRUE(waitUntil([] { return daemonPid().has_value(); }, 10s));
    ASSERT_TRUE(waitUntil([] { return request(Request{Request::Status{}}).has_value(); }, 10s));
    daemon = *daemonPid();
    ASSERT_EQ(run("/bin/sh", {"-c", command, "sh", std::to_string(daemon)}).status, 0);
}

TEST_F(Daemon, OneWatchdogRunRepairsADaemonThatIsStoppedUnreachableRedirectedOrBootedOut) {
    const std::string plist = "/Library/LaunchDaemons/app.tarnvold.daemon.plist";
    const std::string original = readFile(plist);
    std::string redirected = original;
    const std::string argument = "<string>--daemon</string>";
    redirected.replace(redirected.find("<string>/usr/local/tarnvold/bin/tarnvoldd</string>"),
                       std::string("<string>/usr/local/tarnvold/bin/tarnvoldd</string>").size(),
                       "<string>/bin/sleep</string>");
    redirected.replace(redirected.find(argument), argument.size(), "<string>1000</string>");
    writeFile("/root/redirected.plist", redirected);
    const std::vector<std::tuple<const char*, std::string, std::string>> attacks{
        {"stopped", "kill -STOP \"$1\"", "daemon did not answer on its socket; restarted"},
        {"socket removed", "rm /var/run/tarnvold.sock",
         "daemon did not answer on its socket; restarted"},
        {"job runs something else",
         "launchctl bootout system/app.tarnvold.daemon && cp /root/redirected.plist " + plist +
             " && launchctl bootstrap system " + plist,
         "daemon job file was changed; restored by watchdog"},
        {"disabled and booted out",
         "launchctl disable system/app.tarnvold.daemon && launchctl bootout "
         "system/app.tarnvold.daemon",
         "daemon was unloaded; re-bootstrapped by watchdog"},
    };
    for (const auto& [what, command, finding] : attacks) {
        pid_t before = 0;
        ASSERT_NO_FATAL_FAILURE(playOnTheRunningDaemon(command, before)) << what;
        ASSERT_FALSE(request(Request{Request::Status{}}).has_value()) << what;
        EXPECT_EQ(run(daemonExecutable, {"--watchdog"}).status, 0) << what;
        EXPECT_TRUE(waitUntil([] { return request(Request{Request::Status{}}).has_value(); }, 10s))
            << what;
        EXPECT_NE(daemonPid(), before) << what;
        EXPECT_EQ(readFile(plist), original) << what;
        EXPECT_NE(readFile("/var/db/tarnvold/tamper.log").find(finding), std::string::npos) << what;
    }
    EXPECT_EQ(daemonProcesses().size(), 1u);
}

// What the job supervisor cannot bring back by itself: the daemon's program deleted or
// replaced, the supervisor stopped or its program replaced, each with the daemon killed. The
// watchdog that systemd's timer runs outside the supervisor (the package's copy of the program;
// here the build's, run from outside the installation, as systemd does not run in the sandbox)
// puts back the shipped programs and restarts what has to run them.
TEST_F(Daemon, TheOuterWatchdogBringsBackADaemonThatTheSupervisorCannot) {
    const std::string shipped = readFile(daemonExecutable);
    const std::string shippedSupervisor = readFile("/sbin/launchd");
    writeFile("/root/fake", "#!/bin/sh\nexec sleep 1000\n", 0755);
    const std::vector<std::tuple<const char*, std::string, std::string>> attacks{
        {"program replaced",
         "cp /root/fake /root/tarnvoldd && mv /root/tarnvoldd " + std::string(daemonExecutable) +
             " && kill -KILL \"$1\"",
         "/usr/local/tarnvold/bin/tarnvoldd was not the shipped program; the shipped program was "
         "put back by watchdog"},
        {"program deleted", "rm " + std::string(daemonExecutable) + " && kill -KILL \"$1\"",
         "/usr/local/tarnvold/bin/tarnvoldd was missing; the shipped program was put back by "
         "watchdog"},
        {"supervisor stopped", "pkill -STOP -x launchd && kill -KILL \"$1\"",
         "job supervisor did not answer; restarted by watchdog"},
        {"supervisor's program replaced",
         "cp /root/fake /sbin/launchd.new && mv /sbin/launchd.new /sbin/launchd && "
         "pkill -KILL -f '^/sbin/launchd' ; rm -f /var/run/launchd.sock; kill -KILL \"$1\"",
         "job supervisor ran a program that was not the shipped one; restarted by watchdog"},
    };
    for (const auto& [what, command, finding] : attacks) {
        pid_t before = 0;
        ASSERT_NO_FATAL_FAILURE(playOnTheRunningDaemon(command, before)) << what;
        // The supervisor alone does not bring it back.
        std::this_thread::sleep_for(3s);
        ASSERT_FALSE(request(Request{Request::Status{}}).has_value()) << what;

        EXPECT_EQ(run(TARNVOLDD_EXECUTABLE, {"--watchdog"}).status, 0) << what;
        EXPECT_TRUE(waitUntil([] { return request(Request{Request::Status{}}).has_value(); }, 20s))
            << what;
        EXPECT_EQ(readFile(daemonExecutable), shipped) << what;
        EXPECT_EQ(readFile("/sbin/launchd"), shippedSupervisor) << what;
        EXPECT_NE(readFile("/var/db/tarnvold/tamper.log").find(finding), std::string::npos)
            << what << "\n"
            << readFile("/var/db/tarnvold/tamper.log");
        EXPECT_TRUE(waitUntil(namesBlocked, 10s)) << what;
    }
    EXPECT_EQ(daemonProcesses().size(), 1u);
}

// ---- a wall clock that the owner sets ----

// The daemon with its wall clock under the test's control (libfaketime: the offset in a file
// that is read at every clock call); its boot clock is the real one.
class ClockSetByTheOwner : public ::testing::Test {
protected:
    void SetUp() override {
        install(guardian, quickTicks);
        setClock("+0");
        pid_ =
            spawn({"/usr/bin/env", "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                   "FAKETIME_TIMESTAMP_FILE=/root/faketime", "FAKETIME_NO_CACHE=1",
                   "FAKETIME_DONT_FAKE_MONOTONIC=1",
                   // In the sanitizer build, AddressSanitizer would refuse to start after another
                   // preloaded library.
                   "ASAN_OPTIONS=verify_asan_link_order=0:abort_on_error=1", daemonExecutable,
                   "--daemon"},
                  "/var/log/faketime-daemon.log");
        ASSERT_TRUE(waitUntil(namesBlocked, 10s));
        ASSERT_TRUE(waitUntil([] { return request(Request{Request::Status{}}).has_value(); }, 10s));
    }
    void TearDown() override { ::kill(pid_, SIGKILL); }

    static void setClock(const std::string& offset) { writeFile("/root/faketime", offset + "\n"); }

    pid_t pid_ = 0;
};

TEST_F(ClockSetByTheOwner, NeitherForwardNorBackMovesALockout) {
    for (const char* expected : {"Wrong password. Attempt 1.", "Wrong password. Attempt 2.",
                                 "Wrong password. Attempt 3."}) {
        EXPECT_EQ(denial(unlock("wrong", 1)), expected);
    }
    const std::regex underAMinute("Locked out for another [0-9]{1,2}s\\.");
    for (const char* offset : {"+1d", "-1d", "+365d"}) {
        setClock(offset);
        const std::string reply = denial(unlock(guardian, 1));
        EXPECT_TRUE(std::regex_match(reply, underAMinute)) << offset << ": " << reply;
        EXPECT_TRUE(status().lockedOutUntil.has_value()) << offset;
    }
}

TEST_F(ClockSetByTheOwner, SettingItBackDoesNotLengthenAnUnlock) {
    EXPECT_EQ(okMessage(unlock(guardian, 1)), "Unlocked for 1 min. Re-arms automatically.");
    ASSERT_TRUE(waitUntil([] { return !namesBlocked(); }, 5s));
    setClock("-1d");
    EXPECT_TRUE(waitUntil([] { return status().mode == Mode::armed; }, 75s));
    EXPECT_TRUE(waitUntil(namesBlocked, 20s)) // the next tick writes it
        << readFile("/var/log/tarnvold.log");
}

TEST(DaemonProcess, SigtermLeavesTheBlockInPlaceAndExitsZero) {
    install(guardian, quickTicks);
    SystemLog systemLog;
    const pid_t pid = spawn({daemonExecutable, "--daemon"});
    ASSERT_TRUE(waitUntil(namesBlocked, 10s));
    ::kill(pid, SIGTERM);
    int waitStatus = 0;
    ASSERT_EQ(::waitpid(pid, &waitStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(waitStatus));
    EXPECT_EQ(WEXITSTATUS(waitStatus), 0);
    EXPECT_TRUE(namesBlocked());
    EXPECT_EQ(resolve("kalshi.com"), nowhere);
    EXPECT_NE(readFile("/var/log/tarnvold.log").find(" INFO  received SIGTERM; exiting\n"),
              std::string::npos);
    const std::string records = systemLog.records();
    EXPECT_NE(records.find("app.tarnvold.daemon["), std::string::npos) << records;
    EXPECT_NE(records.find("enforcement: received SIGTERM; exiting"), std::string::npos) << records;
}

TEST(DaemonProcess, SocketThatCannotBeBoundStillLeavesEveryTickEnforcing) {
    install(guardian, quickTicks);
    ::mkdir("/var/run/tarnvold.sock", 0755); // a directory that unlink cannot remove
    writeFile("/var/run/tarnvold.sock/keep", "");
    const pid_t pid = spawn({daemonExecutable, "--daemon"});
    EXPECT_TRUE(waitUntil(namesBlocked, 10s));
    EXPECT_TRUE(waitUntil(
        [] {
            return readFile("/var/log/tarnvold.log")
                       .find(" ERROR IPC failed to start: bindFailed(") != std::string::npos;
        },
        10s));
    EXPECT_NE(readFile("/var/log/tarnvold.log")
                  .find(") \xE2\x80\x94 continuing without the menu bar app\n"),
              std::string::npos);
    ::kill(pid, SIGKILL);
}

// ---- the administrative commands ----

TEST(Install, StandardInputPasswordKeepsItsSpacesAndPrintsNothing) {
    install("two words here");
    const auto credential = Wire::decode<Credential>(readFile("/var/db/tarnvold/credential.json"));
    EXPECT_TRUE(credential.verify("two words here"));
    EXPECT_FALSE(credential.verify("twowordshere"));
    struct stat info {};
    ASSERT_EQ(::stat("/var/db/tarnvold/credential.json", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat("/var/db/tarnvold", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

CommandResult installWithInput(const std::string& input) {
    return run("/bin/sh", {"-c",
                           "printf '%s' \"$1\" | " + std::string(daemonExecutable) +
                               " --install --stdin-password",
                           "sh", input});
}

TEST(Install, AnExistingCredentialIsNeverReplacedValidOrDamaged) {
    const std::vector<std::pair<const char*, std::string>> credentials{
        {"valid", Wire::encode(Credential::make(guardian))},
        {"damaged", "{\"saltBase64\": "},
    };
    for (const auto& [what, bytes] : credentials) {
        install(guardian);
        writeFile("/var/db/tarnvold/credential.json", bytes, 0600);
        ::unlink("/Library/LaunchDaemons/app.tarnvold.watchdog.plist");
        const CommandResult result = installWithInput("mine\n");
        EXPECT_EQ(result.status, 3) << what;
        EXPECT_EQ(result.stderr, "tarnvoldd: a guardian credential already exists and was kept; "
                                 "the guardian's password stays in force\n")
            << what;
        EXPECT_EQ(readFile("/var/db/tarnvold/credential.json"), bytes) << what;
        // Everything else is repaired.
        EXPECT_TRUE(exists("/Library/LaunchDaemons/app.tarnvold.watchdog.plist")) << what;
        // Without --stdin-password too: no banner, no new password.
        const CommandResult plain = run(daemonExecutable, {"--install"});
        EXPECT_EQ(plain.status, 3) << what;
        EXPECT_EQ(plain.stdout, "") << what;
        EXPECT_EQ(readFile("/var/db/tarnvold/credential.json"), bytes) << what;
    }
}

TEST(Install, EmptyStandardInputIsAnErrorAndWritesNoCredential) {
    install("first");
    ASSERT_EQ(::unlink("/var/db/tarnvold/credential.json"), 0);
    for (const std::string input : {"", "\n", "\r\n"}) {
        const CommandResult result = installWithInput(input);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.stderr,
                  "tarnvoldd: --stdin-password read no password from standard input\n");
        EXPECT_EQ(result.stdout, "");
        EXPECT_FALSE(exists("/var/db/tarnvold/credential.json"));
    }
}

TEST(Install, WithoutStandardInputAPasswordIsGeneratedAndShownOnce) {
    install("first");
    ASSERT_EQ(::unlink("/var/db/tarnvold/credential.json"), 0);
    const CommandResult result = run(daemonExecutable, {"--install"});
    EXPECT_EQ(result.status, 0);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        result.stdout, match,
        std::regex(
            "\n  GUARDIAN PASSWORD \\(shown once, never stored in plaintext\\):\n\n"
            "      ([0-9A-Z]{5}(-[0-9A-Z]{5}){4})\n\n"
            "  Give it to someone you trust\\. If you keep it, this tool is decoration\\.\n\n")))
        << result.stdout;
    const auto credential = Wire::decode<Credential>(readFile("/var/db/tarnvold/credential.json"));
    EXPECT_TRUE(credential.verify(match[1].str()));
    EXPECT_FALSE(credential.verify("first"));
    EXPECT_EQ(readFile("/var/db/tarnvold/credential.json").find(match[1].str()), std::string::npos);
    EXPECT_EQ(readFile("/var/log/tarnvold.log").find(match[1].str()), std::string::npos);
}

TEST(Install, ACredentialThatCannotBeSavedFailsTheInstall) {
    install("first");
    ASSERT_EQ(::unlink("/var/db/tarnvold/credential.json"), 0);
    ASSERT_EQ(run("/bin/mount", {"-t", "tmpfs", "-o", "ro", "tmpfs", "/var/db/tarnvold"}).status,
              0);
    const CommandResult result = installWithInput("mine\n");
    run("/bin/umount", {"/var/db/tarnvold"});
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.stderr.find("cannot save the guardian credential"), std::string::npos)
        << result.stderr;
}

CommandResult sealWithTerminal(const std::string& typed) {
    return runAtTerminal(std::string(daemonExecutable) + " --seal", "Guardian password: ", typed);
}

TEST(Seal, RightPasswordResealsAnEditedList) {
    install(guardian);
    writeFile("/usr/local/tarnvold/blocklists/domains.txt", "only-this.test\n");
    const CommandResult sealed = sealWithTerminal(guardian);
    EXPECT_EQ(sealed.status, 0) << sealed.stdout;
    EXPECT_NE(sealed.stdout.find("Guardian password: "), std::string::npos);
    EXPECT_EQ(sealed.stdout.find(guardian), std::string::npos) << "the password was echoed";
    EXPECT_NE(sealed.stdout.find("Blocklists re-sealed."), std::string::npos);
    // The list is sealed as edited, with the shipped entries, which no seal takes away.
    for (const std::string file : {"/usr/local/tarnvold/.sealed/domains.txt",
                                   "/usr/local/tarnvold/blocklists/domains.txt"}) {
        const std::string text = readFile(file);
        EXPECT_TRUE(text.starts_with("only-this.test\n")) << file;
        EXPECT_NE(text.find("\npolymarket.com\n"), std::string::npos) << file;
    }
}

TEST(Seal, WrongPasswordsShareTheDaemonsCounterAndLockout) {
    install(guardian);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const CommandResult wrong = sealWithTerminal("nope");
        EXPECT_EQ(wrong.status, 1);
        EXPECT_NE(wrong.stdout.find("Wrong password."), std::string::npos) << wrong.stdout;
    }
    const CommandResult locked = run(daemonExecutable, {"--seal"});
    EXPECT_EQ(locked.status, 1);
    std::smatch seconds;
    ASSERT_TRUE(std::regex_match(locked.stderr, seconds,
                                 std::regex("Locked out for another ([0-9]+)s\\.\n")))
        << locked.stderr;
    EXPECT_LE(std::stoi(seconds[1]), 60); // whole seconds of the minute that began at attempt 3
    EXPECT_GE(std::stoi(seconds[1]), 45);
    const auto credential = Wire::decode<Credential>(readFile("/var/db/tarnvold/credential.json"));
    EXPECT_EQ(credential.failedAttempts, 3);
    EXPECT_TRUE(tamperLogShows("wrong guardian password on --seal (attempt 3)"));
}

TEST(Seal, NoTerminalCountsAsAWrongPassword) {
    install(guardian);
    const CommandResult result =
        run("/usr/bin/setsid", {"-w", daemonExecutable, "--seal"}); // no controlling terminal
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.stderr, "Wrong password.\n");
    EXPECT_EQ(Wire::decode<Credential>(readFile("/var/db/tarnvold/credential.json")).failedAttempts,
              1);
}

// Beside a running daemon, --seal goes through it whatever happens at the terminal: the daemon
// counts the wrong guess, with those made on the socket, and no tick takes the count back.
TEST(Seal, BesideARunningDaemonTheDaemonDecidesAndCounts) {
    install(guardian, quickTicks);
    startDaemonJob();
    EXPECT_EQ(denial(unlock("guess-1", 10)), "Wrong password. Attempt 1.");
    const CommandResult result =
        run("/usr/bin/setsid", {"-w", daemonExecutable, "--seal"}); // no controlling terminal
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.stderr, "Wrong password.\n");
    // A relock runs a whole tick before it answers.
    EXPECT_EQ(okMessage(Request{Request::Relock{}}), "Armed.");
    EXPECT_EQ(status().failedAttempts, 2);
    EXPECT_EQ(Wire::decode<Credential>(readFile("/var/db/tarnvold/credential.json")).failedAttempts,
              2);
    // The status shows every line recorded so far, also one its writer has still to write.
    std::string tampering;
    for (const std::string& event : status().recentTamperEvents) {
        tampering += event + "\n";
    }
    EXPECT_EQ(tampering.find("credential.json was changed"), std::string::npos) << tampering;
    EXPECT_NE(tampering.find("wrong guardian password on --seal (attempt 2)"), std::string::npos)
        << tampering;
}

TEST(Seal, WithoutACredentialItSaysSo) {
    install(guardian);
    ::unlink("/var/db/tarnvold/credential.json");
    const CommandResult result = run(daemonExecutable, {"--seal"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.stderr, "No guardian password is set. Run --install first.\n");
}

} // namespace
} // namespace tarnvold::system
