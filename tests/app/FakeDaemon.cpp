/*
 * Serves one request per connection on a Unix socket in a temporary directory, from a thread of
 * its own. Each connection gives one newline-ended line, which is decoded and recorded under
 * lock_. Each is answered with a copy of whatever reply the test last set, after the chosen delay.
 * Destruction sets stopping_, joins the thread, then closes the socket and removes the directory.
 */
#include "FakeDaemon.hpp"

#include "AcceptLoop.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarnvold::test {

FakeDaemon::FakeDaemon() {
    // mkdtemp fills in the X's in place, so pattern becomes the new directory's path.
    char pattern[] = "/tmp/tarnvold-app-test.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    directory_ = pattern;
    socketPath_ = directory_ + "/daemon.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most sun_path minus one bytes are copied; the zeroed address supplies the terminator.
    socketPath_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0) {
        throw std::runtime_error("cannot listen on " + socketPath_);
    }
    // The thread starts only once the socket is listening.
    thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
    // Set before join: the flag cuts a reply's delay short within 20 ms, and it is also handed to
    // acceptConnections.
    stopping_ = true;
    thread_.join();
    ::close(fd_);
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void FakeDaemon::reply(Response response) {
    const std::lock_guard guard(lock_);
    reply_ = std::move(response);
}

std::vector<Request> FakeDaemon::requests() const {
    const std::lock_guard guard(lock_);
    return requests_;
}

void FakeDaemon::serve() {
    acceptConnections(fd_, stopping_, [this](int client) {
        std::string line;
        char byte = 0;
        // Reads byte by byte until a newline, end of file or error; the newline itself is not
        // kept.
        while (::read(client, &byte, 1) == 1 && byte != '\n') {
            line.push_back(byte);
        }
        Response answer{Response::Ok{""}};
        {
            const std::lock_guard guard(lock_);
            // A line that does not decode is still answered, just not recorded.
            try {
                requests_.push_back(Wire::decode<Request>(line));
            } catch (const Wire::DecodingError&) {
            }
            // Copied under the lock, so reply() may swap the answer from the test's thread
            // meanwhile.
            answer = reply_;
        }
        // The delay is read once per request and slept in 20 ms steps; 300 ms is 15 steps.
        const auto wait = std::chrono::milliseconds(delay_.load());
        for (auto slept = std::chrono::milliseconds(0); slept < wait && !stopping_;
             slept += std::chrono::milliseconds(20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::string bytes = Wire::encode(answer);
        // The client may have given up waiting; that must not end the test with SIGPIPE.
        [[maybe_unused]] const auto written =
            ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    });
}

// Fixed counts that the tests compare, with armedSince set 50 hours before now.
Status sampleStatus(Mode mode) {
    Status status;
    status.mode = mode;
    status.domainCount = 1463;
    status.cidrCount = 42;
    status.processCount = 17;
    status.armedSince = std::chrono::system_clock::now() - std::chrono::hours(50);
    status.pfActive = true;
    status.hostsApplied = true;
    return status;
}

} // namespace tarnvold::test
