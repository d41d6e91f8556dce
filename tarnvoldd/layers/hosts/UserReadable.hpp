#pragma once

#include "Installation.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// What every user's lookups read must be readable by every user, not only by root (who reads
// anything): a hosts line in a file that an ordinary user cannot open is no hosts line for that
// user's programs, and the C library then skips the module. Part of the hosts layer on Linux.
namespace UserReadable {

// Makes each file readable, and each directory above it searchable, by every user: the missing
// read (files) or search (directories) bits are added for owner, group and others, and an access
// control list, which could deny one user what the bits allow, is removed. Paths are the
// installation's fixed paths; only what lies below the installation's root is touched. Returns
// what was wrong, one finding each.
std::vector<std::string> ensure(const Installation& installation,
                                const std::vector<std::string_view>& files);

} // namespace UserReadable
} // namespace tarnvold
