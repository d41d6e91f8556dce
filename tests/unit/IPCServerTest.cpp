/*
 * Tests run IPCServer on a real Unix socket. They check that start failures come out as an
 * IPCError with a kind and a text, and that a stale file at the path is replaced by a 0666 socket.
 * They also check that the handler sees the connecting user's id and that a Hold given with a
 * reply lives until the response is written. Each test owns its io_context, handler and server and
 * calls start(). It runs the context on its own thread while clients talk, then stops and joins
 * before the assertions that end the test.
 */
#include "server/IPCServer.hpp"

#include "DaemonClient.hpp"
#include "TempDirectory.hpp"
#include "Wire.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tarnvold {
namespace {

// Answers every status with the asking user's id as its failed attempts, and denies the rest.
class EchoingHandler final : public RequestHandler {
public:
    Status status(std::uint32_t peer) const override {
        Status status;
        status.failedAttempts = peer;
        return status;
    }
    void handle(Request, std::uint32_t, Reply reply) override {
        // std::exchange hands the current hold to this one reply and leaves the member null, so a
        // hold goes out with at most one decision.
        reply(Response{Response::Denied{"denied by the test"}}, std::exchange(hold, nullptr));
    }
    Hold hold; // handed over with the next decision
};

struct StartFailure {
    std::string name;
    std::string path;
    IPCError::Kind kind;
    std::string text;
};

TEST(IPCServer, StartFailuresNameTheirCause) {
    // The first path is 5 bytes of "/tmp/" plus 99, so 104 bytes. The second fails at bind, and
    // its text carries the errno ENOENT in parentheses.
    const std::vector<StartFailure> cases{
        {"path of 104 bytes", "/tmp/" + std::string(99, 's'), IPCError::Kind::pathTooLong,
         "pathTooLong"},
        {"missing directory", "/nonexistent-directory/tarnvold.sock", IPCError::Kind::bindFailed,
         "bindFailed(" + std::to_string(ENOENT) + ")"},
    };
    for (const StartFailure& failure : cases) {
        SCOPED_TRACE(failure.name);
        asio::io_context context;
        EchoingHandler handler;
        IPCServer server(context, handler, failure.path);
        try {
            server.start();
            // Reached only when start() returned normally, which neither case may do.
            ADD_FAILURE() << "started";
        } catch (const IPCError& error) {
            EXPECT_EQ(error.kind(), failure.kind);
            EXPECT_EQ(error.text(), failure.text);
        }
    }
}

TEST(IPCServer, ReplacesAStaleFileAndAnswersAnyoneOnA0666Socket) {
    test::TempDirectory directory;
    const std::string path = directory.write("tarnvold.sock", "left by an earlier run");
    asio::io_context context;
    EchoingHandler handler;
    IPCServer server(context, handler, path);
    ASSERT_NO_THROW(server.start());
    std::thread loop([&] { context.run(); });

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The 0777 mask drops the file-type bits so only the permission bits are compared.
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    // Each DaemonClient opens its own connection, so the status and the relock are two separate
    // sessions.
    const auto status = DaemonClient(path).send(Request{Request::Status{}}, 5);
    const auto decision = DaemonClient(path).send(Request{Request::Relock{}}, 5);
    // Stop and join before any ASSERT can return early: a std::thread still joinable at
    // destruction calls std::terminate.
    context.stop();
    loop.join();
    ASSERT_TRUE(status) << status.error().description();
    ASSERT_TRUE(std::holds_alternative<Status>(status->value));
    // The peer is the connecting user as the kernel saw them.
    EXPECT_EQ(std::get<Status>(status->value).failedAttempts,
              static_cast<std::int64_t>(::getuid()));
    ASSERT_TRUE(decision) << decision.error().description();
    ASSERT_TRUE(std::holds_alternative<Response::Denied>(decision->value));
    EXPECT_EQ(std::get<Response::Denied>(decision->value).reason, "denied by the test");
}

// What a decision hands back with its response is released only once the response is written:
// by then the client can read it. (The removal script waits for this before it stops the daemon.)
TEST(IPCServer, AHoldIsReleasedOnlyAfterTheResponseIsWritten) {
    test::TempDirectory directory;
    const std::string path = directory.file("tarnvold.sock");
    asio::io_context context;
    EchoingHandler handler;
    IPCServer server(context, handler, path);
    ASSERT_NO_THROW(server.start());

    // A raw socket rather than DaemonClient, so the probe can peek at the reply without consuming
    // it.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Released: whether the response was already there for the client to read.
    std::promise<bool> readable;
    struct Probe {
        int client;
        std::promise<bool>& readable;
        // Runs when the server drops the last owner of the hold. MSG_PEEK with MSG_DONTWAIT
        // returns 1 only if a reply byte is already in the socket buffer, without blocking or
        // removing it.
        ~Probe() {
            char byte = 0;
            readable.set_value(::recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1);
        }
    };
    // Set before the loop runs, so the handler hands this hold to the first and only reply.
    handler.hold = std::make_shared<Probe>(client, readable);
    const std::weak_ptr<void> held = handler.hold;
    const std::string line = Wire::encode(Request{Request::Relock{}}) + "\n";
    // The request is queued before run() starts, so the server finds it on its first read.
    ASSERT_EQ(::send(client, line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));

    std::thread loop([&] { context.run(); });
    auto released = readable.get_future();
    // Blocks until the probe's destructor sets the value; if the hold were never released, this
    // would wait forever.
    const bool wasReadable = released.get();
    context.stop();
    loop.join();
    ::close(client);
    EXPECT_TRUE(wasReadable) << "released before the response was written";
    // Expiry shows that no other owner kept a copy of the hold after the probe ran.
    EXPECT_TRUE(held.expired());
}

} // namespace
} // namespace tarnvold
