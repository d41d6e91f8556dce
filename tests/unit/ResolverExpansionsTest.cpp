// The names the C library's dns source asks after the module said "not found": the module must
// answer for them too, or "polymarket" with a search list of "com" reaches the site.
#include "ResolverExpansions.h"

#include "TempDirectory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnvold {
namespace {

int collect(const char* expansion, void* context) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(expansion);
    return 0;
}

struct Setting {
    std::string resolvConf;                 // its text; a missing file when empty
    std::optional<std::string> localDomain; // LOCALDOMAIN
    std::optional<std::string> hostAliases; // the aliases file's text, HOSTALIASES naming it
    std::string hostName;
};

Setting file(std::string text) {
    return {std::move(text), {}, {}, "box"};
}

std::vector<std::string> expansions(const Setting& given, const std::string& name) {
    test::TempDirectory directory;
    const std::string resolvConf = directory.path() + "/resolv.conf";
    const std::string aliases = directory.path() + "/aliases";
    if (!given.resolvConf.empty()) {
        directory.write("resolv.conf", given.resolvConf);
    }
    if (given.hostAliases) {
        directory.write("aliases", *given.hostAliases);
    }
    const tarnvold_resolver_setting setting{
        resolvConf.c_str(), given.localDomain ? given.localDomain->c_str() : nullptr,
        given.hostAliases ? aliases.c_str() : nullptr, given.hostName.c_str()};
    std::vector<std::string> seen;
    EXPECT_EQ(tarnvold_expansions(&setting, name.c_str(), collect, &seen), 0);
    return seen;
}

TEST(ResolverExpansions, TheNamesTheDnsSourceWouldAskInstead) {
    const std::string longLine = "search " + std::string(6000, 'x') + ".example com\n";
    const struct {
        const char* what;
        Setting setting;
        std::string name;
        std::vector<std::string> expected;
    } cases[] = {
        {"search list",
         file("nameserver 127.0.0.53\nsearch example.org com\n"),
         "polymarket",
         {"polymarket.example.org", "polymarket.com"}},
        {"search list, a name with dots",
         file("search com\n"),
         "www.polymarket",
         {"www.polymarket.com"}},
        {"a final dot: asked as it is", file("search com\n"), "polymarket.", {}},
        {"domain line: its first word",
         file("domain com other.org\n"),
         "polymarket",
         {"polymarket.com"}},
        {"the last of search and domain counts",
         file("search com\ndomain example.org\n"),
         "polymarket",
         {"polymarket.example.org"}},
        {"keyword at the line's very start only",
         {" search com\n#search com\nsearchcom\n", {}, {}, "box.example"},
         "polymarket",
         {"polymarket.example"}},
        {"a search line longer than any buffer", file(longLine), "polymarket", {"polymarket.com"}},
        {"no search line: the host name's domain",
         {"nameserver 127.0.0.53\n", {}, {}, "box.com"},
         "polymarket",
         {"polymarket.com"}},
        {"no file: the host name's domain",
         {"", {}, {}, "box.com"},
         "polymarket",
         {"polymarket.com"}},
        {"LOCALDOMAIN over the file",
         {"search example.org\n", "com  net", {}, "box"},
         "polymarket",
         {"polymarket.com", "polymarket.net"}},
        {"an empty LOCALDOMAIN: no search list", {"search com\n", "", {}, "box"}, "polymarket", {}},
        {"an alias for a name without dots",
         {"", {}, "other x.org\n# c\nPM  polymarket.com  trailing\n", "box"},
         "pm",
         {"polymarket.com"}},
        {"a line of one word ends the aliases",
         {"", {}, "lonely\npm polymarket.com\n", "box"},
         "pm",
         {}},
        {"no alias for a name with dots", {"", {}, "pm.x polymarket.com\n", "box"}, "pm.x", {}},
        {"alias and search list",
         {"search com\n", {}, "pm polymarket.com\n", "box"},
         "pm",
         {"polymarket.com", "pm.com"}},
        {"an expansion longer than a name",
         file("search " + std::string(250, 'a') + "\n"),
         "polymarket",
         {}},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(expansions(each.setting, each.name), each.expected) << each.what;
    }
}

// The first expansion that the caller stops at is the answer.
TEST(ResolverExpansions, TheWalkStopsWhereTheCallerSays) {
    test::TempDirectory directory;
    directory.write("resolv.conf", "search example.org com net\n");
    const std::string path = directory.path() + "/resolv.conf";
    const tarnvold_resolver_setting setting{path.c_str(), nullptr, nullptr, "box"};
    std::vector<std::string> seen;
    const auto stopAtCom = [](const char* expansion, void* context) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(expansion);
        return std::string(expansion).ends_with(".com") ? 7 : 0;
    };
    EXPECT_EQ(tarnvold_expansions(&setting, "polymarket", stopAtCom, &seen), 7);
    EXPECT_EQ(seen, (std::vector<std::string>{"polymarket.example.org", "polymarket.com"}));
}

} // namespace
} // namespace tarnvold
