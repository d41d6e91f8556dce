/*
 * Tests Integrity's sealing and per-tick repair over a temporary layout. The layout has a live
 * list directory, a sealed-copy directory, a manifest and a config file. The Sealed fixture writes
 * five lists and a config and seals them. check() calls verifyAndRepair with one Memory that
 * persists across calls in a test, as one daemon does across ticks. Tests edit the live lists, the
 * sealed copies, the manifest or the config, then compare the returned messages and the resulting
 * files. KeyedSeal adds a key and a floor of shipped entries, and checkAtStart passes a fresh
 * Memory to model a restart.
 */
#include "seal/Integrity.hpp"

#include "Blocklist.hpp"
#include "Config.hpp"
#include "Files.hpp"
#include "QuietLogs.hpp"
#include "TempDirectory.hpp"
#include "seal/FallbackBlocklist.hpp"
#include "seal/KeyedDigest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvold {
namespace {

class Sealed : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(directory.file("live").c_str(), 0755);
        layout = {directory.file("live"), directory.file("sealed"), directory.file("manifest.json"),
                  directory.file("config.json")};
        // The sealed config's tickInterval of 2 and blockVPNPorts of true are the baseline that
        // later weakening checks compare against.
        directory.write("config.json", R"({"tickInterval": 2, "blockVPNPorts": true})");
        write("domains.txt", "# lists\na.test\nb.test\n");
        write("prefixes.txt", "www\n");
        write("doh.txt", "1.1.1.1\n");
        // Eight entries, so removing seven later shows how the message names only the first five
        // of them.
        write("cidrs.txt", "10.0.0.1/32\n10.0.0.2/32\n10.0.0.3/32\n10.0.0.4/32\n10.0.0.5/32\n"
                           "10.0.0.6/32\n10.0.0.7/32\n10.0.0.8/32\n");
        write("processes.txt", "openvpn\n");
        Integrity::seal(layout);
    }

    // One tick's check by a daemon that remembers what it sealed.
    std::vector<std::string> check() { return Integrity::verifyAndRepair(layout, memory); }

    void write(const std::string& name, const std::string& text) {
        directory.write("live/" + name, text);
    }
    std::string live(const std::string& name) {
        return Files::read(layout.liveDirectory + "/" + name).value_or("");
    }
    std::string sealedCopy(const std::string& name) {
        return Files::read(layout.sealedDirectory + "/" + name).value_or("");
    }

    test::TempDirectory directory;
    Integrity::Layout layout;
    Integrity::Memory memory;
};

TEST_F(Sealed, SealCopiesEveryListAndRecordsItsDigest) {
    const auto manifest = Integrity::readManifest(layout);
    // Five lists plus config.json make six manifest entries.
    EXPECT_EQ(manifest.size(), 6u);
    // The digest covers the raw text, comment line included.
    EXPECT_EQ(manifest.at("domains.txt"), Integrity::digest("# lists\na.test\nb.test\n"));
    EXPECT_EQ(Integrity::digest(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    struct stat info {};
    ASSERT_EQ(::stat(layout.sealedDirectory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((layout.sealedDirectory + "/doh.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The first check fills the memory; the second shows that a remembered, untouched seal also
    // stays quiet.
    EXPECT_TRUE(check().empty());
    EXPECT_TRUE(check().empty());
}

TEST_F(Sealed, GrowingAListIsAcceptedAndSealed) {
    // Checking first puts the sealed text into memory before the edit.
    check();
    write("domains.txt", "# lists\na.test\nb.test\nc.test\n");
    EXPECT_TRUE(check().empty());
    EXPECT_EQ(sealedCopy("domains.txt"), "# lists\na.test\nb.test\nc.test\n");
    EXPECT_EQ(Integrity::readManifest(layout).at("domains.txt"),
              Integrity::digest("# lists\na.test\nb.test\nc.test\n"));
    EXPECT_TRUE(check().empty());
}

TEST_F(Sealed, RemovedEntriesAreRevertedAndReported) {
    // Keeping one of eight entries removes seven.
    write("cidrs.txt", "10.0.0.8/32\n");
    const auto messages = check();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "cidrs.txt: reverted removal of 7 entries (10.0.0.1/32, 10.0.0.2/32, "
                           "10.0.0.3/32, 10.0.0.4/32, 10.0.0.5/32)");
    EXPECT_EQ(live("cidrs.txt"), sealedCopy("cidrs.txt"));
    struct stat info {};
    ASSERT_EQ(::stat((layout.liveDirectory + "/cidrs.txt").c_str(), &info), 0);
    // A restored live list gets mode 0644, while sealed copies are 0600 inside a 0700 directory.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(Sealed, DeletedListIsRecreatedFromItsSeal) {
    ::unlink((layout.liveDirectory + "/processes.txt").c_str());
    // A deleted list counts as removing all its entries, here the single one.
    EXPECT_EQ(check(),
              std::vector<std::string>{"processes.txt: reverted removal of 1 entries (openvpn)"});
    EXPECT_EQ(live("processes.txt"), "openvpn\n");
}

TEST_F(Sealed, EntriesAddedInTheSameEditAsARemovalAreKept) {
    write("domains.txt", "a.test\nnew.test\n");
    EXPECT_EQ(check(), std::vector<std::string>{"domains.txt: reverted removal of 1 entries "
                                                "(b.test)"});
    // The sealed text, comment included, is restored first, and the newly added entry follows it.
    EXPECT_EQ(live("domains.txt"), "# lists\na.test\nb.test\nnew.test\n");
    EXPECT_EQ(sealedCopy("domains.txt"), live("domains.txt"));
}

TEST_F(Sealed, ListsSavedWithCarriageReturnsAreAnExtension) {
    // The same entries with CRLF endings, plus one, count as growth. The file is kept byte for
    // byte, CRs included.
    write("domains.txt", "# lists\r\na.test\r\nb.test\r\nnew.test\r\n");
    EXPECT_TRUE(check().empty());
    EXPECT_EQ(live("domains.txt"), "# lists\r\na.test\r\nb.test\r\nnew.test\r\n");
    EXPECT_EQ(sealedCopy("domains.txt"), live("domains.txt"));
}

TEST_F(Sealed, AListThatIsNoLongerUtf8HasLostEveryEntry) {
    // The invalid byte makes the list read as having no entries. Both sealed entries therefore
    // count as removed, and the added c.test is lost with the revert.
    write("domains.txt", "# lists\na.test\nb.test\nc.test\n\xFF\n");
    EXPECT_EQ(check(), std::vector<std::string>{"domains.txt: reverted removal of 2 entries "
                                                "(a.test, b.test)"});
    EXPECT_EQ(live("domains.txt"), "# lists\na.test\nb.test\n");
    EXPECT_EQ(sealedCopy("domains.txt"), "# lists\na.test\nb.test\n");
}

// Nothing is remembered yet, so a changed sealed copy cannot be trusted. The list is rebuilt as
// the fallback text, a newline, then the live entries without their comment line.
TEST_F(Sealed, ModifiedSealedCopyAtStartIsMergedWithTheFallbackAndTheLiveList) {
    directory.write("sealed/domains.txt", "# emptied\n");
    const auto messages = check();
    EXPECT_EQ(messages, std::vector<std::string>{
                            "domains.txt: sealed copy was modified, restoring from fallback"});
    const std::string fallback(*FallbackBlocklist::text("domains.txt"));
    EXPECT_EQ(live("domains.txt"), fallback + "\na.test\nb.test\n");
    EXPECT_EQ(sealedCopy("domains.txt"), live("domains.txt"));
    EXPECT_EQ(Integrity::readManifest(layout).at("domains.txt"),
              Integrity::digest(live("domains.txt")));
}

// With neither a sealed copy nor a manifest entry to compare against, the live list is sealed as
// it stands and the manifest is rewritten with all six.
TEST_F(Sealed, NothingSealedBeforeIsSealedWithoutAMessage) {
    ::unlink((layout.sealedDirectory + "/prefixes.txt").c_str());
    ::unlink(layout.manifestPath.c_str());
    write("prefixes.txt", "www\napi\n");
    EXPECT_TRUE(check().empty());
    EXPECT_EQ(sealedCopy("prefixes.txt"), "www\napi\n");
    EXPECT_EQ(Integrity::readManifest(layout).size(), 6u);
}

// With the daemon's memory, no combination of edits to the live list, its sealed copy and the
// manifest makes a removal stick.
TEST_F(Sealed, EditingTheSealAlongWithTheListIsUndone) {
    // This check fills the memory. That memory is what still catches the removal after the copy
    // and the manifest are edited to agree with the list.
    ASSERT_TRUE(check().empty());
    const std::string sealedBefore = sealedCopy("cidrs.txt");
    write("cidrs.txt", "10.0.0.1/32\n");
    directory.write("sealed/cidrs.txt", "10.0.0.1/32\n");
    // The manifest is recomputed from the edited sealed copy, so the three files agree with one
    // another.
    Integrity::writeManifest(layout);
    const auto messages = check();
    ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[0], "cidrs.txt: sealed copy was modified; restored");
    EXPECT_TRUE(messages[1].starts_with("cidrs.txt: reverted removal of 7 entries ("));
    EXPECT_EQ(messages[2], "manifest.json was missing or modified; rewritten");
    EXPECT_EQ(live("cidrs.txt"), sealedBefore);
    EXPECT_EQ(sealedCopy("cidrs.txt"), sealedBefore);
    EXPECT_EQ(Integrity::readManifest(layout).at("cidrs.txt"), Integrity::digest(sealedBefore));

    ::unlink((layout.sealedDirectory + "/doh.txt").c_str());
    // A missing sealed copy and an emptied list give two messages: the copy restored, then the one
    // entry put back.
    write("doh.txt", "");
    EXPECT_EQ(check(), (std::vector<std::string>{"doh.txt: sealed copy was missing; restored",
                                                 "doh.txt: reverted removal of 1 entries "
                                                 "(1.1.1.1)"}));
    EXPECT_EQ(live("doh.txt"), "1.1.1.1\n");

    // A manifest with no entries is treated as modified and rewritten in full.
    directory.write("manifest.json", "{}");
    EXPECT_EQ(check(),
              std::vector<std::string>{"manifest.json was missing or modified; rewritten"});
    EXPECT_EQ(Integrity::readManifest(layout).size(), 6u);
}

// A sealed copy or a list that cannot be written is not said to be restored; the next check
// restores them.
TEST_F(Sealed, ARepairThatCannotBeWrittenIsSaidToHaveFailed) {
    ASSERT_TRUE(check().empty());
    const std::string sealedBefore = sealedCopy("cidrs.txt");
    const std::string liveBefore = live("cidrs.txt");
    directory.write("sealed/cidrs.txt", "10.0.0.1/32\n");
    write("cidrs.txt", "10.0.0.1/32\n");
    // The replacements are written beside the files first: a directory in the way stops them.
    const std::string pid = std::to_string(::getpid());
    for (const std::string& blocker : {layout.sealedDirectory + "/cidrs.txt.tmp." + pid,
                                       layout.liveDirectory + "/cidrs.txt.tmp." + pid}) {
        // The nested child keeps each blocker a non-empty directory at the temporary name.
        std::filesystem::create_directories(blocker + "/in-the-way");
    }
    const auto messages = check();
    // At least two, since a manifest message may follow the first two.
    ASSERT_GE(messages.size(), 2u) << ::testing::PrintToString(messages);
    EXPECT_TRUE(messages[0].starts_with("cidrs.txt: sealed copy was modified; could not be "
                                        "restored ("))
        << messages[0];
    EXPECT_TRUE(messages[1].starts_with("cidrs.txt: reverted removal of 7 entries ("));
    EXPECT_NE(messages[1].find("; the repair could not be written ("), std::string::npos)
        << messages[1];
    // The live list stays shrunk because its repair could not be written.
    EXPECT_EQ(live("cidrs.txt"), "10.0.0.1/32\n");

    for (const std::string& blocker : {layout.sealedDirectory + "/cidrs.txt.tmp." + pid,
                                       layout.liveDirectory + "/cidrs.txt.tmp." + pid}) {
        std::filesystem::remove_all(blocker);
    }
    // With the blockers gone, this check restores both files from the remembered text.
    check();
    EXPECT_EQ(live("cidrs.txt"), liveBefore);
    EXPECT_EQ(sealedCopy("cidrs.txt"), sealedBefore);
}

TEST_F(Sealed, ASealThatOnlyGrewIsAdoptedFromAnotherProcess) {
    ASSERT_TRUE(check().empty());
    write("processes.txt", "openvpn\ntor\n");
    // sealGrowing stands for another process sealing a list that only grew. It returns no
    // messages, and the next check adopts the new text into memory.
    EXPECT_TRUE(Integrity::sealGrowing(layout).empty());
    EXPECT_TRUE(check().empty());
    EXPECT_EQ(memory.at("processes.txt"), "openvpn\ntor\n");
}

TEST_F(Sealed, InstallingAgainKeepsWhatTheOwnerAdded) {
    write("domains.txt", "# lists\na.test\nb.test\nmine.test\n");
    ASSERT_TRUE(check().empty());
    // Writes the shipped text over an owner-extended list. sealGrowing puts back b.test and
    // mine.test and keeps shipped.test. The comment lines are not entries, so only parsed entries
    // are compared.
    write("domains.txt", "# shipped\na.test\nshipped.test\n");
    EXPECT_EQ(Integrity::sealGrowing(layout),
              std::vector<std::string>{"domains.txt: reverted removal of 2 entries (b.test, "
                                       "mine.test)"});
    EXPECT_EQ(Blocklist::parseLines(live("domains.txt")),
              (std::vector<std::string>{"a.test", "b.test", "mine.test", "shipped.test"}));
    EXPECT_EQ(sealedCopy("domains.txt"), live("domains.txt"));
}

TEST_F(Sealed, WeakenedSettingsArePutBackAndStricterOnesSealed) {
    ASSERT_TRUE(check().empty());
    // A longer tick and blockVPNPorts turned off are both reverted, and one message names both
    // settings.
    directory.write("config.json", R"({"tickInterval": 86400, "blockVPNPorts": false})");
    EXPECT_EQ(check(), std::vector<std::string>{
                           "config.json: reverted weakening of blockVPNPorts, tickInterval"});
    Config expected;
    expected.tickInterval = 2;
    EXPECT_EQ(Config::decode(Files::read(layout.configPath).value_or("")), expected);

    // A shorter tick of 1 is stricter than 2 and is accepted. This text, telemetryEnabled
    // included, is sealed verbatim.
    directory.write("config.json", R"({"tickInterval": 1, "telemetryEnabled": true})");
    EXPECT_TRUE(check().empty());
    EXPECT_EQ(sealedCopy("config.json"), R"({"tickInterval": 1, "telemetryEnabled": true})");

    ::unlink(layout.configPath.c_str());
    // Deleting the config falls back to the sealed tickInterval of 1, and only that setting is
    // named.
    EXPECT_EQ(check(), std::vector<std::string>{"config.json: reverted weakening of tickInterval"});
    EXPECT_EQ(Config::decode(Files::read(layout.configPath).value_or("")).tickInterval, 1);
}

// A floor of two shipped entries for domains.txt and one for cidrs.txt.
std::optional<std::string_view> testFloor(std::string_view name) {
    // Only these two lists have a floor; every other name gets std::nullopt.
    if (name == "domains.txt") {
        return "shipped-one.test\nshipped-two.test\n";
    }
    if (name == "cidrs.txt") {
        return "192.0.2.0/24\n";
    }
    return std::nullopt;
}

// The seal with its keyed digest and a floor, as on the machine: what was sealed counts only
// with the key's digest, and no list falls below the floor.
class KeyedSeal : public Sealed {
protected:
    void SetUp() override {
        Sealed::SetUp();
        // The key and floor are set before resealing, so this seal carries the keyed digest. The
        // lists rewritten here already hold their floor entries.
        layout.keyPath = directory.file("seal.key");
        layout.floor = &testFloor;
        write("domains.txt", "# lists\na.test\nb.test\nshipped-one.test\nshipped-two.test\n");
        write("cidrs.txt", "192.0.2.0/24\n10.0.0.1/32\n");
        Integrity::seal(layout);
    }
    // A daemon's first check after a start: nothing remembered.
    std::vector<std::string> checkAtStart() {
        Integrity::Memory fresh;
        return Integrity::verifyAndRepair(layout, fresh);
    }
    std::set<std::string> entries(const std::string& name) {
        const auto list = Blocklist::parseLines(live(name));
        return {list.begin(), list.end()};
    }
    // The live list, its sealed copy and the manifest edited to agree, as a text editor and
    // sha256sum would: the keyed digest is not made anew.
    void editTheSealToo(const std::string& name, const std::string& text) {
        write(name, text);
        directory.write("sealed/" + name, text);
        auto manifest = Integrity::readManifest(layout);
        manifest[name] = Integrity::digest(text);
        std::string json = "{";
        for (const auto& [file, digest] : manifest) {
            // Each pair after the first gets a leading comma, because json is longer than the
            // opening brace by then: {"a":"x","b":"y"}.
            json += (json.size() > 1 ? ",\"" : "\"") + file + "\":\"" + digest + "\"";
        }
        directory.write("manifest.json", json + "}");
    }
};

TEST_F(KeyedSeal, ASealEditedWhileNoDaemonRanIsRebuiltFromTheFloorAndTheLiveFiles) {
    const std::string rebuilt = "manifest.json did not carry its keyed digest; the seal was "
                                "rebuilt from the shipped lists and the live files";
    const struct {
        const char* what;
        std::function<void()> edit;
    } cases[] = {
        {"list, copy and manifest edited together",
         [this] { editTheSealToo("domains.txt", "a.test\n"); }},
        {"the manifest's keyed digest removed, the list shrunk",
         [this] {
             ::unlink(KeyedDigest::sidecarPath(layout.manifestPath).c_str());
             write("domains.txt", "a.test\n");
         }},
        {"manifest and copies deleted, the list shrunk",
         [this] {
             ::unlink(layout.manifestPath.c_str());
             std::filesystem::remove_all(layout.sealedDirectory);
             write("domains.txt", "a.test\n");
         }},
        {"the key replaced",
         [this] {
             // A new key no longer matches the keyed digest written with the old one.
             directory.write("seal.key", std::string(32, 'k'));
             write("domains.txt", "a.test\n");
         }},
    };
    // Each case reruns SetUp over the same directory, so it starts from a freshly keyed seal
    // whatever the previous case changed.
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        SetUp();
        each.edit();
        const auto messages = checkAtStart();
        EXPECT_NE(std::find(messages.begin(), messages.end(), rebuilt), messages.end())
            << testing::PrintToString(messages);
        EXPECT_TRUE(entries("domains.txt").contains("shipped-one.test"));
        EXPECT_TRUE(entries("domains.txt").contains("shipped-two.test"));
        EXPECT_TRUE(entries("domains.txt").contains("a.test"));
        // A second start finds the rebuilt seal keyed and consistent, so it has nothing to report.
        EXPECT_TRUE(checkAtStart().empty()) << "the rebuilt seal carries its keyed digest";
    }
}

TEST_F(KeyedSeal, SettingsWithoutATrustedSealAreNoWeakerThanTheDefaults) {
    // Weakened settings, with the manifest's keyed digest removed before a start.
    directory.write("config.json", R"({"tickInterval": 86400, "blockVPNPorts": false})");
    ::unlink(KeyedDigest::sidecarPath(layout.manifestPath).c_str());
    checkAtStart();
    const Config config = Config::decode(Files::read(layout.configPath).value_or(""));
    // With no trusted seal, the settings go back to at least the defaults rather than the sealed
    // values.
    EXPECT_TRUE(config.blockVPNPorts);
    EXPECT_EQ(config.tickInterval, Config::defaults().tickInterval);
}

TEST_F(KeyedSeal, NoListFallsBelowTheFloorWhateverIsSealed) {
    // The guardian's seal of a list without its shipped entries.
    write("cidrs.txt", "10.0.0.1/32\n");
    // Sealing adds the missing floor entry to the list itself.
    Integrity::seal(layout);
    EXPECT_TRUE(entries("cidrs.txt").contains("192.0.2.0/24"));
    // A trusted seal from before the floor held these entries (made by an older program, which
    // shipped fewer): the next start adds them to the list and the seal, and that is no
    // tampering.
    write("domains.txt", "a.test\n");
    directory.write("sealed/domains.txt", "a.test\n");
    // Writing the manifest through Integrity keeps the seal keyed, so this start trusts a seal
    // that lacks the floor entries. They are added and logged, with no message returned.
    Integrity::writeManifest(layout);
    EXPECT_TRUE(checkAtStart().empty());
    EXPECT_EQ(entries("domains.txt"),
              (std::set<std::string>{"a.test", "shipped-one.test", "shipped-two.test"}));
    EXPECT_NE(test::loggedText().find("domains.txt: 2 entries of the shipped list added"),
              std::string::npos);
    EXPECT_EQ(sealedCopy("domains.txt"), live("domains.txt"));
    EXPECT_TRUE(checkAtStart().empty());

    // A shipped entry that the seal held and the live list lost is a removal, as any other.
    write("domains.txt", "a.test\nshipped-two.test\n");
    // After the floor entries were sealed, losing one counts as an ordinary removal.
    const auto messages = checkAtStart();
    ASSERT_EQ(messages.size(), 1u) << testing::PrintToString(messages);
    EXPECT_EQ(messages[0], "domains.txt: reverted removal of 1 entries (shipped-one.test)");
}

TEST_F(KeyedSeal, AnUntouchedSealIsTrustedAtStart) {
    EXPECT_TRUE(checkAtStart().empty());
    // Appending an entry at start is growth and is sealed silently.
    write("domains.txt", live("domains.txt") + "c.test\n");
    EXPECT_TRUE(checkAtStart().empty()) << "growth is sealed";
    EXPECT_TRUE(checkAtStart().empty());
}

} // namespace
} // namespace tarnvold
