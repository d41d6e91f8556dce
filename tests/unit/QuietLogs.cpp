// The daemon's code under test logs as it does in the daemon; these tests send those lines to a
// temporary directory instead of the machine's /var/log and /var/db.

#include "QuietLogs.hpp"

#include "Files.hpp"
#include "TempDirectory.hpp"
#include "reporting/Reporting.hpp"
#include "support/Log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace tarnvold::test {
namespace {

class QuietLogs : public ::testing::Environment {
public:
    void SetUp() override {
        directory_ = std::make_unique<TempDirectory>();
        const auto installation = Installation::under(directory_->path());
        for (const auto* fixed : {"/var/log", "/var/db/tarnvold"}) {
            std::filesystem::create_directories(installation.path(fixed));
        }
        reporting_ = std::make_unique<Reporting>(installation);
    }
    void TearDown() override {
        reporting_.reset();
        directory_.reset();
    }

private:
    std::unique_ptr<TempDirectory> directory_;
    std::unique_ptr<Reporting> reporting_;
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new QuietLogs);

} // namespace

std::string loggedText() {
    Log::flush(std::chrono::seconds(2));
    return Files::read(Log::logFile()).value_or("");
}
} // namespace tarnvold::test
