// What every user's name lookups read must be readable by every user, and no preloaded library
// may answer lookups before the module is asked.
#include "Files.hpp"
#include "LoaderCache.hpp"
#include "TempDirectory.hpp"
#include "layers/hosts/FirstAnswer.hpp"
#include "layers/hosts/NameServiceModule.hpp"
#include "layers/hosts/PreloadedLibraries.hpp"
#include "layers/hosts/UserReadable.hpp"
#include "support/LookupProbe.hpp"
#include "support/PackageFiles.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tarnvold {
namespace {

using test::cacheWith;

// The mask keeps the permission, setuid, setgid and sticky bits but drops the file type.
// `EXPECT_EQ` does not stop the test, so a failed `stat` returns 0 from the zeroed struct and the
// mode check that follows fails as well.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A POSIX access control list that gives the user nobody nothing, as "setfacl -m u:nobody:-"
// would on a directory of mode 0755: the owner, the group, the mask and others keep what the mode
// gives them.
std::string denyingNobody() {
    std::string acl;
    // `put` appends the low `bytes` bytes of `value`, least significant first. For example, put(2,
    // 4) appends the bytes 02 00 00 00.
    const auto put = [&acl](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            acl.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        }
    };
    put(2, 4); // version
    const std::uint32_t any = 0xffffffff;
    // Each entry is written as 8 bytes: a 2-byte tag, 2-byte permissions and a 4-byte id. With the
    // 4-byte version, five entries make 44 bytes.
    for (const auto& [tag, permissions, id] :
         std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>>{
             {0x01, 7, any}, {0x02, 0, 65534}, {0x04, 5, any}, {0x10, 5, any}, {0x20, 5, any}}) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return acl;
}

// The temporary root is opened to 0755 first, so the only barriers are the modes set here. These
// are a config readable only by its owner, and an index behind a 0750 directory.
TEST(UserReadable, WhatOnlyRootCouldReadIsMadeReadableByEveryUser) {
    test::TempDirectory root;
    const Installation installation = Installation::under(root.path());
    std::filesystem::create_directories(installation.path("/etc"));
    std::filesystem::create_directories(installation.path("/usr/local/tarnvold/nss"));
    const std::string conf = root.write("etc/nsswitch.conf", "hosts: tarnvold files dns\n");
    const std::string index = root.write("usr/local/tarnvold/nss/names.index", "index");
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(conf.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(installation.path("/usr/local/tarnvold").c_str(), 0750), 0);
    ASSERT_EQ(::chmod(index.c_str(), 0640), 0);
    const std::string acl = denyingNobody();
    // Setting the attribute fails on a filesystem without access control lists. The result decides
    // whether an ACL finding is expected, so the test holds either way.
    const bool aclsWork = ::setxattr(installation.path("/etc").c_str(), "system.posix_acl_access",
                                     acl.data(), acl.size(), 0) == 0;

    // The paths are given as seen from inside the installation. The findings show that directories
    // on the way to a file are checked too, not only the files.
    const std::vector<std::string> findings = UserReadable::ensure(
        installation, {"/etc/nsswitch.conf", "/usr/local/tarnvold/nss/names.index"});
    EXPECT_EQ(modeOf(conf), 0644u);
    // Only the others' search bit is added (0750 becomes 0751), so the directory can be passed
    // through without being listed.
    EXPECT_EQ(modeOf(installation.path("/usr/local/tarnvold")), 0751u);
    EXPECT_EQ(modeOf(index), 0644u);
    // A null buffer with size 0 asks only for the attribute's size. A negative result means the
    // directory has no ACL left.
    EXPECT_LT(::getxattr(installation.path("/etc").c_str(), "system.posix_acl_access", nullptr, 0),
              0);
    std::vector<std::string> expected{
        conf + " could not be read by every user (mode 0600); made readable",
        installation.path("/usr/local/tarnvold") +
            " could not be searched by every user (mode 0750); made searchable",
        index + " could not be read by every user (mode 0640); made readable"};
    // The ACL finding on /etc is expected before the finding for the file inside it.
    if (aclsWork) {
        expected.insert(expected.begin(), installation.path("/etc") +
                                              " had an access control list "
                                              "(system.posix_acl_access); removed");
    }
    EXPECT_EQ(findings, expected);
    // A second run over the repaired tree reports nothing.
    EXPECT_TRUE(UserReadable::ensure(installation,
                                     {"/etc/nsswitch.conf", "/usr/local/tarnvold/nss/names.index"})
                    .empty());
}

TEST(PreloadedLibraries, EntriesAreReadAsTheLoaderReadsThem) {
    // Entries are split at spaces, tabs, colons and line feeds. A '#' starts a comment to the end
    // of its line even inside a token, so "/f.so#g" gives "/f.so" and "d.so e.so" are dropped. The
    // empty field before ":h.so" yields no entry.
    EXPECT_EQ(PreloadedLibraries::entries("/a.so b.so:c.so\t# d.so e.so\n  /f.so#g\n:h.so"),
              (std::vector<std::string>{"/a.so", "b.so", "c.so", "/f.so", "h.so"}));
    EXPECT_TRUE(PreloadedLibraries::entries("# nothing\n\n").empty());
}

// `takesOverLookups` gives true or false for a file it can read as a library. It gives `nullopt`
// for a script or for the resolver library cut to its first 100 bytes.
TEST(PreloadedLibraries, OnlyALibraryThatAnswersLookupsItselfIsTakenOut) {
    // The two macros are paths to test libraries, and dereferencing the result assumes both files
    // can be read.
    const std::string resolver = *Files::read(TARNVOLD_PRELOAD_RESOLVER);
    const std::string harmless = *Files::read(TARNVOLD_PRELOAD_HARMLESS);
    EXPECT_EQ(PreloadedLibraries::takesOverLookups(resolver), true);
    EXPECT_EQ(PreloadedLibraries::takesOverLookups(harmless), false);
    EXPECT_EQ(PreloadedLibraries::takesOverLookups("#!/bin/sh\n"), std::nullopt);
    EXPECT_EQ(PreloadedLibraries::takesOverLookups(resolver.substr(0, 100)), std::nullopt);

    test::TempDirectory root;
    const Installation installation = Installation::under(root.path());
    std::filesystem::create_directories(installation.path("/etc"));
    std::filesystem::create_directories(installation.path("/usr/lib/x86_64-linux-gnu"));
    std::filesystem::create_directories(installation.path("/opt"));
    root.write("opt/resolver.so", resolver);
    root.write("opt/harmless.so", harmless);
    // The bare name "libbyname.so" in the preload file is found in this library directory under
    // the installation root. It holds the resolver's bytes, so it must be taken out.
    root.write("usr/lib/x86_64-linux-gnu/libbyname.so", resolver);
    root.write("opt/script.so", "#!/bin/sh\n");
    // Expected result: harmless.so stays, and resolver.so, libbyname.so and script.so are taken
    // out. missing.so stays without a finding. The file is rewritten with one entry per line and
    // no comments.
    root.write("etc/ld.so.preload",
               "/opt/harmless.so /opt/resolver.so\n# a note\nlibbyname.so:/opt/missing.so "
               "/opt/script.so\n");
    const std::vector<std::string> findings = PreloadedLibraries::apply(installation);
    EXPECT_EQ(findings,
              (std::vector<std::string>{
                  "/etc/ld.so.preload: /opt/resolver.so answers name lookups itself; "
                  "taken out",
                  "/etc/ld.so.preload: libbyname.so answers name lookups itself; taken out",
                  "/etc/ld.so.preload: /opt/script.so cannot be read as a library; "
                  "taken out"}));
    EXPECT_EQ(Files::read(installation.path("/etc/ld.so.preload")),
              "/opt/harmless.so\n/opt/missing.so\n");
    // A second run over the rewritten preload file finds nothing to take out.
    EXPECT_TRUE(PreloadedLibraries::apply(installation).empty());
}

TEST(NameServiceModule, TheCacheGivesThePathsOfTheModulesNameOtherThanOurs) {
    const std::string ours(NameServiceModule::modulePath);
    // Entries for other names are skipped, and so is the module's own path. The other two paths
    // are returned in cache order, even though "/opt/gone" does not exist.
    const std::string cache =
        cacheWith({{"libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1"},
                   {"libnss_tarnvold.so.2", "/usr/local/lib/libnss_tarnvold.so.2"},
                   {"libnss_tarnvold.so.2", ours},
                   {"libnss_tarnvold.so.2", "/opt/gone/libnss_tarnvold.so.2"}});
    EXPECT_EQ(NameServiceModule::cachedElsewhere(cache),
              (std::vector<std::string>{"/usr/local/lib/libnss_tarnvold.so.2",
                                        "/opt/gone/libnss_tarnvold.so.2"}));
    // A cache cut to 30 bytes, or an empty one, yields no paths rather than an error.
    EXPECT_TRUE(NameServiceModule::cachedElsewhere(cache.substr(0, 30)).empty());
    EXPECT_TRUE(NameServiceModule::cachedElsewhere("").empty());
}

TEST(LookupProbe, TheAnswerIsReadBackAndOnlyTheModulesAnswerCountsAsBlocked) {
    // `ended` marks a probe that ran to its end. Every made answer names the module file as
    // loaded, so only the addresses vary.
    const auto answer = [](std::vector<std::string> addresses) {
        LookupProbe::Answer made;
        made.ended = true;
        made.addresses = std::move(addresses);
        made.moduleFiles = {"/usr/lib/x86_64-linux-gnu/libnss_tarnvold.so.2"};
        return made;
    };
    const std::vector<std::pair<std::vector<std::string>, bool>> cases{
        {{"0.0.0.0", "::"}, true},           {{"0.0.0.0"}, true},         {{}, false},
        {{"0.0.0.0", "203.0.113.7"}, false}, {{"::ffff:0.0.0.0"}, false}, {{"127.0.0.1"}, false},
    };
    for (const auto& [addresses, blocked] : cases) {
        const LookupProbe::Answer made = answer(addresses);
        EXPECT_EQ(LookupProbe::blocked(made), blocked) << ::testing::PrintToString(addresses);
        // `describe` then `parse` must round-trip the addresses and module files, and give the
        // same verdict.
        const auto read = LookupProbe::parse(LookupProbe::describe(made));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->addresses, made.addresses);
        EXPECT_EQ(read->moduleFiles, made.moduleFiles);
        EXPECT_EQ(LookupProbe::blocked(*read), blocked);
    }
    // A default answer, not ended and with no addresses, is not blocked.
    EXPECT_FALSE(LookupProbe::blocked(LookupProbe::Answer{}));
    // Each of these four outputs must fail to parse.
    for (const std::string_view output :
         {"address 0.0.0.0", "address 0.0.0.0\nblocked\n", "address nowhere\n", "module x\n"}) {
        EXPECT_EQ(LookupProbe::parse(output), std::nullopt) << output;
    }
}

// The cases show that a path matches its list line with or without a leading "/usr". The ":amd64"
// suffix is left out of the package name, and the md5sums file is not read as a list. A partial
// name or a longer name matches nothing.
TEST(PackageFiles, AFileIsOwnedByThePackageWhoseListNamesItByEitherName) {
    test::TempDirectory root;
    const Installation installation = Installation::under(root.path());
    std::filesystem::create_directories(installation.path("/var/lib/dpkg/info"));
    root.write("var/lib/dpkg/info/nftables.list", "/.\n/usr\n/usr/sbin\n/usr/sbin/nft\n");
    root.write("var/lib/dpkg/info/libc6:amd64.list", "/lib/x86_64-linux-gnu/libc.so.6\n");
    root.write("var/lib/dpkg/info/libc6:amd64.md5sums", "0 /opt/not/a/list\n");
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"/usr/sbin/nft", "nftables"},
        {"/sbin/nft", "nftables"},
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", "libc6"},
        {"/lib/x86_64-linux-gnu/libc.so.6", "libc6"},
        {"/usr/sbin/nf", std::nullopt},
        {"/usr/sbin/nft2", std::nullopt},
        {"/opt/not/a/list", std::nullopt},
        {"/usr/local/lib/libnss_tarnvold.so.2", std::nullopt},
    };
    for (const auto& [path, owner] : cases) {
        EXPECT_EQ(PackageFiles::owner(installation, path), owner) << path;
    }
}

// What answers a lookup before the module is found from what a lookup without privileges did.
class FirstAnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* directory : {"/etc", "/usr/local/lib", "/usr/sbin", "/opt/tools",
                                      "/var/lib/dpkg/info", "/var/run/nscd"}) {
            std::filesystem::create_directories(installation.path(directory));
        }
        // The module's path is absolute, so its parent directory under the installation must exist
        // before `copy_file`.
        std::filesystem::create_directories(
            std::filesystem::path(installation.path(NameServiceModule::modulePath)).parent_path());
        // Both the module and the impostor are harmless libraries. Whether a library is moved
        // therefore turns on where it is and who owns it, not on its contents.
        copy(TARNVOLD_PRELOAD_HARMLESS, NameServiceModule::modulePath);
        copy(TARNVOLD_PRELOAD_HARMLESS, impostor);
        copy("/proc/self/exe", "/usr/sbin/nft"); // a program: not even loadable as a library
        // This file has the module's file name but is a program, so it is "no library".
        copy("/proc/self/exe", "/opt/tools/libnss_tarnvold.so.2");
        // This package list makes /usr/sbin/nft owned by a package.
        root.write("var/lib/dpkg/info/nftables.list", "/usr/sbin/nft\n");
    }

    void copy(const std::string& from, std::string_view to) {
        std::filesystem::copy_file(from, installation.path(to));
    }

    // A probe that gives the answers in turn and counts the calls.
    FirstAnswer::Probe answering(std::vector<LookupProbe::Answer> answers) {
        // Each call checks the name that was probed and increments `calls`. The index is capped at
        // the last answer, so with two answers a third call gets the second again. `answers` must
        // not be empty.
        return [this, answers = std::move(answers)](const std::string& name) {
            EXPECT_EQ(name, probed);
            return answers.at(std::min(calls++, answers.size() - 1));
        };
    }

    static LookupProbe::Answer answer(std::vector<std::string> addresses,
                                      std::vector<std::string> modules) {
        LookupProbe::Answer made;
        made.ended = true;
        made.addresses = std::move(addresses);
        made.moduleFiles = std::move(modules);
        return made;
    }

    test::TempDirectory root;
    const Installation installation = Installation::under(root.path());
    const std::string impostor = "/usr/local/lib/libnss_tarnvold.so.2";
    const std::string probed = "probe-x.polymarket.com";
    const std::vector<std::string> blockedAddresses{"0.0.0.0", "::"};
    // Tests that call `ensure` more than once reset this counter themselves.
    std::size_t calls = 0;
};

// A first answer that is already blocked ends the check after one probe, with no findings.
TEST_F(FirstAnswerTest, TheBlockedAnswerIsAllThatIsAsked) {
    const auto checked = FirstAnswer::ensure(
        installation,
        answering({answer(blockedAddresses, {std::string(NameServiceModule::modulePath)})}),
        probed);
    EXPECT_TRUE(checked.blocked);
    EXPECT_TRUE(checked.findings.empty());
    EXPECT_EQ(calls, 1u);
}

// The first answer names the impostor as the loaded module file. `ensure` moves it aside and
// probes again, and the second answer is blocked.
TEST_F(FirstAnswerTest, ALibraryLoadedUnderTheModulesNameIsMovedAsideAndTheLookupAskedAgain) {
    const auto checked = FirstAnswer::ensure(
        installation,
        answering({answer({"203.0.113.7"}, {impostor}),
                   answer(blockedAddresses, {std::string(NameServiceModule::modulePath)})}),
        probed);
    EXPECT_TRUE(checked.blocked);
    EXPECT_TRUE(checked.changed);
    EXPECT_EQ(checked.findings,
              std::vector<std::string>{installation.path(impostor) +
                                       " was loaded in place of Tarnvold's module; moved aside"});
    EXPECT_FALSE(Files::exists(installation.path(impostor)));
    EXPECT_EQ(calls, 2u);
}

// The loader's cache is root's to forge: it can name any file for the module's name. Only a
// library that no package owns is moved; the rest is said, and the lookup stays unblocked.
TEST_F(FirstAnswerTest, NothingButALibraryNoPackageOwnsIsMoved) {
    // The cache names three files under the module's name. The module's own path is ignored; the
    // package-owned program and the non-library are reported but not moved.
    root.write("etc/ld.so.cache",
               cacheWith({{"libnss_tarnvold.so.2", "/usr/sbin/nft"},
                          {"libnss_tarnvold.so.2", "/opt/tools/libnss_tarnvold.so.2"},
                          {"libnss_tarnvold.so.2", std::string(NameServiceModule::modulePath)}}));
    const auto checked =
        FirstAnswer::ensure(installation, answering({answer({"203.0.113.7"}, {})}), probed);
    EXPECT_FALSE(checked.blocked);
    EXPECT_FALSE(checked.changed);
    const std::string cached = " was named in /etc/ld.so.cache in place of Tarnvold's module; ";
    EXPECT_EQ(checked.findings,
              (std::vector<std::string>{
                  installation.path("/usr/sbin/nft") + cached +
                      "not moved: it belongs to the package nftables",
                  installation.path("/opt/tools/libnss_tarnvold.so.2") + cached +
                      "not moved: it is no library",
                  "a lookup of probe-x.polymarket.com by an unprivileged program was answered "
                  "203.0.113.7 without Tarnvold's module loaded; listed names are not blocked"}));
    EXPECT_TRUE(Files::exists(installation.path("/usr/sbin/nft")));
    EXPECT_TRUE(Files::exists(installation.path("/opt/tools/libnss_tarnvold.so.2")));
    // Nothing was moved, so there is no second probe.
    EXPECT_EQ(calls, 1u);

    // A library of the cache's that no package owns is moved, and the lookup asked again.
    root.write("etc/ld.so.cache", cacheWith({{"libnss_tarnvold.so.2", impostor}}));
    calls = 0;
    // Here the cached file is a library that no package owns. It is moved, and the second probe is
    // blocked.
    const auto again = FirstAnswer::ensure(
        installation,
        answering({answer({}, {}),
                   answer(blockedAddresses, {std::string(NameServiceModule::modulePath)})}),
        probed);
    EXPECT_TRUE(again.blocked);
    EXPECT_EQ(again.findings,
              std::vector<std::string>{installation.path(impostor) + cached + "moved aside"});
    EXPECT_FALSE(Files::exists(installation.path(impostor)));
}

TEST_F(FirstAnswerTest, ACacheDaemonsSocketThatAnswersFirstIsRemoved) {
    // Binding a socket at this path creates the file that `ensure` should find and remove.
    const std::string socketPath = installation.path(FirstAnswer::cacheDaemonSocket);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `sun_path` must hold the path and its terminator. The zeroed address supplies the terminator
    // that `copy` does not write.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The first answer is unblocked with no module named. After the socket is removed, the second
    // answer is blocked.
    const auto checked = FirstAnswer::ensure(
        installation,
        answering({answer({"203.0.113.7"}, {}),
                   answer(blockedAddresses, {std::string(NameServiceModule::modulePath)})}),
        probed);
    ::close(listener);
    EXPECT_TRUE(checked.blocked);
    EXPECT_EQ(checked.findings,
              std::vector<std::string>{socketPath +
                                       " answers name lookups before Tarnvold's module; removed"});
    EXPECT_FALSE(Files::exists(socketPath));
}

TEST_F(FirstAnswerTest, WhatCannotBeFoundIsSaidAndAProbeThatCannotRunIsAnError) {
    // The module itself answered otherwise: nothing to move, but the layer is not in force.
    const auto ours = FirstAnswer::ensure(
        installation,
        answering({answer({"203.0.113.7"}, {std::string(NameServiceModule::modulePath)})}), probed);
    EXPECT_FALSE(ours.blocked);
    EXPECT_EQ(ours.findings,
              std::vector<std::string>{"a lookup of probe-x.polymarket.com by an unprivileged "
                                       "program was answered 203.0.113.7 with Tarnvold's module "
                                       "loaded; listed names are not blocked"});
    EXPECT_TRUE(Files::exists(installation.path(impostor)));

    // `ended` stays false and a `problem` is set. This must come back as an error, not as a
    // finding.
    LookupProbe::Answer failed;
    failed.problem = "it ended with status 2: network helper: cannot become nobody";
    calls = 0;
    const auto notRun = FirstAnswer::ensure(installation, answering({failed}), probed);
    EXPECT_FALSE(notRun.blocked);
    EXPECT_TRUE(notRun.findings.empty());
    EXPECT_EQ(notRun.errors,
              std::vector<std::string>{"the lookup probe could not run: " + failed.problem});
}

} // namespace
} // namespace tarnvold
