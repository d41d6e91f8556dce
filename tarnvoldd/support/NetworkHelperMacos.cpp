#include "support/NetworkHelper.hpp"
#include "support/NetworkHelperPlatform.hpp"

#include <grp.h>
#include <libproc.h>
#include <unistd.h>

namespace tarnvold::NetworkHelper {

// The path the system keeps for this process's executable (not argv[0], which the starter
// chooses). Empty when the system does not say, which makes every helper fail to start.
std::string ownProgram() {
    char path[PROC_PIDPATHINFO_MAXSIZE];
    const int length = ::proc_pidpath(::getpid(), path, sizeof path);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

void closeInheritedDescriptors() {
    const int limit = ::getdtablesize();
    for (int fd = 3; fd < limit; ++fd) {
        ::close(fd);
    }
}

// setgid and setuid by root change the real, effective and saved ids alike. macOS has no flag
// against gaining privileges through a started program; the helper starts none.
std::optional<std::string> becomeForGood(uid_t uid, gid_t gid) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        return "cannot become the unprivileged user";
    }
    return std::nullopt;
}

} // namespace tarnvold::NetworkHelper
