#include "SystemdUnits.hpp"

#include "Shell.hpp"

#include <filesystem>
#include <system_error>

namespace tarnvold::SystemdUnits {
namespace {

namespace fs = std::filesystem;

// A reload and a start must not hold the tick for long.
constexpr double systemctlTimeout = 5;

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
    std::vector<std::string> changed;
    for (const Unit& unit : units) {
        const std::string name(unit.name);
        const std::string shipped = std::string(shippedDirectory) + "/" + name;
        const std::string configured = std::string(configuredDirectory) + "/";
        std::error_code error;
        if (!fs::exists(installation.path(shipped), error)) {
            continue; // the package is not installed: nothing of systemd's is ours
        }
        const std::size_t before = findings.size();
        const std::string mask = installation.path(configured + name);
        if (linksTo(mask, "/dev/null") && fs::remove(mask, error)) {
            findings.push_back(name + " was masked; unmasked");
        }
        const std::string wants =
            installation.path(configured + std::string(unit.wantedBy) + ".wants/" + name);
        if (!linksTo(wants, shipped) && makeLink(wants, shipped)) {
            findings.push_back(name + " was disabled; enabled again");
        }
        if (findings.size() != before) {
            changed.push_back(name);
        }
    }
    std::error_code error;
    if (!changed.empty() && fs::exists(installation.path("/run/systemd/system"), error)) {
        const std::string systemctl = installation.path("/bin/systemctl");
        Shell::run(systemctl, {"daemon-reload"}, systemctlTimeout);
        for (const std::string& unit : changed) {
            Shell::run(systemctl, {"start", unit}, systemctlTimeout);
        }
    }
    return findings;
}

} // namespace tarnvold::SystemdUnits
