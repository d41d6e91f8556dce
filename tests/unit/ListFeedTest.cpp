#include "updates/ListFeed.hpp"

#include "CaseName.hpp"
#include "Files.hpp"
#include "Paths.hpp"
#include "QuietLogs.hpp"
#include "TempDirectory.hpp"
#include "seal/Integrity.hpp"
#include "seal/KeyedDigest.hpp"
#include "support/Directories.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tarnvold {
namespace {

using test::PrintTo;
using namespace std::chrono_literals;

const std::string url = "https://feeds.test/lists";

const Feed::KeyPair& publisher() {
    static const Feed::KeyPair pair = *Feed::generateKeyPair();
    return pair;
}

std::string feed(std::int64_t sequence, std::vector<std::string> domains,
                 std::vector<std::string> cidrs = {}, const Feed::KeyPair& key = publisher()) {
    Feed::Contents contents;
    contents.sequence = sequence;
    contents.made = *Wire::parseTimestamp("2026-12-14T01:00:00Z");
    contents.domains = std::move(domains);
    contents.cidrs = std::move(cidrs);
    return *Feed::make(key.secretPem, contents);
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

class ListFeedOnATemporaryInstallation : public ::testing::Test {
protected:
    void SetUp() override {
        ensureDirectories(installation);
        write("domains.txt", "casino.test\n");
        write("doh.txt", "");
        write("cidrs.txt", "192.0.2.0/24\n");
        settings.listFeedURL = url;
        settings.listFeedPublicKey = publisher().publicKey;
    }

    void write(const std::string& name, std::string_view text) {
        ASSERT_TRUE(Files::replace(list(name), text, {}).has_value());
    }
    std::string list(const std::string& name) const {
        return installation.path(Paths::blocklists) + "/" + name;
    }
    std::string read(const std::string& name) const { return Files::read(list(name)).value_or(""); }

    // A tick that starts a download, the download, and the tick that takes it, after later.
    Findings fetchAndTake(ListFeed& lists, std::chrono::hours later = 0h) {
        const auto now = FeedSchedule::Clock::now() + later;
        Findings findings = lists.tick(settings, now);
        lists.settle();
        const Findings taken = lists.tick(settings, now);
        findings.insert(findings.end(), taken.begin(), taken.end());
        return findings;
    }

    ListFeed::Fetch serving() {
        return [this](const std::string& asked, std::function<void(pid_t)>) {
            ++fetches;
            asked_.push_back(asked);
            return served;
        };
    }

    test::TempDirectory root;
    const Installation installation = Installation::under(root.path());
    Config settings;
    std::expected<std::string, std::string> served;
    int fetches = 0;
    std::vector<std::string> asked_;
};

TEST_F(ListFeedOnATemporaryInstallation, AVerifiedFeedAddsOnlyWhatIsNewAndSaysHowMuch) {
    served = feed(42, {"casino.test", "new-casino.test", "mirror.casino-two.test"},
                  {"192.0.2.0/24", "198.51.100.0/24"});
    ListFeed lists(installation, serving());
    EXPECT_TRUE(fetchAndTake(lists).empty());
    EXPECT_EQ(read("domains.txt"), "casino.test\n# from list feed 42\nnew-casino.test\n"
                                   "mirror.casino-two.test\n");
    EXPECT_EQ(read("cidrs.txt"), "192.0.2.0/24\n# from list feed 42\n198.51.100.0/24\n");
    EXPECT_EQ(read("doh.txt"), "");
    EXPECT_EQ(lists.record().sequence, 42);
    EXPECT_TRUE(lists.record().updatedAt.has_value());
    EXPECT_EQ(lists.record().lastFailure, std::nullopt);
    EXPECT_NE(test::loggedText().find("lists updated from feed 42: 2 domains, 1 network added"),
              std::string::npos);

    // The record survives a restart, and the seal takes the extension in.
    EXPECT_EQ(ListFeedRecord::load(installation), lists.record());
    Integrity::Memory sealed;
    Integrity::Lists verified;
    Integrity::verifyAndRepair(Integrity::Layout::of(installation), sealed, &verified);
    EXPECT_EQ(verified.at("domains.txt"), read("domains.txt"));
}

struct RefusedCase {
    const char* name;
    std::function<std::expected<std::string, std::string>()> served;
    const char* failure;
};

class ListFeedRefusals : public ListFeedOnATemporaryInstallation,
                         public ::testing::WithParamInterface<RefusedCase> {};

// After feed 42 was taken: whatever comes next changes no list, and is said once.
TEST_P(ListFeedRefusals, ChangeNothingAndAreSaidOnce) {
    served = feed(42, {"new-casino.test"});
    ListFeed lists(installation, serving());
    fetchAndTake(lists);
    const std::string domains = read("domains.txt");
    const std::string cidrs = read("cidrs.txt");
    const std::string logged = test::loggedText();

    served = GetParam().served();
    fetchAndTake(lists, 25h); // a day and its most jitter later
    fetchAndTake(lists, 50h); // and once more: the same cause is not said again
    EXPECT_EQ(fetches, 3);
    EXPECT_EQ(read("domains.txt"), domains);
    EXPECT_EQ(read("cidrs.txt"), cidrs);
    EXPECT_EQ(lists.record().sequence, 42);
    EXPECT_EQ(lists.record().lastFailure, GetParam().failure);
    const std::string added = test::loggedText().substr(logged.size());
    EXPECT_EQ(count(added, std::string("list update failed: ") + GetParam().failure), 1u) << added;
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, ListFeedRefusals,
    ::testing::Values(RefusedCase{"another_key",
                                  [] {
                                      static const Feed::KeyPair other = *Feed::generateKeyPair();
                                      return feed(43, {"more.test"}, {}, other);
                                  },
                                  "signature does not match"},
                      RefusedCase{"replayed", [] { return feed(42, {"new-casino.test"}); },
                                  "feed 42 is not newer than feed 42"},
                      RefusedCase{"older", [] { return feed(41, {"older.test"}); },
                                  "feed 41 is not newer than feed 42"},
                      RefusedCase{"truncated", [] { return feed(43, {"more.test"}).substr(0, 60); },
                                  "the feed is truncated or unsigned"},
                      RefusedCase{"download_failed",
                                  []() -> std::expected<std::string, std::string> {
                                      return std::unexpected("the server answered 404");
                                  },
                                  "the server answered 404"}),
    test::CaseName{});

TEST_F(ListFeedOnATemporaryInstallation, IsFetchedAtTheStartAndWhenItsSettingsChangeThenDaily) {
    served = feed(1, {"new-casino.test"});
    ListFeed lists(installation, serving());
    const auto start = FeedSchedule::Clock::now();
    fetchAndTake(lists);
    EXPECT_EQ(fetches, 1);
    lists.tick(settings, start + 23h);
    lists.settle();
    EXPECT_EQ(fetches, 1);

    // Another URL is another feed: fetched at once (the fake serves it under the old name).
    settings.listFeedURL = "https://feeds.test/other";
    lists.tick(settings, start + 23h);
    lists.settle();
    EXPECT_EQ(asked_, (std::vector<std::string>{url, "https://feeds.test/other"}));
    settings.listFeedURL = url;

    // No feed, no fetch; an address that is not https is a failure, not a fetch.
    settings.listFeedURL = "";
    lists.tick(settings, start + 100h);
    settings.listFeedURL = "http://feeds.test/lists";
    lists.tick(settings, start + 100h);
    lists.settle();
    EXPECT_EQ(fetches, 2);
    EXPECT_EQ(lists.record().lastFailure, "the feed's address is not an https URL");
    // Without a feed, nothing is failing any more.
    settings.listFeedURL = "";
    lists.tick(settings, start + 200h);
    EXPECT_EQ(lists.record().lastFailure, std::nullopt);
    EXPECT_EQ(ListFeedRecord::load(installation), lists.record());
}

TEST_F(ListFeedOnATemporaryInstallation, ItsRecordIsHeldToWhatItWrote) {
    served = feed(7, {"new-casino.test"});
    {
        ListFeed lists(installation, serving());
        fetchAndTake(lists);
        // A sequence number so high that no feed would be news again is put back.
        const std::string path = installation.path(ListFeedRecord::path);
        const std::string held = *Files::read(path);
        ASSERT_TRUE(Files::replace(path, R"({"sequence":9999999})", {.mode = 0600}));
        EXPECT_EQ(lists.tick(settings),
                  Findings{"list-feed.json was changed or removed; restored"});
        EXPECT_EQ(*Files::read(path), held);
        EXPECT_TRUE(lists.tick(settings).empty());
    }
    // Written by hand while no daemon ran: without its keyed digest it counts as no record.
    ASSERT_TRUE(Files::replace(installation.path(ListFeedRecord::path), R"({"sequence":9999999})",
                               {.mode = 0600}));
    ListFeed restarted(installation, serving());
    EXPECT_EQ(restarted.record().sequence, 0);
}

TEST(FeedSchedule, NeverFetchesTheSameFeedTwiceInAnHour) {
    using namespace std::chrono_literals;
    FeedSchedule schedule;
    Config settings;
    settings.listFeedURL = url;
    settings.listFeedHours = 0; // counts as 1
    const auto start = FeedSchedule::Clock::time_point{} + 1000h;
    EXPECT_TRUE(schedule.due(settings, start));
    schedule.attempted(settings, start, 1.0);
    EXPECT_FALSE(schedule.due(settings, start + 59min));
    settings.listFeedPublicKey = "changed"; // a change at the same URL waits out the hour
    EXPECT_FALSE(schedule.due(settings, start + 59min));
    EXPECT_TRUE(schedule.due(settings, start + 60min));
    schedule.attempted(settings, start + 60min, 1.0);
    // An hour and its most jitter (a tenth) later.
    EXPECT_FALSE(schedule.due(settings, start + 125min));
    EXPECT_TRUE(schedule.due(settings, start + 126min));
}

} // namespace
} // namespace tarnvold
