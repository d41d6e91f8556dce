#pragma once

#include "Installation.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// /etc/ld.so.preload names libraries that the dynamic loader puts into every program before its
// own. One that defines the C library's name-lookup functions answers every program's lookups
// itself, before the name-service switch and its module are ever asked. Part of the hosts layer
// on Linux: such a library is taken out of the file; every other entry stays.
namespace PreloadedLibraries {

inline constexpr std::string_view path = "/etc/ld.so.preload";

// The entries of the file as the loader reads them: "#" to the end of the line is a comment,
// entries are separated by blanks, line feeds or colons.
std::vector<std::string> entries(std::string_view text);

// Whether the ELF file defines (exports) one of the name-lookup functions (getaddrinfo,
// gethostbyname and their kin, getnameinfo, the res_* queries); nothing when it is no ELF file
// whose dynamic symbols can be read.
std::optional<bool> takesOverLookups(std::string_view elf);

// The file as the loader finds an entry: a path as it is ($LIB and $PLATFORM expanded), a bare
// name in the system's library directories. Nothing when there is no such file.
std::optional<std::string> locate(const Installation& installation, std::string_view entry);

// Takes the libraries that take over lookups (or cannot be read as a library) out of the file.
// Returns one finding per library taken out.
std::vector<std::string> apply(const Installation& installation);

} // namespace PreloadedLibraries
} // namespace tarnvold
