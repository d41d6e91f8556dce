#pragma once

#include "Installation.hpp"
#include "support/Findings.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tarnvold {

// systemd runs generators at every boot and reload, before it reads a unit: what one writes (a
// unit file of a unit's name, a mask, a drop-in, one for every unit of a type) turns the
// package's units off before the daemon runs again. The outputs already written are undone with
// the units (see SystemdUnits); a generator that would write them at the next boot is found by
// running it as systemd does, into directories of the daemon's, and moved aside when what it
// wrote touches the package's units. Only generators that no package installed are run, each
// once per version of its file; the owner's others keep working.
namespace UnitGenerators {

inline constexpr std::array<std::string_view, 5> directories{
    "/etc/systemd/system-generators", "/run/systemd/system-generators",
    "/usr/local/lib/systemd/system-generators", "/lib/systemd/system-generators",
    "/usr/lib/systemd/system-generators"};

// What a generator wrote into its three output directories (under outputs: "normal", "early",
// "late") that touches one of units: a file of a unit's name (a mask too), its drop-ins, a
// drop-in for every unit of its type. Paths relative to outputs.
std::vector<std::string> touching(const std::string& outputs,
                                  const std::vector<std::string_view>& units);

class Watch {
public:
    // Runs each generator not yet judged in its present version; one finding per generator moved
    // aside.
    Findings check(const Installation& installation, const std::vector<std::string_view>& units);

private:
    // A file as it was when judged: device, inode, size, modification and change times.
    using Identity =
        std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>;
    std::map<std::string, Identity> judged_;
};

} // namespace UnitGenerators
} // namespace tarnvold
