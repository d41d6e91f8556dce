#pragma once

#include "Files.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tarnvold::OwnedFiles {

// Files::replace for a file the daemon owns: whatever stood in the way and was dealt with (a file
// mounted over the path, an immutable flag) is reported as tampering, "<path> was ...".
std::expected<Files::Replaced, Files::WriteError>
replace(const std::string& path, std::string_view bytes, const Files::ReplaceOptions& options);

} // namespace tarnvold::OwnedFiles
