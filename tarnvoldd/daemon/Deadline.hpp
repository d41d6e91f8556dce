#pragma once

#include "Wire.hpp"

#include <chrono>
#include <ctime>

namespace tarnvold {

// An end in time kept on two clocks: the wall clock, which is what is stored and what still
// holds after a reboot, and the boot clock (CLOCK_BOOTTIME: it counts suspended time and nobody
// can set it), which holds while the machine runs. Setting the wall clock back or forward moves
// neither an unlock window nor a lock-out.
struct Deadline {
    using BootTime = std::chrono::nanoseconds;

    Timestamp wall;
    BootTime boot;

    static BootTime bootNow() {
        timespec now{};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }

    // length from now on both clocks.
    static Deadline after(std::chrono::nanoseconds length, Timestamp wallNow, BootTime bootNow) {
        return {wallNow + std::chrono::duration_cast<Timestamp::duration>(length),
                bootNow + length};
    }

    // A stored wall-clock end, read at start: on the boot clock it lies as far ahead as it does
    // on the wall clock now.
    static Deadline fromStored(Timestamp end, Timestamp wallNow, BootTime bootNow) {
        return {end, bootNow + std::chrono::duration_cast<BootTime>(end - wallNow)};
    }

    // An unlock window runs until either clock reaches its end, whichever comes first.
    bool windowOpen(Timestamp wallNow, BootTime bootNow) const {
        return wallNow < wall && bootNow < boot;
    }

    // A lock-out runs on the boot clock alone: a wall clock set forward does not end it early.
    bool lockoutRunning(BootTime bootNow) const { return bootNow < boot; }

    // What is left on the boot clock, in whole seconds (the fraction dropped).
    std::int64_t secondsLeft(BootTime bootNow) const {
        return std::chrono::duration_cast<std::chrono::seconds>(boot - bootNow).count();
    }
};

} // namespace tarnvold
