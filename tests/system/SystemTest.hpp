#pragma once

// Helpers for tests that run inside scripts/sandbox, at the real fixed paths.

#include "Shell.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tarnvold::system {

CommandResult run(const std::string& program, const std::vector<std::string>& arguments,
                  double timeout = 30);
// Runs the program as the unprivileged user nobody.
CommandResult runAsNobody(const std::string& program, const std::vector<std::string>& arguments);
// Runs command (a line for /bin/sh) on a terminal of its own, as a person at a terminal would:
// typed is typed once the terminal shows prompt (the command has turned its echo off by then),
// and the terminal stays open until the command ends. The result's stdout is what the terminal
// showed.
CommandResult runAtTerminal(const std::string& command, const std::string& prompt,
                            const std::string& typed);

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644);
// Replaces a file in one step, as an editor saves it: a reader never sees half of it.
void editFile(const std::string& path, const std::string& text, mode_t mode = 0644);
std::string readFile(const std::string& path); // empty when missing
bool exists(const std::string& path);
// Adds a certificate (PEM) to the sandbox's bundle of trusted authorities, which TLS clients read.
void trustCertificate(const std::string& pem);
// How many times part occurs in text (overlaps counted).
std::size_t occurrences(const std::string& text, const std::string& part);

// Polls condition every 50 ms until it holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// A TCP listener on 0.0.0.0 at an ephemeral port that accepts and closes every connection (so
// that no number of probes can fill its queue); closed on destruction.
class Listener {
public:
    // On 0.0.0.0, or on one address of this machine; at an ephemeral port or the one given.
    explicit Listener(const std::string& address = "0.0.0.0", int port = 0);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return port_; }
    // How many connections it has accepted.
    std::size_t connections() const { return connections_->load(); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::shared_ptr<std::atomic<std::size_t>> connections_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::thread acceptor_;
};

// Whether a TCP connection to address:port is established within the time limit.
bool canConnect(const std::string& address, int port, std::chrono::milliseconds limit);

// Runs the function on a thread of its own that has entered the network namespace
// /run/netns/NAME (made with "ip netns add"): the sockets it opens live there. False when the
// namespace cannot be entered.
bool inNetworkNamespace(const std::string& name, const std::function<void()>& function);

// Two network namespaces routed through this one: "guest" (10.97.0.2, behind lan1 at
// 10.97.0.1), as a container or virtual machine, and "far" (10.96.0.2, behind wan1 at
// 10.96.0.1), as the network beyond. Whether they were made.
bool routeGuestToFar();

// Process ids whose command line contains the argument exactly.
std::vector<pid_t> processesWithArgument(const std::string& argument);

} // namespace tarnvold::system
