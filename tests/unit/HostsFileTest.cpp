/*
 * Tests the hosts-file editing: rendering the managed block between its markers, matching an
 * expected block held whole or by digest, replacing or removing the block while keeping the user's
 * lines, commenting listed names out of the owner's lines, and finding the first complete block.
 * The transforms are table-driven, each giving the text before, the block (or removal) and the
 * exact text after.
 */
#include "layers/hosts/HostsFile.hpp"

#include "CaseName.hpp"

#include <gtest/gtest.h>

namespace tarnvold {
namespace {

using test::PrintTo;

// A marker counts only as a whole line, as the transform cases show.
const std::string begin(HostsFile::beginMarker);
const std::string end(HostsFile::endMarker);

std::string block(const std::vector<std::string>& names) {
    return HostsFile::renderBlock(names);
}

// Each name gets two lines, IPv4 then IPv6. Markers sit on their own lines, and no line feed
// follows the end marker, so an empty block is two marker lines.
TEST(HostsFile, BlockMapsEachNameToBothUnroutableAddresses) {
    EXPECT_EQ(block({"a.test", "b.test"}),
              begin + "\n0.0.0.0\ta.test\n::\ta.test\n0.0.0.0\tb.test\n::\tb.test\n" + end);
    EXPECT_EQ(block({}), begin + "\n" + end);
    EXPECT_EQ(begin, "# >>> tarnvold begin \xE2\x80\x94 managed by app.tarnvold.daemon, edits "
                     "are reverted >>>");
}

// A small block is held as it is; a large one only by its length and digest. Either way any
// change is seen, and the text written is the block.
TEST(HostsFile, TheExpectedBlockSeesEveryChangeHeldOrDigested) {
    // 3 names render below `heldLimit`, so the block is held as text. 200000 names render above
    // it, so only length and digest are kept.
    for (const int count : {3, 200000}) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            names.push_back("casino-" + std::to_string(i) + ".example");
        }
        const std::string rendered = block(names);
        const HostsFile::ExpectedBlock expected([&] { return block(names); });
        EXPECT_EQ(rendered.size() > HostsFile::ExpectedBlock::heldLimit, count > 3);
        EXPECT_TRUE(expected.matches(rendered)) << count;
        std::string edited = rendered;
        // The middle byte is always changed, to 'x' unless it already is one.
        edited[edited.size() / 2] = edited[edited.size() / 2] == 'x' ? 'y' : 'x';
        EXPECT_FALSE(expected.matches(edited)) << count;
        // Dropping one byte must also fail to match, in both the held and the digested form.
        EXPECT_FALSE(expected.matches(rendered.substr(0, rendered.size() - 1))) << count;
        EXPECT_EQ(expected.text(), rendered) << count;
    }
}

TEST(HostsFile, NameHoldingAMarkerIsLeftOutSoTheBlockStaysWhole) {
    // The name holding the end marker is dropped, so the rendered text equals the block without
    // it, and extraction still finds the whole block.
    const std::string rendered = block({"a.test", "x" + end, "b.test"});
    EXPECT_EQ(rendered, block({"a.test", "b.test"}));
    EXPECT_EQ(HostsFile::extractBlock("user\n" + rendered + "\n"), rendered);
}

struct Transform {
    const char* name;
    std::string before;
    std::optional<std::string> block; // nothing: remove
    std::string after;
};

class HostsTransform : public ::testing::TestWithParam<Transform> {};

TEST_P(HostsTransform, KeepsTheUsersLinesAndLeavesOneBlock) {
    // The result keeps the user's lines, replaces or adds one block and ends with a line feed
    // after it.
    EXPECT_EQ(HostsFile::replacingBlock(GetParam().before, GetParam().block), GetParam().after);
}

const std::string localhost = "127.0.0.1\tlocalhost\n";
const std::string ab = block({"a.test", "b.test"});
const std::string c = block({"c.test"});

struct OwnerCase {
    const char* name;
    std::string before;
    std::string after;
    std::vector<std::string> taken;
};

class OwnerHostsLines : public ::testing::TestWithParam<OwnerCase> {};

// A listed name with a second address in the owner's lines would be reachable through it.
TEST_P(OwnerHostsLines, LoseListedNamesAndKeepTheRest) {
    const auto cleaned =
        HostsFile::withoutListedNames(GetParam().before, {"polymarket.com", "www.polymarket.com"});
    EXPECT_EQ(cleaned.text, GetParam().after);
    EXPECT_EQ(cleaned.names, GetParam().taken);
}

INSTANTIATE_TEST_SUITE_P(Files, OwnerHostsLines,
                         ::testing::Values(OwnerCase{"unlisted_lines_untouched",
                                                     localhost + "10.0.0.9 nas # box\n",
                                                     localhost + "10.0.0.9 nas # box\n",
                                                     {}},
                                           OwnerCase{"only_name_becomes_a_comment",
                                                     "127.0.0.2 polymarket.com\n" + localhost,
                                                     "# 127.0.0.2 polymarket.com\n" + localhost,
                                                     {"polymarket.com"}},
                                           OwnerCase{"other_names_and_comment_stay",
                                                     "10.0.0.9 nas WWW.Polymarket.com box # mine\n",
                                                     "10.0.0.9\tnas box # mine\n",
                                                     {"WWW.Polymarket.com"}},
                                           OwnerCase{"block_addresses_are_left_alone",
                                                     "0.0.0.0 polymarket.com\n:: polymarket.com",
                                                     "0.0.0.0 polymarket.com\n:: polymarket.com",
                                                     {}},
                                           OwnerCase{"name_in_a_comment_is_left_alone",
                                                     "# 1.2.3.4 polymarket.com\n",
                                                     "# 1.2.3.4 polymarket.com\n",
                                                     {}}),
                         test::CaseName{});

INSTANTIATE_TEST_SUITE_P(
    Files, HostsTransform,
    ::testing::Values(
        Transform{"appended_to_the_users_lines", localhost, ab, localhost + ab + "\n"},
        Transform{"missing_final_line_feed_gains_one", "127.0.0.1\tlocalhost", ab,
                  localhost + ab + "\n"},
        Transform{"empty_file_holds_only_the_block", "", ab, ab + "\n"},
        Transform{"users_line_inside_the_block_is_dropped",
                  localhost + begin + "\n0.0.0.0\ta.test\n1.2.3.4\tmine\n" + end + "\n", c,
                  localhost + c + "\n"},
        Transform{"stray_end_marker_stays_and_block_is_appended", localhost + end + "\n", c,
                  localhost + end + "\n" + c + "\n"},
        Transform{"stray_begin_marker_stays_above_the_appended_block", localhost + begin + "\n", c,
                  localhost + begin + "\n" + c + "\n"},
        Transform{"stray_begin_line_stays_outside_the_block", localhost + begin + "\n" + c + "\n",
                  ab, localhost + begin + "\n" + ab + "\n"},
        Transform{"stray_begin_above_the_users_lines_takes_none_of_them",
                  begin + "\n" + localhost + "10.0.0.9\tnas\n" + c + "\n", ab,
                  begin + "\n" + localhost + "10.0.0.9\tnas\n" + ab + "\n"},
        Transform{"deleted_end_marker_keeps_the_users_lines_below",
                  begin + "\n0.0.0.0\tc.test\n" + localhost, ab,
                  begin + "\n0.0.0.0\tc.test\n" + localhost + ab + "\n"},
        Transform{"marker_text_inside_a_line_is_no_marker",
                  "10.0.0.9\tnas " + begin + "\n" + localhost + end + "x\n", c,
                  "10.0.0.9\tnas " + begin + "\n" + localhost + end + "x\n" + c + "\n"},
        Transform{"only_the_first_of_two_blocks_is_replaced", ab + "\n" + ab + "\n", c,
                  c + "\n" + ab + "\n"},
        Transform{"removal_leaves_the_line_feed_after_the_block", localhost + ab + "\n",
                  std::nullopt, localhost + "\n"},
        Transform{"removal_without_a_block_changes_nothing", localhost, std::nullopt, localhost},
        Transform{"blank_line_runs_collapse_to_one", "a\n\n\n\n\nb\n", c, "a\n\nb\n" + c + "\n"},
        Transform{"bytes_that_are_not_utf8_are_kept", "10.0.0.1\tcaf\xE9\n\xFF\xFE\n", c,
                  "10.0.0.1\tcaf\xE9\n\xFF\xFE\n" + c + "\n"},
        Transform{"crlf_lines_are_kept", "127.0.0.1 localhost\r\n", c,
                  "127.0.0.1 localhost\r\n" + c + "\n"}),
    test::CaseName{});

// Extraction needs a begin marker followed by an end marker. An unterminated block, an end before
// a begin, or empty text gives nothing.
TEST(HostsFile, ExtractFindsTheFirstCompleteBlock) {
    EXPECT_EQ(HostsFile::extractBlock(localhost + ab + "\n" + c), ab);
    EXPECT_FALSE(HostsFile::extractBlock(localhost + begin + "\n0.0.0.0\tx\n"));
    EXPECT_FALSE(HostsFile::extractBlock(end + "\n" + begin + "\n"));
    EXPECT_FALSE(HostsFile::extractBlock(""));
}

} // namespace
} // namespace tarnvold
