#include "HostsFile.hpp"

#include "CaseName.hpp"

#include <gtest/gtest.h>

namespace tarnvold {
namespace {

using test::PrintTo;

const std::string begin(HostsFile::beginMarker);
const std::string end(HostsFile::endMarker);

std::string block(const std::vector<std::string>& names) {
    return HostsFile::renderBlock(names);
}

TEST(HostsFile, BlockMapsEachNameToBothUnroutableAddresses) {
    EXPECT_EQ(block({"a.test", "b.test"}),
              begin + "\n0.0.0.0\ta.test\n::\ta.test\n0.0.0.0\tb.test\n::\tb.test\n" + end);
    EXPECT_EQ(block({}), begin + "\n" + end);
    EXPECT_EQ(begin, "# >>> tarnvold begin \xE2\x80\x94 managed by app.tarnvold.daemon, edits "
                     "are reverted >>>");
}

TEST(HostsFile, NameHoldingAMarkerIsLeftOutSoTheBlockStaysWhole) {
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
    EXPECT_EQ(HostsFile::replacingBlock(GetParam().before, GetParam().block), GetParam().after);
}

const std::string localhost = "127.0.0.1\tlocalhost\n";
const std::string ab = block({"a.test", "b.test"});
const std::string c = block({"c.test"});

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
        Transform{"stray_begin_then_block_becomes_one_block", localhost + begin + "\n" + c + "\n",
                  ab, localhost + ab + "\n"},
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

TEST(HostsFile, ExtractFindsTheFirstCompleteBlock) {
    EXPECT_EQ(HostsFile::extractBlock(localhost + ab + "\n" + c), ab);
    EXPECT_FALSE(HostsFile::extractBlock(localhost + begin + "\n0.0.0.0\tx\n"));
    EXPECT_FALSE(HostsFile::extractBlock(end + "\n" + begin + "\n"));
    EXPECT_FALSE(HostsFile::extractBlock(""));
}

} // namespace
} // namespace tarnvold
