#pragma once

#include "seal/Integrity.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tarnvold {

// Moving a user of the previous product (brenmoor) over: its guardian credential and state
// files, the list entries added by hand and its configuration are carried into this
// installation when the daemon starts, and the old installation is retired on the second tick,
// so that two blockers never fight over the hosts file and the packet filter. Nothing here
// reports failure or stops the daemon; every step that fails is skipped.
namespace Migration {

// The state files carried from the old state directory, in this order, each only when absent.
inline constexpr std::string_view stateFiles[] = {
    "credential.json",         "state.json",
    "manifest.json",           "tamper.log",
    "telemetry-identity.json", "telemetry-counters.json",
    "telemetry-last-sent"};

// Put before the entries carried into a list that already exists (266 bytes, no final line
// feed).
inline constexpr std::string_view carriedHeader =
    "\n# \u2500\u2500 Carried over from the previous installation "
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n"
    "# Entries you added by hand. Kept because extending the list is always\n"
    "# allowed, and a rename must not quietly undo your own decisions.";

// Where the old and the new installation keep what migration reads and writes.
struct Layout {
    std::string legacyExecutable; // /usr/local/brenmoor/bin/brenmoord
    std::string legacyDaemonPlist;
    std::string legacyRoot;       // /usr/local/brenmoor
    std::string legacyBlocklists; // /usr/local/brenmoor/blocklists
    std::string legacyState;      // /var/db/brenmoor
    std::string root;             // /usr/local/tarnvold
    std::string blocklists;       // /usr/local/tarnvold/blocklists
    std::string state;            // /var/db/tarnvold
    Integrity::Layout sealing;

    static Layout of(const Installation& installation);
};

// At every start of the daemon, before state.json is read: when an old installation is present,
// carries its state across and returns true.
bool runIfNeeded(const Layout& layout);

// Stops and deletes the old installation: its jobs, its hosts and pf.conf blocks, its files.
// The old files stay when something they hold has not reached this installation.
void retireLegacy(const Installation& installation);

// What a migration would carry, for --migration-dry-run: lines joined by line feeds, no final
// line feed. Only reads.
std::string dryRunReport(const Layout& layout);

// The steps of a migration, each on its own for tests.
bool legacyPresent(const Layout& layout);
void carryStateAcross(const Layout& layout);
// Creates to with the bytes of from and the mode, in one step, unless to already exists or
// from cannot be read.
void copyIfAbsent(const std::string& from, const std::string& to, mode_t mode);
// Appends the entries of the legacy list that the current one lacks, under carriedHeader.
void mergeList(const std::string& legacy, const std::string& into);
// Whether everything the old installation holds is also in this one: every old state file has
// its counterpart and every old list entry is in the current list.
bool carriedCompletely(const Layout& layout);

} // namespace Migration
} // namespace tarnvold
