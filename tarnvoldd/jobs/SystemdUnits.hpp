#pragma once

#include "Installation.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// On Linux, systemd starts the job supervisor at boot and runs the watchdog every 30 seconds
// outside it, through the units the package installs. Part of the guard of the jobs: while the
// package is installed, its units stay as shipped. systemd reads a unit from the first directory
// that holds a file of its name (/etc and /run before /lib), adds every drop-in of it, and starts
// it at boot through a link in a target's .wants directory: so a unit file edited, a file of its
// name anywhere before it (a mask is a link to /dev/null there), a drop-in (its own, or one for
// every unit of its type), or a missing link each turn the protection off at the next boot or
// reload. Each is undone, and systemd (where it runs) is told and starts the unit again; a stopped
// timer is started.
namespace SystemdUnits {

struct Unit {
    std::string_view name;
    std::string_view wantedBy; // the target whose .wants directory holds the enabling link; empty
                               // for a unit that another starts
};

inline constexpr std::array<Unit, 3> units{{
    {"tarnvold-launchd.service", "multi-user.target"},
    {"tarnvold-watchdog.timer", "timers.target"},
    {"tarnvold-watchdog.service", ""},
}};
inline constexpr std::string_view shippedDirectory = "/lib/systemd/system";
inline constexpr std::string_view configuredDirectory = "/etc/systemd/system";
// Where a file of a unit's name is read before the shipped one (what generators write at boot
// included).
inline constexpr std::array<std::string_view, 10> earlierDirectories{
    "/etc/systemd/system.control",   "/run/systemd/system.control",  "/run/systemd/transient",
    "/run/systemd/generator.early",  "/etc/systemd/system",          "/etc/systemd/system.attached",
    "/run/systemd/system",           "/run/systemd/system.attached", "/run/systemd/generator",
    "/usr/local/lib/systemd/system",
};
// Read for drop-ins only, after the shipped directory.
inline constexpr std::string_view lateGeneratorDirectory = "/run/systemd/generator.late";
// Where systemd reads drop-ins first: a file here keeps a drop-in of the same name anywhere else
// from a unit. An empty one there, in a unit's own drop-in directory, is how a drop-in meant for
// every unit of a type ("service.d", "timer.d") is kept from ours without touching the owner's
// file, which still applies to every other unit.
inline constexpr std::string_view firstDropInDirectory = "/etc/systemd/system.control";
// The package's record in dpkg's database: the package is installed even when its units are gone.
inline constexpr std::string_view packageRecord = "/var/lib/dpkg/info/tarnvold.list";

// Whether the package is installed: its record, or one of its units shipped.
bool installed(const Installation& installation);

// The units' names.
std::vector<std::string_view> names();

// The drop-in directories systemd reads for a unit: its own, and the one of every prefix of its
// name that ends in a dash ("tarnvold-.service.d" for "tarnvold-launchd.service").
std::vector<std::string> dropInNames(std::string_view unit);

// Whether systemd runs the machine (it makes this directory at boot).
bool systemdRuns(const Installation& installation);

// The unit file as the package ships it.
std::string_view shippedText(std::string_view name);

// Puts back what keeps the units as shipped, enabled, unmasked and (the timer) running. Returns
// one finding per change, nothing when all was in place or the package is not installed.
std::vector<std::string> ensureAsShipped(const Installation& installation);

} // namespace SystemdUnits
} // namespace tarnvold
