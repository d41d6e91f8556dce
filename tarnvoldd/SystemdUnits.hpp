#pragma once

#include "Installation.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// On Linux, systemd starts the job supervisor at boot and runs the watchdog every 30 seconds
// outside it, through the two units the package installs. Whether they run at the next boot is
// two symbolic links in /etc/systemd/system; a link to /dev/null there masks a unit. Part of the
// guard of the jobs: while the package's units are installed, the links are kept and a mask is
// taken away, and systemd (where it runs) is told and starts the unit again.
namespace SystemdUnits {

struct Unit {
    std::string_view name;
    std::string_view wantedBy; // the target whose .wants directory holds the enabling link
};

inline constexpr std::array<Unit, 2> units{{
    {"tarnvold-launchd.service", "multi-user.target"},
    {"tarnvold-watchdog.timer", "timers.target"},
}};
inline constexpr std::string_view shippedDirectory = "/lib/systemd/system";
inline constexpr std::string_view configuredDirectory = "/etc/systemd/system";

// Puts back what keeps the units enabled and unmasked. Returns one finding per change ("... was
// disabled; enabled again"), nothing when all was in place or the units are not installed.
std::vector<std::string> ensureEnabled(const Installation& installation);

} // namespace SystemdUnits
} // namespace tarnvold
