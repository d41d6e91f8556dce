/*
 * Supplies telemetry with the daemon's version and the operating system's name.
 */
#include "Files.hpp"
#include "reporting/Telemetry.hpp"
#include "support/PropertyList.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <sys/utsname.h>

// What a post says about the system it comes from: the daemon's version and the system's name.
namespace tarnvold::Telemetry {
namespace {

std::optional<std::string> bundleVersion() {
    std::error_code error;
    // The executable must sit in Contents/MacOS for its bundle's Info.plist to be read; otherwise
    // the version falls back to 1.0.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    const auto directory = executable.parent_path();
    if (directory.filename() != "MacOS" || directory.parent_path().filename() != "Contents") {
        return std::nullopt;
    }
    const auto xml = Files::read((directory.parent_path() / "Info.plist").string());
    const PropertyList::Node info = xml ? PropertyList::fromXml(*xml) : nullptr;
    if (!info || plist_get_node_type(info.get()) != PLIST_DICT) {
        return std::nullopt;
    }
    plist_t item = plist_dict_get_item(info.get(), "CFBundleShortVersionString");
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) {
        return std::nullopt;
    }
    char* text = nullptr;
    plist_get_string_val(item, &text);
    // A null string value yields an empty version, not the fallback.
    std::string value = text != nullptr ? text : "";
    std::free(text);
    return value;
}

} // namespace

std::string version() {
    // Computed on the first call only and reused afterwards.
    static const std::string value = bundleVersion().value_or("1.0");
    return value;
}

std::string operatingSystem() {
    const std::string release = Files::read("/etc/os-release").value_or("");
    constexpr std::string_view key = "PRETTY_NAME=";
    for (std::size_t start = 0; start < release.size();) {
        const std::size_t end = std::min(release.find('\n', start), release.size());
        std::string_view line(release.data() + start, end - start);
        if (line.starts_with(key)) {
            line.remove_prefix(key.size());
            // Quotes are stripped only when matching quotes sit at both ends: PRETTY_NAME="Example
            // OS" gives Example OS, while a lone or mismatched quote is kept.
            if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
                line.back() == line.front()) {
                line = line.substr(1, line.size() - 2);
            }
            // An empty value keeps the scan going over later lines.
            if (!line.empty()) {
                return std::string(line);
            }
        }
        start = end + 1;
    }
    // Without a usable PRETTY_NAME line, the kernel's name and release are used instead.
    struct utsname names {};
    if (::uname(&names) == 0) {
        return std::string(names.sysname) + " " + names.release;
    }
    return "unknown";
}

} // namespace tarnvold::Telemetry
