// The module's bytes, taken into the daemon when it is built (the build makes this file depend on
// the module, so that the two always match).
#include "NameServiceModule.hpp"

asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".hidden tarnvoldNssModuleBegin\n"
    ".globl tarnvoldNssModuleBegin\n"
    "tarnvoldNssModuleBegin:\n"
    ".incbin \"" TARNVOLD_NSS_MODULE_FILE "\"\n"
    ".hidden tarnvoldNssModuleEnd\n"
    ".globl tarnvoldNssModuleEnd\n"
    "tarnvoldNssModuleEnd:\n"
    ".popsection\n");

extern "C" const char tarnvoldNssModuleBegin[];
extern "C" const char tarnvoldNssModuleEnd[];

namespace tarnvold {

std::string_view NameServiceModule::image() {
    return {tarnvoldNssModuleBegin,
            static_cast<std::size_t>(tarnvoldNssModuleEnd - tarnvoldNssModuleBegin)};
}

} // namespace tarnvold
