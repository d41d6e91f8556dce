/*
 * Serves a Unix stream socket with asio: start binds and listens, and acceptNext keeps one accept
 * outstanding, re-arming itself after each success, retryable error or pause. Each accepted
 * connection joins reading_ with a silence timer and is read chunk by chunk until it has a line.
 * answer then takes it out of reading_ and either replies at once (malformed request, status) or
 * hands the request to the handler, at most one per user, with the rest queued in deciding_. Each
 * connection lives as long as some pending handler holds its shared_ptr; finish closes the socket,
 * which ends those handlers with an error.
 */
#include "server/IPCServer.hpp"

#include "Messages.hpp"
#include "support/Log.hpp"

#include <asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarnvold {
namespace {

// Longer paths are refused in start before the memcpy into sun_path, which relies on the
// zero-initialised address leaving a terminating zero after the copied bytes.
constexpr std::size_t longestPath = 103;
// After a hard accept error the next accept waits this long, so a lasting error such as EMFILE
// does not spin the loop.
constexpr auto acceptPause = std::chrono::milliseconds(200);

// Connections may take three quarters of the descriptors the process may open; the rest is kept
// for everything else the daemon opens.
std::size_t connectionBudget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        // Without a readable limit the floor of 16 is used.
        return 16;
    }
    // Three quarters rounded up, clamped to 16..16384: a soft limit of 256 gives 256 - 64 = 192;
    // 100000 is first capped to 65536, giving 49152, then 16384; 10 gives 8, raised to 16.
    const auto usable = static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, 65536));
    return std::max<std::size_t>(16, std::min<std::size_t>(usable - usable / 4, 16384));
}

} // namespace

// Only the three system-call kinds carry an error number; pathTooLong is thrown with 0 and shows
// none.
std::string IPCError::text() const {
    switch (kind_) {
    case Kind::socketFailed:
        return "socketFailed(" + std::to_string(errorNumber_) + ")";
    case Kind::bindFailed:
        return "bindFailed(" + std::to_string(errorNumber_) + ")";
    case Kind::listenFailed:
        return "listenFailed(" + std::to_string(errorNumber_) + ")";
    case Kind::pathTooLong:
        return "pathTooLong";
    }
    return "";
}

// The text is cached in text_ so the returned pointer stays valid while the exception lives, until
// the next call to what().
const char* IPCError::what() const noexcept {
    text_ = text();
    return text_.c_str();
}

// Shared by every pending handler through shared_ptr; nothing else keeps it alive once it leaves
// reading_.
struct IPCServer::Connection {
    explicit Connection(asio::io_context& context) : socket(context), timer(context) {}
    asio::local::stream_protocol::socket socket;
    asio::steady_timer timer;
    std::string buffer;
    char chunk[1024];
    std::string reply;
    // The user who connected, as the kernel saw it; nobody's id when it cannot be read.
    std::uint32_t peer = RequestHandler::unknownPeer;
    // Valid only while reading is true; answer and finish erase through it exactly once.
    std::list<std::shared_ptr<Connection>>::iterator place;
    // True from accept until answer or finish; late read callbacks and the silence timer check it
    // to leave an answered or closed connection alone.
    bool reading = true;
};

IPCServer::IPCServer(asio::io_context& context, RequestHandler& handler, std::string path)
    : context_(context), handler_(handler), path_(std::move(path)), retry_(context) {}

void IPCServer::start() {
    ::unlink(path_.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw IPCError(IPCError::Kind::socketFailed, errno);
    }
    // Closes the descriptor so no throw after socket creation leaks it, and returns the error for
    // throw.
    const auto fail = [fd](IPCError::Kind kind, int error) {
        ::close(fd);
        return IPCError(kind, error);
    };
    if (path_.size() > longestPath) {
        throw fail(IPCError::Kind::pathTooLong, 0);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw fail(IPCError::Kind::bindFailed, errno);
    }
    if (::listen(fd, 8) != 0) {
        throw fail(IPCError::Kind::listenFailed, errno);
    }
    ::chmod(path_.c_str(), 0666);
    maxConnections_ = connectionBudget();
    acceptor_.emplace(context_);
    // The acceptor owns the descriptor from here on.
    acceptor_->assign(asio::local::stream_protocol(), fd);
    acceptNext();
    Log::info("IPC listening at " + path_);
}

void IPCServer::acceptNext() {
    auto connection = std::make_shared<Connection>(context_);
    acceptor_->async_accept(connection->socket, [this, connection](const std::error_code& error) {
        if (!error) {
            // Cleared on success so a later failure is logged again even if its code matches the
            // previous one.
            lastAcceptError_ = 0;
            ucred credentials{};
            socklen_t length = sizeof credentials;
            // If the credentials cannot be read, peer stays unknownPeer.
            if (::getsockopt(connection->socket.native_handle(), SOL_SOCKET, SO_PEERCRED,
                             &credentials, &length) == 0) {
                connection->peer = credentials.uid;
            }
            // Room is made before the insert, so the new connection is never the one evicted and
            // reading_ stays within maxConnections_.
            makeRoom();
            connection->place = reading_.insert(reading_.end(), connection);
            connection->timer.expires_after(silenceLimit);
            connection->timer.async_wait([this, connection](const std::error_code& cancelled) {
                // Cancellation by answer or finish arrives as an error; the reading check covers a
                // timeout already queued when the line came in.
                if (!cancelled && connection->reading) {
                    finish(connection); // no complete line in time
                }
            });
            read(connection);
            // The next accept is started only now, keeping a single accept outstanding.
            acceptNext();
            return;
        }
        // Retryable errors: accept again at once, without logging or pausing.
        if (error == asio::error::interrupted || error == asio::error::try_again) {
            acceptNext();
            return;
        }
        // Out of descriptors or memory, an aborted connection: say so once, make room, pause,
        // and accept again. The door never closes for good.
        if (error.value() != lastAcceptError_) {
            Log::error("accept failed: " + std::to_string(error.value()));
            lastAcceptError_ = error.value();
        }
        // Out of descriptors: closing the oldest connection still reading frees one before the
        // pause.
        if ((error.value() == EMFILE || error.value() == ENFILE) && !reading_.empty()) {
            finish(reading_.front());
        }
        retry_.expires_after(acceptPause);
        retry_.async_wait([this](const std::error_code&) { acceptNext(); });
    });
}

void IPCServer::makeRoom() {
    // Each finish removes the front entry, since every entry in reading_ is still reading; with a
    // budget of 192 and 192 reading, one is closed and the insert brings it back to 192.
    while (reading_.size() >= maxConnections_ && !reading_.empty()) {
        finish(reading_.front());
    }
}

void IPCServer::read(const std::shared_ptr<Connection>& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->chunk),
        [this, connection](const std::error_code& error, std::size_t count) {
            if (!connection->reading) {
                return;
            }
            // Every chunk is appended before the search, so a line split over several reads is
            // found once its line feed arrives.
            connection->buffer.append(connection->chunk, count);
            const std::size_t end = connection->buffer.find('\n');
            // Only the text before the first line feed is answered; bytes after it are dropped. A
            // line feed at index 16383 is answered, one at 16384 is not, and the buffer is then at
            // least 16385 bytes, so the next branch closes it.
            if (end != std::string::npos && end < lineLimit) {
                answer(connection, connection->buffer.substr(0, end));
            } else if (connection->buffer.size() >= lineLimit) {
                finish(connection); // over the limit: no reply
            } else if (error) {
                // End of input: a request without its line feed is still answered.
                if (connection->buffer.empty()) {
                    finish(connection);
                } else {
                    answer(connection, connection->buffer);
                }
            } else {
                // No line, no error, under the limit: read on.
                read(connection);
            }
        });
}

void IPCServer::answer(const std::shared_ptr<Connection>& connection, const std::string& line) {
    // Taken out of reading_ before anything else, so the silence timer and a later finish no
    // longer touch the list for it.
    connection->reading = false;
    connection->timer.cancel();
    reading_.erase(connection->place);
    // The hold moves into the write handler and is released only after finish, whether the write
    // succeeded or the client had gone.
    Send send = [this, connection](const Response& response, RequestHandler::Hold hold) {
        try {
            connection->reply = Wire::encode(response);
        } catch (const Wire::EncodingError&) {
            // A response that cannot be encoded closes the connection with no reply; the hold is
            // dropped as the lambda returns.
            finish(connection);
            return;
        }
        asio::async_write(connection->socket, asio::buffer(connection->reply),
                          [this, connection, hold = std::move(hold)](const std::error_code&,
                                                                     std::size_t) mutable {
                              finish(connection); // a client gone early only ends its write
                              hold.reset();
                          });
    };
    Request request;
    try {
        request = Wire::decode<Request>(line);
    } catch (const Wire::DecodingError&) {
        // A malformed line takes no turn in deciding_ and carries no hold.
        send(Response{Response::Denied{"Malformed request."}}, nullptr);
        return;
    }
    // Status skips the per-user queue, so it is never held up behind a decision.
    if (std::holds_alternative<Request::Status>(request.value)) {
        send(Response{handler_.status(connection->peer)}, nullptr);
        return;
    }
    const auto [waiting, idle] = deciding_.try_emplace(connection->peer);
    // idle is true when the user had no entry, i.e. nothing under way; the new entry marks them
    // busy until decideNext finds their queue empty.
    if (idle) {
        decide(connection->peer, std::move(request), std::move(send));
    } else if (waiting->second.size() < waitingPerUser) {
        waiting->second.emplace_back(std::move(request), std::move(send));
    } else {
        finish(connection); // unanswered: this user has enough waiting
    }
}

void IPCServer::decide(std::uint32_t peer, Request request, Send send) {
    handler_.handle(
        std::move(request), peer, [this, peer, send](Response response, RequestHandler::Hold hold) {
            // The handler may reply on any thread; posting brings send and decideNext back onto
            // the context that owns deciding_ and the sockets.
            asio::post(context_,
                       [this, peer, send, response = std::move(response), hold = std::move(hold)] {
                           send(response, hold);
                           // The user's next request goes to the handler only after this reply's
                           // write has been started.
                           decideNext(peer);
                       });
        });
}

void IPCServer::decideNext(std::uint32_t peer) {
    const auto waiting = deciding_.find(peer);
    if (waiting == deciding_.end()) {
        return;
    }
    // An empty queue ends the user's turn, so their next request goes straight to the handler.
    if (waiting->second.empty()) {
        deciding_.erase(waiting);
        return;
    }
    auto [request, send] = std::move(waiting->second.front());
    waiting->second.pop_front();
    decide(peer, std::move(request), std::move(send));
}

// Safe to call more than once: the list is erased from only while reading, and repeated cancel,
// shutdown and close report into an ignored error code.
void IPCServer::finish(const std::shared_ptr<Connection>& connection) {
    if (connection->reading) {
        connection->reading = false;
        reading_.erase(connection->place);
    }
    connection->timer.cancel();
    std::error_code ignored;
    connection->socket.shutdown(asio::local::stream_protocol::socket::shutdown_both, ignored);
    connection->socket.close(ignored);
}

} // namespace tarnvold
