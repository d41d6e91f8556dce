// The package's systemd units, taken into the daemon when it is built (the build makes this file
// depend on them).
#include "SystemdUnits.hpp"

#define TARNVOLD_UNIT(name, file)                                                                  \
    asm(".pushsection .rodata\n"                                                                   \
        ".hidden " #name "Begin\n"                                                                 \
        ".globl " #name "Begin\n" #name "Begin:\n"                                                 \
        ".incbin \"" file "\"\n"                                                                   \
        ".hidden " #name "End\n"                                                                   \
        ".globl " #name "End\n" #name "End:\n"                                                     \
        ".popsection\n");                                                                          \
    extern "C" const char name##Begin[];                                                           \
    extern "C" const char name##End[];

TARNVOLD_UNIT(tarnvoldLaunchdService, TARNVOLD_PACKAGING_DIRECTORY "/tarnvold-launchd.service")
TARNVOLD_UNIT(tarnvoldWatchdogTimer, TARNVOLD_PACKAGING_DIRECTORY "/tarnvold-watchdog.timer")
TARNVOLD_UNIT(tarnvoldWatchdogService, TARNVOLD_PACKAGING_DIRECTORY "/tarnvold-watchdog.service")

namespace tarnvold {
namespace {

std::string_view between(const char* begin, const char* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}

} // namespace

std::string_view SystemdUnits::shippedText(std::string_view name) {
    if (name == "tarnvold-launchd.service") {
        return between(tarnvoldLaunchdServiceBegin, tarnvoldLaunchdServiceEnd);
    }
    if (name == "tarnvold-watchdog.timer") {
        return between(tarnvoldWatchdogTimerBegin, tarnvoldWatchdogTimerEnd);
    }
    if (name == "tarnvold-watchdog.service") {
        return between(tarnvoldWatchdogServiceBegin, tarnvoldWatchdogServiceEnd);
    }
    return {};
}

} // namespace tarnvold
