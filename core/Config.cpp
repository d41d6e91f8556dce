#include "Config.hpp"

#include "Files.hpp"
#include "Wire.hpp"

namespace tarnvold {
namespace {

// Takes the key's value when it reads as the field's type; otherwise the field keeps what it has.
template <class Value, class Reader>
void take(const nlohmann::json& object, const char* key, Value& field, Reader read) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return;
    }
    if (auto value = read(*found)) {
        field = *std::move(value);
    }
}

} // namespace

Config Config::load() {
    const auto bytes = Files::read(path);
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
    take(json, "blockTunnelInterfaces", config.blockTunnelInterfaces, Wire::asBool);
    take(json, "blockVPNPorts", config.blockVPNPorts, Wire::asBool);
    take(json, "blockAlternateDNS", config.blockAlternateDNS, Wire::asBool);
    take(json, "killBlockedProcesses", config.killBlockedProcesses, Wire::asBool);
    take(json, "enforceBrowserPolicy", config.enforceBrowserPolicy, Wire::asBool);
    take(json, "maxUnlockMinutes", config.maxUnlockMinutes, Wire::asInt64);
    take(json, "tickInterval", config.tickInterval, Wire::asInt64);
    take(json, "telemetryEnabled", config.telemetryEnabled, Wire::asBool);
    take(json, "telemetryEndpoint", config.telemetryEndpoint, Wire::asString);
    return config;
}

std::string Config::installerText() const {
    nlohmann::ordered_json json;
    to_json(json, *this);
    return json.dump(2);
}

void to_json(nlohmann::ordered_json& json, const Config& config) {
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
}

} // namespace tarnvold
