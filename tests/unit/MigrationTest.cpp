/*
 * Tests moving an old installation's state, configuration and block lists into a new one, using a
 * temporary directory for each side. Most tests go through a fixture whose `Layout` names the old
 * executable, old root, old lists, old state, new root, new lists, new state and sealing paths.
 * Each test creates only the new directories it needs. `mergeList` and `copyIfAbsent` are tested
 * alone. `runIfNeeded`, `carriedCompletely`, `legacyPresent` and `dryRunReport` then work over the
 * whole layout. The logged text and the sealed copies are checked after a run.
 */
#include "migration/Migration.hpp"

#include "Blocklist.hpp"
#include "CaseName.hpp"
#include "Files.hpp"
#include "QuietLogs.hpp"
#include "TempDirectory.hpp"
#include "support/Log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tarnvold {
namespace {

using test::CaseName;
using test::PrintTo;

// The result of `stat` is not checked. On a missing file this returns 0 from the zeroed struct,
// which fails any mode expectation.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// "<missing>" marks a file that could not be read, so a test can assert that nothing was written.
std::string read(const std::string& path) {
    return Files::read(path).value_or("<missing>");
}

// An old and a new installation side by side in a temporary directory.
class Migrating : public ::testing::Test {
protected:
    // Only the old side and the bare new root are made here. The new lists and new state
    // directories are left absent, so tests can check how migration behaves without them.
    void SetUp() override {
        for (const char* directory : {"old", "old/bin", "old/blocklists", "oldstate", "new"}) {
            ::mkdir(temp.file(directory).c_str(), 0755);
        }
        // The fields are filled in declaration order. The last member groups the new lists, the
        // sealed copies and the manifest file.
        layout = {temp.file("old/bin/brenmoord"),
                  temp.file("old.plist"),
                  temp.file("old"),
                  temp.file("old/blocklists"),
                  temp.file("oldstate"),
                  temp.file("new"),
                  temp.file("new/blocklists"),
                  temp.file("newstate"),
                  {temp.file("new/blocklists"), temp.file("new/.sealed"),
                   temp.file("newstate/manifest.json")}};
        // The old executable existing is what marks an old installation.
        // `NothingHappensWithoutAnOldInstallation` removes it to test the opposite case.
        temp.write("old/bin/brenmoord", "old daemon");
    }

    std::string oldList(const std::string& name, const std::string& text) {
        return temp.write("old/blocklists/" + name, text);
    }
    // The lists directory is created on first use; `mkdir` fails harmlessly when it already
    // exists.
    std::string newList(const std::string& name, const std::string& text) {
        ::mkdir(layout.blocklists.c_str(), 0755);
        return temp.write("new/blocklists/" + name, text);
    }

    test::TempDirectory temp;
    Migration::Layout layout;
};

// The header that carried entries go under is no entry itself: the list reader takes none of its
// lines, and it starts on a line of its own after the list's last entry.
TEST(MigrationText, TheHeaderIsNoEntryAndStandsApart) {
    // The header begins with a line feed and has no final one. It therefore always starts its own
    // line, and the caller adds the line feed that follows it.
    EXPECT_TRUE(Migration::carriedHeader.starts_with("\n# \u2500\u2500 Carried over"));
    EXPECT_FALSE(Migration::carriedHeader.ends_with("\n"));
    const std::string list = "shipped.example\n" + std::string(Migration::carriedHeader) + "\n";
    // The list reader must take "shipped.example" alone and none of the header's lines.
    EXPECT_EQ(Blocklist::entries(list), std::vector<std::string>{"shipped.example"});
}

TEST_F(Migrating, HandAddedEntriesAreAppendedUnderTheHeaderOnce) {
    // Legacy entries are a, b and c; the comment line is dropped and "  c  " is trimmed to c. The
    // current list already holds b, so 2 entries are carried: a and c. Because "b" has no final
    // line feed, one is added before the header.
    const std::string legacy = oldList("domains.txt", "a\nb\n# note\n  c  \n");
    const std::string current = newList("domains.txt", "# shipped\nb");
    Migration::mergeList(legacy, current);
    const std::string expected =
        "# shipped\nb\n" + std::string(Migration::carriedHeader) + "\na\nc\n";
    EXPECT_EQ(read(current), expected);
    // The merged file gets mode 0644, whatever mode the written file started with.
    EXPECT_EQ(modeOf(current), 0644u);
    EXPECT_NE(test::loggedText().find("INFO  carried 2 custom entries into domains.txt\n"),
              std::string::npos);
    // A second run finds nothing missing and leaves the file as it is.
    Migration::mergeList(legacy, current);
    // A second merge finds a and c already present and adds no second header, so the text is
    // identical.
    EXPECT_EQ(read(current), expected);
}

TEST_F(Migrating, AListWithoutCounterpartIsCopiedVerbatim) {
    const std::string legacy = oldList("custom.txt", "# mine\nx.test\n");
    // With no counterpart and no target directory, the merge writes nothing and does not fail.
    Migration::mergeList(legacy, temp.file("new/blocklists/custom.txt"));
    // The directory does not exist: nothing can be written, nothing breaks.
    EXPECT_EQ(read(temp.file("new/blocklists/custom.txt")), "<missing>");
    ::mkdir(layout.blocklists.c_str(), 0755);
    Migration::mergeList(legacy, temp.file("new/blocklists/custom.txt"));
    EXPECT_EQ(read(temp.file("new/blocklists/custom.txt")), "# mine\nx.test\n");
    EXPECT_EQ(modeOf(temp.file("new/blocklists/custom.txt")), 0644u);
}

TEST_F(Migrating, ACurrentListThatIsNotTextIsNeverReplaced) {
    const std::string legacy = oldList("domains.txt", "a\n");
    // The 0xff byte makes the current file not valid text. The merge must leave it as it is rather
    // than rewrite it.
    const std::string current = newList("domains.txt", "keep\xff\n");
    Migration::mergeList(legacy, current);
    EXPECT_EQ(read(current), "keep\xff\n");
}

TEST_F(Migrating, ALegacyListThatIsNotTextIsSkipped) {
    // A legacy list that is not valid text contributes nothing, and the current list is left
    // alone.
    const std::string legacy = oldList("domains.txt", "a\xff\n");
    const std::string current = newList("domains.txt", "b\n");
    Migration::mergeList(legacy, current);
    EXPECT_EQ(read(current), "b\n");
}

TEST_F(Migrating, CopyIfAbsentNeverOverwrites) {
    const std::string from = temp.write("oldstate/credential.json", "old");
    // The copy takes the mode passed in, here 0600, not the source's mode.
    Migration::copyIfAbsent(from, temp.file("copy.json"), 0600);
    EXPECT_EQ(read(temp.file("copy.json")), "old");
    EXPECT_EQ(modeOf(temp.file("copy.json")), 0600u);

    temp.write("existing.json", "new");
    Migration::copyIfAbsent(from, temp.file("existing.json"), 0600);
    EXPECT_EQ(read(temp.file("existing.json")), "new");

    // A missing source creates nothing at the target.
    Migration::copyIfAbsent(temp.file("nothing"), temp.file("none.json"), 0600);
    EXPECT_EQ(read(temp.file("none.json")), "<missing>");
}

// New state is created here, but only state.json is written into it. This shows what a full run
// carries over and what it leaves alone.
TEST_F(Migrating, CarriesStateListsAndConfigurationAndSealsTheResult) {
    temp.write("oldstate/credential.json", "old credential");
    temp.write("oldstate/state.json", "old state");
    temp.write("old/config.json", "{\"tickInterval\": 7}");
    oldList("domains.txt", "shipped.test\nmine.test\n");
    ::mkdir(layout.state.c_str(), 0700);
    temp.write("newstate/state.json", "new state");
    newList("domains.txt", "shipped.test\n");

    // `runIfNeeded` returns true because an old installation exists and migration ran.
    EXPECT_TRUE(Migration::runIfNeeded(layout));

    EXPECT_EQ(read(temp.file("newstate/credential.json")), "old credential");
    EXPECT_EQ(modeOf(temp.file("newstate/credential.json")), 0600u);
    // The new state.json already existed, so it keeps its own contents. The credential, which was
    // absent, is copied with mode 0600.
    EXPECT_EQ(read(temp.file("newstate/state.json")), "new state");
    EXPECT_EQ(read(temp.file("new/config.json")), "{\"tickInterval\": 7}");
    EXPECT_EQ(modeOf(temp.file("new/config.json")), 0644u);
    const std::string merged = read(temp.file("new/blocklists/domains.txt"));
    EXPECT_TRUE(merged.ends_with("\nmine.test\n"));
    // The merged list also gets a sealed copy, and the manifest records its digest. After that,
    // nothing is left uncarried.
    EXPECT_EQ(read(temp.file("new/.sealed/domains.txt")), merged);
    EXPECT_EQ(Integrity::readManifest(layout.sealing).at("domains.txt"), Integrity::digest(merged));
    EXPECT_TRUE(Migration::carriedCompletely(layout));
    EXPECT_NE(test::loggedText().find("legacy installation detected; migrating to " + layout.root),
              std::string::npos);
}

// Without the old executable, and with no job file yet, no old installation is detected. Old state
// therefore stays uncopied.
TEST_F(Migrating, NothingHappensWithoutAnOldInstallation) {
    ::unlink(layout.legacyExecutable.c_str());
    temp.write("oldstate/credential.json", "old credential");
    EXPECT_FALSE(Migration::runIfNeeded(layout));
    EXPECT_EQ(read(temp.file("newstate/credential.json")), "<missing>");
    EXPECT_EQ(Migration::dryRunReport(layout), "No previous installation found at " +
                                                   layout.legacyRoot +
                                                   " \u2014 nothing to migrate.");
    // The old job file alone also marks an installation.
    temp.write("old.plist", "<plist/>");
    // Once the job file is written, `legacyPresent` reports an installation even though the
    // executable is still gone.
    EXPECT_TRUE(Migration::legacyPresent(layout));
}

// `carriedCompletely` is false while the credential is missing from the new state. It stays false
// while the list entry is missing, and becomes true only once both have arrived.
TEST_F(Migrating, IncompleteWhenAStateFileOrAnEntryDidNotArrive) {
    temp.write("oldstate/credential.json", "old credential");
    oldList("domains.txt", "mine.test\n");
    EXPECT_FALSE(Migration::carriedCompletely(layout));
    ::mkdir(layout.state.c_str(), 0700);
    temp.write("newstate/credential.json", "new credential");
    EXPECT_FALSE(Migration::carriedCompletely(layout));
    newList("domains.txt", "mine.test\n");
    EXPECT_TRUE(Migration::carriedCompletely(layout));
}

TEST_F(Migrating, ReportListsStateAndCustomEntries) {
    temp.write("oldstate/credential.json", "c");
    temp.write("oldstate/tamper.log", "t");
    oldList("prefixes.txt", "www\n");
    oldList("domains.txt", "a\nb\nc\nd\ne\nf\ng\nshared\n");
    oldList("doh.txt", "9.9.9.9\n");
    oldList("notes.md", "ignored\n");
    newList("domains.txt", "shared\n");
    newList("prefixes.txt", "www\n");
    const std::string dash = " \u2014 ";
    EXPECT_EQ(Migration::dryRunReport(layout),
              "Previous installation found at " + layout.legacyRoot +
                  ".\n"
                  "\n"
                  "State that would be carried over:\n"
                  "  credential.json: present\n"
                  "  state.json: absent\n"
                  "  manifest.json: absent\n"
                  "  tamper.log: present\n"
                  "  telemetry-identity.json: absent\n"
                  "  telemetry-counters.json: absent\n"
                  "  telemetry-last-sent: absent\n"
                  "\n"
                  "Custom blocklist entries that would be preserved:\n"
                  "  doh.txt: 1" +
                  dash + "9.9.9.9\n  domains.txt: 7" + dash + "a, b, c, d, \u2026");
}

// With no new lists directory, nothing can be subtracted. Every old entry is therefore listed,
// under a heading that says so.
TEST_F(Migrating, ReportBeforeInstallingShowsEveryEntry) {
    oldList("domains.txt", "a\nb\n");
    const std::string report = Migration::dryRunReport(layout);
    EXPECT_TRUE(report.ends_with("\n\n" + layout.blocklists +
                                 " does not exist yet, so every entry below\n"
                                 "carries over. After installing, re-run this to see only your "
                                 "own additions.\n"
                                 "\n"
                                 "Entries in the previous installation:\n"
                                 "  domains.txt: 2 \u2014 a, b"))
        << report;
}

// "none" is shown both when the new lists already hold every old entry and when the old lists
// directory is gone.
TEST_F(Migrating, ReportSaysNoneWhenEverythingIsThere) {
    oldList("domains.txt", "a\n");
    newList("domains.txt", "a\n");
    EXPECT_TRUE(Migration::dryRunReport(layout).ends_with(
        "Custom blocklist entries that would be preserved:\n"
        "  none (the new lists already contain everything)"));
    ::unlink(temp.file("old/blocklists/domains.txt").c_str());
    ::rmdir(layout.legacyBlocklists.c_str());
    EXPECT_TRUE(Migration::dryRunReport(layout).ends_with(
        "  none (the new lists already contain everything)"));
}

} // namespace
} // namespace tarnvold
