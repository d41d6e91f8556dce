#pragma once

#include "Installation.hpp"

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tarnvold {

// The programs the daemon runs and the daemon's own program are the ones that were shipped:
// before one is trusted it is compared with what the daemon carries, and a file that differs
// (replaced, edited in place, deleted, made writable by others) is put back, 0755 and owned by
// root. On Linux the platform's programs are our own stand-ins, built with the daemon: their
// bytes are compiled into it, so that a copy that root can swap is never the reference.
namespace ShippedPrograms {

// A program file and what it must hold.
struct Program {
    std::string path;   // the fixed path, as in Paths ("/sbin/pfctl")
    std::string digest; // SHA-256 of the shipped bytes, 64 lowercase hexadecimal digits
    std::function<std::optional<std::string>()> bytes; // the shipped bytes
    // A second file whose bytes are also accepted (the package's copy of the daemon, which an
    // upgrade installs); empty for none.
    std::string alsoAccepted{};
};

// The platform's programs as built with this daemon: /sbin/pfctl, /sbin/launchd, /bin/launchctl
// and /usr/bin/dscacheutil. Empty where the platform's programs are the system's own (macOS).
const std::vector<Program>& platformPrograms();

// The daemon's program, "/usr/local/tarnvold/bin/tarnvoldd", as the running process's own image
// (read through /proc/self/exe, which stays the file this process was started from even when
// the path has been replaced since). The package's copy of the program is also accepted: an
// upgrade puts it in place and then restarts the job onto it.
Program daemonProgram();

// What the daemon and its watchdog hold in place: the platform's programs and the daemon's own.
std::vector<Program> daemonsPrograms();

// A file as it was when it was last found to hold its program: the same inode, unchanged since
// (any write changes its ctime), is not read again.
struct Seen {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};
using Verified = std::map<std::string, Seen>;

// What ensure found and did.
struct Ensured {
    std::vector<std::string> findings; // one per program put back
    std::vector<std::string> restored; // the fixed paths of those programs
};

// Makes each program's file hold its shipped bytes, with mode 0755 and owner root, in
// directories of their own kind. verified is the caller's memory of files already checked.
Ensured ensure(const Installation& installation, const std::vector<Program>& programs,
               Verified& verified);

} // namespace ShippedPrograms
} // namespace tarnvold
