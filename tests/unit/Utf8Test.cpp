/*
 * Tests Utf8 decoding, validation and trimming. Each DecodeCase runs through both decodeLossy and
 * isValid, so one byte sequence pins down the replacement output and the validity verdict
 * together. A separate test fixes which characters trimHorizontalWhitespace removes.
 */
#include "Utf8.hpp"

#include "CaseName.hpp"

#include <gtest/gtest.h>

namespace tarnvold {
namespace {

using test::PrintTo;

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string decoded; // U+FFFD written as \xEF\xBF\xBD
    bool valid;
};

class Utf8Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decoding, ReplacesEachMaximalIllFormedSubpart) {
    EXPECT_EQ(Utf8::decodeLossy(GetParam().bytes), GetParam().decoded);
    EXPECT_EQ(Utf8::isValid(GetParam().bytes), GetParam().valid);
}

// Adjacent literals join at compile time, as in "a" FFFD "b". The "b" in the lone_ff case sits in
// its own literal because a hex escape would otherwise swallow the following hex digit.
#define FFFD "\xEF\xBF\xBD"

// The expected counts follow maximal ill-formed subparts. The overlong, surrogate and above_10FFFF
// bytes each get their own replacement, while a valid lead and continuation cut short by "x"
// become a single replacement.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Decoding,
    ::testing::Values(DecodeCase{"ascii", "plain text\n", "plain text\n", true},
                      DecodeCase{"multibyte", "\xE2\x80\x94 \xF0\x9F\x8E\xB2 \xC3\xA9",
                                 "\xE2\x80\x94 \xF0\x9F\x8E\xB2 \xC3\xA9", true},
                      DecodeCase{"lone_ff",
                                 "a\xFF"
                                 "b",
                                 "a" FFFD "b", false},
                      DecodeCase{"stray_continuation", "\x80\x80", FFFD FFFD, false},
                      DecodeCase{"overlong_slash", "\xC0\xAF", FFFD FFFD, false},
                      DecodeCase{"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD, false},
                      DecodeCase{"truncated_three_byte_is_one_subpart",
                                 "\xE2\x80"
                                 "x",
                                 FFFD "x", false},
                      DecodeCase{"truncated_at_end", "ok\xF0\x9F\x8E", "ok" FFFD, false},
                      DecodeCase{"above_10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD, false},
                      DecodeCase{"empty", "", "", true}),
    test::CaseName{});

// Only horizontal whitespace at either end is removed. CR and LF stay, inner spaces stay, and a
// string made only of such whitespace becomes empty.
TEST(Utf8, TrimsTabsAndUnicodeSpacesButNotLineBreaksOrOtherCharacters) {
    EXPECT_EQ(Utf8::trimHorizontalWhitespace("\t a.test \t"), "a.test");
    EXPECT_EQ(Utf8::trimHorizontalWhitespace("\xC2\xA0"
                                             "a.test\xE3\x80\x80"),
              "a.test");
    EXPECT_EQ(Utf8::trimHorizontalWhitespace("a b"), "a b");
    EXPECT_EQ(Utf8::trimHorizontalWhitespace("a.test\r"), "a.test\r");
    EXPECT_EQ(Utf8::trimHorizontalWhitespace("\na.test"), "\na.test");
    EXPECT_EQ(Utf8::trimHorizontalWhitespace(" \t "), "");
    // A multibyte character at the end that is not a space stays whole.
    EXPECT_EQ(Utf8::trimHorizontalWhitespace("caf\xC3\xA9 "), "caf\xC3\xA9");
}

} // namespace
} // namespace tarnvold
