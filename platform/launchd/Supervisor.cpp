/*
 * Supervises jobs and answers launchctl requests over a Unix socket, all from one poll loop in
 * run(). Jobs live in jobs_ under "domain/label": load parses and inserts them, runDueJobs starts
 * those whose nextStart has come, and reapChildren passes each exit to exited, which either
 * schedules a KeepAlive restart with back-off or completes a requested stop. A stop (bootout,
 * kickstart -k) goes through beginStop and killOverdue. Its waiting clients are answered from
 * endings_ once the job's process group is gone. Client lines are read side by side and passed to
 * handle, which dispatches to one method per subcommand.
 */
#include "Supervisor.hpp"

#include "Files.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace launchd {
namespace {

using namespace std::chrono_literals;

// After this grace, killOverdue sends SIGKILL and then repeats it every second while the job
// remains.
constexpr auto stopGrace = 5s; // SIGTERM, then SIGKILL
// How long a stop's answer waits for the rest of the job's group after the job itself has ended.
constexpr auto groupGrace = 2s;
// Consecutive runs shorter than this raise rapidExits, which sets the restart delay in exited.
constexpr auto shortRun = 10s; // a run shorter than this counts towards the back-off
constexpr auto longestBackOff = 10s;
constexpr const char* daemonsDirectory = "/Library/LaunchDaemons";
// How long a client has to send its request, how long a request may be, and how many clients of
// one user other than root may wait at a time.
constexpr auto requestLimit = std::chrono::seconds(2);
// 65536 bytes. A client whose buffer reaches this without a newline is closed unanswered.
constexpr std::size_t requestBytes = 1 << 16;
// Compared with >=, so a user's 33rd concurrent connection is closed at once. Root is not counted.
constexpr long perUserClients = 32;

// A status with no output; the message, ending in a newline, goes in the reply's last field.
Reply failure(int status, std::string message) {
    return {status, "", std::move(message) + "\n"};
}

Reply notFound(const std::string& domain, const std::string& label) {
    return failure(113, "Could not find service \"" + label + "\" in domain for " +
                            (domain == "system" ? std::string("system") : domain));
}

// Accepts "system", or "gui/" followed by 1 to 10 digits (total length 5 to 14). For example,
// "gui/501" passes, while "gui/" and "gui/5a" fail. domainUser relies on this check so that its
// stoul sees digits only.
bool isDomain(const std::string& domain) {
    if (domain == "system") {
        return true;
    }
    if (!domain.starts_with("gui/") || domain.size() == 4 || domain.size() > 14) {
        return false;
    }
    return std::all_of(domain.begin() + 4, domain.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Only valid after isDomain has accepted domain. "gui/501" gives 501, and "system" gives root.
uid_t domainUser(const std::string& domain) {
    return domain == "system" ? 0 : static_cast<uid_t>(std::stoul(domain.substr(4)));
}

// "system/app.x" -> ("system", "app.x"); "gui/501/app.x" -> ("gui/501", "app.x").
std::optional<std::pair<std::string, std::string>> splitTarget(const std::string& target) {
    // The last slash splits the target, so a domain may contain slashes but a label may not. A
    // trailing slash (empty label) is rejected.
    const std::size_t slash = target.rfind('/');
    if (slash == std::string::npos || slash + 1 == target.size()) {
        return std::nullopt;
    }
    std::string domain = target.substr(0, slash);
    if (!isDomain(domain)) {
        return std::nullopt;
    }
    return std::make_pair(std::move(domain), target.substr(slash + 1));
}

// Root may control any domain; any other user may control only its own gui domain, never "system".
bool mayControl(const std::string& domain, uid_t caller) {
    return caller == 0 || (domain != "system" && domainUser(domain) == caller);
}

std::string usageText() {
    return "Usage: launchctl <subcommand> ...\n"
           "  bootstrap <domain> <plist>...   load jobs\n"
           "  bootout <domain>/<label>        stop and unload a job\n"
           "  print <domain>[/<label>]        show a job (exit 0 when it is loaded)\n"
           "  enable|disable <domain>/<label> clear or set the disabled mark\n"
           "  kickstart [-k] <domain>/<label> start a job now (-k: restart it)\n"
           "  list                            the jobs of the system domain\n";
}

// Opens path for appending (created 0644) as fd target in the child; /dev/null when empty.
void redirect(const std::string& path, int target) {
    // If open fails, the target descriptor keeps whatever the child inherited. If open already
    // returned the target number, there is nothing to duplicate.
    const int fd = path.empty() ? ::open("/dev/null", O_WRONLY)
                                : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0 && fd != target) {
        ::dup2(fd, target);
        ::close(fd);
    }
}

} // namespace

// Returns a pointer into jobs_, which stays valid until that entry is erased.
Supervisor::Job* Supervisor::find(const std::string& domain, const std::string& label) {
    const auto found = jobs_.find(domain + "/" + label);
    return found == jobs_.end() ? nullptr : &found->second;
}

// Every error begins with "Bootstrap failed: N:", and bootstrap parses N as its exit status.
std::optional<std::string> Supervisor::load(const std::string& domain, const std::string& path) {
    const auto xml = tarnvold::Files::read(path);
    if (!xml) {
        return "Bootstrap failed: 2: No such file or directory\n" + path + ": cannot be read";
    }
    auto parsed = parseJobPlist(*xml);
    if (const auto* reason = std::get_if<std::string>(&parsed)) {
        return "Bootstrap failed: 5: Input/output error\n" + path + ": " + *reason;
    }
    JobSpec spec = std::get<JobSpec>(std::move(parsed));
    const std::string key = domain + "/" + spec.label;
    // A label may be loaded only once per domain; the same label in another domain is a separate
    // job.
    if (jobs_.contains(key)) {
        return "Bootstrap failed: 37: Operation already in progress\n" + key + " is already loaded";
    }
    // The disabled mark only blocks loading; enable clears it for the next bootstrap.
    if (disabled_.contains(key)) {
        return "Bootstrap failed: 119: Service is disabled\n" + key;
    }
    Job job;
    job.domain = domain;
    job.plistPath = path;
    job.user = domainUser(domain);
    job.spec = std::move(spec);
    const auto now = Clock::now();
    // KeepAlive or RunAtLoad jobs start on the next runDueJobs. Interval-only jobs first run one
    // interval after loading. Jobs with neither run only on kickstart.
    if (job.spec.keepAlive || job.spec.runAtLoad) {
        job.nextStart = now;
    } else if (job.spec.startInterval > 0) {
        job.nextStart = now + std::chrono::seconds(job.spec.startInterval);
    }
    jobs_.emplace(key, std::move(job));
    return std::nullopt;
}

// Files load in sorted name order, so the order is the same on every boot. A bad file is logged
// and skipped, and the remaining files still load.
void Supervisor::bootSystemDomain() {
    DIR* directory = ::opendir(daemonsDirectory);
    if (directory == nullptr) {
        return;
    }
    std::vector<std::string> paths;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.ends_with(".plist")) {
            paths.push_back(std::string(daemonsDirectory) + "/" + name);
        }
    }
    ::closedir(directory);
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        if (const auto error = load("system", path)) {
            std::fprintf(stderr, "launchd: %s\n", error->c_str());
        }
    }
    // Starts the jobs that load has just made due.
    runDueJobs();
}

void Supervisor::start(Job& job) {
    const pid_t pid = ::fork();
    // On fork failure the job keeps pid 0 and is not marked as run.
    if (pid < 0) {
        std::fprintf(stderr, "launchd: cannot start %s: %s\n", job.spec.label.c_str(),
                     std::strerror(errno));
        return;
    }
    if (pid == 0) {
        // The child: its own session and process group, clean signals, the job's streams.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Dispositions set to ignore and the blocked mask both survive exec, so the SIGPIPE ignore
        // and the signals blocked for the signalfd in run must not reach the job.
        for (int signal = 1; signal < NSIG; ++signal) {
            std::signal(signal, SIG_DFL);
        }
        ::setsid();
        // Standard input is always /dev/null; the job cannot read from the supervisor's input.
        const int input = ::open("/dev/null", O_RDONLY);
        if (input >= 0 && input != 0) {
            ::dup2(input, 0);
            ::close(input);
        }
        redirect(job.spec.standardOutPath, 1);
        redirect(job.spec.standardErrorPath, 2);
        // Groups are dropped before the user id because setgroups and setgid need root. A uid with
        // no passwd entry uses its own number as the group. Status 126 marks a failed user switch,
        // and 127 marks a failed exec.
        if (job.user != 0) {
            const passwd* account = ::getpwuid(job.user);
            const gid_t group = account != nullptr ? account->pw_gid : job.user;
            if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(job.user) != 0) {
                std::fprintf(stderr, "launchd: cannot switch to user %u\n", job.user);
                ::_exit(126);
            }
        }
        ::chdir("/");
        ::umask(022);
        // The pointers refer to the child's own copy of the arguments, which is left unchanged
        // until execve.
        std::vector<char*> argv;
        for (std::string& argument : job.spec.programArguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // The job gets only this fixed environment.
        char path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
        char home[] = "HOME=/";
        char* environment[] = {path, home, nullptr};
        ::execve(argv[0], argv.data(), environment);
        std::fprintf(stderr, "launchd: cannot execute %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    // Parent side: records the run for print, list and the back-off.
    job.pid = pid;
    job.lastStart = Clock::now();
    ++job.runs;
}

// Several clients may wait on one stop. A later request only adds its client, so the job gets one
// SIGTERM and keeps the first deadline.
void Supervisor::beginStop(Job& job, int client) {
    job.waitingClients.push_back(client);
    if (job.killAt) {
        return; // already asked to end
    }
    ::kill(-job.pid, SIGTERM);
    ::kill(job.pid, SIGTERM); // also before the child has made its own process group
    job.killAt = Clock::now() + stopGrace;
}

// The job's process is still unreaped, so its pid cannot have been reused and the signal reaches
// the right process.
void Supervisor::killOverdue() {
    const auto now = Clock::now();
    for (auto& [key, job] : jobs_) {
        if (job.pid != 0 && job.killAt && *job.killAt <= now) {
            ::kill(-job.pid, SIGKILL);
            ::kill(job.pid, SIGKILL);
            // Retries after one more second until reapChildren clears pid.
            job.killAt = now + 1s; // again, should it still be there
        }
    }
}

// The group id is saved before pid is cleared so that the group can be killed and watched for in
// endings_.
bool Supervisor::exited(Job& job, int waitStatus) {
    const pid_t group = job.pid;
    ::kill(-group, SIGKILL); // like launchd: nothing of a finished job's group lingers
    job.pid = 0;
    // The exit code on a normal exit, or the negated signal number otherwise. For example, SIGKILL
    // gives -9.
    job.lastExit = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -WTERMSIG(waitStatus);
    if (job.killAt) {
        // Ended on request: unloaded, or started again at once, and then the requests answered.
        job.killAt.reset();
        Reply reply;
        // For kickstart -k, the job starts again at once with a reset back-off, and the answer is
        // its new pid. A bootout wins over a pending restart.
        if (!job.unload && job.restart) {
            job.rapidExits = 0;
            start(job);
            reply.out = std::to_string(job.pid) + "\n";
        }
        job.restart = false;
        // Answered once the rest of the group has gone too (its members die of the SIGKILL
        // above and are reaped here, as this process is their subreaper).
        endings_.push_back(
            {group, std::move(reply), std::move(job.waitingClients), Clock::now() + groupGrace});
        // The moved-from vector is cleared so that it is empty for the next stop.
        job.waitingClients.clear();
        answerEndedGroups();
        // The caller erases the job when this is true; job must not be used after that.
        return job.unload;
    }
    // Interval jobs keep the nextStart that runDueJobs already set.
    if (!job.spec.keepAlive) {
        return false;
    }
    // Restart at once after a long run; after short runs wait 1, 2, 4, 8, then 10 seconds, so
    // that a job that crashes at start cannot spin.
    const auto now = Clock::now();
    // For example, successive runs of under 10 s give rapidExits 1, 2, 3, 4, 5, which give delays
    // of 1, 2, 4, 8 and then 16 capped to 10 seconds. A run of 10 s or more resets the count, so
    // the restart is immediate.
    job.rapidExits = now - job.lastStart < shortRun ? job.rapidExits + 1 : 0;
    auto delay = std::chrono::seconds(0);
    if (job.rapidExits > 0) {
        delay = std::min<std::chrono::seconds>(
            longestBackOff, std::chrono::seconds(1 << std::min(job.rapidExits - 1, 4)));
    }
    job.nextStart = now + delay;
    return false;
}

// Called on each reap and loop pass. Each entry is checked again until it is answered.
void Supervisor::answerEndedGroups() {
    const auto now = Clock::now();
    std::erase_if(endings_, [&](Ending& ending) {
        // Signal 0 only probes the group. ESRCH means no process of the group is left, while EPERM
        // would count as still present.
        const bool gone = ::kill(-ending.group, 0) != 0 && errno == ESRCH;
        // Past its deadline, an entry is answered even if members remain.
        if (!gone && ending.deadline > now) {
            return false;
        }
        for (const int client : ending.clients) {
            writeAll(client, encodeReply(ending.reply));
            ::close(client);
        }
        return true;
    });
}

// Loops until waitpid has nothing more, because one SIGCHLD may stand for several exits. Pids of
// no job are reaped with no further action.
void Supervisor::reapChildren() {
    for (;;) {
        int waitStatus = 0;
        const pid_t pid = ::waitpid(-1, &waitStatus, WNOHANG);
        if (pid <= 0) {
            answerEndedGroups();
            return;
        }
        for (auto job = jobs_.begin(); job != jobs_.end(); ++job) {
            if (job->second.pid == pid) {
                // Erasing invalidates the iterator, so the search stops right after.
                if (exited(job->second, waitStatus)) {
                    jobs_.erase(job);
                }
                break;
            }
        }
    }
}

// Starts only jobs that are not running. A due job that is still running just has its schedule
// advanced.
void Supervisor::runDueJobs() {
    const auto now = Clock::now();
    for (auto& [key, job] : jobs_) {
        if (!job.nextStart || *job.nextStart > now) {
            continue;
        }
        if (job.pid == 0) {
            start(job);
        }
        if (job.spec.startInterval > 0) {
            const auto interval = std::chrono::seconds(job.spec.startInterval);
            // Later runs are timed from the scheduled time, so the cadence does not drift. If the
            // loop has fallen behind, the next run is counted from now. For example, with interval
            // 60 and nextStart 100: at now 130 the next run is 160, and at now 170 it is 230.
            auto next = *job.nextStart + interval;
            job.nextStart = next > now ? next : now + interval;
        } else {
            // Non-interval jobs are not due again until exited or kickstart schedules them.
            job.nextStart.reset();
        }
    }
}

int Supervisor::millisecondsToNextStart() const {
    std::optional<Clock::time_point> earliest;
    for (const auto& [key, job] : jobs_) {
        // A killAt counts only while the job still runs, because it stays set until exited clears
        // it.
        for (const auto& when : {job.nextStart, job.pid != 0 ? job.killAt : std::nullopt}) {
            if (when && (!earliest || *when < *earliest)) {
                earliest = when;
            }
        }
    }
    if (!earliest) {
        return -1;
    }
    // Rounded up so poll does not wake before the time has come. The result is clamped to 0..60000
    // ms.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now());
    return static_cast<int>(std::clamp<long long>(wait.count(), 0, 60000));
}

// ---- commands ----

std::optional<Reply> Supervisor::handle(const std::vector<std::string>& arguments, uid_t caller,
                                        int client) {
    // Status 64 means a usage error. Any other verb or wrong argument count falls through to the
    // usage text.
    if (arguments.empty()) {
        return failure(64, usageText());
    }
    const std::string& verb = arguments[0];
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (verb == "bootstrap" && rest.size() >= 2) {
        return bootstrap(rest[0], {rest.begin() + 1, rest.end()}, caller);
    }
    if (verb == "bootout" && !rest.empty()) {
        return bootout(rest, caller, client);
    }
    if (verb == "print" && rest.size() == 1) {
        return print(rest[0]);
    }
    if ((verb == "enable" || verb == "disable") && rest.size() == 1) {
        return setDisabled(rest[0], verb == "disable", caller);
    }
    if (verb == "kickstart" && !rest.empty()) {
        return kickstart(rest, caller, client);
    }
    if (verb == "list" && rest.empty()) {
        return list();
    }
    return failure(64, "Unrecognized subcommand or arguments: " + verb + "\n" + usageText());
}

// Paths load in order, and loading stops at the first failure. Jobs loaded before that failure
// stay loaded and are started.
Reply Supervisor::bootstrap(const std::string& domain, const std::vector<std::string>& paths,
                            uid_t caller) {
    if (!isDomain(domain)) {
        return failure(64, "Bootstrap failed: 22: Invalid argument\nunknown domain " + domain);
    }
    if (!mayControl(domain, caller)) {
        return failure(1, "Bootstrap failed: 1: Operation not permitted");
    }
    for (const std::string& path : paths) {
        if (const auto error = load(domain, path)) {
            // For example, "Bootstrap failed: 37: ..." gives 37, because stoi stops at the colon.
            const int status = std::stoi(error->substr(std::strlen("Bootstrap failed: ")));
            runDueJobs();
            return failure(status, *error);
        }
    }
    runDueJobs();
    return {};
}

std::optional<Reply> Supervisor::bootout(const std::vector<std::string>& arguments, uid_t caller,
                                         int client) {
    std::string domain;
    std::string label;
    // The bootout form with a "domain/label" target.
    if (arguments.size() == 1) {
        const auto target = splitTarget(arguments[0]);
        if (!target) {
            return failure(64, "Boot-out failed: 22: Invalid argument\n" + arguments[0]);
        }
        std::tie(domain, label) = *target;
    } else if (arguments.size() == 2 && isDomain(arguments[0])) {
        // bootout DOMAIN PLIST: the job that the file names
        domain = arguments[0];
        const auto xml = tarnvold::Files::read(arguments[1]);
        // An unreadable file and an unparsable one give the same Input/output failure.
        auto parsed = xml ? parseJobPlist(*xml) : std::variant<JobSpec, std::string>("");
        if (!std::holds_alternative<JobSpec>(parsed)) {
            return failure(5, "Boot-out failed: 5: Input/output error\n" + arguments[1]);
        }
        label = std::get<JobSpec>(parsed).label;
    } else {
        return failure(64, "Boot-out failed: 22: Invalid argument");
    }
    if (!mayControl(domain, caller)) {
        return failure(1, "Boot-out failed: 1: Operation not permitted");
    }
    Job* job = find(domain, label);
    if (job == nullptr) {
        return failure(113, "Boot-out failed: 113: Could not find specified service");
    }
    // A job that is not running is unloaded at once and answered with an empty success.
    if (job->pid == 0) {
        jobs_.erase(domain + "/" + label);
        return Reply{};
    }
    // No longer started by anything; unloaded when it has ended.
    job->unload = true;
    job->nextStart.reset();
    beginStop(*job, client);
    // No reply means the client now belongs to the job and is answered from endings_.
    return std::nullopt;
}

// A bare domain lists its jobs, with pid 0 for those not running.
Reply Supervisor::print(const std::string& target) {
    if (isDomain(target)) {
        std::string text = target + " = {\n\tservices = {\n";
        for (const auto& [key, job] : jobs_) {
            if (job.domain == target) {
                text += "\t\t" + std::to_string(job.pid) + "\t" + job.spec.label + "\n";
            }
        }
        return {0, text + "\t}\n}\n", ""};
    }
    const auto parts = splitTarget(target);
    if (!parts) {
        return failure(64, "Bad request: " + target);
    }
    const Job* job = find(parts->first, parts->second);
    if (job == nullptr) {
        return notFound(parts->first, parts->second);
    }
    std::string text = target + " = {\n";
    text += "\tpath = " + job->plistPath + "\n";
    text += std::string("\tstate = ") + (job->pid != 0 ? "running" : "not running") + "\n";
    if (job->pid != 0) {
        text += "\tpid = " + std::to_string(job->pid) + "\n";
    }
    // The parser guarantees a non-empty argument list, so front() is always valid here.
    text += "\tprogram = " + job->spec.programArguments.front() + "\n\targuments = {\n";
    for (const std::string& argument : job->spec.programArguments) {
        text += "\t\t" + argument + "\n";
    }
    text += "\t}\n\truns = " + std::to_string(job->runs) + "\n";
    if (job->lastExit) {
        text += "\tlast exit code = " + std::to_string(*job->lastExit) + "\n";
    }
    if (job->spec.startInterval > 0) {
        text += "\trun interval = " + std::to_string(job->spec.startInterval) + " seconds\n";
    }
    text += std::string("\tkeepalive = ") + (job->spec.keepAlive ? "true" : "false") + "\n";
    return {0, text + "}\n", ""};
}

// Only changes whether a later load is refused; a job already loaded keeps running. The target is
// checked for shape, but it need not name a loaded job.
Reply Supervisor::setDisabled(const std::string& target, bool disabled, uid_t caller) {
    const auto parts = splitTarget(target);
    if (!parts) {
        return failure(64, "Bad request: " + target);
    }
    if (!mayControl(parts->first, caller)) {
        return failure(1, "Operation not permitted");
    }
    if (disabled) {
        disabled_.insert(target);
    } else {
        disabled_.erase(target);
    }
    return {};
}

std::optional<Reply> Supervisor::kickstart(const std::vector<std::string>& arguments, uid_t caller,
                                           int client) {
    bool restart = false;
    std::optional<std::string> target;
    // "-p" is accepted and ignored because the pid is always printed. A second target is an error.
    for (const std::string& argument : arguments) {
        if (argument == "-k") {
            restart = true;
        } else if (argument == "-p") {
            // print the process id: done below in any case
        } else if (!target) {
            target = argument;
        } else {
            return failure(64, "Unrecognized arguments to kickstart");
        }
    }
    const auto parts = target ? splitTarget(*target) : std::nullopt;
    if (!parts) {
        return failure(64, "Unrecognized target for kickstart");
    }
    if (!mayControl(parts->first, caller)) {
        return failure(1, "Operation not permitted");
    }
    Job* job = find(parts->first, parts->second);
    if (job == nullptr) {
        return notFound(parts->first, parts->second);
    }
    // With -k, a running job is stopped and restarted in exited, which answers with the new pid.
    if (restart && job->pid != 0) {
        job->restart = true;
        beginStop(*job, client);
        return std::nullopt;
    }
    // Without -k, a running job is left alone and its current pid is answered.
    if (job->pid == 0) {
        job->rapidExits = 0;
        start(*job);
    }
    return Reply{0, std::to_string(job->pid) + "\n", ""};
}

// Lists only system-domain jobs. The status is the last exit, or 0 when the job has not exited
// yet.
Reply Supervisor::list() {
    std::string text = "PID\tStatus\tLabel\n";
    for (const auto& [key, job] : jobs_) {
        if (job.domain != "system") {
            continue;
        }
        text += (job.pid != 0 ? std::to_string(job.pid) : std::string("-")) + "\t" +
                (job.lastExit ? std::to_string(*job.lastExit) : std::string("0")) + "\t" +
                job.spec.label + "\n";
    }
    return {0, text, ""};
}

// ---- the loop ----

int Supervisor::listenOnControlSocket() {
    // Any stale socket file is removed before bind. Mode 0666 lets every user connect, and each
    // command's permission then comes from the peer's uid.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, controlSocketPath, sizeof address.sun_path - 1);
    ::unlink(controlSocketPath);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(controlSocketPath, 0666) != 0 || ::listen(listener, 64) != 0) {
        return -1;
    }
    return listener;
}

// Accepts until the non-blocking listener has no more connections. The peer's uid comes from the
// kernel through SO_PEERCRED, and a connection whose credentials cannot be read is closed.
void Supervisor::acceptClients(int listener) {
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            return;
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            (peer.uid != 0 &&
             std::count_if(clients_.begin(), clients_.end(), [&](const Client& other) {
                 return other.uid == peer.uid;
             }) >= perUserClients)) {
            ::close(client);
            continue;
        }
        // Each client gets requestLimit from its connection time to send a whole line.
        clients_.push_back({client, peer.uid, {}, Clock::now() + requestLimit});
    }
}

// The socket is made blocking with a 2 s send timeout so that writeAll can send the whole reply,
// including a later reply from endings_. A line that does not decode is closed without a reply.
bool Supervisor::answer(Client& client) {
    const auto request = decodeRequest(client.buffer);
    if (request) {
        const int flags = ::fcntl(client.fd, F_GETFL);
        ::fcntl(client.fd, F_SETFL, flags & ~O_NONBLOCK);
        const timeval timeout{2, 0};
        ::setsockopt(client.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        const auto reply = handle(*request, client.uid, client.fd);
        if (!reply) {
            return false;
        }
        writeAll(client.fd, encodeReply(*reply));
    }
    return true;
}

// ready[i] matches clients_[i] because run builds the poll list from clients_ in the same order,
// and acceptClients adds clients only after this call.
bool Supervisor::readClients(const std::vector<pollfd>& ready) {
    bool answered = false;
    for (std::size_t i = 0; i < ready.size(); ++i) {
        Client& client = clients_[i];
        if (ready[i].revents == 0) {
            continue;
        }
        char chunk[4096];
        // A return of zero (end of stream) or a hard error falls through to closing the client.
        const ssize_t count = ::recv(client.fd, chunk, sizeof chunk, 0);
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (count > 0) {
            client.buffer.append(chunk, static_cast<std::size_t>(count));
            const auto end = client.buffer.find('\n');
            if (end == std::string::npos && client.buffer.size() < requestBytes) {
                continue;
            }
            if (end != std::string::npos) {
                // Anything after the first newline is dropped; one request is taken per
                // connection.
                client.buffer.resize(end + 1);
                answered = true;
                if (!answer(client)) {
                    // The descriptor now belongs to the job's waiting clients, so it is forgotten
                    // here but not closed.
                    client.fd = -1; // waits for its job to end
                    continue;
                }
            }
        }
        ::close(client.fd);
        client.fd = -1;
    }
    return answered;
}

void Supervisor::dropFinishedClients() {
    const auto now = Clock::now();
    // Removes clients that are closed or handed to a job, and closes those whose deadline has
    // passed.
    std::erase_if(clients_, [&](const Client& client) {
        if (client.fd >= 0 && client.deadline <= now) {
            ::close(client.fd);
            return true;
        }
        return client.fd < 0;
    });
}

// Deadlines that have already passed give 0, so poll returns at once.
int Supervisor::pollTimeout() const {
    int timeout = millisecondsToNextStart();
    const auto now = Clock::now();
    for (const Ending& ending : endings_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(ending.deadline - now);
        const int wait = static_cast<int>(std::max<long long>(left.count(), 0));
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    for (const Client& client : clients_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(client.deadline - now);
        const int wait = static_cast<int>(std::max<long long>(left.count(), 0));
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    return timeout;
}

int Supervisor::run() {
    // Orphaned descendants of jobs are re-parented here and reaped with the rest.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Writing to a client that has gone then fails with an error instead of killing the
    // supervisor.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGCHLD);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    const int listener = signals < 0 ? -1 : listenOnControlSocket();
    if (listener < 0) {
        std::fprintf(stderr, "launchd: cannot serve %s: %s\n", controlSocketPath,
                     std::strerror(errno));
        return 1;
    }
    for (;;) {
        // The list is rebuilt each pass: index 0 holds the signals, index 1 the listener, and the
        // rest the clients in clients_ order.
        std::vector<pollfd> fds{{signals, POLLIN, 0}, {listener, POLLIN, 0}};
        for (const Client& client : clients_) {
            fds.push_back({client.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), pollTimeout()) < 0 && errno != EINTR) {
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            // Drains every pending signal. SIGTERM or SIGINT removes the socket file and ends the
            // loop at once.
            while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
                    ::unlink(controlSocketPath);
                    return 0;
                }
            }
            reapChildren();
        }
        // The clients that had something to read, then those out of time, then the new ones.
        const bool answered = readClients({fds.begin() + 2, fds.end()});
        dropFinishedClients();
        if (fds[1].revents & POLLIN) {
            acceptClients(listener);
        }
        if (answered) {
            reapChildren(); // a stop or restart may have ended children
        }
        // Runs after the clients are served, so stops requested in this pass and newly due jobs
        // are handled before the next poll.
        killOverdue();
        answerEndedGroups();
        runDueJobs();
    }
}

} // namespace launchd
