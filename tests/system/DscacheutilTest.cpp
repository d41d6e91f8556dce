/*
 * Runs /usr/bin/dscacheutil from outside. -flushcache must exit 0 whether or not a cache daemon
 * runs, and any other arguments must fail with a usage message on stderr.
 */
#include "SystemTest.hpp"

#include <gtest/gtest.h>

namespace tarnvold::system {
namespace {

TEST(Dscacheutil, FlushSucceedsWhetherOrNotACacheRuns) {
    const CommandResult result = run("/usr/bin/dscacheutil", {"-flushcache"});
    EXPECT_EQ(result.status, 0) << result.stderr;
}

TEST(Dscacheutil, OtherArgumentsAreAUsageError) {
    const CommandResult result = run("/usr/bin/dscacheutil", {"-q", "host"});
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.stderr.find("usage"), std::string::npos);
}

} // namespace
} // namespace tarnvold::system
