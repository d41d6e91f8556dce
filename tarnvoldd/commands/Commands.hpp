#pragma once

// The commands of tarnvoldd, one function each; main only dispatches.

#include "Credential.hpp"
#include "Installation.hpp"

#include <optional>
#include <string>
#include <string_view>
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
// --allow NAME: lets a site through although a list names it, after the guardian password is
// given at the terminal; --disallow NAME takes such an exception back (no password: it only
// tightens the block). Through the running daemon, or on the files when none runs.
int allow(const Arguments& arguments);
int disallow(const Arguments& arguments);
// With no daemon running, the guardian's password is checked here (GuardianCheck.cpp).
// The credential to check a password against, or nothing when there is none or it is locked out
// (said on standard error).
std::optional<Credential> credentialToCheck(const Installation& installation);
// Whether password is the guardian's, the credential's count (and its lock-out) kept as the
// daemon keeps it; a wrong one is a tamper line (wrong) and said on standard error.
bool rightWithoutDaemon(const Installation& installation, Credential& credential,
                        const std::optional<std::string>& password, std::string_view wrong);
// --status: prints the daemon's status.
int status();
// --uninstall: asks for the guardian password at the terminal and sends the daemon the
// uninstall request.
int uninstall();

} // namespace tarnvold::Commands
