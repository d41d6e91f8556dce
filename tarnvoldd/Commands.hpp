#pragma once

// The commands of tarnvoldd, one function each; main only dispatches.

#include <string>
#include <vector>

namespace tarnvold::Commands {

using Arguments = std::vector<std::string>;

// --daemon: the enforcement loop. Returns only when it cannot run.
int daemon();
// --install [--stdin-password]: creates the guardian credential and seals the lists.
int install(const Arguments& arguments);
// --seal: re-seals the lists after the guardian password is given at the terminal.
int seal();
// --status: prints the daemon's status.
int status();

} // namespace tarnvold::Commands
