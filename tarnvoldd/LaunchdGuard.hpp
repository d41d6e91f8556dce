#pragma once

#include <string>
#include <string_view>

namespace tarnvold {

// The launchd jobs of the system and their removal on an authorised uninstall.
namespace LaunchdGuard {

inline constexpr std::string_view selfRemovalScriptPath = "/private/tmp/tarnvold-uninstall.sh";

// The eleven lines of the removal script, without a final line feed.
std::string selfRemovalScript();

// Writes the removal script (root's own file, mode 0700, never through a link or a file that
// someone else left at its name) and starts it in a session of its own, so that it outlives
// the daemon it removes. Returns at once: the script waits two seconds before it acts.
void scheduleSelfRemoval();

} // namespace LaunchdGuard
} // namespace tarnvold
