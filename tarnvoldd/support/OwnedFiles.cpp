#include "support/OwnedFiles.hpp"

#include "support/Log.hpp"

namespace tarnvold::OwnedFiles {

std::expected<Files::Replaced, Files::WriteError>
replace(const std::string& path, std::string_view bytes, const Files::ReplaceOptions& options) {
    auto written = Files::replace(path, bytes, options);
    if (written && written->obstacle) {
        Log::tamper(path + " was " + *written->obstacle);
    }
    return written;
}

} // namespace tarnvold::OwnedFiles
