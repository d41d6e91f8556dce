#pragma once

#include "Messages.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace tarnvold {

// What the socket server serves: a status answered at once, and the decisions, which take their
// turn and reply when made. peer is the user who connected, as the kernel saw them.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;

    // The status for the asking user; safe on any thread, and quick: it waits for no decision.
    virtual Status status(std::uint32_t peer) const = 0;

    // What a decision may hand back beside its response: it is released once the response has
    // been written to the client, or the client has gone (a removal that must not stop the
    // daemon before its reply is out waits for that).
    using Hold = std::shared_ptr<void>;
    using Reply = std::function<void(Response, Hold)>;

    // Decides a request other than a status; reply is called once with the response, on any
    // thread.
    virtual void handle(Request request, std::uint32_t peer, Reply reply) = 0;

    // The user a connection counts as when its peer cannot be read: nobody.
    static constexpr std::uint32_t unknownPeer = 65534;
};

} // namespace tarnvold
