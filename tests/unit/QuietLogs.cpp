// The daemon's code under test logs as it does in the daemon; these tests send those lines to a
// temporary directory instead of the machine's /var/log and /var/db.

#include "Reporting.hpp"
#include "TempDirectory.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tarnvold::test {
namespace {

class QuietLogs : public ::testing::Environment {
public:
    void SetUp() override {
        directory_ = std::make_unique<TempDirectory>();
        reporting_ = std::make_unique<Reporting>(
            Reporting::Files{directory_->file("tarnvold.log"), directory_->file("tamper.log")});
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
} // namespace tarnvold::test
