/*
 * Tests a text block that begins and ends with marker lines, as the helper that removes it or puts
 * it in place understands it. The first test removes the block: a block exists only from a whole
 * begin line to the first end line after it, and blank-line runs are then collapsed. The second
 * test puts a new block where the old one was, or after the last line. Both tests use one
 * `managed` instance with fixed markers.
 */
#include "support/ManagedBlock.hpp"

#include <gtest/gtest.h>

namespace tarnvold {
namespace {

// Every case below depends on these two marker lines. A marker counts only when it fills its whole
// line, so the "keep # >>> begin" case finds no block.
constexpr ManagedBlock managed("# >>> begin", "# <<< end");

// Taken out, then blank-line runs collapsed, as the previous product's blocks leave the hosts
// file; nothing when there is no block to take out.
TEST(ManagedBlock, TakenOutFromItsBeginLineThroughItsEndLine) {
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> left;
    } cases[] = {
        {"in the middle", "a\n\n# >>> begin\nx\n# <<< end\n\nb\n", "a\n\nb\n"},
        {"runs elsewhere collapse too", "a\n\n\n\n\n# >>> begin\n# <<< end\nb\n\n\n\n",
         "a\n\nb\n\n"},
        {"no begin line", "a\n# <<< end\n", std::nullopt},
        {"an end line only before the begin line", "# <<< end\n# >>> begin\nx\n", std::nullopt},
        {"the first end line after the begin line", "# >>> begin\nx\n# <<< end\ny\n# <<< end\n",
         "\ny\n# <<< end\n"},
        {"a marker's text inside an owner's line is no marker", "keep # >>> begin\nx\n# <<< end\n",
         std::nullopt},
        {"the begin line nearest the end line", "# >>> begin\nmine\n# >>> begin\nx\n# <<< end\n",
         "# >>> begin\nmine\n\n"},
    };
    // A case with no `left` value has no block. For it, `locate` must find nothing and removal
    // must hand back the text unchanged, byte for byte, with no blank-line collapsing.
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        if (!each.left) {
            EXPECT_FALSE(managed.locate(each.text));
            EXPECT_EQ(managed.replacing(each.text, std::nullopt), each.text);
            continue;
        }
        // Worked case "in the middle": removing the three block lines leaves "a\n\n\nb\n".
        // `collapseBlankLines` then turns the run of two blank lines into one, giving "a\n\nb\n".
        EXPECT_EQ(collapseBlankLines(managed.replacing(each.text, std::nullopt)), each.left);
    }
}

TEST(ManagedBlock, PutInPlaceOrAfterTheLastLine) {
    const std::string block = "# >>> begin\nnew\n# <<< end";
    const struct {
        const char* name;
        std::string text;
        std::string after;
    } cases[] = {
        {"in place of the old one", "a\n# >>> begin\nold\n# <<< end\nb\n",
         "a\n# >>> begin\nnew\n# <<< end\nb\n"},
        {"after the last line", "a\nb\n", "a\nb\n# >>> begin\nnew\n# <<< end"},
        {"after a last line without its line feed", "a", "a\n# >>> begin\nnew\n# <<< end"},
        {"into an empty file", "", "# >>> begin\nnew\n# <<< end"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(managed.replacing(each.text, block), each.after) << each.name;
        // Extracting the block from the result must give back exactly the block that was put in.
        // This holds whether it replaced an old block or was appended, even to an empty file or to
        // one whose last line has no line feed.
        EXPECT_EQ(managed.extract(managed.replacing(each.text, block)), block) << each.name;
    }
}

} // namespace
} // namespace tarnvold
