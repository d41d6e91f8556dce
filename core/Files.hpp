#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnvold::Files {

// Appends everything readable from fd up to its end to bytes; false when a read fails (what was
// read before stays in bytes). Retries reads interrupted by a signal.
bool readAll(int fd, std::string& bytes);

// The whole file as bytes, or nothing when it is missing or cannot be read.
std::optional<std::string> read(std::string_view path);

} // namespace tarnvold::Files
