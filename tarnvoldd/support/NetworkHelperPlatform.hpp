#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

// What the network helper does differently on each platform (NetworkHelperLinux.cpp,
// NetworkHelperMacos.cpp).
namespace tarnvold::NetworkHelper {

// Closes every descriptor above standard error: the helper keeps none of the daemon's (its
// socket, its lock, its files).
void closeInheritedDescriptors();

// Gives up root for uid and gid for good: no supplementary groups, real, effective and saved ids
// all changed, and where the system has it no way to gain privileges again through a program it
// starts. Nothing when it went as it should; what failed otherwise.
std::optional<std::string> becomeForGood(uid_t uid, gid_t gid);

} // namespace tarnvold::NetworkHelper
