// The decision the name-service module makes for every lookup on the machine: which names are
// blocked, from the index the daemon writes, and from the plain list when the index is damaged.
#include "layers/hosts/NameIndex.hpp"

#include "Blocklist.hpp"
#include "Files.hpp"
#include "NameCases.hpp"
#include "NameLookup.h"
#include "TempDirectory.hpp"
#include "support/DomainForms.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tarnvold {
namespace {

using test::Case;
using test::cases;
using test::listed;
using test::longName;

TEST(NameIndex, ListedNamesAndEverythingUnderThemAreBlocked) {
    ASSERT_EQ(longName(118, "a", "bb.polymarket.com").size(), 253u);
    const std::string index = NameIndex::build(listed);
    for (const Case& each : cases()) {
        EXPECT_EQ(NameIndex::blocks(index, each.name), each.blocked) << each.name;
    }
}

TEST(NameIndex, TheModuleReadsTheFileAsTheDaemonBuiltIt) {
    test::TempDirectory directory;
    const std::string index = directory.write("names.index", NameIndex::build(listed));
    const std::string list = directory.write("domains.txt", "");
    for (const Case& each : cases()) {
        EXPECT_EQ(tarnvold_name_blocked(index.c_str(), list.c_str(), each.name.c_str()) == 1,
                  each.blocked)
            << each.name;
    }
}

// The guardian's exceptions, as the daemon answers and as the module reads them from the file; a
// damaged index loses them with everything else, and the plain list blocks.
TEST(NameIndex, TheGuardiansExceptionsLetThroughWhatTheyNameAndNothingAroundIt) {
    const std::string index = NameIndex::build(listed, test::allowed);
    test::TempDirectory directory;
    const std::string file = directory.write("names.index", index);
    const std::string list = directory.write("domains.txt", "polymarket.com\n");
    for (const Case& each : test::allowedCases()) {
        EXPECT_EQ(NameIndex::blocks(index, each.name), each.blocked) << each.name;
        EXPECT_EQ(tarnvold_name_blocked(file.c_str(), list.c_str(), each.name.c_str()) == 1,
                  each.blocked)
            << each.name;
    }
    // No list entry can pass for an exception: its record starts with a byte no name holds.
    EXPECT_TRUE(NameIndex::blocks(
        NameIndex::build({"polymarket.com", std::string("\0=", 2) + "news.polymarket.com"}),
        "news.polymarket.com"));
    std::string damaged = index;
    damaged[damaged.size() - 2] ^= 0x20;
    const std::string damagedFile = directory.write("damaged.index", damaged);
    EXPECT_EQ(tarnvold_name_blocked(damagedFile.c_str(), list.c_str(), "news.polymarket.com"), 1);
}

TEST(NameIndex, TheSameListsGiveTheSameBytesAndAnEmptyIndexBlocksNothing) {
    EXPECT_EQ(NameIndex::build(listed), NameIndex::build({listed.rbegin(), listed.rend()}));
    const std::string empty = NameIndex::build({});
    EXPECT_FALSE(NameIndex::blocks(empty, "polymarket.com"));
    test::TempDirectory directory;
    const std::string index = directory.write("names.index", empty);
    const std::string list = directory.write("domains.txt", "polymarket.com\n");
    EXPECT_EQ(tarnvold_name_blocked(index.c_str(), list.c_str(), "polymarket.com"), 0);
}

TEST(NameIndex, ManyNamesInOneBucketStillFitItsLimit) {
    std::vector<std::string> many;
    for (int i = 0; i < 50000; ++i) {
        many.push_back("site" + std::to_string(i) + "." + std::string(200, 'x') + ".test");
    }
    const std::string index = NameIndex::build(many);
    EXPECT_TRUE(NameIndex::blocks(index, "www.site49999." + std::string(200, 'x') + ".test"));
    EXPECT_FALSE(NameIndex::blocks(index, "site50000." + std::string(200, 'x') + ".test"));
}

// Whatever happens to the index, the module answers, and a listed name stays blocked: from the
// plain list when the index cannot be trusted.
TEST(NameIndex, ADamagedIndexFallsBackToThePlainList) {
    const std::string good = NameIndex::build(listed);
    std::string flipped = good;
    flipped[flipped.size() - 3] ^= 0x20; // a name's byte
    std::string bucketFlipped = good;
    bucketFlipped[64 + 8] ^= 0x01; // a bucket's length
    std::string random(good.size(), '\0');
    for (std::size_t i = 0; i < random.size(); ++i) {
        random[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    std::string badHeader = good;
    badHeader[12] ^= 0x04; // the bucket count
    std::string grown = good + "x";
    const std::vector<std::pair<std::string, std::string>> damaged{
        {"truncated to its header", good.substr(0, 64)},
        {"truncated in the middle", good.substr(0, good.size() / 2)},
        {"cut by one byte", good.substr(0, good.size() - 1)},
        {"a byte of a name changed", flipped},
        {"a bucket's length changed", bucketFlipped},
        {"its header changed", badHeader},
        {"longer than it says", grown},
        {"random bytes", random},
        {"empty", ""},
    };
    test::TempDirectory directory;
    const std::string list =
        directory.write("domains.txt", "# shipped\n  polymarket.com \r\nBet365.co.uk.\n");
    for (const auto& [what, bytes] : damaged) {
        const std::string index = directory.write("names.index", bytes);
        EXPECT_EQ(tarnvold_name_blocked(index.c_str(), list.c_str(), "www.polymarket.com"), 1)
            << what;
        EXPECT_EQ(tarnvold_name_blocked(index.c_str(), list.c_str(), "M.BET365.co.uk."), 1) << what;
        EXPECT_EQ(tarnvold_name_blocked(index.c_str(), list.c_str(), "notpolymarket.com"), 0)
            << what;
        EXPECT_FALSE(NameIndex::blocks(bytes, "example.org")) << what;
    }
    const std::string missing = directory.file("none.index");
    EXPECT_EQ(tarnvold_name_blocked(missing.c_str(), list.c_str(), "polymarket.com"), 1);
    EXPECT_EQ(tarnvold_name_blocked(directory.path().c_str(), list.c_str(), "polymarket.com"), 1)
        << "a directory at the index's path";
    EXPECT_EQ(tarnvold_name_blocked(missing.c_str(), missing.c_str(), "polymarket.com"), 0)
        << "neither file: nothing is installed";
}

TEST(NameIndex, EntriesThatNameNoDomainAreLeftOut) {
    EXPECT_EQ(DomainForms::of("Example.COM."), std::vector<std::string>{"example.com"});
    EXPECT_EQ(DomainForms::of("bücher.example"),
              (std::vector<std::string>{"xn--bcher-kva.example", "bücher.example"}));
    for (const std::string& entry :
         std::vector<std::string>{"", ".", "a b.test", "tab\t.test", std::string(254, 'a'),
                                  std::string("nul\0.test", 9)}) {
        EXPECT_TRUE(DomainForms::of(entry).empty()) << entry;
    }
}

// The module carries the shipped domains: with neither the index nor the list there (hidden by a
// mount, deleted), every shipped domain and every name under it is still blocked. A readable
// index decides alone, so that an unlock window's empty index lets them through.
TEST(NameIndex, WithNoFileAtAllTheShippedDomainsAreStillBlocked) {
    const auto shipped =
        Blocklist::parseLines(Files::read(TARNVOLD_SOURCE_DIR "/blocklists/domains.txt").value());
    ASSERT_GT(shipped.size(), 1000u);
    test::TempDirectory directory;
    const std::string missing = directory.path() + "/missing";
    for (const std::string& domain : shipped) {
        for (const std::string& name : {domain, "deep.www." + domain, domain + "."}) {
            EXPECT_EQ(tarnvold_name_blocked_or(missing.c_str(), missing.c_str(), name.c_str(),
                                               &tarnvold_shipped_names),
                      1)
                << name;
        }
    }
    for (const char* name :
         {"notpolymarket.com", "polymarket.com.example.org", "com", "example.org"}) {
        EXPECT_EQ(tarnvold_name_blocked_or(missing.c_str(), missing.c_str(), name,
                                           &tarnvold_shipped_names),
                  0)
            << name;
    }
    // Without the floor (the daemon's own checks), nothing is blocked then.
    EXPECT_EQ(tarnvold_name_blocked(missing.c_str(), missing.c_str(), "polymarket.com"), 0);
    const std::string empty = directory.write("names.index", NameIndex::build({}));
    EXPECT_EQ(tarnvold_name_blocked_or(empty.c_str(), missing.c_str(), "polymarket.com",
                                       &tarnvold_shipped_names),
              0);
}

} // namespace
} // namespace tarnvold
