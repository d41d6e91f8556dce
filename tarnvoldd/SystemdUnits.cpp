#include "SystemdUnits.hpp"

#include "Shell.hpp"

#include <filesystem>
#include <system_error>

namespace tarnvold::SystemdUnits {
namespace {

namespace fs = std::filesystem;

// A reload and a start must not hold the tick for long.
constexpr double systemctlTimeout = 5;

std::string joined(std::string_view directory, std::string_view name) {
    return std::string(directory) + "/" + std::string(name);
}

bool linksTo(const std::string& link, const std::string& target) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(link, error)) &&
           fs::read_symlink(link, error).string() == target;
}

// Replaces whatever is at the path with a symbolic link to the target.
bool makeLink(const std::string& link, const std::string& target) {
    std::error_code error;
    fs::create_directories(fs::path(link).parent_path(), error);
    const std::string temporary = link + ".tarnvold-new";
    fs::remove(temporary, error);
    fs::create_symlink(target, temporary, error);
    if (error) {
        return false;
    }
    fs::rename(temporary, link, error);
    if (error) {
        fs::remove(temporary, error);
        return false;
    }
    return true;
}

} // namespace

std::vector<std::string> ensureEnabled(const Installation& installation) {
    std::vector<std::string> findings;
    std::vector<std::string_view> changed;
    for (const Unit& unit : units) {
        const std::string shipped = joined(shippedDirectory, unit.name);
        std::error_code error;
        if (!fs::exists(installation.path(shipped), error)) {
            continue; // the package is not installed: nothing of systemd's is ours
        }
        const std::string mask = installation.path(joined(configuredDirectory, unit.name));
        if (linksTo(mask, "/dev/null") && fs::remove(mask, error)) {
            findings.push_back(std::string(unit.name) + " was masked; unmasked");
            changed.push_back(unit.name);
        }
        const std::string wants = installation.path(
            joined(std::string(configuredDirectory) + "/" + std::string(unit.wantedBy) + ".wants",
                   unit.name));
        if (!linksTo(wants, shipped) && makeLink(wants, shipped)) {
            findings.push_back(std::string(unit.name) + " was disabled; enabled again");
            changed.push_back(unit.name);
        }
    }
    std::error_code error;
    if (!changed.empty() && fs::exists(installation.path("/run/systemd/system"), error)) {
        const std::string systemctl = installation.path("/bin/systemctl");
        Shell::run(systemctl, {"daemon-reload"}, systemctlTimeout);
        for (const std::string_view unit : changed) {
            Shell::run(systemctl, {"start", std::string(unit)}, systemctlTimeout);
        }
    }
    return findings;
}

} // namespace tarnvold::SystemdUnits
