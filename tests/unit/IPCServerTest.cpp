#include "IPCServer.hpp"

#include "DaemonClient.hpp"
#include "Enforcer.hpp"
#include "Reporting.hpp"
#include "TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

namespace tarnvold {
namespace {

TEST(IPCServer, PathLongerThan103BytesIsRefused) {
    asio::io_context context;
    test::TempDirectory root;
    const auto installation = Installation::under(root.path());
    Reporting reporting(installation);
    Enforcer enforcer(reporting, installation);
    IPCServer server(context, enforcer, "/tmp/" + std::string(99, 's')); // 104 bytes
    try {
        server.start();
        FAIL() << "started";
    } catch (const IPCError& error) {
        EXPECT_EQ(error.kind(), IPCError::Kind::pathTooLong);
        EXPECT_EQ(error.text(), "pathTooLong");
    }
}

TEST(IPCServer, BindFailureNamesItsErrorNumber) {
    asio::io_context context;
    test::TempDirectory root;
    const auto installation = Installation::under(root.path());
    Reporting reporting(installation);
    Enforcer enforcer(reporting, installation);
    IPCServer server(context, enforcer, "/nonexistent-directory/tarnvold.sock");
    try {
        server.start();
        FAIL() << "started";
    } catch (const IPCError& error) {
        EXPECT_EQ(error.kind(), IPCError::Kind::bindFailed);
        EXPECT_EQ(error.text(), "bindFailed(" + std::to_string(ENOENT) + ")");
    }
}

TEST(IPCServer, ReplacesAStaleFileAndAnswersAnyoneOnA0666Socket) {
    test::TempDirectory directory;
    const std::string path = directory.write("tarnvold.sock", "left by an earlier run");
    asio::io_context context;
    test::TempDirectory root;
    const auto installation = Installation::under(root.path());
    Reporting reporting(installation);
    Enforcer enforcer(reporting, installation);
    IPCServer server(context, enforcer, path);
    ASSERT_NO_THROW(server.start());
    std::thread loop([&] { context.run(); });

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    const auto reply = DaemonClient(path).send(Request{Request::Status{}}, 5);
    context.stop();
    loop.join();
    ASSERT_TRUE(reply) << reply.error().description();
    EXPECT_TRUE(std::holds_alternative<Status>(reply->value));
}

} // namespace
} // namespace tarnvold
