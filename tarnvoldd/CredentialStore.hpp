#pragma once

#include "Credential.hpp"

#include <optional>

namespace tarnvold {

// Where the guardian credential lives: /var/db/tarnvold/credential.json, read fresh at every
// use and never cached.
namespace CredentialStore {

// The stored credential; nothing when the file is missing, unreadable or does not decode.
std::optional<Credential> load();

// Replaces the file atomically with the credential (mode 0600). Errors are ignored.
void save(const Credential& credential);

} // namespace CredentialStore
} // namespace tarnvold
