// launchd: the job supervisor behind launchctl. Runs as root, one per machine (a second one
// exits at once while the first serves the socket, and otherwise takes over once it has ended).
// With --boot it first loads the jobs of /Library/LaunchDaemons.

#include "ControlSocket.hpp"
#include "Supervisor.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const bool boot = argc == 2 && std::strcmp(argv[1], "--boot") == 0;
    if (argc > 2 || (argc == 2 && !boot)) {
        std::fputs("usage: launchd [--boot]\n", stderr);
        return 64;
    }
    if (::geteuid() != 0) {
        std::fputs("launchd: must run as root\n", stderr);
        return 1;
    }
    const int lock = ::open("/var/run/launchd.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) {
        std::fprintf(stderr, "launchd: cannot open its lock: %s\n", std::strerror(errno));
        return 1;
    }
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (const int serving = launchd::connectToSupervisor(); serving >= 0) {
            ::close(serving);
            return 0; // another supervisor serves the socket
        }
        // The one that holds the lock serves nothing: it is ending (its socket is gone before
        // its lock) or not serving yet. Waiting for the lock leaves the machine with one
        // supervisor either way, never with none.
        if (::flock(lock, LOCK_EX) != 0) {
            std::fprintf(stderr, "launchd: cannot take its lock: %s\n", std::strerror(errno));
            return 1;
        }
    }
    launchd::Supervisor supervisor;
    if (boot) {
        supervisor.bootSystemDomain();
    }
    const int status = supervisor.run();
    // The socket is gone: the lock goes with it, not once this process has ended, so that a
    // supervisor started meanwhile serves at once.
    ::close(lock);
    return status;
}
