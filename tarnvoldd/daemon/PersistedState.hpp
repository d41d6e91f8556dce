#pragma once

#include "Installation.hpp"
#include "Wire.hpp"

#include <optional>
#include <string_view>

namespace tarnvold {

// The unlock window and the time of arming, kept in /var/db/tarnvold/state.json so that a
// restart neither ends an open window nor extends it.
struct PersistedState {
    std::optional<Timestamp> unlockedUntil;
    Timestamp armedSince;

    static constexpr std::string_view path = "/var/db/tarnvold/state.json";

    // How load found the file.
    enum class Found { missing, trusted, untrusted };

    // The file's record, or the defaults (armed since now) when it is missing, unreadable or does
    // not decode. A record without the keyed digest that save records beside it (written by
    // anyone but this program) grants no unlock window: armed. Never fails.
    static PersistedState load(const Installation& installation, Found* found = nullptr);
    static PersistedState decode(std::string_view bytes, Timestamp now);

    // Replaces the file atomically with the record (mode 0600) and records its keyed digest.
    // Errors are ignored.
    bool save(const Installation& installation) const;

    bool operator==(const PersistedState&) const = default;
};

void to_json(nlohmann::ordered_json& json, const PersistedState& state);
void from_json(const nlohmann::json& json, PersistedState& state);

} // namespace tarnvold
