#pragma once

#include "Credential.hpp"
#include "Installation.hpp"

#include <optional>
#include <string>

namespace tarnvold {

// Where the guardian credential lives: /var/db/tarnvold/credential.json. The daemon holds the
// record it loaded at start and puts the file back whenever it differs.
namespace CredentialStore {

// The stored credential; nothing when the file is missing, unreadable or does not decode.
std::optional<Credential> load(const Installation& installation);

// The file's bytes for a credential, as save writes them; nothing when it cannot be encoded.
std::optional<std::string> encode(const Credential& credential);

// Replaces the file atomically with the credential (mode 0600). False when it could not.
bool save(const Installation& installation, const Credential& credential);

// Whether anything at all stands at the credential's path (a file that does not decode too).
bool present(const Installation& installation);

} // namespace CredentialStore
} // namespace tarnvold
