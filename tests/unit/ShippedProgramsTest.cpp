/*
 * Checks ShippedPrograms::ensure, which compares each program file under an installation root with
 * its expected digest. When they differ it puts the shipped bytes back as a root-owned 0755
 * regular file and reports one finding per repair, along with the paths it restored. A Verified
 * object is carried from one call to the next, so a test clears it when a file must be judged
 * again. The last test ties platformPrograms to the files the build installs.
 */
#include "jobs/ShippedPrograms.hpp"

#include "Files.hpp"
#include "TempDirectory.hpp"
#include "seal/Integrity.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvold {
namespace {

namespace fs = std::filesystem;

// The text whose digest every Program made by program() expects, and which its bytes provider
// returns.
const std::string shipped = "#!/bin/sh\necho the shipped program\n";

// alsoAccepted names a second file, resolved under the installation, whose bytes are accepted in
// place of the shipped ones; left empty, only the shipped digest passes.
ShippedPrograms::Program program(std::string alsoAccepted = {}) {
    return {"/sbin/pfctl", Integrity::digest(shipped),
            [] { return std::optional<std::string>(shipped); }, std::move(alsoAccepted)};
}

// Every way a program file can stop being the shipped one is undone, with one finding, and the
// file is the shipped bytes again, 0755 and owned by root.
TEST(ShippedPrograms, EveryChangedProgramIsPutBack) {
    const struct {
        const char* what;
        void (*tamper)(const std::string& path, const std::string& root);
        const char* finding;
    } cases[] = {
        {"replaced by a script repeating yesterday's answers",
         [](const std::string& path, const std::string&) {
             ASSERT_TRUE(
                 Files::replace(path, "#!/bin/sh\necho 'Status: Enabled'\n", {.mode = 0755}));
         },
         "was not the shipped program"},
        {"one byte changed in place, times kept",
         [](const std::string& path, const std::string&) {
             struct stat before {};
             ::stat(path.c_str(), &before);
             std::string bytes = shipped;
             // Overwrites the character before the final newline, so the size is unchanged and,
             // with the times put back below, only the content tells the file apart.
             bytes[bytes.size() - 2] = 'X';
             FILE* file = std::fopen(path.c_str(), "r+");
             std::fwrite(bytes.data(), 1, bytes.size(), file);
             std::fclose(file);
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, path.c_str(), times, 0);
         },
         "was not the shipped program"},
        {"deleted", [](const std::string& path, const std::string&) { fs::remove(path); },
         "was missing"},
        {"made writable by everyone",
         [](const std::string& path, const std::string&) { ::chmod(path.c_str(), 0777); },
         "was not the shipped program"},
        {"a link to another program",
         [](const std::string& path, const std::string& root) {
             const std::string other = root + "/other";
             ASSERT_TRUE(Files::replace(other, "#!/bin/sh\nexit 0\n", {.mode = 0755}));
             fs::remove(path);
             fs::create_symlink(other, path);
         },
         "was not the shipped program"},
        {"a directory",
         [](const std::string& path, const std::string&) {
             fs::remove(path);
             fs::create_directories(path + "/inside");
         },
         "was missing"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        test::TempDirectory root;
        const auto installation = Installation::under(root.path());
        const std::string path = installation.path("/sbin/pfctl");
        ShippedPrograms::Verified verified;
        // The root starts empty, so the first call installs the program and reports it missing;
        // the second call shows that a correct file yields nothing.
        const auto first = ShippedPrograms::ensure(installation, {program()}, verified);
        ASSERT_EQ(first.findings.size(), 1u) << "a missing program is put in place";
        EXPECT_TRUE(ShippedPrograms::ensure(installation, {program()}, verified).findings.empty());

        each.tamper(path, root.path());
        const auto ensured = ShippedPrograms::ensure(installation, {program()}, verified);
        ASSERT_EQ(ensured.findings.size(), 1u);
        EXPECT_EQ(ensured.findings[0],
                  path + " " + each.finding + "; the shipped program was put back");
        EXPECT_EQ(ensured.restored, std::vector<std::string>{"/sbin/pfctl"});
        EXPECT_EQ(Files::read(path), shipped);
        struct stat status {};
        // lstat rather than stat, so a symbolic link left in place fails the regular-file check
        // instead of being followed.
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0755u);
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_TRUE(ShippedPrograms::ensure(installation, {program()}, verified).findings.empty());
    }
}

// The package's copy of the daemon is accepted in place of the running one (an upgrade puts it
// there), and nothing else is.
TEST(ShippedPrograms, TheUpgradedProgramIsAcceptedWhenItIsThePackagesCopy) {
    test::TempDirectory root;
    const auto installation = Installation::under(root.path());
    const std::string upgrade = "#!/bin/sh\necho the next version\n";
    fs::create_directories(root.path() + "/bundle");
    // bundle/copy under the root is what "/bundle/copy" resolves to through the installation, and
    // the installed file matches it byte for byte.
    ASSERT_TRUE(Files::replace(root.file("bundle/copy"), upgrade, {.mode = 0755}));
    fs::create_directories(root.path() + "/sbin");
    ASSERT_TRUE(Files::replace(installation.path("/sbin/pfctl"), upgrade,
                               {.mode = 0755, .rootOwned = true}));
    ShippedPrograms::Verified verified;
    EXPECT_TRUE(ShippedPrograms::ensure(installation, {program("/bundle/copy")}, verified)
                    .findings.empty());
    EXPECT_EQ(Files::read(installation.path("/sbin/pfctl")), upgrade);

    ASSERT_TRUE(
        Files::replace(root.file("bundle/copy"), "#!/bin/sh\necho changed too\n", {.mode = 0755}));
    // Cleared so the installed file, accepted before, is judged again against the changed copy;
    // now neither digest matches and the shipped bytes return.
    verified.clear();
    EXPECT_EQ(
        ShippedPrograms::ensure(installation, {program("/bundle/copy")}, verified).findings.size(),
        1u);
    EXPECT_EQ(Files::read(installation.path("/sbin/pfctl")), shipped);
}

// What the daemon carries is what the build installs.
TEST(ShippedPrograms, TheCarriedStandInsAreTheBuiltOnes) {
    const auto& programs = ShippedPrograms::platformPrograms();
    ASSERT_EQ(programs.size(), 4u);
    for (const auto& each : programs) {
        const auto bytes = each.bytes();
        ASSERT_TRUE(bytes) << each.path;
        // Each carried program must begin with the ELF magic, so it is a built binary, not a
        // script.
        EXPECT_EQ(bytes->substr(0, 4), "\x7f"
                                       "ELF")
            << each.path;
        const std::string name = each.path.substr(each.path.rfind('/') + 1);
        EXPECT_EQ(
            Integrity::digest(Files::read(TARNVOLD_SHIPPED_DIRECTORY "/" + name).value_or("")),
            each.digest)
            << each.path;
    }
}

} // namespace
} // namespace tarnvold
