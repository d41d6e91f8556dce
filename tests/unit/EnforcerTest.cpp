#include "Enforcer.hpp"

#include <gtest/gtest.h>

namespace tarnvold {
namespace {

TEST(Enforcer, LockoutDurationsReadAsTheUserSeesThem) {
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {0, "0s"},       {45, "45s"},      {59, "59s"},      {60, "1 min"},
        {299, "4 min"},  {1799, "29 min"}, {3599, "59 min"}, {3600, "1.0 h"},
        {5400, "1.5 h"}, {21599, "6.0 h"}, {21600, "6.0 h"}};
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(Enforcer::formatDuration(seconds), text) << seconds;
    }
}

TEST(Enforcer, UnlockMinutesAreClampedNeverRefused) {
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> cases{
        {15, 60, 15}, {0, 60, 1}, {-5, 60, 1}, {500, 60, 60},      {1000, 60, 60},
        {30, 0, 1},   {1, 1, 1},  {5, -3, 1},  {INT64_MIN, 60, 1}, {INT64_MAX, 60, 60}};
    for (const auto& [requested, maximum, minutes] : cases) {
        EXPECT_EQ(Enforcer::clampMinutes(requested, maximum), minutes)
            << requested << " with maximum " << maximum;
    }
}

} // namespace
} // namespace tarnvold
