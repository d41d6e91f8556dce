#pragma once

#include "Installation.hpp"
#include "support/Findings.hpp"
#include "support/LookupProbe.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace tarnvold {

// Whether the module really answers a user's lookups, judged by what a lookup does rather than by
// the files that should decide it: a name under a listed domain is looked up by a probe without
// privileges (see LookupProbe), which says what came back and which file of the module's name
// the loader mapped. Anything but the blocked answer is looked into, and what the machine's own
// files make answer first is undone: a file loaded under the module's name in place of ours (the
// loader's cache, a glibc-hwcaps directory, wherever the loader found it), a name-service cache
// daemon's socket that the C library asks before any module. A file is moved aside only when it
// is a library that no package owns; anything else is said and left. Part of the hosts layer on
// Linux, on the machine's own installation.
namespace FirstAnswer {

// Where the C library asks a name-service cache daemon before it reads nsswitch.conf.
inline constexpr std::string_view cacheDaemonSocket = "/var/run/nscd/socket";

using Probe = std::function<LookupProbe::Answer(const std::string& name)>;

struct Checked {
    bool blocked = false; // the probe got the blocked answer (at last)
    bool changed = false; // something was moved aside or removed
    Findings findings;    // what answered first and what was done about it
    Findings errors;      // the probe could not run
};

// Whether the ELF file is a shared library: of type ET_DYN, with no program interpreter.
bool isLibrary(std::string_view elf);

// Probes name (a name under a listed domain); when the answer is not the blocked one, undoes
// what made it so and probes again.
Checked ensure(const Installation& installation, const Probe& probe, const std::string& name);

} // namespace FirstAnswer
} // namespace tarnvold
