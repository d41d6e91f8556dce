#pragma once

// A file's bytes taken into the program when it is built: TARNVOLD_EMBED(name, "path") at
// namespace scope places them in read-only data, TARNVOLD_EMBEDDED(name) is a std::string_view of
// them. The translation unit that embeds a file must depend on it in the build, so that the two
// always match.

#include <cstddef>
#include <string_view>

#define TARNVOLD_EMBED(name, file)                                                                 \
    asm(".pushsection .rodata\n"                                                                   \
        ".balign 16\n"                                                                             \
        ".hidden " #name "Begin\n"                                                                 \
        ".globl " #name "Begin\n" #name "Begin:\n"                                                 \
        ".incbin \"" file "\"\n"                                                                   \
        ".hidden " #name "End\n"                                                                   \
        ".globl " #name "End\n" #name "End:\n"                                                     \
        ".popsection\n");                                                                          \
    extern "C" const char name##Begin[];                                                           \
    extern "C" const char name##End[]

#define TARNVOLD_EMBEDDED(name)                                                                    \
    std::string_view(name##Begin, static_cast<std::size_t>(name##End - name##Begin))
