/*
 * Drives the installed daemon from outside for the system tests. install lays out the executable
 * and lists under /usr/local/tarnvold and runs the daemon's own install step. startDaemonJob then
 * loads the job files that step wrote and waits until a Status request is answered, so install
 * must come first. The request helpers talk through DaemonClient, while exchange sends raw bytes
 * to the same socket. The rest read what the daemon leaves behind: the job's pid, the tamper log
 * and the addresses getent resolves.
 */
#include "Tarnvold.hpp"

#include "layers/hosts/HostsFile.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern char** environ;

namespace tarnvold::system {

using namespace std::chrono_literals;

void install(const std::string& password, const std::string& configJson) {
    const CommandResult layout = run(
        "/bin/sh", {"-c",
                    "install -d -m 755 /usr/local/tarnvold/bin /usr/local/tarnvold/blocklists && "
                    "install -m 755 \"$1\" /usr/local/tarnvold/bin/tarnvoldd && "
                    "cp \"$2\"/*.txt /usr/local/tarnvold/blocklists/ && "
                    "chmod 644 /usr/local/tarnvold/blocklists/*.txt",
                    "sh", TARNVOLDD_EXECUTABLE, TARNVOLD_SOURCE_DIR "/blocklists"});
    // A fatal assertion here returns from install alone; the calling test goes on unless it checks
    // for a fatal failure.
    ASSERT_EQ(layout.status, 0) << layout.stderr;
    if (!configJson.empty()) {
        writeFile("/usr/local/tarnvold/config.json", configJson);
    }
    // Installing again keeps the credential that is there, and says so.
    const bool again = exists("/var/db/tarnvold/credential.json");
    const CommandResult installed =
        run("/bin/sh", {"-c",
                        "printf '%s\\n' \"$1\" | " + std::string(daemonExecutable) +
                            " --install --stdin-password",
                        "sh", password});
    // exists is read before the run, so a repeat install expects status 3, credential kept, and a
    // first one expects 0.
    ASSERT_EQ(installed.status, again ? 3 : 0) << installed.stderr;
    ASSERT_EQ(installed.stdout, "");
}

void startDaemonJob() {
    // As the install script does: the job files are --install's, loading them is the script's.
    for (const char* plist : {"/Library/LaunchDaemons/app.tarnvold.daemon.plist",
                              "/Library/LaunchDaemons/app.tarnvold.watchdog.plist"}) {
        const CommandResult loaded = run("/bin/launchctl", {"bootstrap", "system", plist});
        ASSERT_EQ(loaded.status, 0) << plist << ": " << loaded.stderr;
    }
    // The daemon counts as up once any reply to Status comes back; its error log is printed when
    // none does within 10 s.
    ASSERT_TRUE(waitUntil([] { return request(Request{Request::Status{}}).has_value(); }, 10s))
        << readFile("/var/log/tarnvold.daemon.err");
}

std::optional<pid_t> daemonPid() {
    const CommandResult printed = run("/bin/launchctl", {"print", "system/app.tarnvold.daemon"});
    const auto at = printed.stdout.find("pid = ");
    if (printed.status != 0 || at == std::string::npos) {
        return std::nullopt;
    }
    // stoi reads the digits after "pid = " and stops at the first non-digit, so "pid = 4242\n"
    // gives 4242.
    return static_cast<pid_t>(std::stoi(printed.stdout.substr(at + 6)));
}

pid_t spawn(const std::vector<std::string>& arguments, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // dup2 comes after the open, so descriptor 2 becomes the same appended file as descriptor 1,
    // and both streams interleave there.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::expected<Response, DaemonClient::Error> request(const Request& request) {
    return DaemonClient().send(request, 10);
}

// A transport error, a reply of another kind and a denial with an empty reason all give "", which
// tests read as not denied.
std::string denial(const Request& message) {
    const auto reply = request(message);
    const auto* denied = reply ? std::get_if<Response::Denied>(&reply->value) : nullptr;
    return denied != nullptr ? denied->reason : "";
}

std::string okMessage(const Request& message) {
    const auto reply = request(message);
    const auto* ok = reply ? std::get_if<Response::Ok>(&reply->value) : nullptr;
    return ok != nullptr ? ok->message : "";
}

Status status() {
    const auto reply = request(Request{Request::Status{}});
    if (!reply || !std::holds_alternative<Status>(reply->value)) {
        // ADD_FAILURE fails the test without stopping it, and the caller gets a default-built
        // Status.
        ADD_FAILURE() << "no status from the daemon";
        return {};
    }
    return std::get<Status>(reply->value);
}

std::string exchange(const std::string& bytes, bool shutdownWrite) {
    // Bypasses DaemonClient so tests can send any bytes. The 10 s receive timeout bounds the read
    // loop, which then ends with what arrived so far. "(connect failed)" keeps a refused
    // connection apart from an empty reply, and MSG_NOSIGNAL keeps a closed peer from raising
    // SIGPIPE.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/var/run/tarnvold.sock");
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "(connect failed)";
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (shutdownWrite) {
        ::shutdown(fd, SHUT_WR);
    }
    std::string reply;
    char chunk[4096];
    ssize_t count = 0;
    while ((count = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        reply.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return reply;
}

bool tamperLogShows(const std::string& text) {
    using namespace std::chrono_literals;
    return waitUntil(
        [&] { return readFile("/var/db/tarnvold/tamper.log").find(text) != std::string::npos; },
        10s);
}

bool namesBlocked() {
    return resolve("polymarket.com") == std::vector<std::string>{"0.0.0.0", "::"};
}

std::vector<std::string> resolve(const std::string& name) {
    const CommandResult result = run("/usr/bin/getent", {"ahosts", name});
    std::set<std::string> addresses;
    std::istringstream lines(result.stdout);
    std::string address;
    std::string rest;
    // Each getent line starts with the address and the rest is dropped. The set folds the repeats
    // that getent prints once per socket type, and a failed lookup prints nothing, giving an empty
    // vector.
    while (lines >> address && std::getline(lines, rest)) {
        addresses.insert(address);
    }
    return {addresses.begin(), addresses.end()};
}

} // namespace tarnvold::system
