/*
 * Loads and saves the daemon's persisted state (when an unlock window ends and when the block was
 * armed) as JSON through Wire. load sorts the file as missing, trusted or untrusted by its keyed
 * digest, and save writes the file before recording that digest. So a file changed by anything
 * other than save fails the check on the next load.
 */
#include "daemon/PersistedState.hpp"

#include "Files.hpp"
#include "seal/KeyedDigest.hpp"
#include "support/OwnedFiles.hpp"

namespace tarnvold {

PersistedState PersistedState::load(const Installation& installation, Found* found) {
    const auto now = std::chrono::system_clock::now();
    const std::string file = installation.path(path);
    const auto bytes = Files::read(file);
    // Trusted only when the digest recorded under the installation's key matches these exact
    // bytes; any other file is still decoded, but as untrusted.
    const Found how =
        !bytes ? Found::missing
               : (KeyedDigest::holds(installation.path(KeyedDigest::keyFile), file, *bytes)
                      ? Found::trusted
                      : Found::untrusted);
    if (found) {
        *found = how;
    }
    if (how == Found::missing) {
        return {std::nullopt, now};
    }
    PersistedState state = decode(*bytes, now);
    // For example, an unlockedUntil an hour ahead in an edited file is dropped, so the daemon
    // stays armed.
    if (how == Found::untrusted) {
        state.unlockedUntil.reset(); // armed; the time of arming is only shown
    }
    return state;
}

PersistedState PersistedState::decode(std::string_view bytes, Timestamp now) {
    try {
        return Wire::decode<PersistedState>(bytes);
    } catch (const Wire::DecodingError&) {
        // Bytes that do not decode give the same state as a missing file: armed since now.
        return {std::nullopt, now};
    }
}

bool PersistedState::save(const Installation& installation) const {
    std::string bytes;
    try {
        bytes = Wire::encode(*this);
    } catch (const Wire::EncodingError&) {
        return false;
    }
    // Written through a temporary file and a rename: a crash in the middle of a write leaves
    // the previous file, not a torn one.
    const std::string file = installation.path(path);
    if (!OwnedFiles::replace(file, bytes, {.mode = 0600})) {
        return false;
    }
    // The digest is recorded only once the new file is in place, so a failed write leaves the old
    // file and its old digest together.
    KeyedDigest::record(installation.path(KeyedDigest::keyFile), file, bytes);
    return true;
}

// unlockedUntil is left out while armed; from_json reads its absence back as no window.
void to_json(nlohmann::ordered_json& json, const PersistedState& state) {
    json = nlohmann::ordered_json::object();
    if (state.unlockedUntil) {
        json["unlockedUntil"] = Wire::formatTimestamp(*state.unlockedUntil);
    }
    json["armedSince"] = Wire::formatTimestamp(state.armedSince);
}

void from_json(const nlohmann::json& json, PersistedState& state) {
    state.unlockedUntil = Wire::optionalTimestampMember(json, "unlockedUntil");
    state.armedSince = Wire::timestampMember(json, "armedSince");
}

} // namespace tarnvold
