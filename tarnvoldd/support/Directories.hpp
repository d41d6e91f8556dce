#pragma once

#include "Installation.hpp"

#include <span>
#include <string_view>
#include <sys/types.h>

namespace tarnvold {

struct DirectorySpec {
    std::string_view path;
    mode_t mode;
};

// The directories the daemon and the installer need, in the order they are made:
// /usr/local/tarnvold/bin, the blocklists directory, the root-only state directory, and
// /etc/pf.anchors.
std::span<const DirectorySpec> requiredDirectories();

// Creates each directory in order, with missing parents (mode 0755) and the given mode on the
// directory itself. A directory that exists is left exactly as it is; any error is dropped and
// the next one is tried.
void createDirectories(std::span<const DirectorySpec> directories);

// createDirectories(requiredDirectories()). Called by --daemon and --install as root.
void ensureDirectories(const Installation& installation);

} // namespace tarnvold
