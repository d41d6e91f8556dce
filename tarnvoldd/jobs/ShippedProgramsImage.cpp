// The platform's programs as built with the daemon, stripped as they are installed, taken into
// the daemon when it is built (the build makes this file depend on them, so that they always
// match).
#include "jobs/ShippedPrograms.hpp"
#include "seal/Integrity.hpp"
#include "support/EmbeddedFile.hpp"

#ifndef __APPLE__
TARNVOLD_EMBED(tarnvoldPfctl, TARNVOLD_SHIPPED_DIRECTORY "/pfctl");
TARNVOLD_EMBED(tarnvoldLaunchd, TARNVOLD_SHIPPED_DIRECTORY "/launchd");
TARNVOLD_EMBED(tarnvoldLaunchctl, TARNVOLD_SHIPPED_DIRECTORY "/launchctl");
TARNVOLD_EMBED(tarnvoldDscacheutil, TARNVOLD_SHIPPED_DIRECTORY "/dscacheutil");
#endif

namespace tarnvold {

const std::vector<ShippedPrograms::Program>& ShippedPrograms::platformPrograms() {
#ifdef __APPLE__
    static const std::vector<Program> programs;
#else
    const auto program = [](const char* path, std::string_view image) {
        return Program{path, Integrity::digest(image),
                       [image] { return std::optional<std::string>(image); }};
    };
    static const std::vector<Program> programs{
        program("/sbin/pfctl", TARNVOLD_EMBEDDED(tarnvoldPfctl)),
        program("/sbin/launchd", TARNVOLD_EMBEDDED(tarnvoldLaunchd)),
        program("/bin/launchctl", TARNVOLD_EMBEDDED(tarnvoldLaunchctl)),
        program("/usr/bin/dscacheutil", TARNVOLD_EMBEDDED(tarnvoldDscacheutil)),
    };
#endif
    return programs;
}

} // namespace tarnvold
