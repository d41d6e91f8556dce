// The package's systemd units, taken into the daemon when it is built (the build makes this file
// depend on them).
#include "jobs/SystemdUnits.hpp"
#include "support/EmbeddedFile.hpp"

TARNVOLD_EMBED(tarnvoldLaunchdService, TARNVOLD_PACKAGING_DIRECTORY "/tarnvold-launchd.service");
TARNVOLD_EMBED(tarnvoldWatchdogTimer, TARNVOLD_PACKAGING_DIRECTORY "/tarnvold-watchdog.timer");
TARNVOLD_EMBED(tarnvoldWatchdogService, TARNVOLD_PACKAGING_DIRECTORY "/tarnvold-watchdog.service");

namespace tarnvold {

std::string_view SystemdUnits::shippedText(std::string_view name) {
    if (name == "tarnvold-launchd.service") {
        return TARNVOLD_EMBEDDED(tarnvoldLaunchdService);
    }
    if (name == "tarnvold-watchdog.timer") {
        return TARNVOLD_EMBEDDED(tarnvoldWatchdogTimer);
    }
    if (name == "tarnvold-watchdog.service") {
        return TARNVOLD_EMBEDDED(tarnvoldWatchdogService);
    }
    return {};
}

} // namespace tarnvold
