#include "daemon/Deadline.hpp"

#include <gtest/gtest.h>

namespace tarnvold {
namespace {

using namespace std::chrono_literals;

const Timestamp wallStart = Timestamp() + std::chrono::hours(24 * 365 * 56);
const Deadline::BootTime bootStart = 1000s;

// A one-minute window or lock-out that began at wallStart / bootStart, looked at after some
// real time has passed and the wall clock has been moved.
struct Case {
    const char* what;
    std::chrono::seconds passed; // on the boot clock
    std::chrono::seconds moved;  // the wall clock set forward (or back, when negative)
    bool windowOpen;
    bool lockoutRunning;
};

TEST(Deadline, NeitherClockMovedNorSetKeepsAWindowOrALockoutAlive) {
    const Case cases[] = {
        {"half way, clock untouched", 30s, 0s, true, true},
        {"over, clock untouched", 61s, 0s, false, false},
        {"over, clock set back a day", 61s, -86400s, false, false},
        {"over, clock set back a year", 61s, -86400s * 365, false, false},
        {"half way, clock set forward a day", 30s, 86400s, false, true},
        {"half way, clock set back a day", 30s, -86400s, true, true},
    };
    const Deadline deadline = Deadline::after(60s, wallStart, bootStart);
    for (const Case& c : cases) {
        const Timestamp wallNow = wallStart + c.passed + c.moved;
        const Deadline::BootTime bootNow = bootStart + c.passed;
        EXPECT_EQ(deadline.windowOpen(wallNow, bootNow), c.windowOpen) << c.what;
        EXPECT_EQ(deadline.lockoutRunning(bootNow), c.lockoutRunning) << c.what;
    }
    EXPECT_EQ(deadline.secondsLeft(bootStart + 30s), 30);
}

TEST(Deadline, AStoredEndLiesAsFarAheadOnTheBootClock) {
    const Deadline stored = Deadline::fromStored(wallStart + 90s, wallStart, bootStart);
    EXPECT_EQ(stored.wall, wallStart + 90s);
    EXPECT_EQ(stored.boot, bootStart + 90s);
    // An end already past at start is over on both clocks.
    const Deadline past = Deadline::fromStored(wallStart - 5s, wallStart, bootStart);
    EXPECT_FALSE(past.windowOpen(wallStart, bootStart));
    EXPECT_FALSE(past.lockoutRunning(bootStart));
}

} // namespace
} // namespace tarnvold
