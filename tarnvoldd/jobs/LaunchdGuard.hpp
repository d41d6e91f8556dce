#pragma once

#include "Installation.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tarnvold {

// The two launchd jobs that guard each other, the daemon (KeepAlive) and the watchdog (every
// 30 seconds), and their removal on an authorised uninstall. No state; nothing fails outward.
namespace LaunchdGuard {

inline constexpr std::string_view executable = "/usr/local/tarnvold/bin/tarnvoldd";
inline constexpr std::string_view selfRemovalScriptPath = "/private/tmp/tarnvold-uninstall.sh";

// The job files, as XML property lists (owner root, group wheel, mode 0644), written atomically.
void writeDaemonPlist(const Installation& installation);
void writeWatchdogPlist(const Installation& installation);
std::string daemonPlistText();
std::string watchdogPlistText();

// The watchdog's check: restores the daemon's job file (missing or changed; a changed one is
// loaded again), loads the job when it is not, and restarts the daemon when it does not answer
// a status on its socket within a few seconds (stopped, hung, or its socket gone). Findings go
// to the tamper log only.
void ensureDaemonRunning(const Installation& installation);

// The daemon's check in every armed tick: restores the watchdog's job file (a tamper finding)
// and loads the job when it is not (silently).
void ensureWatchdogInstalled(const Installation& installation);

// Whether the supervisor has the job of that label loaded in the system domain.
bool isLoaded(const Installation& installation, std::string_view label);

// Loads a job file into the system domain, clears a disabled mark and starts the job now.
void bootstrap(const Installation& installation, const std::string& plistPath);

// The thirteen lines of the removal script, without a final line feed: both jobs and the app's
// agents booted out, every file of the installation removed, every path and program as the
// installation has it.
std::string selfRemovalScript(const Installation& installation);

// Writes the removal script (root's own file, mode 0700, never through a link or a file that
// someone else left at its name) and starts it in a session of its own, so that it outlives
// the daemon it removes. Returns at once with the script's gate: the script does nothing until
// the gate is released (or this process ends), then waits two seconds before it acts, so that
// the daemon can first answer the request that removes it. Nothing when the script could not be
// written or started.
std::shared_ptr<void> scheduleSelfRemoval(const Installation& installation);

} // namespace LaunchdGuard
} // namespace tarnvold
