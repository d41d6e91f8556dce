#include "jobs/UnitGenerators.hpp"

#include "Files.hpp"
#include "Shell.hpp"
#include "jobs/SystemdUnits.hpp"
#include "support/PackageFiles.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace tarnvold::UnitGenerators {
namespace {

namespace fs = std::filesystem;

// Longer than a generator takes: systemd itself gives them seconds at boot.
constexpr double generatorTimeout = 5;

// The names under which what a generator writes applies to unit: its own (a mask too), its
// drop-in directories, and the one for every unit of its type.
std::vector<std::string> namesFor(std::string_view unit) {
    std::vector<std::string> names{std::string(unit)};
    for (std::string& directory : SystemdUnits::dropInNames(unit)) {
        names.push_back(std::move(directory));
    }
    names.push_back(std::string(unit.substr(unit.rfind('.') + 1)) + ".d");
    return names;
}

} // namespace

std::vector<std::string> touching(const std::string& outputs,
                                  const std::vector<std::string_view>& units) {
    std::vector<std::string> found;
    for (const char* directory : {"normal", "early", "late"}) {
        for (const std::string_view unit : units) {
            for (const std::string& name : namesFor(unit)) {
                const std::string relative = std::string(directory) + "/" + name;
                std::error_code error;
                if (fs::exists(fs::symlink_status(outputs + "/" + relative, error)) &&
                    std::find(found.begin(), found.end(), relative) == found.end()) {
                    found.push_back(relative);
                }
            }
        }
    }
    return found;
}

Findings Watch::check(const Installation& installation,
                      const std::vector<std::string_view>& units) {
    // The generators not judged in their present version: their path, and as systemd names it.
    std::vector<std::pair<std::string, std::string>> unjudged;
    for (const std::string_view directory : directories) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(installation.path(directory), error)) {
            const std::string path = entry.path().string();
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                (info.st_mode & 0111) == 0) {
                continue; // systemd runs executable files only
            }
            const Identity identity{info.st_dev, info.st_ino, info.st_size,
                                    Files::nanoseconds(info.st_mtim),
                                    Files::nanoseconds(info.st_ctim)};
            if (const auto known = judged_.find(path);
                known != judged_.end() && known->second == identity) {
                continue;
            }
            judged_.insert_or_assign(path, identity);
            unjudged.emplace_back(path,
                                  std::string(directory) + "/" + entry.path().filename().string());
        }
    }
    if (unjudged.empty()) {
        return {};
    }
    std::vector<std::string> named;
    for (const auto& [path, name] : unjudged) {
        named.push_back(name);
    }
    const auto packaged = PackageFiles::owners(installation, named);
    Findings findings;
    for (const auto& [path, name] : unjudged) {
        if (packaged.contains(name)) {
            continue; // the system's own: it reads the owner's configuration, as it always has
        }
        std::error_code error;
        std::string outputs = installation.path("/tmp") + "/tarnvold-generator.XXXXXX";
        if (::mkdtemp(outputs.data()) == nullptr) {
            judged_.erase(path); // judged at the next tick
            continue;
        }
        for (const char* output : {"normal", "early", "late"}) {
            fs::create_directory(outputs + "/" + output, error);
        }
        RunOptions options;
        options.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                       "SYSTEMD_SCOPE=system", "LC_ALL=C"};
        Shell::run(path, {outputs + "/normal", outputs + "/early", outputs + "/late"},
                   generatorTimeout, options);
        const std::vector<std::string> written = touching(outputs, units);
        fs::remove_all(outputs, error);
        if (written.empty()) {
            continue;
        }
        const std::string aside = path + ".displaced." + std::to_string(::time(nullptr));
        // Out of the way and no longer executable: systemd runs whatever it finds there.
        const bool moved =
            ::rename(path.c_str(), aside.c_str()) == 0 && ::chmod(aside.c_str(), 0644) == 0;
        findings.push_back(
            path + ": a generator that writes " + written.front() +
            " for Tarnvold's units at every boot; " +
            (moved ? std::string("moved aside")
                   : "could not be moved aside (" + std::string(std::strerror(errno)) + ")"));
        if (moved) {
            judged_.erase(path);
        }
    }
    return findings;
}

} // namespace tarnvold::UnitGenerators
