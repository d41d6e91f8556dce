#pragma once

#include <optional>
#include <string_view>

namespace tarnvold::ShippedLists {

// The lists as the package ships them (the bundle's blocklists), compiled into the daemon: the
// floor that no list falls below, whatever its seal says. Nothing for a name that is not a list.
std::optional<std::string_view> text(std::string_view name);

} // namespace tarnvold::ShippedLists
