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

// The drop-ins systemd adds to every unit of the unit's type ("service.d/*.conf"), by name: the
// name and the file that counts for it (the first directory's).
std::set<std::string> typeWideDropIns(const std::vector<std::string>& readFrom,
                                      std::string_view unit) {
    std::set<std::string> names;
    const std::string type(unit.substr(unit.rfind('.') + 1));
    for (const std::string& directory : readFrom) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(directory + "/" + type + ".d", error)) {
            const std::string file = entry.path().filename().string();
            if (file.ends_with(".conf")) {
                names.insert(entry.path().string());
            }
        }
    }
    return names;
}

std::string fileName(const std::string& path) {
    return fs::path(path).filename().string();
}

// What does not belong in the directory of masks: anything but an empty file named for a
// type-wide drop-in. Removed; the paths removed.
std::vector<std::string> unmasking(const std::string& directory,
                                   const std::set<std::string>& typeWide) {
    std::set<std::string> wanted;
    for (const std::string& path : typeWide) {
        wanted.insert(fileName(path));
    }
    std::vector<std::string> removed;
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(directory, error))) {
        if (fs::remove_all(directory, error) > 0 && !error) {
            removed.push_back(directory);
        }
        return removed;
    }
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        const std::string path = entry.path().string();
        std::error_code statError;
        const bool empty = fs::is_regular_file(fs::symlink_status(path, statError)) &&
                           fs::file_size(path, statError) == 0 && !statError;
        if (empty && wanted.contains(fileName(path))) {
            continue;
        }
        // A mask no drop-in needs any longer goes too, without a word: the owner took theirs.
        const bool stale = empty && path.ends_with(".conf");
        if (fs::remove_all(path, statError) > 0 && !statError && !stale) {
            removed.push_back(path);
        }
    }
    return removed;
}

// The masks missing: file name and the drop-in it keeps away.
std::vector<std::pair<std::string, std::string>>
masksToMake(const std::string& directory, const std::set<std::string>& typeWide) {
    std::vector<std::pair<std::string, std::string>> missing;
    std::set<std::string> seen;
    for (const std::string& path : typeWide) {
        const std::string file = fileName(path);
        std::error_code error;
        if (seen.insert(file).second &&
            !(fs::is_regular_file(fs::symlink_status(directory + "/" + file, error)) &&
              fs::file_size(directory + "/" + file, error) == 0 && !error)) {
            missing.emplace_back(file, path);
        }
    }
    return missing;
}

bool makeEmpty(const std::string& path) {
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);
    return OwnedFiles::replace(path, "", {.mode = 0644, .rootOwned = true}).has_value();
}

} // namespace

bool systemdRuns(const Installation& installation) {
    return Files::exists(installation.path("/run/systemd/system"));
}

bool installed(const Installation& installation) {
    const std::string shippedHere = installation.path(shippedDirectory);
    return Files::exists(installation.path(packageRecord)) ||
           std::any_of(units.begin(), units.end(), [&](const Unit& unit) {
               return present(shippedHere + "/" + std::string(unit.name));
           });
}

std::vector<std::string> dropInNames(std::string_view unit) {
    std::vector<std::string> directories{std::string(unit) + ".d"};
    const std::size_t dot = unit.rfind('.');
    const std::string_view stem = unit.substr(0, dot);
    const std::string_view type = unit.substr(dot);
    for (std::size_t dash = stem.find('-'); dash != std::string_view::npos;
         dash = stem.find('-', dash + 1)) {
        directories.push_back(std::string(stem.substr(0, dash + 1)) + std::string(type) + ".d");
    }
    return directories;
}

std::vector<std::string_view> names() {
    std::vector<std::string_view> all;
    for (const Unit& unit : units) {
        all.push_back(unit.name);
    }
    return all;
}

std::vector<std::string> ensureAsShipped(const Installation& installation) {
    const std::string shippedHere = installation.path(shippedDirectory);
    if (!installed(installation)) {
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
    readFrom.push_back(installation.path(lateGeneratorDirectory));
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
        // The drop-ins meant for every unit of this type, each kept from this one by an empty
        // file of its name where drop-ins are read first.
        const std::string masks = installation.path(firstDropInDirectory) + "/" + name + ".d";
        const std::set<std::string> typeWide = typeWideDropIns(readFrom, name);
        for (const std::string& directory : readFrom) {
            for (const std::string& dropIn : dropInNames(name)) {
                const std::string path = directory + "/" + dropIn;
                if (!present(path) || !removedDropIns.insert(path).second) {
                    continue;
                }
                if (path == masks) {
                    for (const std::string& file : unmasking(path, typeWide)) {
                        findings.push_back(name + " had the drop-in " + file + "; removed");
                        changed.insert(name);
                    }
                } else if (fs::remove_all(path, error) > 0 && !error) {
                    findings.push_back(name + " had drop-ins in " + path + "; removed");
                    changed.insert(name);
                }
            }
        }
        for (const auto& [file, from] : masksToMake(masks, typeWide)) {
            if (makeEmpty(masks + "/" + file)) {
                findings.push_back(name + " took the drop-in " + from +
                                   ", meant for every unit of its type; kept from it");
                changed.insert(name);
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
    const bool timerStopped =
        !changed.contains(timer) &&
        Shell::run(systemctl, {"is-active", "--quiet", timer}, systemctlTimeout).status != 0;
    if (timerStopped) {
        changed.insert(timer);
    }
    for (const std::string& unit : changed) {
        if (unit == "tarnvold-watchdog.service") {
            continue;
        }
        const bool started = Shell::run(systemctl, {"start", unit}, systemctlTimeout).succeeded();
        if (unit == timer && timerStopped) {
            // Said once systemd has answered: a start that failed is no start.
            findings.push_back(timer + " was stopped; " +
                               (started ? "started" : "could not be started"));
        }
    }
    return findings;
}

} // namespace tarnvold::SystemdUnits
