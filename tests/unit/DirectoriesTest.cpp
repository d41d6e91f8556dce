/*
 * Unit tests for directory creation and mount-table parsing. ensureDirectories lays out an
 * installation's directories under a temporary root. createDirectories works through a table of
 * paths and modes, and each test sets its own umask and restores it afterwards. The last test
 * feeds Mounts::parse a text in the kernel's mount-list layout.
 */
#include "support/Directories.hpp"

#include "Paths.hpp"
#include "TempDirectory.hpp"
#include "support/Mounts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace tarnvold {
namespace {

// Keeps the permission, setuid, setgid and sticky bits, or returns 0 when the path cannot be
// stat'ed, which no checked mode equals.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Every directory that the daemon's files go into is there after ensureDirectories, made with
// its mode whatever the umask: the guardian's credential in one that root alone may read.
TEST(Directories, EveryFileOfTheDaemonHasItsDirectory) {
    test::TempDirectory root;
    const auto installation = Installation::under(root.path());
    // With umask 0 a directory made without an explicit mode would show wider bits, so 0700 below
    // shows the mode was set, not left to default.
    const mode_t previous = ::umask(0);
    ensureDirectories(installation);
    ::umask(previous);
    const struct {
        std::string_view file;
        mode_t directoryMode;
    } cases[] = {
        {"/usr/local/tarnvold/bin/tarnvoldd", 0755},
        {Paths::domainsFile, 0755},
        {Paths::credentialFile, 0700},
        {Paths::pfAnchor, 0755},
    };
    for (const auto& each : cases) {
        // Each file's directory is its path up to the last '/', placed under the temporary root by
        // installation.path.
        const std::string directory = installation.path(each.file.substr(0, each.file.rfind('/')));
        EXPECT_TRUE(isDirectory(directory)) << each.file;
        EXPECT_EQ(modeOf(directory), each.directoryMode) << each.file;
    }
}

TEST(Directories, NewDirectoriesGetTheirExactModeWhateverTheUmask) {
    test::TempDirectory root;
    const std::string state = root.file("var/db/tarnvold");
    const std::string bin = root.file("usr/local/tarnvold/bin");
    const std::vector<DirectorySpec> table{{bin, 0755}, {state, 0700}};

    // Umask 077 would strip group and other bits from mkdir's mode, so 0755 coming out shows the
    // result does not depend on the umask.
    const mode_t previous = ::umask(077);
    createDirectories(table);
    ::umask(previous);

    EXPECT_EQ(modeOf(bin), 0755u);
    EXPECT_EQ(modeOf(state), 0700u);
    // Missing parents such as usr/local are created too.
    EXPECT_TRUE(isDirectory(root.file("usr/local")));
}

TEST(Directories, ExistingDirectoryKeepsItsMode) {
    test::TempDirectory root;
    const std::string bin = root.file("bin");
    ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
    ::chmod(bin.c_str(), 0700);

    const std::vector<DirectorySpec> table{{bin, 0755}};
    createDirectories(table);

    // A directory that already exists keeps its own mode, not the table's.
    EXPECT_EQ(modeOf(bin), 0700u);
}

TEST(Directories, AnErrorSkipsOnlyThatDirectory) {
    test::TempDirectory root;
    const std::string blocked = root.write("file-in-the-way", "x");
    const std::string below = blocked + "/sub";
    const std::string next = root.file("next");

    // A regular file where a directory should be fails that entry and the one below it, but the
    // next entry is still made.
    const std::vector<DirectorySpec> table{{blocked, 0755}, {below, 0755}, {next, 0700}};
    createDirectories(table);

    EXPECT_FALSE(isDirectory(blocked));
    EXPECT_FALSE(isDirectory(below));
    EXPECT_TRUE(isDirectory(next));
    EXPECT_EQ(modeOf(next), 0700u);
}

// The kernel's list of mounts, read as it writes it: optional fields before the "-", blanks in a
// path as octal escapes.
TEST(Mounts, TheKernelsListIsReadAsItWritesIt) {
    // Fields run: mount id, parent id, device, root, mount point, options, optional fields, the
    // '-' separator, filesystem type, source and super options. The garbage line and the one
    // without '-' are dropped, leaving three.
    const std::string text =
        "22 1 0:21 / / rw,relatime shared:1 - overlay overlay rw,lowerdir=/\n"
        "30 22 0:25 / /usr/local/tarnvold ro,relatime shared:9 master:2 - tmpfs none ro\n"
        "31 30 0:26 / /var/db/with\\040blank\\011tab rw - ext4 /dev/sda1 rw\n"
        "garbage line\n"
        "32 22 0:27 / /no/separator rw shared:3\n";
    const std::vector<Mounts::Mount> mounts = Mounts::parse(text);
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0].point, "/");
    EXPECT_EQ(mounts[0].type, "overlay");
    EXPECT_EQ(mounts[1].id, 30);
    EXPECT_EQ(mounts[1].point, "/usr/local/tarnvold");
    EXPECT_EQ(mounts[1].type, "tmpfs");
    // The octal escapes \040 and \011 decode to a space and a tab.
    EXPECT_EQ(mounts[2].point, "/var/db/with blank\ttab");
    EXPECT_EQ(mounts[2].type, "ext4");
}

} // namespace
} // namespace tarnvold
