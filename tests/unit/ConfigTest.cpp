#include "Config.hpp"

#include "CaseName.hpp"
#include "Wire.hpp"

#include <gtest/gtest.h>

namespace tarnvold {
namespace {

using test::PrintTo;

struct ConfigCase {
    const char* name;
    const char* text;
    Config expected;
};

Config with(void (*change)(Config&)) {
    Config config = Config::defaults();
    change(config);
    return config;
}

class ConfigDecoding : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigDecoding, TakesEachKeyOnItsOwnAndKeepsTheDefaultOtherwise) {
    EXPECT_EQ(Config::decode(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigDecoding,
    ::testing::Values(
        ConfigCase{"empty_object", "{}", Config::defaults()},
        ConfigCase{"empty_file", "", Config::defaults()},
        ConfigCase{"array", "[]", Config::defaults()},
        ConfigCase{"not_json", "tickInterval=10", Config::defaults()},
        ConfigCase{"truncated", R"({"tickInterval": 10, "blockVPNPorts": fal)", Config::defaults()},
        ConfigCase{"string_for_integer", R"({"tickInterval": "10"})", Config::defaults()},
        ConfigCase{"null_boolean", R"({"telemetryEnabled": null})", Config::defaults()},
        ConfigCase{"fraction_for_integer", R"({"maxUnlockMinutes": 7.5})", Config::defaults()},
        ConfigCase{"integer_too_large", R"({"tickInterval": 9223372036854775808})",
                   Config::defaults()},
        ConfigCase{"number_for_boolean", R"({"killBlockedProcesses": 0})", Config::defaults()},
        ConfigCase{"number_for_string", R"({"telemetryEndpoint": 5})", Config::defaults()},
        ConfigCase{"one_key_and_an_unknown_one", R"({"blockVPNPorts": false, "extra": 1})",
                   with([](Config& c) { c.blockVPNPorts = false; })},
        ConfigCase{"zero_tick_is_kept_as_written", R"({"tickInterval": 0})",
                   with([](Config& c) { c.tickInterval = 0; })},
        ConfigCase{"negative_minutes_are_kept_as_written", R"({"maxUnlockMinutes": -3})",
                   with([](Config& c) { c.maxUnlockMinutes = -3; })},
        ConfigCase{"bad_key_does_not_spoil_good_ones",
                   R"({"tickInterval": "x", "maxUnlockMinutes": 15, "blockAlternateDNS": false})",
                   with([](Config& c) {
                       c.maxUnlockMinutes = 15;
                       c.blockAlternateDNS = false;
                   })},
        ConfigCase{"every_key",
                   R"({"blockTunnelInterfaces": false, "blockVPNPorts": false,
                       "blockAlternateDNS": false, "killBlockedProcesses": false,
                       "enforceBrowserPolicy": false, "maxUnlockMinutes": 30,
                       "tickInterval": 2, "telemetryEnabled": true,
                       "telemetryEndpoint": "https://example.test/api/telemetry",
                       "listFeedURL": "https://feeds.test/f", "listFeedPublicKey": "KEY",
                       "listFeedHours": 3})",
                   Config{false, false, false, false, false, 30, 2, true,
                          "https://example.test/api/telemetry", "https://feeds.test/f", "KEY",
                          3}}),
    test::CaseName{});

TEST(Config, DefaultsMeanEveryLayerOnAndTelemetryOff) {
    const Config config = Config::defaults();
    EXPECT_TRUE(config.blockTunnelInterfaces);
    EXPECT_TRUE(config.blockVPNPorts);
    EXPECT_TRUE(config.blockAlternateDNS);
    EXPECT_TRUE(config.killBlockedProcesses);
    EXPECT_TRUE(config.enforceBrowserPolicy);
    EXPECT_EQ(config.maxUnlockMinutes, 60);
    EXPECT_EQ(config.tickInterval, 5);
    EXPECT_FALSE(config.telemetryEnabled);
    EXPECT_TRUE(config.telemetryEndpoint.starts_with("https://"));
    EXPECT_TRUE(config.telemetryEndpoint.ends_with("/api/telemetry"));
}

TEST(Config, EncodesAllTwelveKeysInTheirOrder) {
    nlohmann::ordered_json json;
    to_json(json, Config::defaults());
    EXPECT_EQ(Wire::compact(json),
              R"({"blockTunnelInterfaces":true,"blockVPNPorts":true,"blockAlternateDNS":true,)"
              R"("killBlockedProcesses":true,"enforceBrowserPolicy":true,"maxUnlockMinutes":60,)"
              R"("tickInterval":5,"telemetryEnabled":false,)"
              R"("telemetryEndpoint":"https:\/\/tarnvold.app\/api\/telemetry",)"
              R"("listFeedURL":"","listFeedPublicKey":"","listFeedHours":24})");
}

TEST(Config, EncodedConfigurationDecodesToTheSameRecord) {
    const Config custom{
        true,  false, true, false, true, 45, 1, true, "https://a.test/x", "https://feeds.test/f",
        "KEY", 6};
    nlohmann::ordered_json json;
    to_json(json, custom);
    EXPECT_EQ(Config::decode(Wire::compact(json)), custom);
}

struct StrengthCase {
    const char* name;
    std::string edited; // config.json after the edit; sealed are the defaults
    std::vector<std::string> weakened;
};

class ConfigStrength : public ::testing::TestWithParam<StrengthCase> {};

TEST_P(ConfigStrength, OnlyWeakeningsAreNamedAndPutBack) {
    const Config sealed;
    const Config edited = Config::decode(GetParam().edited);
    EXPECT_EQ(edited.weakeningsFrom(sealed), GetParam().weakened);
    const Config repaired = edited.noWeakerThan(sealed);
    EXPECT_TRUE(repaired.weakeningsFrom(sealed).empty());
    if (GetParam().weakened.empty()) {
        EXPECT_EQ(repaired, edited);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ConfigStrength,
    ::testing::Values(
        StrengthCase{"unchanged", "{}", {}},
        StrengthCase{
            "shorter_tick_and_unlock_limit", R"({"tickInterval":1,"maxUnlockMinutes":5})", {}},
        StrengthCase{"telemetry_switched_on", R"({"telemetryEnabled":true})", {}},
        StrengthCase{"unlock_limit_below_one_counts_as_one", R"({"maxUnlockMinutes":-7})", {}},
        StrengthCase{"tick_below_one_counts_as_one", R"({"tickInterval":0})", {}},
        StrengthCase{"every_switch_off",
                     R"({"blockTunnelInterfaces":false,"blockVPNPorts":false,)"
                     R"("blockAlternateDNS":false,"killBlockedProcesses":false,)"
                     R"("enforceBrowserPolicy":false})",
                     {"blockTunnelInterfaces", "blockVPNPorts", "blockAlternateDNS",
                      "killBlockedProcesses", "enforceBrowserPolicy"}},
        StrengthCase{"day_long_tick", R"({"tickInterval":86400})", {"tickInterval"}},
        StrengthCase{"century_of_unlock", R"({"maxUnlockMinutes":52560000})", {"maxUnlockMinutes"}},
        StrengthCase{"endpoint_at_a_resolver",
                     R"({"telemetryEndpoint":"https://1.1.1.1/x"})",
                     {"telemetryEndpoint"}},
        StrengthCase{
            "feed_added", R"({"listFeedURL":"https://feeds.test/f","listFeedPublicKey":"k"})", {}}),
    test::CaseName{});

// With a feed sealed: its URL and key stay, its hours may only get fewer.
const std::string sealedFeed =
    R"({"listFeedURL":"https://feeds.test/f","listFeedPublicKey":"KEY","listFeedHours":24)";

class FeedSettingsStrength : public ::testing::TestWithParam<StrengthCase> {};

TEST_P(FeedSettingsStrength, OnlyWeakeningsAreNamedAndPutBack) {
    const Config sealed = Config::decode(sealedFeed + "}");
    const Config edited = Config::decode(GetParam().edited);
    EXPECT_EQ(edited.weakeningsFrom(sealed), GetParam().weakened);
    const Config repaired = edited.noWeakerThan(sealed);
    EXPECT_TRUE(repaired.weakeningsFrom(sealed).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, FeedSettingsStrength,
    ::testing::Values(
        StrengthCase{"unchanged", sealedFeed + "}", {}},
        StrengthCase{"fetched_more_often", sealedFeed + R"(,"listFeedHours":6})", {}},
        StrengthCase{"hours_below_one_count_as_one", sealedFeed + R"(,"listFeedHours":-5})", {}},
        StrengthCase{
            "fetched_less_often", sealedFeed + R"(,"listFeedHours":48})", {"listFeedHours"}},
        StrengthCase{"url_changed",
                     R"({"listFeedURL":"https://other.test/f","listFeedPublicKey":"KEY"})",
                     {"listFeedURL"}},
        StrengthCase{"feed_removed", "{}", {"listFeedURL", "listFeedPublicKey"}},
        StrengthCase{"key_changed",
                     R"({"listFeedURL":"https://feeds.test/f","listFeedPublicKey":"OTHER"})",
                     {"listFeedPublicKey"}}),
    test::CaseName{});

} // namespace
} // namespace tarnvold
