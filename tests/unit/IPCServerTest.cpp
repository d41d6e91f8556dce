#include "server/IPCServer.hpp"

#include "DaemonClient.hpp"
#include "TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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
        reply(Response{Response::Denied{"denied by the test"}}, hold);
    }
    Hold hold; // handed back with every decision
};

struct StartFailure {
    std::string name;
    std::string path;
    IPCError::Kind kind;
    std::string text;
};

TEST(IPCServer, StartFailuresNameTheirCause) {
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
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    const auto status = DaemonClient(path).send(Request{Request::Status{}}, 5);
    const auto decision = DaemonClient(path).send(Request{Request::Relock{}}, 5);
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

} // namespace
} // namespace tarnvold
