// The daemon's code under test logs as it does in the daemon; these tests send those lines to a
// temporary directory instead of the machine's /var/log and /var/db.

#include "Log.hpp"
#include "TempDirectory.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tarnvold::test {
namespace {

class QuietLogs : public ::testing::Environment {
public:
    void SetUp() override {
        directory_ = std::make_unique<TempDirectory>();
        Log::redirect(directory_->file("tarnvold.log"), directory_->file("tamper.log"));
    }
    void TearDown() override {
        Log::flush(std::chrono::seconds(2));
        directory_.reset();
    }

private:
    std::unique_ptr<TempDirectory> directory_;
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new QuietLogs);

} // namespace
} // namespace tarnvold::test
