#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnvold {

// A digest that only the holder of a key can make: HMAC-SHA-256 under a random key that only
// root can read. The seal's manifest and the persisted state carry one in a file beside them
// (path + ".mac"), so that a file edited by hand while the daemon is stopped is known for what it
// is: making a matching digest takes reading the key and computing it, not a text editor.
namespace KeyedDigest {

// The installation's key.
inline constexpr std::string_view keyFile = "/var/db/tarnvold/seal.key";

// The sidecar that holds the keyed digest of the file at path.
std::string sidecarPath(const std::string& path);

// 64 lowercase hexadecimal digits of the HMAC-SHA-256 of bytes under the key at keyPath. The
// key (32 random bytes, mode 0600, owner root) is made when there is none; nothing when it can
// be neither read nor made.
std::optional<std::string> of(const std::string& keyPath, std::string_view bytes);

// Writes the keyed digest of bytes into the sidecar of path (mode 0600). False when it cannot.
bool record(const std::string& keyPath, const std::string& path, std::string_view bytes);

// Whether the sidecar of path holds the keyed digest of bytes.
bool holds(const std::string& keyPath, const std::string& path, std::string_view bytes);

} // namespace KeyedDigest
} // namespace tarnvold
