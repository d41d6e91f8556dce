#include "PersistedState.hpp"

#include <gtest/gtest.h>

namespace tarnvold {
namespace {

Timestamp at(const char* text) {
    return *Wire::parseTimestamp(text);
}

TEST(PersistedState, DecodesTheFileOrFallsBackToArmedNow) {
    const Timestamp now = at("2026-05-05T10:00:00Z");
    const PersistedState defaults{std::nullopt, now};
    const std::vector<std::pair<std::string, PersistedState>> cases{
        {R"({"unlockedUntil":"2026-05-05T10:30:00Z","armedSince":"2026-05-01T08:00:00Z"})",
         {at("2026-05-05T10:30:00Z"), at("2026-05-01T08:00:00Z")}},
        {R"({"armedSince":"2026-05-01T08:00:00Z"})", {std::nullopt, at("2026-05-01T08:00:00Z")}},
        {R"({"unlockedUntil":null,"armedSince":"2026-05-01T08:00:00Z","x":1})",
         {std::nullopt, at("2026-05-01T08:00:00Z")}},
        {R"({"unlockedUntil":"2026-05-05T10:30:00Z"})", defaults},
        {R"({"armedSince":"2030-01-01T00:00:00.5Z"})", defaults},
        {R"({"unlockedUntil":"soon","armedSince":"2026-05-01T08:00:00Z"})", defaults},
        {"[]", defaults},
        {"{\"armedSince\":\"2026-05-01T08:", defaults},
        {"", defaults}};
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(PersistedState::decode(text, now), expected) << text;
    }
}

TEST(PersistedState, EncodesWholeSecondsAndLeavesOutAnAbsentWindow) {
    PersistedState state{std::nullopt, at("2026-05-01T08:00:00Z")};
    EXPECT_EQ(Wire::encode(state), "{\"armedSince\":\"2026-05-01T08:00:00Z\"}\n");
    state.unlockedUntil = at("2026-03-01T14:05:09Z") + std::chrono::milliseconds(730);
    EXPECT_EQ(Wire::encode(state), "{\"unlockedUntil\":\"2026-03-01T14:05:09Z\","
                                   "\"armedSince\":\"2026-05-01T08:00:00Z\"}\n");
}

} // namespace
} // namespace tarnvold
