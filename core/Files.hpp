#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnvold::Files {

// The whole file as bytes, or nothing when it is missing or cannot be read.
std::optional<std::string> read(std::string_view path);

} // namespace tarnvold::Files
