/*
 * Walks each given path from the installation's root downward. Every directory gets the search
 * bits, and the file gets the read bits, for owner, group and others. Both POSIX ACL attributes
 * are then removed from each path. Each change that is made becomes a finding; a failure is only
 * logged.
 */
#include "layers/hosts/UserReadable.hpp"

#include "support/Log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace tarnvold::UserReadable {
namespace {

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

void ensureOne(const std::string& path, bool directory, std::vector<std::string>& findings) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return; // missing: the layer that owns it puts it back
    }
    // Existing bits, setuid and sticky included, are kept: a file with mode 0640 becomes 0644.
    const mode_t needed = directory ? 0111 : 0444;
    if ((info.st_mode & needed) != needed) {
        if (::chmod(path.c_str(), (info.st_mode & 07777) | needed) == 0) {
            findings.push_back(path + " could not be " + (directory ? "searched" : "read") +
                               " by every user (mode " + octal(info.st_mode) + "); made " +
                               (directory ? "searchable" : "readable"));
        } else {
            Log::error("mode change failed: " + path + ": " + std::strerror(errno));
        }
    }
    for (const char* list : {"system.posix_acl_access", "system.posix_acl_default"}) {
        // A null buffer only asks whether the attribute exists; any failure, absence included,
        // skips it.
        if (::getxattr(path.c_str(), list, nullptr, 0) < 0) {
            continue;
        }
        if (::removexattr(path.c_str(), list) == 0) {
            findings.push_back(path + " had an access control list (" + list + "); removed");
        } else {
            Log::error("access control list removal failed: " + path + ": " + std::strerror(errno));
        }
    }
}

} // namespace

std::vector<std::string> ensure(const Installation& installation,
                                const std::vector<std::string_view>& files) {
    std::vector<std::string> findings;
    for (const std::string_view file : files) {
        // Each directory from the installation's root down, then the file.
        const std::string root = installation.root().empty() ? "/" : installation.root();
        ensureOne(root, true, findings);
        // The search starts at 1 so the leading slash makes no empty prefix: for "/etc/hosts" the
        // loop visits /etc, and then the file itself is handled.
        for (std::size_t slash = file.find('/', 1); slash != std::string_view::npos;
             slash = file.find('/', slash + 1)) {
            ensureOne(installation.path(file.substr(0, slash)), true, findings);
        }
        ensureOne(installation.path(file), false, findings);
    }
    return findings;
}

} // namespace tarnvold::UserReadable
