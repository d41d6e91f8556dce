#pragma once

#include <string_view>

namespace tarnvold {

// Every file, socket, launchd label and marker of the current installation. Nothing in the
// system takes a path from the command line or the environment.
namespace Paths {
inline constexpr std::string_view root = "/usr/local/tarnvold";
inline constexpr std::string_view blocklists = "/usr/local/tarnvold/blocklists";
inline constexpr std::string_view domainsFile = "/usr/local/tarnvold/blocklists/domains.txt";
inline constexpr std::string_view dohFile = "/usr/local/tarnvold/blocklists/doh.txt";
inline constexpr std::string_view cidrsFile = "/usr/local/tarnvold/blocklists/cidrs.txt";
inline constexpr std::string_view processesFile = "/usr/local/tarnvold/blocklists/processes.txt";
inline constexpr std::string_view state = "/var/db/tarnvold";
inline constexpr std::string_view credentialFile = "/var/db/tarnvold/credential.json";
inline constexpr std::string_view tamperLog = "/var/db/tarnvold/tamper.log";
inline constexpr std::string_view socket = "/var/run/tarnvold.sock";
inline constexpr std::string_view hosts = "/etc/hosts";
inline constexpr std::string_view pfConf = "/etc/pf.conf";
inline constexpr std::string_view pfAnchor = "/etc/pf.anchors/tarnvold";
inline constexpr std::string_view pfAnchorName = "tarnvold";
inline constexpr std::string_view daemonLabel = "app.tarnvold.daemon";
inline constexpr std::string_view watchdogLabel = "app.tarnvold.watchdog";
inline constexpr std::string_view daemonPlist = "/Library/LaunchDaemons/app.tarnvold.daemon.plist";
inline constexpr std::string_view watchdogPlist =
    "/Library/LaunchDaemons/app.tarnvold.watchdog.plist";
inline constexpr std::string_view appAgentLabel = "app.tarnvold.menubar";
inline constexpr std::string_view appAgentPlist =
    "/Library/LaunchAgents/app.tarnvold.menubar.plist";
} // namespace Paths

// What the previous product (brenmoor) installed. Read-only knowledge for migration and clean-up.
namespace LegacyPaths {
inline constexpr std::string_view root = "/usr/local/brenmoor";
inline constexpr std::string_view blocklists = "/usr/local/brenmoor/blocklists";
inline constexpr std::string_view state = "/var/db/brenmoor";
inline constexpr std::string_view credentialFile = "/var/db/brenmoor/credential.json";
inline constexpr std::string_view socket = "/var/run/brenmoor.sock";
inline constexpr std::string_view pfAnchor = "/etc/pf.anchors/brenmoor";
inline constexpr std::string_view pfAnchorName = "brenmoor";
inline constexpr std::string_view daemonLabel = "com.brenmoor.daemon";
inline constexpr std::string_view watchdogLabel = "com.brenmoor.watchdog";
inline constexpr std::string_view daemonPlist = "/Library/LaunchDaemons/com.brenmoor.daemon.plist";
inline constexpr std::string_view watchdogPlist =
    "/Library/LaunchDaemons/com.brenmoor.watchdog.plist";
inline constexpr std::string_view appPlist = "/Library/LaunchAgents/com.brenmoor.app.plist";
// The dash in both begin markers is U+2014.
inline constexpr std::string_view hostsBeginMarker =
    "# >>> brenmoor begin \u2014 managed by com.brenmoor.daemon, edits are reverted >>>";
inline constexpr std::string_view hostsEndMarker = "# <<< brenmoor end <<<";
inline constexpr std::string_view pfConfBegin =
    "# >>> brenmoor begin \u2014 managed by com.brenmoor.daemon >>>";
inline constexpr std::string_view pfConfEnd = hostsEndMarker;
// The legacy daemon executable, whose presence (or that of its job file) marks an installation.
inline constexpr std::string_view daemonExecutable = "/usr/local/brenmoor/bin/brenmoord";

// True when the legacy daemon executable or its job file exists. Neither file is opened.
bool isPresent();
} // namespace LegacyPaths

} // namespace tarnvold
