/*
 * Decodes config.json into a Config and compares two Configs key by key for settings that protect
 * less. decode starts from the defaults and overwrites only keys that are present and read as the
 * field's type; text Wire::parse rejects, or a top level that is not an object, gives the
 * defaults. A table of rules pairs, per key, a test of whether this config is weaker than another
 * with a copy of the other's value; weakeningsFrom and noWeakerThan both walk that table, so they
 * agree on which keys are weaker.
 */
#include "Config.hpp"

#include "Files.hpp"
#include "Wire.hpp"

#include <algorithm>

namespace tarnvold {
namespace {

// Takes the key's value when it reads as the field's type; otherwise the field keeps what it has.
template <class Value, class Reader>
void take(const nlohmann::json& object, const char* key, Value& field, Reader read) {
    // A missing key and a value that read returns nothing for both leave the field as it is, which
    // after Config{} is its default.
    const auto found = object.find(key);
    if (found == object.end()) {
        return;
    }
    if (auto value = read(*found)) {
        field = *std::move(value);
    }
}

} // namespace

Config Config::load(const Installation& installation) {
    const auto bytes = Files::read(installation.path(path));
    return bytes ? decode(*bytes) : defaults();
}

Config Config::decode(std::string_view bytes) {
    Config config;
    nlohmann::json json;
    try {
        json = Wire::parse(bytes);
    } catch (const Wire::DecodingError&) {
        return config;
    }
    if (!json.is_object()) {
        return config;
    }
    // Values are stored as read, with no clamping: a tickInterval of 0 is kept here, and only the
    // effective-value helpers below bound it when comparing.
    take(json, "blockTunnelInterfaces", config.blockTunnelInterfaces, Wire::asBool);
    take(json, "blockVPNPorts", config.blockVPNPorts, Wire::asBool);
    take(json, "blockAlternateDNS", config.blockAlternateDNS, Wire::asBool);
    take(json, "killBlockedProcesses", config.killBlockedProcesses, Wire::asBool);
    take(json, "enforceBrowserPolicy", config.enforceBrowserPolicy, Wire::asBool);
    take(json, "maxUnlockMinutes", config.maxUnlockMinutes, Wire::asInt64);
    take(json, "tickInterval", config.tickInterval, Wire::asInt64);
    take(json, "telemetryEnabled", config.telemetryEnabled, Wire::asBool);
    take(json, "telemetryEndpoint", config.telemetryEndpoint, Wire::asString);
    take(json, "listFeedURL", config.listFeedURL, Wire::asString);
    take(json, "listFeedPublicKey", config.listFeedPublicKey, Wire::asString);
    take(json, "listFeedHours", config.listFeedHours, Wire::asInt64);
    return config;
}

namespace {

// Limits below 1 count as 1, so 0 and -5 compare equal and lowering 0 to -5 is no weakening.
std::int64_t effectiveUnlockMinutes(std::int64_t minutes) {
    return std::max<std::int64_t>(minutes, 1);
}

// 0 becomes 1 and 100000 becomes 86400, so moving from 90000 to 100000 seconds is not reported.
std::int64_t effectiveTickInterval(std::int64_t seconds) {
    return std::clamp<std::int64_t>(seconds, 1, 86400);
}

// A setting of the feed that, once set, may not change: the feed's URL and its key. Setting one
// where there was none is taken.
bool changedOnceSet(const std::string& edited, const std::string& sealed) {
    // Sealed "" to edited "x" gives false; "x" to "" and "x" to "y" both give true.
    return !sealed.empty() && edited != sealed;
}

// One entry per key that can weaken protection: its name, whether this weakens it against
// other, and how to take other's value.
struct Rule {
    // In each function self is the config judged and other the reference; restore copies only its
    // own key, so no rule touches another's field.
    const char* key;
    bool (*weaker)(const Config& self, const Config& other);
    void (*restore)(Config& self, const Config& other);
};

// For a switch, weaker means off here while on in other; switching one on is never weaker.
#define TARNVOLD_SWITCH(field)                                                                     \
    Rule {                                                                                         \
#field, [](const Config& a,                                                                \
                   const Config& b) { return !a.field && b.field; },                               \
                                                                  [](Config & a,                   \
                                                                     const Config&                 \
                                                                         b) { a.field = b.field; } \
    }

// The table's order is the order of keys in weakeningsFrom's result. telemetryEnabled has no
// entry, so toggling it is never reported, while any difference in telemetryEndpoint, even to an
// empty one, is.
const Rule rules[] = {
    TARNVOLD_SWITCH(blockTunnelInterfaces),
    TARNVOLD_SWITCH(blockVPNPorts),
    TARNVOLD_SWITCH(blockAlternateDNS),
    TARNVOLD_SWITCH(killBlockedProcesses),
    TARNVOLD_SWITCH(enforceBrowserPolicy),
    Rule{"maxUnlockMinutes",
         [](const Config& a, const Config& b) {
             // The test uses effective values but restore copies the raw one: 120 against 60 is
             // weaker and puts back 60, while 0 against 1 is not weaker and stays 0.
             return effectiveUnlockMinutes(a.maxUnlockMinutes) >
                    effectiveUnlockMinutes(b.maxUnlockMinutes);
         },
         [](Config& a, const Config& b) { a.maxUnlockMinutes = b.maxUnlockMinutes; }},
    Rule{"tickInterval",
         [](const Config& a, const Config& b) {
             return effectiveTickInterval(a.tickInterval) > effectiveTickInterval(b.tickInterval);
         },
         [](Config& a, const Config& b) { a.tickInterval = b.tickInterval; }},
    Rule{
        "telemetryEndpoint",
        [](const Config& a, const Config& b) { return a.telemetryEndpoint != b.telemetryEndpoint; },
        [](Config& a, const Config& b) { a.telemetryEndpoint = b.telemetryEndpoint; }},
    Rule{"listFeedURL",
         [](const Config& a, const Config& b) {
             return changedOnceSet(a.listFeedURL, b.listFeedURL);
         },
         [](Config& a, const Config& b) { a.listFeedURL = b.listFeedURL; }},
    Rule{"listFeedPublicKey",
         [](const Config& a, const Config& b) {
             return changedOnceSet(a.listFeedPublicKey, b.listFeedPublicKey);
         },
         [](Config& a, const Config& b) { a.listFeedPublicKey = b.listFeedPublicKey; }},
    Rule{"listFeedHours",
         [](const Config& a, const Config& b) {
             return a.effectiveListFeedHours() > b.effectiveListFeedHours();
         },
         [](Config& a, const Config& b) { a.listFeedHours = b.listFeedHours; }},
};

#undef TARNVOLD_SWITCH

} // namespace

// 0 becomes 1 and 100000 becomes 87600, so the listFeedHours rule sees 0 and 1 as equal.
std::int64_t Config::effectiveListFeedHours() const {
    return std::clamp<std::int64_t>(listFeedHours, 1, 87600);
}

// Empty when nothing is weaker, including when this config is stricter than other.
std::vector<std::string> Config::weakeningsFrom(const Config& other) const {
    std::vector<std::string> keys;
    for (const Rule& rule : rules) {
        if (rule.weaker(*this, other)) {
            keys.emplace_back(rule.key);
        }
    }
    return keys;
}

// Every test reads *this, not result, and each restore sets a value equal in effect to other's, so
// result.weakeningsFrom(other) is empty.
Config Config::noWeakerThan(const Config& other) const {
    Config result = *this;
    for (const Rule& rule : rules) {
        if (rule.weaker(*this, other)) {
            rule.restore(result, other);
        }
    }
    return result;
}

// ordered_json keeps insertion order, and dump(2) indents by two spaces and appends no line feed.
std::string Config::installerText() const {
    nlohmann::ordered_json json;
    to_json(json, *this);
    return json.dump(2);
}

void to_json(nlohmann::ordered_json& json, const Config& config) {
    // Assigning an empty object first discards whatever json held before.
    json = nlohmann::ordered_json::object();
    json["blockTunnelInterfaces"] = config.blockTunnelInterfaces;
    json["blockVPNPorts"] = config.blockVPNPorts;
    json["blockAlternateDNS"] = config.blockAlternateDNS;
    json["killBlockedProcesses"] = config.killBlockedProcesses;
    json["enforceBrowserPolicy"] = config.enforceBrowserPolicy;
    json["maxUnlockMinutes"] = config.maxUnlockMinutes;
    json["tickInterval"] = config.tickInterval;
    json["telemetryEnabled"] = config.telemetryEnabled;
    json["telemetryEndpoint"] = config.telemetryEndpoint;
    json["listFeedURL"] = config.listFeedURL;
    json["listFeedPublicKey"] = config.listFeedPublicKey;
    json["listFeedHours"] = config.listFeedHours;
}

} // namespace tarnvold
