#include "jobs/LaunchdGuard.hpp"

#include "DaemonClient.hpp"
#include "Files.hpp"
#include "Paths.hpp"
#include "Shell.hpp"
#include "Text.hpp"
#include "jobs/ShippedPrograms.hpp"
#include "jobs/SystemdUnits.hpp"
#include "support/Log.hpp"
#include "support/NameCaches.hpp"
#include "support/OwnedFiles.hpp"
#include "support/PropertyList.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tarnvold::LaunchdGuard {
namespace {

constexpr const char* launchctl = "/bin/launchctl";
// A supervisor that does not answer must not hold the daemon's tick for long.
constexpr double launchctlTimeout = 5;
// The watchdog's own calls that stop a daemon wait out the supervisor's grace period.
constexpr double stopTimeout = 15;
// How long the daemon has to answer the watchdog's status request.
constexpr auto answerLimit = std::chrono::seconds(10);

std::string inQuotes(std::string_view text) {
    // Appended piece by piece: g++ 12 at -O3 takes "\"" + std::string + "\"" for an overlapping
    // copy (a false -Wrestrict).
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('"');
    quoted.append(text);
    quoted.push_back('"');
    return quoted;
}

PropertyList::Node jobPlist(std::string_view label, const char* argument, bool keepAlive,
                            const char* errorPath) {
    plist_t job = plist_new_dict();
    plist_dict_set_item(job, "Label", plist_new_string(std::string(label).c_str()));
    plist_t arguments = plist_new_array();
    plist_array_append_item(arguments, plist_new_string(std::string(executable).c_str()));
    plist_array_append_item(arguments, plist_new_string(argument));
    plist_dict_set_item(job, "ProgramArguments", arguments);
    plist_dict_set_item(job, "RunAtLoad", plist_new_bool(1));
    if (keepAlive) {
        plist_dict_set_item(job, "KeepAlive", plist_new_bool(1));
    } else {
        plist_dict_set_item(job, "StartInterval", plist_new_uint(30));
    }
    plist_dict_set_item(job, "ProcessType", plist_new_string("Background"));
    plist_dict_set_item(job, "StandardErrorPath", plist_new_string(errorPath));
    return PropertyList::Node(job);
}

void write(const std::string& text, std::string_view path) {
    [[maybe_unused]] const auto ignored =
        OwnedFiles::replace(std::string(path), text, {.mode = 0644, .rootOwned = true});
}

// Writes the script under a fresh name that nobody can have prepared (mkstemp opens it
// exclusively and never follows a link), then renames it into place. In the sticky /private/tmp
// no other user can replace or change root's file afterwards. Returns the path that holds the
// script, or nothing.
// The end of a pipe that only this process writes to, closed with the object.
struct WritingEnd {
    explicit WritingEnd(int end) : fd(end) {}
    ~WritingEnd() { ::close(fd); }
    WritingEnd(const WritingEnd&) = delete;
    WritingEnd& operator=(const WritingEnd&) = delete;
    int fd;
};

std::optional<std::string> writeScript(const Installation& installation, const std::string& text) {
    std::string temporary = installation.path("/private/tmp/.tarnvold-uninstall.XXXXXX");
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return std::nullopt;
    }
    const bool written =
        ::fchmod(fd, 0700) == 0 &&
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        return std::nullopt;
    }
    const std::string target = installation.path(selfRemovalScriptPath);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        // Something that is not a file holds the name (a directory, say): run it from where it is.
        return temporary;
    }
    return target;
}

#ifndef __APPLE__
// On Linux the job supervisor is our own stand-in, started by systemd (or, where systemd does
// not run, by whoever needs it first). The watchdog that systemd's timer runs is the one check
// outside it.
constexpr const char* supervisorProgram = "/sbin/launchd";
constexpr const char* supervisorSocket = "/var/run/launchd.sock";
constexpr const char* supervisorLog = "/var/log/launchd.log";
constexpr const char* supervisorUnit = "tarnvold-launchd.service";
// The supervisor answers a list at once, whatever its jobs are doing; the limit leaves a loaded
// machine room before a supervisor counts as not answering.
constexpr double supervisorAnswerLimit = 12;

bool supervisorAnswers(const Installation& installation, double limit = supervisorAnswerLimit) {
    return Shell::run(installation.path(launchctl), {"list"}, limit).status == 0;
}

// The process that serves the supervisor's socket (the kernel says who listens on it, even
// when that process is stopped), if it runs the supervisor's program.
std::optional<pid_t> supervisorProcess(const Installation& installation) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = installation.path(supervisorSocket);
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool known =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0;
    ::close(fd);
    if (!known) {
        return std::nullopt;
    }
    char target[4096] = {};
    const std::string exe = "/proc/" + std::to_string(peer.pid) + "/exe";
    const ssize_t size = ::readlink(exe.c_str(), target, sizeof target - 1);
    // As the kernel names it: /sbin is a link to /usr/sbin on most systems now. A program
    // replaced since it started is named with " (deleted)" after it.
    std::error_code error;
    const std::string program =
        std::filesystem::weakly_canonical(installation.path(supervisorProgram), error).string();
    if (size <= 0 || error ||
        std::string_view(target, static_cast<std::size_t>(size)).substr(0, program.size()) !=
            program) {
        return std::nullopt;
    }
    return peer.pid;
}

// Ends the supervisor that serves the socket, whatever state it is in, and starts a new one,
// which loads the jobs of /Library/LaunchDaemons as at boot: through systemd where it runs,
// otherwise on its own, detached from this process.
void restartSupervisor(const Installation& installation) {
    if (const auto pid = supervisorProcess(installation)) {
        ::kill(*pid, SIGKILL);
        for (int i = 0; i < 100 && ::kill(*pid, 0) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (SystemdUnits::systemdRuns(installation)) {
        Shell::run(installation.path("/bin/systemctl"), {"restart", supervisorUnit},
                   supervisorAnswerLimit);
        return;
    }
    const std::string program = installation.path(supervisorProgram);
    const std::string log = installation.path(supervisorLog);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) {
            ::_exit(0);
        }
        const int null = ::open("/dev/null", O_RDWR);
        const int out = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        ::dup2(null, 0);
        ::dup2(out >= 0 ? out : null, 1);
        ::dup2(out >= 0 ? out : null, 2);
        ::execl(program.c_str(), program.c_str(), "--boot", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    // Answering before the watchdog goes on to ask it about the daemon's job.
    for (int i = 0; i < 100 && !supervisorAnswers(installation, 1); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
#endif

} // namespace

bool isLoaded(const Installation& installation, std::string_view label) {
    return Shell::run(installation.path(launchctl), {"print", "system/" + std::string(label)},
                      launchctlTimeout)
               .status == 0;
}

std::string daemonPlistText() {
    return PropertyList::toXml(
        jobPlist(Paths::daemonLabel, "--daemon", true, "/var/log/tarnvold.daemon.err"));
}

std::string watchdogPlistText() {
    return PropertyList::toXml(
        jobPlist(Paths::watchdogLabel, "--watchdog", false, "/var/log/tarnvold.watchdog.err"));
}

void writeDaemonPlist(const Installation& installation) {
    write(daemonPlistText(), installation.path(Paths::daemonPlist));
}

void writeWatchdogPlist(const Installation& installation) {
    write(watchdogPlistText(), installation.path(Paths::watchdogPlist));
}

void bootstrap(const Installation& installation, const std::string& plistPath) {
    const std::string launchctlPath = installation.path(launchctl);
    std::string label = plistPath.substr(plistPath.rfind('/') + 1);
    if (const std::size_t dot = label.rfind('.'); dot != std::string::npos) {
        label.erase(dot);
    }
    // Enabled first: a disabled job cannot be loaded, and both are undone in one run.
    Shell::run(launchctlPath, {"enable", "system/" + label}, launchctlTimeout);
    Shell::run(launchctlPath, {"bootstrap", "system", plistPath}, launchctlTimeout);
    Shell::run(launchctlPath, {"kickstart", "-k", "system/" + label}, launchctlTimeout);
}

bool daemonAnswers(const Installation& installation) {
    // A daemon that has just started may not listen yet: asked again until the time is up.
    const auto deadline = std::chrono::steady_clock::now() + answerLimit;
    while (true) {
        const auto left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 1) {
            return false;
        }
        if (DaemonClient(installation).send(Request{Request::Status{}}, left.count())) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

void ensureDaemonRunning(const Installation& installation) {
    const std::string plist = installation.path(Paths::daemonPlist);
    const std::string launchctlPath = installation.path(launchctl);
    // The programs first: the supervisor and launchctl are run below, and the daemon's program
    // is held to this watchdog's own.
    ShippedPrograms::Verified verified;
    const ShippedPrograms::Ensured ensured =
        ShippedPrograms::ensure(installation, ShippedPrograms::daemonsPrograms(), verified);
    for (const std::string& finding : ensured.findings) {
        Log::tamperLogOnly(finding + " by watchdog");
    }
    const auto restored = [&](std::string_view program) {
        return std::find(ensured.restored.begin(), ensured.restored.end(), program) !=
               ensured.restored.end();
    };
#ifndef __APPLE__
    // A supervisor that does not answer (stopped, hung) keeps no job alive: it is ended and
    // started again, as is one that may run a program that was not the shipped one.
    if (restored(supervisorProgram)) {
        Log::tamperLogOnly("job supervisor ran a program that was not the shipped one; restarted "
                           "by watchdog");
        restartSupervisor(installation);
    } else if (!supervisorAnswers(installation)) {
        Log::tamperLogOnly("job supervisor did not answer; restarted by watchdog");
        restartSupervisor(installation);
    }
#endif
    const auto text = Files::read(plist);
    bool changed = restored(executable);
    if (!text) {
        Files::makeWay(plist);
        writeDaemonPlist(installation);
        Log::tamperLogOnly("daemon job was missing; reinstalled by watchdog");
    } else if (*text != daemonPlistText()) {
        writeDaemonPlist(installation);
        Log::tamperLogOnly("daemon job file was changed; restored by watchdog");
        changed = true;
    }
    if (!isLoaded(installation, Paths::daemonLabel)) {
        Log::tamperLogOnly("daemon was unloaded; re-bootstrapped by watchdog");
        bootstrap(installation, plist);
        return;
    }
    if (changed) {
        // What is loaded may be what the edited file named: loaded again from the right one.
        Shell::run(launchctlPath, {"bootout", "system/" + std::string(Paths::daemonLabel)},
                   stopTimeout);
        bootstrap(installation, plist);
        return;
    }
    if (!daemonAnswers(installation)) {
        Log::tamperLogOnly("daemon did not answer on its socket; restarted by watchdog");
        Shell::run(launchctlPath, {"kickstart", "-k", "system/" + std::string(Paths::daemonLabel)},
                   stopTimeout);
    }
}

void ensureWatchdogInstalled(const Installation& installation) {
    const std::string plist = installation.path(Paths::watchdogPlist);
    if (!Files::exists(plist)) {
        writeWatchdogPlist(installation);
        Log::tamper("watchdog job was missing; reinstalled");
    }
    if (!isLoaded(installation, Paths::watchdogLabel)) {
        bootstrap(installation, plist);
    }
}

std::string selfRemovalScript(const Installation& installation) {
    const auto at = [&](std::string_view fixed) { return installation.path(fixed); };
    const auto file = [&](std::string_view fixed) { return inQuotes(installation.path(fixed)); };
    const std::string launchctlPath = at(launchctl);
    std::string flushCommands;
    for (const auto& command : NameCaches::commands(installation)) {
        flushCommands += Text::join(command, " ") + "\n";
    }
    return "#!/bin/sh\n"
           "sleep 2\n" +
           launchctlPath + " bootout system/" + std::string(Paths::watchdogLabel) +
           " 2>/dev/null\n" + launchctlPath + " bootout system/" + std::string(Paths::daemonLabel) +
           " 2>/dev/null\n" + "rm -f " + file(Paths::watchdogPlist) + " " +
           file(Paths::daemonPlist) + "\n" + at("/sbin/pfctl") +
           " -a tarnvold -F all 2>/dev/null\n" +
           // The app's agent too, in every user's session: it would bring the app back after
           // every Quit and at every login, opening onboarding each time.
           "for uid in $(ps -eo uid= | sort -un); do " + launchctlPath + " bootout gui/$uid/" +
           std::string(Paths::appAgentLabel) + " 2>/dev/null; done\n" + "rm -f " +
           file(Paths::appAgentPlist) + "\n" + "rm -rf " + file(Paths::root) + " " +
           file(Paths::state) + "\n" + "rm -f " + file(Paths::socket) + "\n" + flushCommands +
           "rm -f \"$0\"";
}

std::shared_ptr<void> scheduleSelfRemoval(const Installation& installation) {
    const auto path = writeScript(installation, selfRemovalScript(installation));
    if (!path) {
        return nullptr;
    }
    // The gate: a pipe whose writing end only this process holds. The script reads it to its
    // end first, which comes when the end is closed: released, or this process gone.
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) {
        ::unlink(path->c_str());
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, gate[0], STDIN_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session: stopping the daemon's job must not take the script with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string shell = "/bin/sh";
    std::string flag = "-c";
    std::string waitThenRun = "/bin/cat >/dev/null; exec /bin/sh \"$0\"";
    std::string script = *path;
    char* argv[] = {shell.data(), flag.data(), waitThenRun.data(), script.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(gate[0]);
    if (spawned != 0) {
        ::close(gate[1]);
        ::unlink(path->c_str());
        return nullptr;
    }
    return std::make_shared<WritingEnd>(gate[1]);
}

} // namespace tarnvold::LaunchdGuard
