// launchd: the job supervisor behind launchctl. Runs as root, one per machine (a second one
// exits at once). With --boot it first loads the jobs of /Library/LaunchDaemons.

#include "Supervisor.hpp"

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
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        return 0; // another supervisor serves the socket
    }
    launchd::Supervisor supervisor;
    if (boot) {
        supervisor.bootSystemDomain();
    }
    return supervisor.run();
}
