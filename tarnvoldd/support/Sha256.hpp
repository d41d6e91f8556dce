#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tarnvold::Sha256 {

using Digest = std::array<unsigned char, 32>;

// The SHA-256 digest of bytes.
Digest of(std::string_view bytes);

// The same digest as 64 lower-case hexadecimal digits.
std::string hex(std::string_view bytes);

} // namespace tarnvold::Sha256
