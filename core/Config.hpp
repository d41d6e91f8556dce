#pragma once

#include "Installation.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// The settings of config.json. Every field is always present after loading: a key that is
// missing or of the wrong type keeps its default, independently of the others.
struct Config {
    bool blockTunnelInterfaces = true;
    bool blockVPNPorts = true;
    bool blockAlternateDNS = true;
    bool killBlockedProcesses = true;
    bool enforceBrowserPolicy = true;
    std::int64_t maxUnlockMinutes = 60; // clamped by its user, not here
    std::int64_t tickInterval = 5;      // seconds; the timer uses at least 1
    bool telemetryEnabled = false;
    std::string telemetryEndpoint = std::string(defaultTelemetryEndpoint);
    // The list feed (see Feed): where it is published (https only; empty: none), the publisher's
    // public key in base64, and how many hours apart it is fetched (at least 1 counts).
    std::string listFeedURL{};
    std::string listFeedPublicKey{};
    std::int64_t listFeedHours = 24;

    static constexpr std::string_view path = "/usr/local/tarnvold/config.json";
    static constexpr std::string_view defaultTelemetryEndpoint =
        "https://tarnvold.app/api/telemetry";

    // The record of defaults.
    static Config defaults() { return Config{}; }

    // Reads config.json afresh (of the installation, or of the machine). Never fails: an
    // unreadable file, text that is not JSON or a top level that is not an object gives the
    // defaults.
    static Config load(const Installation& installation);

    // The same rules applied to the bytes of a configuration file.
    static Config decode(std::string_view bytes);

    // config.json as the installer writes it: every key in table order, one per line, indented
    // by two spaces, no line feed after the closing brace.
    std::string installerText() const;

    // The keys whose values here protect less than in other: a layer or rule switched off, a
    // longer tick, a longer unlock limit, another telemetry endpoint, a list feed's URL or key
    // changed or removed, a longer time between its fetches. Turning telemetry itself on or off
    // changes no protection, and neither does adding a feed where there was none. Values are
    // compared as they take effect (an unlock limit below 1 counts as 1, a tick interval is taken
    // between 1 and 86,400 seconds, a feed's hours between 1 and 87,600).
    std::vector<std::string> weakeningsFrom(const Config& other) const;

    // These settings with every weakened key put back to its value in other.
    Config noWeakerThan(const Config& other) const;

    // The hours between two fetches of the list feed as they take effect.
    std::int64_t effectiveListFeedHours() const;

    bool operator==(const Config&) const = default;
};

// All twelve keys, in the order of the fields above.
void to_json(nlohmann::ordered_json& json, const Config& config);

} // namespace tarnvold
