// The sites the guardian let through: what is a site, what one covers, and the file that the
// daemon holds to what it last wrote.
#include "seal/AllowedSites.hpp"

#include "Files.hpp"
#include "TempDirectory.hpp"
#include "seal/KeyedDigest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace tarnvold {
namespace {

TEST(AllowedSites, WhatIsASiteAndItsOneWrittenForm) {
    const std::vector<std::pair<std::string, std::string>> sites{
        {"news.example.com", "news.example.com"},
        {"News.Example.COM.", "news.example.com"},
        {"*.example.com", "*.example.com"},
        {"*.Example.com.", "*.example.com"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"a-b.c_d.example", "a-b.c_d.example"},
    };
    for (const auto& [text, written] : sites) {
        const auto site = AllowedSites::parse(text);
        ASSERT_TRUE(site) << text << ": " << site.error();
        EXPECT_EQ(*site, written) << text;
    }
    const std::vector<std::pair<std::string, std::string>> refused{
        {"", "no name given"},
        {"example", "a single label is no site"},
        {"*.com", "a single label is no site"},
        {"*", "a wildcard stands only in front of a domain, as \"*.example.com\""},
        {"192.168.1.10", "an address is no site"},
        {"news.*.example.com", "a wildcard stands only in front of a domain, as \"*.example.com\""},
        {"*example.com", "a wildcard stands only in front of a domain, as \"*.example.com\""},
        {"**.example.com", "a wildcard stands only in front of a domain, as \"*.example.com\""},
        {"a..example.com", "a label is empty or longer than 63 characters"},
        {std::string(64, 'a') + ".com", "a label is empty or longer than 63 characters"},
        {std::string(250, 'a') + ".com", "longer than a name can be"},
        {"bücher.example", "only letters, digits and inner hyphens make a name (an "
                           "internationalised name in its \"xn--\" form)"},
        {"-a.example.com", "only letters, digits and inner hyphens make a name (an "
                           "internationalised name in its \"xn--\" form)"},
        {"news.example.com\nevil.com", "only letters, digits and inner hyphens make a name (an "
                                       "internationalised name in its \"xn--\" form)"},
    };
    for (const auto& [text, why] : refused) {
        const auto site = AllowedSites::parse(text);
        ASSERT_FALSE(site) << text;
        EXPECT_EQ(site.error(), why) << text;
    }
}

TEST(AllowedSites, ASiteCoversItsNameOrItsDomainAndNeverAParentOrASibling) {
    const std::vector<std::string> sites{"news.example.com", "*.example.org"};
    const std::vector<std::pair<std::string, bool>> names{
        {"news.example.com", true},    {"NEWS.example.com.", true},   {"example.com", false},
        {"a.news.example.com", false}, {"sports.example.com", false}, {"example.org", true},
        {"a.b.example.org", true},     {"badexample.org", false},     {"org", false},
    };
    for (const auto& [name, allowed] : names) {
        EXPECT_EQ(AllowedSites::allows(sites, name), allowed) << name;
    }
    // Whether an exception changes anything at all, against what the lists block.
    const std::vector<std::string> listed{"Example.com", "casino.example.net"};
    EXPECT_TRUE(AllowedSites::overlaps("news.example.com", listed));
    EXPECT_TRUE(AllowedSites::overlaps("*.example.net", listed)) << "a listed domain under it";
    EXPECT_TRUE(AllowedSites::overlaps("*.a.casino.example.net", listed));
    EXPECT_FALSE(AllowedSites::overlaps("example.net", listed));
    EXPECT_FALSE(AllowedSites::overlaps("*.other.org", listed));
}

TEST(AllowedSites, TheFileIsReadLineByLineAndWrittenSortedOnce) {
    std::size_t rejected = 0;
    EXPECT_EQ(AllowedSites::read("# a comment\nb.example.com\n\n *.A.example \nnot a site\n"
                                 "b.example.com\r\nexample\n",
                                 &rejected),
              (std::vector<std::string>{"*.a.example", "b.example.com"}));
    EXPECT_EQ(rejected, 2u);
    const std::string bytes =
        AllowedSites::render({"b.example.com", "*.a.example", "b.example.com"});
    EXPECT_TRUE(bytes.ends_with("\n*.a.example\nb.example.com\n")) << bytes;
    EXPECT_EQ(AllowedSites::read(bytes),
              (std::vector<std::string>{"*.a.example", "b.example.com"}));
}

class HeldSites : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root.path() + "/usr/local/tarnvold/blocklists");
        std::filesystem::create_directories(root.path() + "/var/db/tarnvold");
    }

    std::string file() const { return installation.path(AllowedSites::path); }
    bool digestHolds() const {
        return KeyedDigest::holds(installation.path(KeyedDigest::keyFile), file(),
                                  Files::read(file()).value_or(""));
    }

    test::TempDirectory root;
    const Installation installation = Installation::under(root.path());
};

TEST_F(HeldSites, AStartTrustsTheFileOnlyWithItsKeyedDigest) {
    AllowedSites::Held fresh(installation);
    EXPECT_EQ(fresh.load(), Findings{}) << "no file yet is no finding";
    EXPECT_TRUE(digestHolds());
    ASSERT_TRUE(fresh.add("news.example.com"));

    AllowedSites::Held restarted(installation);
    EXPECT_EQ(restarted.load(), Findings{});
    EXPECT_EQ(restarted.sites(), std::vector<std::string>{"news.example.com"});

    // Written with an editor while no daemon ran: the digest no longer holds, nothing is trusted.
    root.write("usr/local/tarnvold/blocklists/allowed.txt", "news.example.com\n*.example.com\n");
    AllowedSites::Held edited(installation);
    EXPECT_EQ(edited.load(),
              Findings{"allowed.txt does not carry its keyed digest; no site is allowed, the file "
                       "was written empty"});
    EXPECT_TRUE(edited.sites().empty());
    EXPECT_EQ(AllowedSites::trusted(installation), std::vector<std::string>{});
}

TEST_F(HeldSites, AddedByHandIsTakenOutTakenOutByHandIsTakenAndAnythingElseIsWrittenAgain) {
    AllowedSites::Held held(installation);
    held.load();
    ASSERT_TRUE(held.add("a.example.com"));
    ASSERT_TRUE(held.add("*.b.example.com"));
    const std::string written = *Files::read(file());
    Findings notices;
    EXPECT_EQ(held.check(notices), Findings{});

    root.write("usr/local/tarnvold/blocklists/allowed.txt", written + "*.example.com\n");
    EXPECT_EQ(held.check(notices),
              Findings{"allowed.txt: *.example.com added without the guardian; taken out again"});
    EXPECT_EQ(Files::read(file()), written);
    EXPECT_TRUE(digestHolds());
    EXPECT_TRUE(notices.empty());

    // Taking a site out only tightens the block: taken, its digest made anew.
    root.write("usr/local/tarnvold/blocklists/allowed.txt",
               AllowedSites::render({"a.example.com"}));
    EXPECT_EQ(held.check(notices), Findings{});
    EXPECT_EQ(notices,
              Findings{"allowed.txt: *.b.example.com taken out by hand; no longer allowed"});
    EXPECT_EQ(held.sites(), std::vector<std::string>{"a.example.com"});
    EXPECT_TRUE(digestHolds());

    // Removed, or its digest changed: written again, the site kept.
    notices.clear();
    std::filesystem::remove(file());
    EXPECT_EQ(held.check(notices),
              Findings{"allowed.txt or its keyed digest was changed or removed; restored"});
    EXPECT_EQ(held.sites(), std::vector<std::string>{"a.example.com"});
    std::filesystem::remove(KeyedDigest::sidecarPath(file()));
    EXPECT_EQ(held.check(notices),
              Findings{"allowed.txt or its keyed digest was changed or removed; restored"});
    EXPECT_TRUE(digestHolds());
    EXPECT_TRUE(notices.empty());
}

TEST_F(HeldSites, AnExceptionThatCannotBeWrittenIsNotHeld) {
    AllowedSites::Held held(installation);
    held.load();
    // A directory where the file's temporary copy goes: no write can succeed.
    std::filesystem::create_directories(file() + ".tmp." + std::to_string(::getpid()) + "/x");
    EXPECT_FALSE(held.add("a.example.com"));
    EXPECT_TRUE(held.sites().empty());
}

TEST_F(HeldSites, ASiteTakenOutByHandWhoseDigestCannotBeWrittenIsSaid) {
    AllowedSites::Held held(installation);
    held.load();
    ASSERT_TRUE(held.add("a.example.com"));
    root.write("usr/local/tarnvold/blocklists/allowed.txt", AllowedSites::render({}));
    std::filesystem::create_directories(file() + ".tmp." + std::to_string(::getpid()) + "/x");
    Findings notices;
    EXPECT_EQ(held.check(notices),
              Findings{"allowed.txt or its keyed digest was changed or removed; could not be "
                       "restored (the write failed)"});
    EXPECT_TRUE(held.sites().empty()) << "taking a site out tightens the block all the same";
}

} // namespace
} // namespace tarnvold
