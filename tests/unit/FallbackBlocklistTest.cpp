/*
 * Tests the compiled-in fallback blocklists: their names, order, entry counts, lack of duplicates
 * and of a final line feed, the comment that opens the domains list, and how many host names they
 * expand to. It also checks the lists shipped in the source tree, which must each hold every
 * fallback entry and must not be empty.
 */
#include "seal/FallbackBlocklist.hpp"

#include "Blocklist.hpp"
#include "Files.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tarnvold {
namespace {

// An unknown list name gives an empty vector rather than a failure.
std::vector<std::string> fallbackEntries(std::string_view name) {
    const auto text = FallbackBlocklist::text(name);
    return text ? Blocklist::parseLines(*text) : std::vector<std::string>{};
}

// Contents come in this fixed order with these entry counts. Any other name, such as
// `config.json`, has no fallback text.
TEST(FallbackBlocklist, EveryListInItsOrderWithoutAFinalLineFeed) {
    const std::vector<std::pair<std::string, std::size_t>> expected{{"domains.txt", 27},
                                                                    {"prefixes.txt", 16},
                                                                    {"doh.txt", 15},
                                                                    {"cidrs.txt", 9},
                                                                    {"processes.txt", 15}};
    const auto& contents = FallbackBlocklist::contents();
    ASSERT_EQ(contents.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(contents[i].name, expected[i].first);
        EXPECT_FALSE(contents[i].text.ends_with('\n')) << contents[i].name;
        const auto entries = Blocklist::parseLines(contents[i].text);
        EXPECT_EQ(entries.size(), expected[i].second) << contents[i].name;
        // Collapsing the entries into a set keeps the count only if no entry repeats.
        EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()).size(), entries.size())
            << contents[i].name << " has a duplicate";
    }
    EXPECT_FALSE(FallbackBlocklist::text("config.json"));
}

TEST(FallbackBlocklist, DomainsStartWithTheRestoreComment) {
    const auto text = FallbackBlocklist::text("domains.txt");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("# Compiled-in fallback. Restored because the on-disk blocklist "
                                  "was destroyed.\n"));
}

// With 16 prefixes, each domain expands to itself plus one name per prefix, 17 in all, so 27
// domains give 459 names.
TEST(FallbackBlocklist, ExpandsToSeventeenNamesPerDomain) {
    Blocklist list;
    list.baseDomains = fallbackEntries("domains.txt");
    list.prefixes = fallbackEntries("prefixes.txt");
    EXPECT_EQ(list.expandedHostnames().size(), 27u * 17u);
}

// The shipped lists are installed in place of the fallback: each must hold at least what the
// fallback holds.
TEST(ShippedBlocklists, ContainEveryFallbackEntry) {
    for (const auto& file : FallbackBlocklist::contents()) {
        // `TARNVOLD_SOURCE_DIR` is set by the build and points at the source tree, where the
        // shipped lists live.
        const std::string path =
            std::string(TARNVOLD_SOURCE_DIR) + "/blocklists/" + std::string(file.name);
        const auto shipped = Blocklist::readLines(path);
        // An empty read means the file is missing or holds no entries; either way the test stops
        // for that list.
        ASSERT_FALSE(shipped.empty()) << path;
        const std::set<std::string> have(shipped.begin(), shipped.end());
        for (const std::string& entry : Blocklist::parseLines(file.text)) {
            EXPECT_TRUE(have.contains(entry)) << file.name << " lacks " << entry;
        }
    }
}

TEST(ShippedBlocklists, DomainsFileSaysWhatItIs) {
    const auto bytes = Files::read(std::string(TARNVOLD_SOURCE_DIR) + "/blocklists/domains.txt");
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->starts_with("#"));
    // The first byte is a comment mark, and the shipped domains list holds more than a thousand
    // entries.
    EXPECT_GT(Blocklist::parseLines(*bytes).size(), 1000u);
}

} // namespace
} // namespace tarnvold
