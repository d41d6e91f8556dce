#include "layers/hosts/NameServiceSwitch.hpp"

#include <gtest/gtest.h>

namespace tarnvold {
namespace {

using Cases = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Every hosts line the C library would read asks the module first; the rest stays as it was.
TEST(NameServiceSwitch, HostLookupsAskTheModuleFirst) {
    const std::string debian = "passwd:         files\n"
                               "hosts:          files mdns4_minimal [NOTFOUND=return] dns\n"
                               "networks:       files\n";
    const Cases cases{
        {debian, "passwd:         files\n"
                 "hosts:          tarnvold files mdns4_minimal [NOTFOUND=return] dns\n"
                 "networks:       files\n"},
        {"hosts: tarnvold files dns\n", std::nullopt},
        {"hosts: dns\n", "hosts: tarnvold dns\n"},
        {"hosts: files tarnvold dns\n", "hosts: tarnvold files tarnvold dns\n"},
        // An action after the module would change what its answer means.
        {"hosts: tarnvold [SUCCESS=continue] files dns\n", "hosts: tarnvold files dns\n"},
        {"hosts: tarnvold[!UNAVAIL=return] dns\n", "hosts: tarnvold dns\n"},
        {"hosts: tarnvold [NOTFOUND=return]\n", "hosts: tarnvold\n"},
        // The C library's separators: any of C's blanks, and colons.
        {"hosts:\vfiles\fdns\n", "hosts:\vtarnvold files\fdns\n"},
        {"hosts:\ttarnvold\tdns\r\n", std::nullopt},
        {"hosts files dns\n", "hosts tarnvold files dns\n"}, // no colon is needed
        {"hosts::files\n", "hosts::tarnvold files\n"},
        {"   hosts : dns\n", "   hosts : tarnvold dns\n"},
        {"\f hosts: dns\n", "\f hosts: tarnvold dns\n"},
        // No source the C library can read: the line gets the usual ones after the module.
        {"hosts:\n", "hosts: tarnvold files dns\n"},
        {"hosts\n", "hosts tarnvold files dns\n"},
        {"hosts: [NOTFOUND=return] files\n", "hosts: tarnvold files dns\n"},
        // Every hosts line, since the last one counts.
        {"hosts: tarnvold files\nhosts: dns\n", "hosts: tarnvold files\nhosts: tarnvold dns\n"},
        {"hosts: dns\n# hosts: dns\nhosts: files\n",
         "hosts: tarnvold dns\n# hosts: dns\nhosts: tarnvold files\n"},
        // "#" starts no comment after a database name: it would be read as a source.
        {"hosts: dns # note\n", "hosts: tarnvold dns # note\n"},
        // No hosts line at all: the built-in default skips the module.
        {"passwd: files\n", "passwd: files\nhosts: tarnvold files dns\n"},
        {"passwd: files", "passwd: files\nhosts: tarnvold files dns\n"},
        {"", "hosts: tarnvold files dns\n"},
        {"HOSTS: files\n", "HOSTS: files\nhosts: tarnvold files dns\n"},
        {"hostsfile: dns\n", "hostsfile: dns\nhosts: tarnvold files dns\n"},
        {"#hosts: dns\n", "#hosts: dns\nhosts: tarnvold files dns\n"},
        // "hosts" alone at the end of the file, without a line feed, is no line to the C library.
        {"hosts: tarnvold dns\nhosts", std::nullopt},
    };
    for (const auto& [text, fixed] : cases) {
        EXPECT_EQ(NameServiceSwitch::withModuleFirst(text), fixed) << text;
        if (fixed) {
            EXPECT_EQ(NameServiceSwitch::withModuleFirst(*fixed), std::nullopt) << *fixed;
        }
    }
}

TEST(NameServiceSwitch, UninstallTakesTheModuleOutOfEveryHostsLine) {
    const Cases cases{
        {"passwd: files\nhosts: tarnvold files dns\n", "passwd: files\nhosts: files dns\n"},
        {"hosts:\ttarnvold files [NOTFOUND=return] dns\nhosts: files tarnvold\n",
         "hosts:\tfiles [NOTFOUND=return] dns\nhosts: files\n"},
        {"hosts: tarnvold\n", "hosts: files dns\n"},
        {"hosts: files dns\n", std::nullopt},
        {"# hosts: tarnvold\n", std::nullopt},
    };
    for (const auto& [text, fixed] : cases) {
        EXPECT_EQ(NameServiceSwitch::withoutModule(text), fixed) << text;
    }
}

} // namespace
} // namespace tarnvold
