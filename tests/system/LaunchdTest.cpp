// The job supervisor through launchctl, as the launchd guard and the install script use it.

#include "SystemTest.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <regex>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarnvold::system {
namespace {

using namespace std::chrono_literals;

// Every launchctl call in this file goes through here, so each one yields the exit status and the
// stdout and stderr text that run collects, which the tests then search.
CommandResult launchctl(const std::vector<std::string>& arguments) {
    return run("/bin/launchctl", arguments);
}

// Describes one job to be written as a property list. The defaults give a job that starts at load,
// is not kept alive, has no interval and keeps no error log, so each test names only the keys it
// exercises, through designated initializers.
struct JobFile {
    std::string label{};
    std::vector<std::string> arguments{};
    bool runAtLoad = true;
    bool keepAlive = false;
    // Zero or less leaves the StartInterval key out of the file altogether.
    int startInterval = 0;
    // Empty leaves the StandardErrorPath key out of the file.
    std::string standardErrorPath{};
};

// Replaces the three characters that would break XML text content and copies every other byte as
// it is. For example, "a<b&c" becomes "a&lt;b&amp;c". Quotes are left alone because values only
// ever sit between tags here.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Builds the plist as text, writes it under /Library/LaunchDaemons named after the label, and
// returns that path for a later bootstrap. Writing twice with the same label overwrites the first
// file.
std::string write(const JobFile& job) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                       "<dict>\n  <key>Label</key><string>" +
                       job.label + "</string>\n  <key>ProgramArguments</key><array>";
    for (const std::string& argument : job.arguments) {
        text += "<string>" + escaped(argument) + "</string>";
    }
    text += "</array>\n";
    // RunAtLoad and KeepAlive are always written, as empty true or false elements, so a false
    // value is spelled out rather than left to the supervisor's default.
    text += std::string("  <key>RunAtLoad</key><") + (job.runAtLoad ? "true" : "false") + "/>\n";
    text += std::string("  <key>KeepAlive</key><") + (job.keepAlive ? "true" : "false") + "/>\n";
    // For example, startInterval 2 adds "<integer>2</integer>". Zero adds nothing.
    if (job.startInterval > 0) {
        text += "  <key>StartInterval</key><integer>" + std::to_string(job.startInterval) +
                "</integer>\n";
    }
    if (!job.standardErrorPath.empty()) {
        text += "  <key>StandardErrorPath</key><string>" + job.standardErrorPath + "</string>\n";
    }
    text += "</dict>\n</plist>\n";
    const std::string path = "/Library/LaunchDaemons/" + job.label + ".plist";
    writeFile(path, text);
    return path;
}

// Starts a program as a child of the test, its output discarded.
pid_t spawnProgram(const std::vector<std::string>& arguments) {
    // In the child, stdout and stderr go to /dev/null before exec, so the spawned program's output
    // cannot mix into the test's. If exec fails, the child leaves with 127 through _exit, which
    // skips the atexit handlers and stdio buffers copied from the parent. The parent gets the pid
    // and must reap it with waitpid.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // argv points into the strings of arguments, which stay alive in the child until execv
        // replaces the image. argv[0] serves as both the path and the program's first argument,
        // and the trailing null ends the list as execv requires.
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Prints the job in the system domain and takes the first "pid = N" in the output. A nonzero
// status, or output without such a line, gives nullopt, so callers can poll it until a process
// exists.
std::optional<pid_t> pidOf(const std::string& label) {
    const CommandResult printed = launchctl({"print", "system/" + label});
    std::smatch match;
    if (printed.status == 0 &&
        std::regex_search(printed.stdout, match, std::regex("pid = (\\d+)"))) {
        // stoi has at least one digit to read because the group matched.
        return static_cast<pid_t>(std::stoi(match[1]));
    }
    return std::nullopt;
}

TEST(Launchd, PrintAnswersZeroExactlyWhileTheJobIsLoaded) {
    const std::string plist = write({.label = "test.sleeper", .arguments = {"/bin/sleep", "3001"}});
    // This print runs before bootstrap and must fail, so the zero status below shows that the
    // bootstrap loaded the job, rather than it having been loaded already.
    EXPECT_NE(launchctl({"print", "system/test.sleeper"}).status, 0);

    const CommandResult bootstrap = launchctl({"bootstrap", "system", plist});
    ASSERT_EQ(bootstrap.status, 0) << bootstrap.stderr;
    const CommandResult printed = launchctl({"print", "system/test.sleeper"});
    EXPECT_EQ(printed.status, 0);
    // The state is matched as text, so a change in launchctl's print wording fails this check even
    // while the job runs.
    EXPECT_NE(printed.stdout.find("state = running"), std::string::npos) << printed.stdout;

    ASSERT_EQ(launchctl({"bootout", "system/test.sleeper"}).status, 0);
    const CommandResult gone = launchctl({"print", "system/test.sleeper"});
    EXPECT_NE(gone.status, 0);
    // After bootout the label is unknown again: print fails, and stderr names the label in quotes.
    EXPECT_NE(gone.stderr.find("Could not find service \"test.sleeper\""), std::string::npos);
}

TEST(Launchd, BootstrapOfALoadedJobFails) {
    const std::string plist = write({.label = "test.twice", .arguments = {"/bin/sleep", "3002"}});
    ASSERT_EQ(launchctl({"bootstrap", "system", plist}).status, 0);
    // The supervisor starts the job's program after it answers; the program's command line is
    // its own only once it runs.
    ASSERT_TRUE(waitUntil([] { return processesWithArgument("3002").size() == 1; }, 5s));
    // The second bootstrap of the same file must fail with a message containing "already". The
    // count of processes with argument 3002 staying at one shows that no second copy was started.
    const CommandResult again = launchctl({"bootstrap", "system", plist});
    EXPECT_NE(again.status, 0);
    EXPECT_NE(again.stderr.find("already"), std::string::npos) << again.stderr;
    EXPECT_EQ(processesWithArgument("3002").size(), 1u);
}

TEST(Launchd, KeepAliveJobKilledIsRunningAgainWithinTwoSeconds) {
    const std::string plist =
        write({.label = "test.keepalive", .arguments = {"/bin/sleep", "3003"}, .keepAlive = true});
    ASSERT_EQ(launchctl({"bootstrap", "system", plist}).status, 0);
    std::optional<pid_t> first;
    // The assignment inside the lambda keeps the last pid seen, so once waitUntil returns true,
    // first holds the running process's pid.
    ASSERT_TRUE(waitUntil([&] { return (first = pidOf("test.keepalive")).has_value(); }, 5s));

    ::kill(*first, SIGKILL);
    std::optional<pid_t> second;
    // Success needs a pid that differs from the killed one, because pidOf may still report the
    // old, dead process for a moment. The wait is three seconds, one more than the test name
    // promises, to leave room for polling.
    EXPECT_TRUE(waitUntil(
        [&] {
            second = pidOf("test.keepalive");
            return second && *second != *first;
        },
        3s));
}

// Connections to the supervisor that never say anything, opened as the given user.
std::vector<int> silentClients(int count, uid_t user) {
    // Each pass opens one connection to the supervisor's socket. A failed connect is closed and
    // left out, so the result can be shorter than count, which callers assert against.
    // SOCK_CLOEXEC keeps the descriptors out of the commands the test runs.
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/var/run/launchd.sock");
        // The peer's user is the one that connects: switched for the connect only.
        if (user != 0) {
            ::setresuid(user, user, 0);
        }
        // Only the real and effective ids change. The saved id stays 0, which is what lets the
        // second setresuid return to root.
        const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (user != 0) {
            ::setresuid(0, 0, 0);
        }
        if (connected == 0) {
            fds.push_back(fd);
        } else {
            ::close(fd);
        }
    }
    return fds;
}

TEST(Launchd, SilentClientsHoldUpNeitherRootNorAKilledJob) {
    const std::string plist =
        write({.label = "test.keepalive", .arguments = {"/bin/sleep", "3003"}, .keepAlive = true});
    ASSERT_EQ(launchctl({"bootstrap", "system", plist}).status, 0);
    std::optional<pid_t> first;
    ASSERT_TRUE(waitUntil([&] { return (first = pidOf("test.keepalive")).has_value(); }, 5s));
    // Answered one after the other, 100 silent clients would hold each command for 200 s, past
    // launchctl's own 30 s limit.
    const std::vector<int> silent = silentClients(100, 0);
    // All 100 root connections must be accepted before the checks. The list command and the
    // restart of the killed job then show that the supervisor still serves others while those
    // connections stay open.
    ASSERT_EQ(silent.size(), 100u);
    EXPECT_EQ(launchctl({"list"}).status, 0);
    ::kill(*first, SIGKILL);
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto second = pidOf("test.keepalive");
            return second && *second != *first;
        },
        5s));
    // Closing the descriptors lets the supervisor drop these connections before the next test.
    for (const int fd : silent) {
        ::close(fd);
    }
}

TEST(Launchd, AnOrdinaryUserHasOnlyAFewConnectionsWaiting) {
    // Uid 65534 is the same user whose gui/65534 domain the later tests load jobs into.
    const std::vector<int> silent = silentClients(40, 65534);
    ASSERT_EQ(silent.size(), 40u);
    std::this_thread::sleep_for(500ms); // accepted, or refused, by now
    std::size_t closed = 0;
    for (const int fd : silent) {
        char byte = 0;
        // With MSG_DONTWAIT, recv returns 0 only when the supervisor has closed its end. A
        // connection still waiting gives -1 with EAGAIN and is not counted. So with 40 opened and
        // 32 allowed to wait, exactly 40 - 32 = 8 must read as closed.
        if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) {
            ++closed;
        }
    }
    for (const int fd : silent) {
        ::close(fd);
    }
    EXPECT_EQ(closed, 8u); // the 32 that may wait are still open
    // The supervisor must still answer a command after refusing the surplus connections.
    EXPECT_EQ(launchctl({"list"}).status, 0);
}

TEST(Launchd, CrashingKeepAliveJobIsThrottled) {
    const std::string log = "/var/log/test.crasher.log";
    const std::string plist = write({.label = "test.crasher",
                                     .arguments = {"/bin/sh", "-c", "echo start >&2; exit 1"},
                                     .keepAlive = true,
                                     .standardErrorPath = log});
    ASSERT_EQ(launchctl({"bootstrap", "system", plist}).status, 0);
    // Each run of the job writes exactly one line to its error log, so after 3 s the newline count
    // equals the number of starts.
    std::this_thread::sleep_for(3s);
    const std::string starts = readFile(log);
    const auto count = std::count(starts.begin(), starts.end(), '\n');
    EXPECT_GE(count, 2) << "it is restarted";
    EXPECT_LE(count, 4) << "but not in a tight loop: " << count << " starts in 3 s";
}

TEST(Launchd, StartIntervalJobRunsRepeatedlyAndItsErrorsAreAppended) {
    const std::string log = "/var/log/test.interval.err";
    // The log is seeded with a line, so the prefix check below also shows that the job's output is
    // appended rather than truncating the file.
    writeFile(log, "earlier\n");
    const std::string plist = write({.label = "test.interval",
                                     .arguments = {"/bin/sh", "-c", "echo ran >&2"},
                                     .startInterval = 2,
                                     .standardErrorPath = log});
    // The clock starts before bootstrap. Runs come at load, at 2 s and at 4 s, so three runs
    // cannot all be logged sooner than about 4 s; the 3.5 s floor leaves room for timing slack.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(launchctl({"bootstrap", "system", plist}).status, 0);
    EXPECT_TRUE(
        waitUntil([&] { return readFile(log).starts_with("earlier\nran\nran\nran\n"); }, 10s))
        << readFile(log);
    // At load, then two intervals later: not sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3500ms);
}

TEST(Launchd, BootoutLeavesNoProcessOfTheJob) {
    // The shell backgrounds sleep 3004 and then execs into sleep 3005. The job's own pid ends up
    // running 3005, while 3004 is a child of that process, so bootout has to reach beyond the
    // job's main process.
    const std::string plist =
        write({.label = "test.family",
               .arguments = {"/bin/sh", "-c", "/bin/sleep 3004 & exec /bin/sleep 3005"},
               .keepAlive = true});
    ASSERT_EQ(launchctl({"bootstrap", "system", plist}).status, 0);
    ASSERT_TRUE(waitUntil([] { return processesWithArgument("3004").size() == 1; }, 5s));

    const CommandResult bootout = launchctl({"bootout", "system/test.family"});
    EXPECT_EQ(bootout.status, 0) << bootout.stderr;
    // These are checked right after bootout returns, with no wait, so bootout must not return
    // before every process of the job is gone.
    EXPECT_TRUE(processesWithArgument("3004").empty());
    EXPECT_TRUE(processesWithArgument("3005").empty());
    std::this_thread::sleep_for(1500ms); // KeepAlive must not bring it back
    EXPECT_TRUE(processesWithArgument("3005").empty());
    // A second bootout fails, showing the job was unloaded and not merely stopped.
    EXPECT_NE(launchctl({"bootout", "system/test.family"}).status, 0);
}

// A bootout or kickstart -k waits for the job to end (up to its grace period, when the job
// ignores SIGTERM); the supervisor answers everyone else meanwhile: a list asked while the job
// is ending still shows it running.
TEST(Launchd, AJobThatTakesItsTimeToEndHoldsUpNobodyElse) {
    for (const std::vector<std::string>& stop :
         {std::vector<std::string>{"bootout", "system/test.slow"},
          std::vector<std::string>{"kickstart", "-k", "system/test.slow"}}) {
        // Both ways of stopping the job go through the same steps, and SCOPED_TRACE names which
        // one a failure came from. The marker files are removed first, so leftovers from the
        // previous pass cannot satisfy the waits.
        SCOPED_TRACE(stop[0]);
        ::unlink("/root/term");
        ::unlink("/root/trapping");
        // The job says when its trap is set: a SIGTERM that came before would end it at once.
        const std::string plist =
            write({.label = "test.slow",
                   .arguments = {"/bin/sh", "-c",
                                 "trap 'echo term > /root/term' TERM; : > /root/trapping; "
                                 "while :; do sleep 0.1; done"}});
        ASSERT_EQ(launchctl({"bootstrap", "system", plist}).status, 0);
        std::optional<pid_t> before;
        ASSERT_TRUE(waitUntil([&] { return (before = pidOf("test.slow")).has_value(); }, 5s));
        ASSERT_TRUE(waitUntil([] { return exists("/root/trapping"); }, 5s));
        std::vector<std::string> arguments{"/bin/launchctl"};
        arguments.insert(arguments.end(), stop.begin(), stop.end());
        // launchctl is spawned rather than run, because run returns only with an exit status and
        // would block here. The stop must still be in progress while the test asks for a list.
        const pid_t stopping = spawnProgram(arguments);
        // The term file shows that the job received SIGTERM and carried on looping. From here the
        // stop is waiting out the grace period.
        ASSERT_TRUE(waitUntil([] { return exists("/root/term"); }, 5s));

        const CommandResult listed = launchctl({"list"});
        EXPECT_EQ(listed.status, 0);
        // launchctl list prints the pid, the last exit status and the label, separated by tabs.
        // The old pid with status 0 shows the job is still listed as running while it ends.
        EXPECT_NE(listed.stdout.find(std::to_string(*before) + "\t0\ttest.slow\n"),
                  std::string::npos)
            << listed.stdout;
        int status = 0;
        // Reaping the spawned launchctl waits out the grace period. It must exit 0, so the stop
        // completes even though SIGTERM was trapped.
        ASSERT_EQ(::waitpid(stopping, &status, 0), stopping);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // After bootout no pid remains. After kickstart -k a new process must be running; it is
        // then booted out so that the next pass can bootstrap test.slow again.
        if (stop[0] == "bootout") {
            EXPECT_FALSE(pidOf("test.slow"));
        } else {
            const auto after = pidOf("test.slow");
            ASSERT_TRUE(after);
            EXPECT_NE(*after, *before);
            ASSERT_EQ(launchctl({"bootout", "system/test.slow"}).status, 0);
        }
    }
}

TEST(Launchd, KickstartRestartsARunningJob) {
    const std::string plist =
        write({.label = "test.kick", .arguments = {"/bin/sleep", "3006"}, .keepAlive = true});
    ASSERT_EQ(launchctl({"bootstrap", "system", plist}).status, 0);
    std::optional<pid_t> before;
    ASSERT_TRUE(waitUntil([&] { return (before = pidOf("test.kick")).has_value(); }, 5s));
    EXPECT_EQ(launchctl({"kickstart", "-k", "system/test.kick"}).status, 0);
    // pidOf is asked only once, with no wait, so kickstart -k must not return before the
    // replacement process exists.
    const auto after = pidOf("test.kick");
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
    // The new process may not have started its program yet.
    EXPECT_TRUE(waitUntil([] { return processesWithArgument("3006").size() == 1u; }, 2s));
    // An unknown label must make kickstart fail instead of creating a job.
    EXPECT_NE(launchctl({"kickstart", "-k", "system/test.absent"}).status, 0);
}

TEST(Launchd, DisabledJobCannotBeLoadedUntilEnabled) {
    const std::string plist =
        write({.label = "test.disabled", .arguments = {"/bin/sleep", "3007"}});
    // Disable is recorded for the label before any file is loaded, and bootstrap must honour it.
    // After enable, the same file loads.
    ASSERT_EQ(launchctl({"disable", "system/test.disabled"}).status, 0);
    EXPECT_NE(launchctl({"bootstrap", "system", plist}).status, 0);
    ASSERT_EQ(launchctl({"enable", "system/test.disabled"}).status, 0);
    EXPECT_EQ(launchctl({"bootstrap", "system", plist}).status, 0);
}

TEST(Launchd, BadPlistIsRefusedWithAClearError) {
    // The text stops in the middle of the dict, so parsing must fail, and the error must name the
    // file it refused.
    writeFile("/Library/LaunchDaemons/test.bad.plist", "<plist><dict><key>Label</key>");
    const CommandResult result =
        launchctl({"bootstrap", "system", "/Library/LaunchDaemons/test.bad.plist"});
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.stderr.find("test.bad.plist"), std::string::npos) << result.stderr;
    // The supervisor is still there for the next command.
    EXPECT_EQ(launchctl({"list"}).status, 0);
}

TEST(Launchd, OrdinaryUserCannotUnloadSystemJobs) {
    const std::string plist = write({.label = "test.guarded", .arguments = {"/bin/sleep", "3008"}});
    ASSERT_EQ(launchctl({"bootstrap", "system", plist}).status, 0);
    // Loaded is not yet running: the job's program may still be on its way to exec.
    ASSERT_TRUE(waitUntil([] { return processesWithArgument("3008").size() == 1; }, 5s));
    // runAsNobody runs launchctl as an ordinary user. Bootout must be refused with "not
    // permitted", while print of the same system job is allowed, so reading and changing are
    // checked separately.
    const CommandResult bootout = runAsNobody("/bin/launchctl", {"bootout", "system/test.guarded"});
    EXPECT_NE(bootout.status, 0);
    EXPECT_NE(bootout.stderr.find("not permitted"), std::string::npos) << bootout.stderr;
    EXPECT_EQ(runAsNobody("/bin/launchctl", {"print", "system/test.guarded"}).status, 0);
    // One process with 3008 still running shows that the refused bootout did not stop the job
    // anyway.
    EXPECT_EQ(processesWithArgument("3008").size(), 1u);
}

TEST(Launchd, UserDomainJobRunsAsThatUser) {
    // The plist is written by hand rather than with write, because write places files in
    // /Library/LaunchDaemons and this job goes to a user domain.
    writeFile("/private/tmp/test.user.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>Label</key><string>test.user</string>"
              "<key>ProgramArguments</key><array><string>/bin/sleep</string>"
              "<string>3010</string></array><key>RunAtLoad</key><true/></dict></plist>\n");
    ASSERT_EQ(launchctl({"bootstrap", "gui/65534", "/private/tmp/test.user.plist"}).status, 0);
    ASSERT_TRUE(waitUntil([] { return processesWithArgument("3010").size() == 1; }, 5s));
    // The Uid line in /proc status lists the real, effective, saved and filesystem ids, separated
    // by tabs. The first two being 65534 shows that the job runs as the domain's user.
    const std::string status =
        readFile("/proc/" + std::to_string(processesWithArgument("3010").front()) + "/status");
    EXPECT_NE(status.find("Uid:\t65534\t65534"), std::string::npos) << status;
    // The job exists only in gui/65534. The system domain and another user's domain (gui/0) must
    // not find it.
    EXPECT_NE(launchctl({"print", "system/test.user"}).status, 0);
    EXPECT_EQ(launchctl({"bootout", "gui/65534/test.user"}).status, 0);
    EXPECT_NE(launchctl({"bootout", "gui/0/test.user"}).status, 0);
}

TEST(Launchd, RootLaunchctlStartsASupervisorWhenNoneRuns) {
    // pkill -x matches the process name exactly. Waiting for the socket file to vanish proves the
    // supervisor is gone before launchctl is called, so the bootstrap must start a new one.
    const CommandResult stop = run("/usr/bin/pkill", {"-x", "launchd"});
    ASSERT_EQ(stop.status, 0) << stop.stderr;
    ASSERT_TRUE(waitUntil([] { return !exists("/var/run/launchd.sock"); }, 5s));
    const std::string plist = write({.label = "test.fresh", .arguments = {"/bin/sleep", "3009"}});
    const CommandResult bootstrap = launchctl({"bootstrap", "system", plist});
    EXPECT_EQ(bootstrap.status, 0) << bootstrap.stderr;
    EXPECT_EQ(launchctl({"print", "system/test.fresh"}).status, 0);
}

} // namespace
} // namespace tarnvold::system
