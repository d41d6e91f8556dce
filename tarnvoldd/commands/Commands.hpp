#pragma once

// The commands of tarnvoldd, one function each; main only dispatches.

#include <string>
#include <vector>

namespace tarnvold::Commands {

using Arguments = std::vector<std::string>;

// --daemon: the enforcement loop. Returns only when it cannot run.
int daemon();
// --install [--stdin-password]: creates the guardian credential, seals the lists and writes the
// job files. An existing credential is never replaced: the rest is done, it says so, and the
// status is installKeptCredential.
int install(const Arguments& arguments);
inline constexpr int installKeptCredential = 3;
// --seal: re-seals the lists after the guardian password is given at the terminal.
int seal();
// --status: prints the daemon's status.
int status();
// --uninstall: asks for the guardian password at the terminal and sends the daemon the
// uninstall request.
int uninstall();

} // namespace tarnvold::Commands
