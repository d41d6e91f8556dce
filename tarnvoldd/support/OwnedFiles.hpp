#pragma once

#include "Files.hpp"
#include "support/Findings.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvold::OwnedFiles {

// Files::replace for a file the daemon owns: whatever stood in the way and was dealt with (a file
// mounted over the path, an immutable flag) is a finding, "<path> was ...". A layer hands its
// findings back; everything else reports them at once with the second form.
std::expected<Files::Replaced, Files::WriteError> replace(const std::string& path,
                                                          std::string_view bytes,
                                                          const Files::ReplaceOptions& options,
                                                          Findings& findings);
std::expected<Files::Replaced, Files::WriteError>
replace(const std::string& path, std::string_view bytes, const Files::ReplaceOptions& options);

// How a tamper line about a repair by replace ends: "restored" once the file holds what was put
// back, "could not be restored (<the error>)" when the write failed. A repair that failed is never
// said to be done.
std::string restored(const std::expected<Files::Replaced, Files::WriteError>& written);
std::string restored(bool written, std::string_view why = "the write failed");

// Reads a file the daemon keeps lines of its own in (the hosts file, pf.conf, nsswitch.conf).
// Anything but a file at path (a FIFO, which would hold up every reader, a directory, a link to
// nothing) is moved aside first, the finding "<path> was <what>; moved aside and replaced", and
// the text is then empty, as it is for a missing file; displaced, where given, is set then.
// Nothing when the file is there but cannot be read, with the error line
// "<failure>: <path> exists but cannot be read": its owner's lines must not be lost.
std::optional<std::string> readText(const std::string& path, std::string_view failure,
                                    Findings& findings, bool* displaced = nullptr);

} // namespace tarnvold::OwnedFiles
