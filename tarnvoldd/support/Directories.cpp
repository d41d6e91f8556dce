#include "support/Directories.hpp"

#include "Paths.hpp"

#include <array>
#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace tarnvold {
namespace {

constexpr std::array<DirectorySpec, 4> directories{{
    {"/usr/local/tarnvold/bin", 0755},
    {Paths::blocklists, 0755},
    {Paths::state, 0700},
    {"/etc/pf.anchors", 0755},
}};

// mkdir, then the exact mode (the process's umask may have taken bits away). Only a directory
// made here is touched.
bool makeDirectory(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) {
        return errno == EEXIST;
    }
    ::chmod(path.c_str(), mode);
    return true;
}

void createDirectory(std::string_view path, mode_t mode) {
    const std::string full(path);
    struct stat info {};
    if (::stat(full.c_str(), &info) == 0) {
        return; // exists: keeps its mode and owner (a file in the way is an error, dropped)
    }
    // Parents first, from the top down.
    for (std::size_t slash = full.find('/', 1); slash != std::string::npos;
         slash = full.find('/', slash + 1)) {
        if (!makeDirectory(full.substr(0, slash), 0755)) {
            return;
        }
    }
    makeDirectory(full, mode);
}

} // namespace

std::span<const DirectorySpec> requiredDirectories() {
    return directories;
}

void createDirectories(std::span<const DirectorySpec> list) {
    for (const DirectorySpec& directory : list) {
        createDirectory(directory.path, directory.mode);
    }
}

void ensureDirectories(const Installation& installation) {
    for (const DirectorySpec& directory : requiredDirectories()) {
        createDirectory(installation.path(directory.path), directory.mode);
    }
}

} // namespace tarnvold
