#include "NameServiceModule.hpp"

#include "Files.hpp"
#include "Log.hpp"
#include "OwnedFiles.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvold::NameServiceModule {
namespace {

// Puts bytes at path unless they are there already; what was wrong goes to findings.
bool ensureFile(const std::string& path, std::string_view bytes, std::vector<std::string>& findings,
                bool& written) {
    if (const auto found = Files::makeWay(path)) {
        findings.push_back(path + " was " + *found + "; moved aside and replaced");
    }
    struct stat info {};
    const auto current = Files::read(path);
    if (current == bytes && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == 0 && (info.st_mode & 07777) == 0644) {
        return true;
    }
    const auto replaced = OwnedFiles::replace(path, bytes, {.mode = 0644, .rootOwned = true});
    if (!replaced) {
        Log::error("name-service file write failed: " + path + ": " + replaced.error().description);
        return false;
    }
    written = true;
    findings.push_back(path +
                       (current
                            ? (*current == bytes ? " had the wrong owner or mode" : " was altered")
                            : " was missing") +
                       "; restored");
    return true;
}

// A directory of root's that anyone may search and only root may write.
bool ensureDirectory(const std::string& path, std::vector<std::string>& findings) {
    if (const auto found = Files::makeWay(path, true)) {
        findings.push_back(path + " was " + *found + "; moved aside and replaced");
    }
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        Log::error("name-service directory failed: " + path + ": " + std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return false;
    }
    if (info.st_uid != 0 || info.st_gid != 0 || (info.st_mode & 07777) != 0755) {
        if (::lchown(path.c_str(), 0, 0) != 0 || ::chmod(path.c_str(), 0755) != 0) {
            Log::error("name-service directory failed: " + path + ": " + std::strerror(errno));
            return false;
        }
        findings.push_back(path + " could be written by others than root; made root's again");
    }
    return true;
}

} // namespace

Applied apply(const Installation& installation, std::string_view index) {
    Applied result;
    bool written = false;
    const bool moduleInPlace =
        ensureFile(installation.path(modulePath), image(), result.restored, written);
    const std::string directory = installation.path(indexDirectory);
    const bool indexInPlace =
        ensureDirectory(directory, result.restored) &&
        ensureFile(installation.path(indexPath), index, result.restored, result.indexWritten);
    result.inPlace = moduleInPlace && indexInPlace;
    return result;
}

void remove(const Installation& installation) {
    for (const std::string_view path : {modulePath, indexPath}) {
        if (::unlink(installation.path(path).c_str()) != 0 && errno != ENOENT) {
            Log::error("name-service file removal failed: " + installation.path(path) + ": " +
                       std::strerror(errno));
        }
    }
    ::rmdir(installation.path(indexDirectory).c_str());
}

} // namespace tarnvold::NameServiceModule
