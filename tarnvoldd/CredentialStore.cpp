#include "CredentialStore.hpp"

#include "Files.hpp"
#include "Paths.hpp"

namespace tarnvold::CredentialStore {

std::optional<Credential> load() {
    const auto bytes = Files::read(Paths::credentialFile);
    if (!bytes) {
        return std::nullopt;
    }
    try {
        return Wire::decode<Credential>(*bytes);
    } catch (const Wire::DecodingError&) {
        return std::nullopt;
    }
}

void save(const Credential& credential) {
    std::string bytes;
    try {
        bytes = Wire::encode(credential);
    } catch (const Wire::EncodingError&) {
        return;
    }
    // Never in place: a torn credential file would lock the guardian out for good.
    [[maybe_unused]] const auto ignored =
        Files::replace(std::string(Paths::credentialFile), bytes, {.mode = 0600});
}

} // namespace tarnvold::CredentialStore
