#pragma once

#include "Messages.hpp"
#include "server/RequestHandler.hpp"

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnvold {

// Why the server could not start.
class IPCError : public std::exception {
public:
    enum class Kind { socketFailed, bindFailed, listenFailed, pathTooLong };
    IPCError(Kind kind, std::int32_t errorNumber) : kind_(kind), errorNumber_(errorNumber) {}
    Kind kind() const { return kind_; }
    // The plain form: the case name, and the error number in parentheses where there is one,
    // e.g. "bindFailed(98)" or "pathTooLong".
    std::string text() const;
    const char* what() const noexcept override;

private:
    Kind kind_;
    std::int32_t errorNumber_;
    mutable std::string text_;
};

// The daemon's socket: each connection carries one request line (at most 16383 bytes) and gets
// one response line. Connections are served asynchronously on the given context, so a silent
// client costs no thread; a connection without a complete line after 30 seconds is closed, and
// when too many are open the oldest that has not yet sent its line is closed to make room.
// A status is answered at once by the handler. Other requests go to the handler one per user at a
// time, so that the daemon's ticks never wait behind more than one decision per user; a user with
// 32 more waiting has any further request closed unanswered. The number of connections open at
// once follows the process's descriptor limit as it is when the server starts.
class IPCServer {
public:
    IPCServer(asio::io_context& context, RequestHandler& handler, std::string path);
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // Replaces any stale socket file, binds, listens, makes the socket 0666 and starts
    // accepting. Throws IPCError.
    void start();

    static constexpr std::size_t lineLimit = 16384;
    static constexpr auto silenceLimit = std::chrono::seconds(30);
    static constexpr std::size_t waitingPerUser = 32;

private:
    struct Connection;
    void acceptNext();
    void read(const std::shared_ptr<Connection>& connection);
    void answer(const std::shared_ptr<Connection>& connection, const std::string& line);
    void finish(const std::shared_ptr<Connection>& connection);
    void makeRoom();
    // Writes the response; hold is released once it is written or the client has gone.
    using Send = std::function<void(const Response&, RequestHandler::Hold hold)>;
    // Hands the request to the handler; its reply is sent from this context.
    void decide(std::uint32_t peer, Request request, Send send);
    // The user's decision is sent: the next of theirs, if any, goes to the handler.
    void decideNext(std::uint32_t peer);

    asio::io_context& context_;
    RequestHandler& handler_;
    std::string path_;
    std::optional<asio::local::stream_protocol::acceptor> acceptor_;
    asio::steady_timer retry_;
    int lastAcceptError_ = 0;
    std::size_t maxConnections_ = 1024;
    std::list<std::shared_ptr<Connection>> reading_; // oldest first
    // Users with a decision under way, and what each has waiting behind it.
    std::map<std::uint32_t, std::deque<std::pair<Request, Send>>> deciding_;
};

} // namespace tarnvold
