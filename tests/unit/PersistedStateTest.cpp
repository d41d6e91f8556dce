#include "daemon/PersistedState.hpp"

#include "Files.hpp"
#include "TempDirectory.hpp"
#include "seal/KeyedDigest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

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

// A state that this program did not write (its keyed digest missing or not matching) grants no
// unlock window: the daemon starts armed.
TEST(PersistedState, OnlyAStateWithItsKeyedDigestIsTaken) {
    test::TempDirectory root;
    const auto installation = Installation::under(root.path());
    std::filesystem::create_directories(installation.path("/var/db/tarnvold"));
    const std::string file = installation.path(PersistedState::path);
    const Timestamp until = at("2200-01-01T00:00:00Z");
    PersistedState saved{until, at("2026-01-01T00:00:00Z")};
    saved.save(installation);
    PersistedState::Found found{};
    EXPECT_EQ(PersistedState::load(installation, &found).unlockedUntil, until);
    EXPECT_EQ(found, PersistedState::Found::trusted);

    const struct {
        const char* what;
        std::function<void()> edit;
    } cases[] = {{"written by hand",
                  [&] {
                      ASSERT_TRUE(Files::replace(file,
                                                 R"({"unlockedUntil":"2200-01-02T00:00:00Z",)"
                                                 R"("armedSince":"2026-01-01T00:00:00Z"})",
                                                 {.mode = 0600}));
                  }},
                 {"its keyed digest removed",
                  [&] { std::filesystem::remove(KeyedDigest::sidecarPath(file)); }},
                 {"another key", [&] {
                      ASSERT_TRUE(Files::replace(installation.path(KeyedDigest::keyFile),
                                                 std::string(32, 'x'), {.mode = 0600}));
                  }}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        saved.save(installation);
        each.edit();
        EXPECT_FALSE(PersistedState::load(installation, &found).unlockedUntil);
        EXPECT_EQ(found, PersistedState::Found::untrusted);
    }
}

} // namespace
} // namespace tarnvold
