#include "jobs/SystemdUnits.hpp"

#include "Files.hpp"
#include "Shell.hpp"
#include "support/OwnedFiles.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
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

bool present(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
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

// The same directory, as the kernel resolves it (/lib is a link to /usr/lib on most systems).
bool sameDirectory(const std::string& a, const std::string& b) {
    std::error_code error;
    return fs::equivalent(a, b, error);
}

// The drop-in directories systemd reads for a unit: its own, and the one of every prefix of its
// name that ends in a dash ("tarnvold-.service.d" for "tarnvold-launchd.service").
std::vector<std::string> dropInNames(std::string_view unit) {
    std::vector<std::string> names{std::string(unit) + ".d"};
    const std::size_t dot = unit.rfind('.');
    const std::string_view stem = unit.substr(0, dot);
    const std::string_view type = unit.substr(dot);
    for (std::size_t dash = stem.find('-'); dash != std::string_view::npos;
         dash = stem.find('-', dash + 1)) {
        names.push_back(std::string(stem.substr(0, dash + 1)) + std::string(type) + ".d");
    }
    return names;
}

} // namespace

bool systemdRuns(const Installation& installation) {
    return Files::exists(installation.path("/run/systemd/system"));
}

std::vector<std::string> ensureAsShipped(const Installation& installation) {
    const std::string shippedHere = installation.path(shippedDirectory);
    const bool installed = Files::exists(installation.path(packageRecord)) ||
                           std::any_of(units.begin(), units.end(), [&](const Unit& unit) {
                               return present(shippedHere + "/" + std::string(unit.name));
                           });
    if (!installed) {
        return {}; // the package is not installed: nothing of systemd's is ours
    }
    std::vector<std::string> findings;
    std::set<std::string> changed;
    std::vector<std::string> readFrom; // every directory systemd reads units or drop-ins from
    for (const std::string_view directory : earlierDirectories) {
        readFrom.push_back(installation.path(directory));
    }
    readFrom.push_back(shippedHere);
    readFrom.push_back(installation.path("/usr/lib/systemd/system"));
    std::set<std::string> removedDropIns;
    for (const Unit& unit : units) {
        const std::string name(unit.name);
        const std::string shipped = std::string(shippedDirectory) + "/" + name;
        std::error_code error;
        const std::string_view text = shippedText(name);
        if (Files::read(installation.path(shipped)) != text) {
            fs::create_directories(shippedHere, error);
            Files::makeWay(installation.path(shipped));
            if (OwnedFiles::replace(installation.path(shipped), text,
                                    {.mode = 0644, .rootOwned = true})) {
                findings.push_back(installation.path(shipped) +
                                   " was changed or removed; restored");
                changed.insert(name);
            }
        }
        for (const std::string_view directory : earlierDirectories) {
            const std::string path = installation.path(directory) + "/" + name;
            if (sameDirectory(installation.path(directory), shippedHere) || !present(path)) {
                continue;
            }
            const bool masked = linksTo(path, "/dev/null");
            if (fs::remove_all(path, error) > 0 && !error) {
                findings.push_back(masked ? name + " was masked; unmasked"
                                          : name + " was overridden by " + path + "; removed");
                changed.insert(name);
            }
        }
        for (const std::string& directory : readFrom) {
            for (const std::string& dropIn : dropInNames(name)) {
                const std::string path = directory + "/" + dropIn;
                if (!present(path) || !removedDropIns.insert(path).second) {
                    continue;
                }
                if (fs::remove_all(path, error) > 0 && !error) {
                    findings.push_back(name + " had drop-ins in " + path + "; removed");
                    changed.insert(name);
                }
            }
        }
        if (unit.wantedBy.empty()) {
            continue;
        }
        const std::string wants = installation.path(std::string(configuredDirectory) + "/" +
                                                    std::string(unit.wantedBy) + ".wants/" + name);
        if (!linksTo(wants, shipped) && makeLink(wants, shipped)) {
            findings.push_back(name + " was disabled; enabled again");
            changed.insert(name);
        }
    }
    if (!systemdRuns(installation)) {
        return findings; // systemd does not run: what it reads at the next boot is in place
    }
    const std::string systemctl = installation.path("/bin/systemctl");
    if (!changed.empty()) {
        Shell::run(systemctl, {"daemon-reload"}, systemctlTimeout);
    }
    // The timer runs the watchdog outside the supervisor; a stopped one is started. (The
    // supervisor's unit is started only when it was changed: a supervisor started outside
    // systemd serves already, and a second one would exit at once.)
    const std::string timer = "tarnvold-watchdog.timer";
    if (!changed.contains(timer) &&
        Shell::run(systemctl, {"is-active", "--quiet", timer}, systemctlTimeout).status != 0) {
        findings.push_back(timer + " was stopped; started");
        changed.insert(timer);
    }
    for (const std::string& unit : changed) {
        if (unit != "tarnvold-watchdog.service") {
            Shell::run(systemctl, {"start", unit}, systemctlTimeout);
        }
    }
    return findings;
}

} // namespace tarnvold::SystemdUnits
