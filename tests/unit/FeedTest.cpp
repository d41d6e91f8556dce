/*
 * Tests signed feeds: a generated publisher key pair makes and signs feeds, and `verify` must
 * accept only untampered feeds signed by that key whose entries are additions of valid domains and
 * networks. The parameterised cases pair a feed builder with a key getter and the exact error
 * expected. The other tests cover the sequence check, what `make` refuses, and the entry rules of
 * `isDomain` and `isNetwork`.
 */
#include "Feed.hpp"

#include "CaseName.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tarnvold {
namespace {

using test::PrintTo;

// The function-local static generates one pair per process, so every case signs and checks with
// the same keys. The result of `generateKeyPair` is dereferenced without checking it.
const Feed::KeyPair& publisher() {
    static const Feed::KeyPair pair = *Feed::generateKeyPair();
    return pair;
}

const Feed::KeyPair& stranger() {
    static const Feed::KeyPair pair = *Feed::generateKeyPair();
    return pair;
}

// The reference contents: a `good` feed must verify to exactly this value.
Feed::Contents contents() {
    Feed::Contents contents;
    contents.sequence = 42;
    contents.made = *Wire::parseTimestamp("2026-12-14T01:00:00Z");
    contents.domains = {"new-casino.com", "xn--bcher-kva.bet"};
    contents.doh = {"192.0.2.53"};
    contents.cidrs = {"198.51.100.0/24", "2001:db8::/32"};
    return contents;
}

std::string goodFeed() {
    return *Feed::make(publisher().secretPem, contents());
}

// The signed text of a feed whose lines are the header's and then these, as a publisher could
// sign them by hand.
std::string signedBody(const std::string& lines) {
    return *Feed::sign(publisher().secretPem,
                       "tarnvold-feed 1\nsequence 42\nmade 2026-12-14T01:00:00Z\n" + lines);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// A feed with one character of its signature changed to another of the alphabet.
std::string otherSignature(std::string feed) {
    // The tenth character from the end lies in the signature. Swapping between 'A' and 'B' keeps
    // it in the alphabet, so only the signature check can fail.
    const std::size_t at = feed.size() - 10;
    feed[at] = feed[at] == 'A' ? 'B' : 'A';
    return feed;
}

struct VerifyCase {
    const char* name;
    std::function<std::string()> feed;
    std::function<std::string()> key;
    const char* error; // "" when the feed verifies as contents()
};

class FeedVerification : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(FeedVerification, TakesOnlyTheSignedAdditionsOfThePublisher) {
    const auto result = Feed::verify(GetParam().feed(), GetParam().key());
    // An empty error string marks a case that must verify.
    if (std::string(GetParam().error).empty()) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, contents());
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), GetParam().error);
    }
}

const auto publicKey = [] { return publisher().publicKey; };

INSTANTIATE_TEST_SUITE_P(
    Feed, FeedVerification,
    ::testing::Values(
        VerifyCase{"good", goodFeed, publicKey, ""},
        VerifyCase{"body_byte_changed",
                   [] { return replaced(goodFeed(), "new-casino.com", "new-casinp.com"); },
                   publicKey, "signature does not match"},
        VerifyCase{"header_byte_changed",
                   [] { return replaced(goodFeed(), "sequence 42", "sequence 43"); }, publicKey,
                   "signature does not match"},
        VerifyCase{"signature_byte_changed", [] { return otherSignature(goodFeed()); }, publicKey,
                   "signature does not match"},
        VerifyCase{"entry_appended_after_signing",
                   [] { return replaced(goodFeed(), "[cidrs]\n", "[cidrs]\n203.0.113.0/24\n"); },
                   publicKey, "signature does not match"},
        VerifyCase{"another_key", goodFeed, [] { return stranger().publicKey; },
                   "signature does not match"},
        VerifyCase{"key_not_base64", goodFeed, [] { return std::string("not a key"); },
                   "the public key is not an Ed25519 key in base64"},
        VerifyCase{"removal_line", [] { return signedBody("[domains]\n-new-casino.com\n"); },
                   publicKey, "line 5: a feed cannot remove entries"},
        VerifyCase{"processes_section", [] { return signedBody("[processes]\nfirefox\n"); },
                   publicKey, "line 4: a feed cannot name processes"},
        VerifyCase{"entry_not_a_domain", [] { return signedBody("[domains]\nbet 365.com\n"); },
                   publicKey, "line 5: \"bet 365.com\" is not a domain"},
        VerifyCase{"entry_not_a_network", [] { return signedBody("[cidrs]\n0.0.0.0/0\n"); },
                   publicKey, "line 5: \"0.0.0.0/0\" is not a network"},
        VerifyCase{"entry_before_a_section", [] { return signedBody("casino.com\n"); }, publicKey,
                   "line 4: \"casino.com\" before any section"},
        VerifyCase{"other_format",
                   [] {
                       // A feed correctly signed with a format number other than 1 is refused for
                       // its format, not its signature.
                       return *Feed::sign(publisher().secretPem,
                                          "tarnvold-feed 2\nsequence 42\nmade x\n");
                   },
                   publicKey, "the feed's format is not tarnvold-feed 1"},
        VerifyCase{"empty", [] { return std::string(); }, publicKey, "the download is empty"},
        VerifyCase{"truncated", [] { return goodFeed().substr(0, goodFeed().size() / 2); },
                   publicKey, "the feed is truncated or unsigned"},
        VerifyCase{"cut_inside_the_signature",
                   [] { return goodFeed().substr(0, goodFeed().size() - 5); }, publicKey,
                   "the feed is truncated or unsigned"},
        VerifyCase{"hundred_megabytes",
                   [] { return goodFeed() + std::string(100 * 1024 * 1024, 'x'); }, publicKey,
                   "the feed is larger than 16 MiB"}),
    test::CaseName{});

// A feed is news only if its sequence is above the stored one. An equal sequence is stale too, and
// the message names both numbers.
TEST(Feed, OnlyALargerSequenceNumberIsNews) {
    Feed::Contents feed = contents();
    EXPECT_EQ(Feed::staleness(feed, 41), std::nullopt);
    EXPECT_EQ(Feed::staleness(feed, 0), std::nullopt);
    EXPECT_EQ(Feed::staleness(feed, 42), "feed 42 is not newer than feed 42");
    EXPECT_EQ(Feed::staleness(feed, 43), "feed 42 is not newer than feed 43");
}

// An entry holding a line feed would read back as two lines, and sequence 0 is refused. A private
// key that is not PEM gives its own error.
TEST(Feed, MakeRefusesWhatItCouldNotReadBack) {
    Feed::Contents bad = contents();
    bad.domains.push_back("two\nlines.com");
    EXPECT_FALSE(Feed::make(publisher().secretPem, bad));
    bad = contents();
    bad.sequence = 0;
    EXPECT_FALSE(Feed::make(publisher().secretPem, bad));
    EXPECT_EQ(Feed::make("not a key", contents()).error(),
              "the private key is not an Ed25519 key in PEM");
}

// The first label is 64 characters, one beyond the 63 a DNS label may hold.
const std::string labelOf64 = "a" + std::string(63, 'b') + ".com";

struct EntryCase {
    const char* name;
    const char* text;
    bool domain;
    bool network;
};

class FeedEntries : public ::testing::TestWithParam<EntryCase> {};

// Domains must be lower case with no trailing dot and at least two labels. Networks must be no
// wider than /8 (IPv4) or /16 (IPv6), exclude loopback and carry a prefix length without leading
// zeros.
TEST_P(FeedEntries, AreDomainsOrNetworksThatCutNoMachineOff) {
    EXPECT_EQ(Feed::isDomain(GetParam().text), GetParam().domain);
    EXPECT_EQ(Feed::isNetwork(GetParam().text), GetParam().network);
}

INSTANTIATE_TEST_SUITE_P(
    Feed, FeedEntries,
    ::testing::Values(EntryCase{"domain", "stake.com", true, false},
                      EntryCase{"subdomain_with_hyphen", "live-eu.stake.com", true, false},
                      EntryCase{"international_name", "xn--bcher-kva.bet", true, false},
                      EntryCase{"top_level_domain_alone", "com", false, false},
                      EntryCase{"upper_case", "Stake.com", false, false},
                      EntryCase{"trailing_dot", "stake.com.", false, false},
                      EntryCase{"hyphen_at_label_end", "stake-.com", false, false},
                      EntryCase{"label_of_64", labelOf64.c_str(), false, false},
                      EntryCase{"address", "198.51.100.7", false, true},
                      EntryCase{"network", "198.51.100.0/24", false, true},
                      EntryCase{"ipv6_network", "2001:db8::/32", false, true},
                      EntryCase{"whole_internet", "0.0.0.0/0", false, false},
                      EntryCase{"wider_than_slash_8", "10.0.0.0/7", false, false},
                      EntryCase{"loopback", "127.0.0.1", false, false},
                      EntryCase{"ipv6_loopback", "::1", false, false},
                      EntryCase{"ipv6_wider_than_slash_16", "2000::/3", false, false},
                      EntryCase{"prefix_with_leading_zero", "198.51.100.0/024", false, false},
                      EntryCase{"prefix_too_long", "198.51.100.0/33", false, false}),
    test::CaseName{});

} // namespace
} // namespace tarnvold
