#pragma once

// An installed Tarnvold inside the sandbox, driven as its users and attackers would.

#include "DaemonClient.hpp"
#include "Messages.hpp"
#include "SystemTest.hpp"

#include <optional>
#include <string>
#include <sys/types.h>

namespace tarnvold::system {

inline constexpr const char* daemonExecutable = "/usr/local/tarnvold/bin/tarnvoldd";

// Lays down the executable, the shipped lists and config.json (when not empty), then runs
// "tarnvoldd --install --stdin-password" with the password.
void install(const std::string& password, const std::string& configJson = "");

// Writes the daemon's job file and loads it into the job supervisor; waits until the daemon
// answers on its socket.
void startDaemonJob();

// The process id of the running daemon job.
std::optional<pid_t> daemonPid();

// Starts a program as a child of the test, with standard output and error to the given file.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& output = "/dev/null");

std::expected<Response, DaemonClient::Error> request(const Request& request);
std::string denial(const Request& request); // the reason of a denied reply, or "" otherwise
std::string okMessage(const Request& request);
Status status();

// Writes bytes to the daemon's socket (then shuts the sending side when asked) and returns what
// comes back before the daemon closes the connection.
std::string exchange(const std::string& bytes, bool shutdownWrite = false);

// Whether the tamper log holds text. The daemon's lines are written on a queue of their own,
// after the repair or the answer they tell of: this waits for the writer, at most 10 s.
bool tamperLogShows(const std::string& text);

// Whether a listed name resolves to nowhere through the system resolver, as programs see it.
bool namesBlocked();
// The addresses that the system resolver gives for a host name, sorted, each once.
std::vector<std::string> resolve(const std::string& name);

} // namespace tarnvold::system
