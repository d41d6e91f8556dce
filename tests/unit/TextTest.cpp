/*
 * Checks Text::urlHost against a table: user info, port, path and IPv6 brackets are stripped, and
 * non-URLs or an empty host yield nullopt.
 */
#include "Text.hpp"

#include <gtest/gtest.h>

namespace tarnvold {
namespace {

TEST(Text, UrlHostIsTheHostAloneOrNothing) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"https://tarnvold.app/api/telemetry", "tarnvold.app"},
        {"https://user@host.test:8443/x?y", "host.test"},
        {"https://[2001:db8::7]:443/api", "2001:db8::7"},
        {"not a url", std::nullopt},
        {"https:///path", std::nullopt},
    };
    for (const auto& [url, host] : cases) {
        EXPECT_EQ(Text::urlHost(url), host) << url;
    }
}

} // namespace
} // namespace tarnvold
