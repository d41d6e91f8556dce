#pragma once

// What "pfctl -f FILE" puts in force: the main configuration and every anchor it loads, read
// and parsed as pfctl reads them. Shared by pfctl and by the daemon, which works out from the
// same files what the kernel must hold.

#include "NftMirror.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pfctl {

// Why a configuration cannot be loaded, in pfctl's words (one or more lines, each ending in a
// line feed).
struct LoadFailure {
    std::string message;
};

// Reads a file's bytes; nothing (with errno set) when it cannot.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The state after loading the main configuration text (read from file) onto base: its ruleset
// replaces the main one and each anchor it loads is read with read and replaces that anchor.
std::variant<PfState, LoadFailure> loadConfiguration(PfState base, const std::string& file,
                                                     std::string_view text, const FileReader& read);

} // namespace pfctl
