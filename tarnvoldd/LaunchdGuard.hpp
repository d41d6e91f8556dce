#pragma once

#include <string>
#include <string_view>

namespace tarnvold {

// The two launchd jobs that guard each other, the daemon (KeepAlive) and the watchdog (every
// 30 seconds), and their removal on an authorised uninstall. No state; nothing fails outward.
namespace LaunchdGuard {

inline constexpr std::string_view executable = "/usr/local/tarnvold/bin/tarnvoldd";
inline constexpr std::string_view selfRemovalScriptPath = "/private/tmp/tarnvold-uninstall.sh";

// The job files, as XML property lists (owner root, group wheel, mode 0644), written atomically.
void writeDaemonPlist();
void writeWatchdogPlist();
std::string daemonPlistText();
std::string watchdogPlistText();

// The watchdog's check: restores the daemon's job file (missing or changed; a changed one is
// loaded again), loads the job when it is not, and restarts the daemon when it does not answer
// a status on its socket within a few seconds (stopped, hung, or its socket gone). Findings go
// to the tamper log only.
void ensureDaemonRunning();

// The daemon's check in every armed tick: restores the watchdog's job file (a tamper finding)
// and loads the job when it is not (silently).
void ensureWatchdogInstalled();

// Whether the supervisor has the job of that label loaded in the system domain.
bool isLoaded(std::string_view label);

// Loads a job file into the system domain, clears a disabled mark and starts the job now.
void bootstrap(const std::string& plistPath);

// The thirteen lines of the removal script, without a final line feed.
std::string selfRemovalScript();

// Writes the removal script (root's own file, mode 0700, never through a link or a file that
// someone else left at its name) and starts it in a session of its own, so that it outlives
// the daemon it removes. Returns at once: the script waits two seconds before it acts. False
// when the script could not be written or started.
bool scheduleSelfRemoval();

} // namespace LaunchdGuard
} // namespace tarnvold
