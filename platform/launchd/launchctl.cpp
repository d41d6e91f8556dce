// launchctl: hands its command line to the job supervisor and prints the answer. When no
// supervisor is running, root starts one first.

#include "ControlSocket.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* supervisorProgram = "/sbin/launchd";
constexpr const char* supervisorLog = "/var/log/launchd.log";

// Starts the supervisor detached from this process (its own session, streams to its log).
void startSupervisor() {
    const pid_t child = ::fork();
    if (child < 0) {
        return;
    }
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) {
            ::_exit(0);
        }
        const int null = ::open("/dev/null", O_RDWR);
        const int log = ::open(supervisorLog, O_WRONLY | O_APPEND | O_CREAT, 0644);
        ::dup2(null, 0);
        ::dup2(log >= 0 ? log : null, 1);
        ::dup2(log >= 0 ? log : null, 2);
        ::chdir("/");
        ::execl(supervisorProgram, supervisorProgram, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

int connectOrStart() {
    int fd = launchd::connectToSupervisor();
    if (fd >= 0 || ::geteuid() != 0) {
        return fd;
    }
    startSupervisor();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fd = launchd::connectToSupervisor();
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const int fd = connectOrStart();
    if (fd < 0) {
        std::fprintf(stderr, "launchctl: the job supervisor is not running (%s)\n",
                     std::strerror(errno));
        return 1;
    }
    // A bootout may wait for a job's grace period; a kickstart -k for two.
    const timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::optional<launchd::Reply> reply;
    if (launchd::writeAll(fd, launchd::encodeRequest(arguments))) {
        if (const auto line = launchd::readLine(fd, 1 << 24)) {
            reply = launchd::decodeReply(*line);
        }
    }
    ::close(fd);
    if (!reply) {
        std::fputs("launchctl: no answer from the job supervisor\n", stderr);
        return 1;
    }
    std::fputs(reply->out.c_str(), stdout);
    std::fputs(reply->err.c_str(), stderr);
    return reply->status;
}
