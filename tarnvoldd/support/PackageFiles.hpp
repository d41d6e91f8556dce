#pragma once

#include "Installation.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// Which installed package a file belongs to, from the package manager's own lists
// (/var/lib/dpkg/info/*.list, one path per line). A file that a package put there is the
// system's, never the daemon's to move, whatever its name.
namespace PackageFiles {

inline constexpr std::string_view listsDirectory = "/var/lib/dpkg/info";

// The package whose list names path, or the same file by the other name that merging /usr gives
// it (/lib/x/y and /usr/lib/x/y; likewise bin, sbin and the lib* directories). Nothing when no
// list names it.
std::optional<std::string> owner(const Installation& installation, std::string_view path);

// The same for many paths at once, in one reading of the lists: the owner of each path that has
// one.
std::map<std::string, std::string> owners(const Installation& installation,
                                          const std::vector<std::string>& paths);

} // namespace PackageFiles
} // namespace tarnvold
