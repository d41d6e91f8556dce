#include "Integrity.hpp"

#include "FallbackBlocklist.hpp"
#include "Files.hpp"
#include "TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tarnvold {
namespace {

class Sealed : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(directory.file("live").c_str(), 0755);
        layout = {directory.file("live"), directory.file("sealed"),
                  directory.file("manifest.json")};
        write("domains.txt", "# lists\na.test\nb.test\n");
        write("prefixes.txt", "www\n");
        write("doh.txt", "1.1.1.1\n");
        write("cidrs.txt", "10.0.0.1/32\n10.0.0.2/32\n10.0.0.3/32\n10.0.0.4/32\n10.0.0.5/32\n"
                           "10.0.0.6/32\n10.0.0.7/32\n10.0.0.8/32\n");
        write("processes.txt", "openvpn\n");
        Integrity::seal(layout);
    }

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
};

TEST_F(Sealed, SealCopiesEveryListAndRecordsItsDigest) {
    const auto manifest = Integrity::readManifest(layout);
    EXPECT_EQ(manifest.size(), 5u);
    EXPECT_EQ(manifest.at("domains.txt"), Integrity::digest("# lists\na.test\nb.test\n"));
    EXPECT_EQ(Integrity::digest(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    struct stat info {};
    ASSERT_EQ(::stat(layout.sealedDirectory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((layout.sealedDirectory + "/doh.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(Integrity::verifyAndRepair(layout).empty());
}

TEST_F(Sealed, GrowingAListIsAcceptedAndSealed) {
    write("domains.txt", "# lists\na.test\nb.test\nc.test\n");
    EXPECT_TRUE(Integrity::verifyAndRepair(layout).empty());
    EXPECT_EQ(sealedCopy("domains.txt"), "# lists\na.test\nb.test\nc.test\n");
    EXPECT_EQ(Integrity::readManifest(layout).at("domains.txt"),
              Integrity::digest("# lists\na.test\nb.test\nc.test\n"));
}

TEST_F(Sealed, RemovedEntriesAreRevertedAndReported) {
    write("cidrs.txt", "10.0.0.8/32\n");
    const auto messages = Integrity::verifyAndRepair(layout);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "cidrs.txt: reverted removal of 7 entries (10.0.0.1/32, 10.0.0.2/32, "
                           "10.0.0.3/32, 10.0.0.4/32, 10.0.0.5/32)");
    EXPECT_EQ(live("cidrs.txt"), sealedCopy("cidrs.txt"));
    struct stat info {};
    ASSERT_EQ(::stat((layout.liveDirectory + "/cidrs.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(Sealed, DeletedListIsRecreatedFromItsSeal) {
    ::unlink((layout.liveDirectory + "/processes.txt").c_str());
    const auto messages = Integrity::verifyAndRepair(layout);
    EXPECT_EQ(messages,
              std::vector<std::string>{"processes.txt: reverted removal of 1 entries (openvpn)"});
    EXPECT_EQ(live("processes.txt"), "openvpn\n");
}

TEST_F(Sealed, ModifiedSealedCopyGivesWayToTheFallback) {
    directory.write("sealed/domains.txt", "# emptied\n");
    const auto messages = Integrity::verifyAndRepair(layout);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "domains.txt: sealed copy was modified, restoring from fallback");
    const std::string fallback(*FallbackBlocklist::text("domains.txt"));
    EXPECT_EQ(live("domains.txt"), fallback);
    EXPECT_EQ(sealedCopy("domains.txt"), fallback);
    EXPECT_EQ(Integrity::readManifest(layout).at("domains.txt"), Integrity::digest(fallback));
}

TEST_F(Sealed, MissingSealedCopyResealsWithoutAMessage) {
    ::unlink((layout.sealedDirectory + "/prefixes.txt").c_str());
    write("prefixes.txt", "www\napi\n");
    EXPECT_TRUE(Integrity::verifyAndRepair(layout).empty());
    EXPECT_EQ(sealedCopy("prefixes.txt"), "www\napi\n");
}

TEST(Integrity, EntriesIgnoreOrderCommentsAndSpacing) {
    EXPECT_EQ(Integrity::entries("# c\n\n  b.test\t\na.test\n#x\n"),
              (std::vector<std::string>{"b.test", "a.test"}));
    EXPECT_EQ(Integrity::entries("a\xFF\n"), (std::vector<std::string>{"a\xEF\xBF\xBD"}));
}

} // namespace
} // namespace tarnvold
