#pragma once

// The accepting side of the tests' small servers: one connection at a time, until stopped.

#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnvold::test {

// Accepts connections on the listening socket and hands each to handle, which may read and
// write it; the connection is closed afterwards. Checks stopping every 50 ms.
template <class Handle>
void acceptConnections(int listener, const std::atomic<bool>& stopping, Handle handle) {
    while (!stopping) {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        handle(client);
        ::close(client);
    }
}

} // namespace tarnvold::test
