#include "support/NetworkHelper.hpp"
#include "support/NetworkHelperPlatform.hpp"

#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace tarnvold::NetworkHelper {

// The file this process was started from, which stays that file even when its path is replaced.
std::string ownProgram() {
    return "/proc/self/exe";
}

void closeInheritedDescriptors() {
    ::close_range(3, ~0U, 0);
}

std::optional<std::string> becomeForGood(uid_t uid, gid_t gid) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        return "cannot become the unprivileged user";
    }
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    return std::nullopt;
}

} // namespace tarnvold::NetworkHelper
