/*
 * Unit tests for DaemonClient::send over a Unix stream socket in a temporary directory. FakeDaemon
 * plays the daemon for one connection on a background thread. It reads the request up to its
 * newline, then runs a test-given behaviour on the accepted descriptor, and its destructor waits
 * for that thread. Each test sets up one daemon behaviour: absent, not listening, silent,
 * malformed, slow or sending in pieces. It then checks the response or error kind that send
 * returns.
 */
#include "DaemonClient.hpp"

#include "TempDirectory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tarnvold {
namespace {

using Kind = DaemonClient::Error::Kind;

// A one-connection server on a socket in a temporary directory; behaviour gets the accepted
// descriptor after the request line has been read.
class FakeDaemon {
public:
    FakeDaemon(const std::string& path, std::function<void(int)> behaviour, bool listen = true) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than sun_path holds, so the zeroed address keeps its
        // terminator; a longer path would be cut short.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (!listen) {
            ::close(fd_); // the file stays, nobody listens
            fd_ = -1;
            return;
        }
        ::listen(fd_, 1);
        thread_ = std::thread([this, behaviour] {
            const int client = ::accept(fd_, nullptr, nullptr);
            char c = 0;
            // Reads one byte at a time so nothing past the newline is consumed; the stored request
            // excludes the newline, and reading stops early if the client closes.
            while (::read(client, &c, 1) == 1 && c != '\n') {
                request_.push_back(c);
            }
            behaviour(client);
            ::close(client);
        });
    }
    ~FakeDaemon() {
        // Joining first lets the thread finish its accept and behaviour before the listening
        // descriptor it uses is closed.
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    const std::string& request() const { return request_; }

private:
    int fd_ = -1;
    std::thread thread_;
    std::string request_;
};

void reply(int fd, const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    [[maybe_unused]] const auto ignored = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

class Client : public ::testing::Test {
protected:
    test::TempDirectory directory;
    // Members initialise in declaration order, so the directory exists before path is built from
    // it and the client is given that path.
    std::string path = directory.file("tarnvold.sock");
    DaemonClient client{path};
};

TEST_F(Client, NoSocketFileMeansTheDaemonIsNotRunning) {
    const auto result = client.send(Request{Request::Status{}}, 5);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::notRunning);
    EXPECT_EQ(result.error().description(), "Tarnvold daemon is not running");
}

TEST_F(Client, SocketFileWithoutListenerIsAConnectFailure) {
    // Binding leaves the socket file on disk, but with no listener connect gets ECONNREFUSED.
    FakeDaemon stale(path, nullptr, false);
    const auto result = client.send(Request{Request::Status{}}, 5);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::connectFailed);
    EXPECT_EQ(result.error().description(),
              "connect failed (errno " + std::to_string(ECONNREFUSED) + ")");
}

TEST_F(Client, SendsOneLineAndDecodesTheReply) {
    FakeDaemon daemon(path, [](int fd) { reply(fd, "{\"ok\":{\"message\":\"Armed.\"}}\n"); });
    const auto result = client.send(Request{Request::Relock{}}, 5);
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(*result, Response{Response::Ok{"Armed."}});
    EXPECT_EQ(daemon.request(), "{\"relock\":{}}");
}

TEST_F(Client, DaemonClosingWithoutAReplyIsNoResponse) {
    FakeDaemon daemon(path, [](int) {});
    const auto result = client.send(Request{Request::Status{}}, 5);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(), "daemon closed the connection without replying");
}

TEST_F(Client, UnparseableReplyIsMalformed) {
    FakeDaemon daemon(path, [](int fd) { reply(fd, "{\"accepted\":true}\n"); });
    const auto result = client.send(Request{Request::Status{}}, 5);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(), "daemon sent something unparseable");
}

TEST_F(Client, ReplyAfterTheTimeOutIsNoResponse) {
    FakeDaemon daemon(path, [](int fd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        reply(fd, "{\"ok\":{\"message\":\"late\"}}\n");
    });
    // send is given a limit of 1, shorter than the 2.5 s the fake waits before replying, so it
    // gives up with noResponse.
    const auto result = client.send(Request{Request::Status{}}, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::noResponse);
}

TEST_F(Client, LongReplyIsReceivedWhole) {
    const std::string reason(20000, 'r');
    FakeDaemon daemon(path, [&](int fd) {
        const std::string text = "{\"denied\":{\"reason\":\"" + reason + "\"}}\n";
        // In pieces, as a busy daemon might.
        for (std::size_t i = 0; i < text.size(); i += 3000) {
            reply(fd, text.substr(i, 3000));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto result = client.send(Request{Request::Status{}}, 5);
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(*result, Response{Response::Denied{reason}});
}

} // namespace
} // namespace tarnvold
