/*
 * Talks to the daemon over a Unix stream socket. send checks that the socket file exists and
 * connects. It then writes the whole encoded request, reads until the reply ends in a line feed or
 * the daemon closes, and decodes the reply. Each failure comes back as an Error kind rather than
 * an exception, and Files::Descriptor closes the socket on every return.
 */
#include "DaemonClient.hpp"

#include "Files.hpp"
#include "Paths.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarnvold {
namespace {

// Ties Paths::socket to the text of socketPath_'s default in the header, so the two cannot drift
// apart without the build failing.
static_assert(Paths::socket == "/var/run/tarnvold.sock");

} // namespace

DaemonClient::DaemonClient(const Installation& installation)
    : socketPath_(installation.path(Paths::socket)) {}

std::string DaemonClient::Error::description() const {
    switch (kind) {
    case Kind::connectFailed:
        return "connect failed (errno " + std::to_string(errorNumber) + ")";
    case Kind::notRunning:
        return "Tarnvold daemon is not running";
    case Kind::noResponse:
        return "daemon closed the connection without replying";
    case Kind::malformedResponse:
        return "daemon sent something unparseable";
    }
    return "";
}

std::expected<Response, DaemonClient::Error> DaemonClient::send(const Request& request,
                                                                double timeout) const {
    using Kind = Error::Kind;
    struct stat info {};
    // A missing socket file is reported as notRunning rather than as a failed connect.
    if (::stat(socketPath_.c_str(), &info) != 0) {
        return std::unexpected(Error{Kind::notRunning});
    }
    const Files::Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return std::unexpected(Error{Kind::connectFailed, errno});
    }
    // Whole seconds only: the fraction is dropped.
    const timeval limit{timeout >= 1 ? static_cast<time_t>(timeout) : 0, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address supplies the terminating zero after the copied path, so the path must be
    // shorter than sun_path.
    if (socketPath_.size() >= sizeof address.sun_path) {
        return std::unexpected(Error{Kind::connectFailed, ENAMETOOLONG});
    }
    std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(Error{Kind::connectFailed, errno});
    }
    // A signal arriving meanwhile (a child of the caller ending, say) is not a failure of the
    // exchange: such calls are simply made again.

    std::string bytes;
    try {
        bytes = Wire::encode(request);
    } catch (const Wire::EncodingError&) {
        return std::unexpected(Error{Kind::malformedResponse});
    }
    std::size_t sent = 0;
    // A partial send continues from where it stopped. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of SIGPIPE.
    while (sent < bytes.size()) {
        const ssize_t count =
            ::send(socket.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break; // go on to read whatever the daemon says
        }
        sent += static_cast<std::size_t>(count);
    }

    std::string reply;
    char chunk[4096];
    // Stops at the first chunk whose last byte is a line feed, at end of stream, or at an error
    // such as the receive time-out.
    for (;;) {
        const ssize_t count = ::recv(socket.get(), chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        reply.append(chunk, static_cast<std::size_t>(count));
        if (reply.back() == '\n') {
            break;
        }
    }
    // Nothing read, whether the daemon closed or the wait timed out, is noResponse.
    if (reply.empty()) {
        return std::unexpected(Error{Kind::noResponse});
    }
    try {
        return Wire::decode<Response>(reply);
    } catch (const Wire::DecodingError&) {
        return std::unexpected(Error{Kind::malformedResponse});
    }
}

} // namespace tarnvold
