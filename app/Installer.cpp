#include "Installer.hpp"

#include "Paths.hpp"

#include <string>
#include <sys/stat.h>

namespace tarnvold::Installer {
namespace {

bool fileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

bool isInstalled() {
    return fileExists(std::string(Paths::root) + "/bin/tarnvoldd") &&
           fileExists(std::string(Paths::daemonPlist));
}

} // namespace tarnvold::Installer
