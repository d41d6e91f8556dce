#include "Blocklist.hpp"

#include "CaseName.hpp"
#include "TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace tarnvold {
namespace {

using test::PrintTo;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

struct GrammarCase {
    const char* name;
    std::string text;
    Lines entries;
};

class ListGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(ListGrammar, ReadsEntriesInFileOrder) {
    EXPECT_EQ(Blocklist::parseLines(GetParam().text), GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ListGrammar,
    ::testing::Values(
        GrammarCase{"plain", "a.test\nb.test\n", {"a.test", "b.test"}},
        GrammarCase{"no_final_line_feed", "a.test\nb.test", {"a.test", "b.test"}},
        GrammarCase{"blank_lines_dropped", "\n\na.test\n \t \n\nb.test\n\n", {"a.test", "b.test"}},
        GrammarCase{"comment_and_indented_comment", "# header\n   # indented\na.test", {"a.test"}},
        GrammarCase{"tab_and_space_each_side", "\t a.test \t\n", {"a.test"}},
        GrammarCase{"no_inline_comments", "a.test # remark\n", {"a.test # remark"}},
        GrammarCase{"hash_inside_is_kept", "a#b.test\n", {"a#b.test"}},
        GrammarCase{
            "duplicates_and_case_kept", "A.test\na.test\na.test\n", {"A.test", "a.test", "a.test"}},
        GrammarCase{"crlf_line_ends", "a.test\r\nb.test\r\n", {"a.test", "b.test"}},
        GrammarCase{"crlf_without_final_line_feed", "a.test\r\nb.test\r", {"a.test", "b.test"}},
        GrammarCase{"tabs_and_blank_lines", "\t x\t\n\n   \n#x\n y", {"x", "y"}},
        GrammarCase{"lone_cr_is_not_a_line_break", "a.test\rb.test\n", {"a.test\rb.test"}},
        // Written back one per line, each entry reads as itself.
        GrammarCase{"cr_before_trailing_space_is_trimmed", "a.test\r \r\n", {"a.test"}},
        GrammarCase{"leading_cr_is_trimmed", "\r a.test\n", {"a.test"}},
        GrammarCase{"non_breaking_space_trimmed",
                    "\xC2\xA0"
                    "a.test\xC2\xA0\n",
                    {"a.test"}},
        GrammarCase{
            "process_pattern_with_inner_space", "  Tor Browser.app  \n", {"Tor Browser.app"}},
        GrammarCase{"invalid_utf8_empties_the_list", "a.test\n\xFF\nb.test\n", {}},
        GrammarCase{"empty", "", {}}),
    test::CaseName{});

struct ExpansionCase {
    const char* name;
    Lines domains;
    Lines prefixes;
    Lines expected;
};

class HostnameExpansion : public ::testing::TestWithParam<ExpansionCase> {};

TEST_P(HostnameExpansion, GroupsByDomainAndDropsLaterDuplicates) {
    Blocklist list;
    list.baseDomains = GetParam().domains;
    list.prefixes = GetParam().prefixes;
    EXPECT_EQ(list.expandedHostnames(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, HostnameExpansion,
    ::testing::Values(
        ExpansionCase{"repeated_domain",
                      {"a.test", "b.test", "a.test"},
                      {"api"},
                      {"a.test", "api.a.test", "b.test", "api.b.test"}},
        ExpansionCase{"prefixed_name_listed_as_domain",
                      {"api.a.test", "a.test"},
                      {"api"},
                      {"api.a.test", "api.api.a.test", "a.test"}},
        ExpansionCase{"case_differs",
                      {"A.test", "a.test"},
                      {"www"},
                      {"A.test", "www.A.test", "a.test", "www.a.test"}},
        ExpansionCase{"prefix_order_kept",
                      {"a.test"},
                      {"www", "m", "api"},
                      {"a.test", "www.a.test", "m.a.test", "api.a.test"}},
        ExpansionCase{"repeated_prefix", {"a.test"}, {"www", "www"}, {"a.test", "www.a.test"}},
        ExpansionCase{"no_prefixes", {"a.test", "b.test", "a.test"}, {}, {"a.test", "b.test"}},
        ExpansionCase{"no_domains", {}, {"www", "api"}, {}}),
    test::CaseName{});

TEST(Blocklist, LoadsTheFiveFilesOfADirectory) {
    test::TempDirectory directory;
    directory.write("domains.txt", "# base domains\nbet.test\npoker.test\n");
    directory.write("prefixes.txt", "www\n");
    directory.write("doh.txt", "1.1.1.1\n2606:4700:4700::1111\n");
    directory.write("cidrs.txt", "198.51.100.0/24\n");
    directory.write("processes.txt", "openvpn\n");

    const Blocklist list = Blocklist::load(directory.path());

    EXPECT_THAT(list.baseDomains, ElementsAre("bet.test", "poker.test"));
    EXPECT_THAT(list.prefixes, ElementsAre("www"));
    EXPECT_THAT(list.dohTargets, ElementsAre("1.1.1.1", "2606:4700:4700::1111"));
    EXPECT_THAT(list.cidrs, ElementsAre("198.51.100.0/24"));
    EXPECT_THAT(list.processPatterns, ElementsAre("openvpn"));
    EXPECT_THAT(list.expandedHostnames(),
                ElementsAre("bet.test", "www.bet.test", "poker.test", "www.poker.test"));
}

TEST(Blocklist, MissingOrUnreadableFilesAreEmptyLists) {
    test::TempDirectory directory;
    directory.write("prefixes.txt", "www\napi\n");
    const std::string unreadable = directory.file("doh.txt");
    std::filesystem::create_directory(unreadable); // a directory where a file should be

    const Blocklist list = Blocklist::load(directory.path());

    EXPECT_THAT(list.baseDomains, IsEmpty());
    EXPECT_THAT(list.dohTargets, IsEmpty());
    EXPECT_THAT(list.prefixes, ElementsAre("www", "api"));
    EXPECT_THAT(list.expandedHostnames(), IsEmpty());
    EXPECT_THAT(Blocklist::readLines(directory.file("absent.txt")), IsEmpty());
}

} // namespace
} // namespace tarnvold
