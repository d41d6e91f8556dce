#pragma once

#include "Installation.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// Linux's part of the hosts layer: the name-service module that every program's lookups ask
// first (see nss/), and the index of listed domains it reads. The daemon carries the module's
// bytes in itself, so that a module deleted or replaced is put back from what was shipped, not
// from a file that root can swap. Called from the enforcer's queue only.
namespace NameServiceModule {

// Where the C library loads modules from: the system's library directory for this architecture.
inline constexpr std::string_view modulePath = TARNVOLD_NSS_MODULE_PATH;
inline constexpr std::string_view indexDirectory = "/usr/local/tarnvold/nss";
inline constexpr std::string_view indexPath = "/usr/local/tarnvold/nss/names.index";

// The module as built with this daemon.
std::string_view image();

// What apply found and did.
struct Applied {
    bool inPlace = false;              // the module and the index are as this process wrote them
    std::vector<std::string> restored; // what was missing or different and has been put back
    bool indexWritten = false;         // the index was (re)written: name caches need a flush
};

// Makes the module file the shipped one and the index exactly index (both 0644, owner root, in
// directories that only root can write, replaced by rename and never written in place). An index
// that holds what this process wrote before (written: the index of an unlock window, followed by
// the armed one) is replaced without a finding.
Applied apply(const Installation& installation, std::string_view index,
              std::string_view written = {});

// The C library loads a module by its name, found first through /etc/ld.so.cache: a file of the
// module's name that the cache gives in place of ours (put in /usr/local/lib, then ldconfig run)
// would be loaded instead. The paths the cache gives for the module's name other than the
// module's own, from the cache's bytes.
std::vector<std::string> cachedElsewhere(std::string_view cache);

// Deletes the module and the index. The hosts line must no longer name the module by then.
void remove(const Installation& installation);

} // namespace NameServiceModule
} // namespace tarnvold
