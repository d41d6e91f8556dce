#pragma once

#include "Installation.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarnvold {

// On Linux the hosts file counts only where the name service switch consults it: a "hosts:" line
// in /etc/nsswitch.conf without "files" (or with DNS before it) sends every lookup past the
// block. Part of the hosts layer: the line is kept with "files" first, nothing else of the file
// or of the line changed. Nothing is taken out again at uninstall: "files" first is how Linux
// systems come.
namespace NameServiceSwitch {

inline constexpr std::string_view path = "/etc/nsswitch.conf";

// The text with "files" as the first source of every "hosts:" line (moved there, or added), and
// without a SUCCESS action right after it, which would let a later source override the block;
// a "hosts: files dns" line appended when there is none (the built-in default asks DNS first).
// Nothing when the text needs no change.
std::optional<std::string> withFilesFirst(std::string_view text);

// Makes /etc/nsswitch.conf consult the hosts file first. Returns the hosts lines as they were
// when it had to change them ("" for a file without one), nothing when they were right.
std::optional<std::string> apply(const Installation& installation);

} // namespace NameServiceSwitch
} // namespace tarnvold
