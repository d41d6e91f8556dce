#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tarnvold::FallbackBlocklist {

struct File {
    std::string_view name; // e.g. "domains.txt"
    std::string_view text; // lines joined by line feeds, no line feed after the last
};

// The compiled-in copy of every list, written back when the on-disk lists were destroyed.
// In the order domains, prefixes, doh, cidrs, processes.
const std::vector<File>& contents();

// The fallback text for a list file name, or nothing for a name that is not a list.
std::optional<std::string_view> text(std::string_view name);

} // namespace tarnvold::FallbackBlocklist
