#pragma once

#include "Installation.hpp"
#include "Messages.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace tarnvold {

// The client side of the daemon's socket: one request, one response per connection.
class DaemonClient {
public:
    struct Error {
        enum class Kind { connectFailed, notRunning, noResponse, malformedResponse };
        Kind kind;
        std::int32_t errorNumber = 0; // for connectFailed

        // The text shown to the user, e.g. "Tarnvold daemon is not running".
        std::string description() const;
        bool operator==(const Error&) const = default;
    };

    // A client of the machine's daemon, for a program that has no installation of its own at hand
    // (the app).
    DaemonClient() = default;
    // A client of the installation's daemon.
    explicit DaemonClient(const Installation& installation);
    // A client of the socket at socketPath (for tests).
    explicit DaemonClient(std::string socketPath) : socketPath_(std::move(socketPath)) {}

    // Sends the request and waits for the reply. The time-out applies to each send and receive
    // in whole seconds. Never throws; blocks the calling thread.
    std::expected<Response, Error> send(const Request& request, double timeout) const;

private:
    std::string socketPath_ = "/var/run/tarnvold.sock";
};

} // namespace tarnvold
