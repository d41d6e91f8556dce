// What every user's name lookups read must be readable by every user, and no preloaded library
// may answer lookups before the module is asked.
#include "Files.hpp"
#include "TempDirectory.hpp"
#include "layers/hosts/NameServiceModule.hpp"
#include "layers/hosts/PreloadedLibraries.hpp"
#include "layers/hosts/UserReadable.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace tarnvold {
namespace {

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
    const auto put = [&acl](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            acl.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        }
    };
    put(2, 4); // version
    const std::uint32_t any = 0xffffffff;
    for (const auto& [tag, permissions, id] :
         std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>>{
             {0x01, 7, any}, {0x02, 0, 65534}, {0x04, 5, any}, {0x10, 5, any}, {0x20, 5, any}}) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return acl;
}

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
    const bool aclsWork = ::setxattr(installation.path("/etc").c_str(), "system.posix_acl_access",
                                     acl.data(), acl.size(), 0) == 0;

    const std::vector<std::string> findings = UserReadable::ensure(
        installation, {"/etc/nsswitch.conf", "/usr/local/tarnvold/nss/names.index"});
    EXPECT_EQ(modeOf(conf), 0644u);
    EXPECT_EQ(modeOf(installation.path("/usr/local/tarnvold")), 0751u);
    EXPECT_EQ(modeOf(index), 0644u);
    EXPECT_LT(::getxattr(installation.path("/etc").c_str(), "system.posix_acl_access", nullptr, 0),
              0);
    std::vector<std::string> expected{
        conf + " could not be read by every user (mode 0600); made readable",
        installation.path("/usr/local/tarnvold") +
            " could not be searched by every user (mode 0750); made searchable",
        index + " could not be read by every user (mode 0640); made readable"};
    if (aclsWork) {
        expected.insert(expected.begin(), installation.path("/etc") +
                                              " had an access control list "
                                              "(system.posix_acl_access); removed");
    }
    EXPECT_EQ(findings, expected);
    EXPECT_TRUE(UserReadable::ensure(installation,
                                     {"/etc/nsswitch.conf", "/usr/local/tarnvold/nss/names.index"})
                    .empty());
}

TEST(PreloadedLibraries, EntriesAreReadAsTheLoaderReadsThem) {
    EXPECT_EQ(PreloadedLibraries::entries("/a.so b.so:c.so\t# d.so e.so\n  /f.so#g\n:h.so"),
              (std::vector<std::string>{"/a.so", "b.so", "c.so", "/f.so", "h.so"}));
    EXPECT_TRUE(PreloadedLibraries::entries("# nothing\n\n").empty());
}

TEST(PreloadedLibraries, OnlyALibraryThatAnswersLookupsItselfIsTakenOut) {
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
    root.write("usr/lib/x86_64-linux-gnu/libbyname.so", resolver);
    root.write("opt/script.so", "#!/bin/sh\n");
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
    EXPECT_TRUE(PreloadedLibraries::apply(installation).empty());
}

// An ld.so.cache of the current format with the given (name, path) entries.
std::string cacheWith(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string header = "glibc-ld.so.cache1.1";
    std::string strings;
    std::string table;
    const std::size_t stringsAt = 48 + entries.size() * 24;
    const auto put = [](std::string& bytes, std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        }
    };
    for (const auto& [name, path] : entries) {
        put(table, 0x303, 4);
        put(table, stringsAt + strings.size(), 4);
        strings += name + '\0';
        put(table, stringsAt + strings.size(), 4);
        strings += path + '\0';
        put(table, 0, 4);
        put(table, 0, 8);
    }
    put(header, entries.size(), 4);
    put(header, strings.size(), 4);
    header.append(20, '\0'); // flags, padding, the extension's offset, unused
    return "ld.so-1.7.0" + std::string(5, '\0') + header + table + strings;
}

TEST(NameServiceModule, AFileOfTheModulesNameThatTheLoaderWouldFindFirstIsMovedAside) {
    const std::string ours(NameServiceModule::modulePath);
    const std::string cache =
        cacheWith({{"libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1"},
                   {"libnss_tarnvold.so.2", "/usr/local/lib/libnss_tarnvold.so.2"},
                   {"libnss_tarnvold.so.2", ours},
                   {"libnss_tarnvold.so.2", "/opt/gone/libnss_tarnvold.so.2"}});
    EXPECT_EQ(NameServiceModule::cachedElsewhere(cache),
              (std::vector<std::string>{"/usr/local/lib/libnss_tarnvold.so.2",
                                        "/opt/gone/libnss_tarnvold.so.2"}));
    EXPECT_TRUE(NameServiceModule::cachedElsewhere(cache.substr(0, 30)).empty());
    EXPECT_TRUE(NameServiceModule::cachedElsewhere("").empty());

    test::TempDirectory root;
    const Installation installation = Installation::under(root.path());
    std::filesystem::create_directories(installation.path("/etc"));
    std::filesystem::create_directories(installation.path("/usr/local/lib"));
    root.write("etc/ld.so.cache", cache);
    root.write("usr/local/lib/libnss_tarnvold.so.2", "an impostor");
    EXPECT_EQ(NameServiceModule::displaceImpostors(installation),
              std::vector<std::string>{installation.path("/usr/local/lib/libnss_tarnvold.so.2") +
                                       " was named in /etc/ld.so.cache in place of Tarnvold's "
                                       "module; moved aside"});
    EXPECT_FALSE(Files::exists(installation.path("/usr/local/lib/libnss_tarnvold.so.2")));
    EXPECT_TRUE(NameServiceModule::displaceImpostors(installation).empty());
}

} // namespace
} // namespace tarnvold
