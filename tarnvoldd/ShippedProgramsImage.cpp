// The platform's programs as built with the daemon, stripped as they are installed, taken into
// the daemon when it is built (the build makes this file depend on them, so that they always
// match).
#include "Integrity.hpp"
#include "ShippedPrograms.hpp"

#ifndef __APPLE__
#define TARNVOLD_IMAGE(name, file)                                                                 \
    asm(".pushsection .rodata\n"                                                                   \
        ".balign 16\n"                                                                             \
        ".hidden " #name "Begin\n"                                                                 \
        ".globl " #name "Begin\n" #name "Begin:\n"                                                 \
        ".incbin \"" file "\"\n"                                                                   \
        ".hidden " #name "End\n"                                                                   \
        ".globl " #name "End\n" #name "End:\n"                                                     \
        ".popsection\n");                                                                          \
    extern "C" const char name##Begin[];                                                           \
    extern "C" const char name##End[];

TARNVOLD_IMAGE(tarnvoldPfctl, TARNVOLD_SHIPPED_DIRECTORY "/pfctl")
TARNVOLD_IMAGE(tarnvoldLaunchd, TARNVOLD_SHIPPED_DIRECTORY "/launchd")
TARNVOLD_IMAGE(tarnvoldLaunchctl, TARNVOLD_SHIPPED_DIRECTORY "/launchctl")
TARNVOLD_IMAGE(tarnvoldDscacheutil, TARNVOLD_SHIPPED_DIRECTORY "/dscacheutil")
#endif

namespace tarnvold {

const std::vector<ShippedPrograms::Program>& ShippedPrograms::platformPrograms() {
#ifdef __APPLE__
    static const std::vector<Program> programs;
#else
    const auto program = [](const char* path, const char* begin, const char* end) {
        const std::string_view image(begin, static_cast<std::size_t>(end - begin));
        return Program{path, Integrity::digest(image),
                       [image] { return std::optional<std::string>(image); }};
    };
    static const std::vector<Program> programs{
        program("/sbin/pfctl", tarnvoldPfctlBegin, tarnvoldPfctlEnd),
        program("/sbin/launchd", tarnvoldLaunchdBegin, tarnvoldLaunchdEnd),
        program("/bin/launchctl", tarnvoldLaunchctlBegin, tarnvoldLaunchctlEnd),
        program("/usr/bin/dscacheutil", tarnvoldDscacheutilBegin, tarnvoldDscacheutilEnd),
    };
#endif
    return programs;
}

} // namespace tarnvold
