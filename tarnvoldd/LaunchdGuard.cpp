#include "LaunchdGuard.hpp"

#include "Paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace tarnvold::LaunchdGuard {
namespace {

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Writes the script under a fresh name that nobody can have prepared (mkstemp opens it
// exclusively and never follows a link), then renames it into place. In the sticky /private/tmp
// no other user can replace or change root's file afterwards. Returns the path that holds the
// script, or nothing.
std::optional<std::string> writeScript(const std::string& text) {
    std::string temporary = "/private/tmp/.tarnvold-uninstall.XXXXXX";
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
    const std::string target(selfRemovalScriptPath);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        // Something that is not a file holds the name (a directory, say): run it from where it is.
        return temporary;
    }
    return target;
}

} // namespace

std::string selfRemovalScript() {
    return "#!/bin/sh\n"
           "sleep 2\n"
           "/bin/launchctl bootout system/" +
           std::string(Paths::watchdogLabel) + " 2>/dev/null\n" + "/bin/launchctl bootout system/" +
           std::string(Paths::daemonLabel) + " 2>/dev/null\n" + "rm -f " +
           quoted(Paths::watchdogPlist) + " " + quoted(Paths::daemonPlist) + "\n" +
           "/sbin/pfctl -a tarnvold -F all 2>/dev/null\n" + "rm -rf " + quoted(Paths::root) + " " +
           quoted(Paths::state) + "\n" + "rm -f " + quoted(Paths::socket) + "\n" +
           "/usr/bin/dscacheutil -flushcache\n"
           "/usr/bin/killall -HUP mDNSResponder\n"
           "rm -f \"$0\"";
}

void scheduleSelfRemoval() {
    const auto path = writeScript(selfRemovalScript());
    if (!path) {
        return;
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session: stopping the daemon's job must not take the script with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string shell = "/bin/sh";
    std::string script = *path;
    char* argv[] = {shell.data(), script.data(), nullptr};
    pid_t pid = 0;
    ::posix_spawn(&pid, shell.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
}

} // namespace tarnvold::LaunchdGuard
