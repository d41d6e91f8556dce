/*
 * Wraps reads and replacements of the daemon's files so that anything found in the way becomes a
 * tamper finding. replace passes through Files::replace and records any obstacle it reports, and
 * its three-argument form logs those findings at once. readText first clears a blocked path with
 * Files::makeWay, then reads it, and tells a missing file (empty text) from an unreadable one
 * (nothing). The two restored helpers phrase a repair's outcome for a finding.
 */
#include "support/OwnedFiles.hpp"

#include "support/Log.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace tarnvold::OwnedFiles {

std::expected<Files::Replaced, Files::WriteError> replace(const std::string& path,
                                                          std::string_view bytes,
                                                          const Files::ReplaceOptions& options,
                                                          Findings& findings) {
    auto written = Files::replace(path, bytes, options);
    // An obstacle is recorded only when the write succeeded; a failed write is returned for the
    // caller to report.
    if (written && written->obstacle) {
        findings.push_back(path + " was " + *written->obstacle);
    }
    return written;
}

std::expected<Files::Replaced, Files::WriteError>
replace(const std::string& path, std::string_view bytes, const Files::ReplaceOptions& options) {
    Findings findings;
    auto written = replace(path, bytes, options, findings);
    Log::tamper(findings);
    return written;
}

std::optional<std::string> readText(const std::string& path, std::string_view failure,
                                    Findings& findings, bool* displaced) {
    // When makeWay moved something aside, the file is not read and the text is empty; displaced,
    // when given, is set only here and never cleared.
    if (const auto found = Files::makeWay(path)) {
        findings.push_back(path + " was " + *found + "; moved aside and replaced");
        if (displaced) {
            *displaced = true;
        }
        return std::string();
    }
    if (auto bytes = Files::read(path)) {
        return bytes;
    }
    struct stat info {};
    // Only a path that does not exist reads as empty; a path that exists but cannot be read is
    // logged and gives nothing.
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return std::string();
    }
    Log::error(std::string(failure) + ": " + path + " exists but cannot be read");
    return std::nullopt;
}

std::string restored(const std::expected<Files::Replaced, Files::WriteError>& written) {
    return written ? "restored" : "could not be restored (" + written.error().description + ")";
}

std::string restored(bool written, std::string_view why) {
    return written ? "restored" : "could not be restored (" + std::string(why) + ")";
}

} // namespace tarnvold::OwnedFiles
