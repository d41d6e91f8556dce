#pragma once

#include "Installation.hpp"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnvold {

// One enforcement process per machine. A second one would take the socket from the first and
// leave it unreachable, and two would fight over every file; so each holds an exclusive lock on
// one file for its whole life.
namespace InstanceLock {

inline constexpr const char* path = "/var/run/tarnvoldd.lock";

// The other processes that have the lock file open.
std::vector<pid_t> holders(int fd);

// Takes the lock and writes this process's id into the file; the descriptor stays open for the
// life of the process. When another process holds it and answers a status on the daemon's
// socket, nothing is touched and the error names it. A holder that does not answer (stopped,
// hung, or no daemon at all) is killed and the lock taken, with a tamper line: a process that
// merely sits on the lock must not keep the daemon from running.
struct Refused {
    std::string message;
};
std::optional<Refused> acquire(const Installation& installation);

// Whether some process holds the lock now (a running daemon, as a rule). Takes nothing.
bool held(const Installation& installation);

} // namespace InstanceLock
} // namespace tarnvold
