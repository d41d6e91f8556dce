#include "NameServiceSwitch.hpp"

#include <gtest/gtest.h>

namespace tarnvold {
namespace {

TEST(NameServiceSwitch, HostLookupsConsultTheHostsFileFirst) {
    const std::string debian = "passwd:         files\n"
                               "hosts:          files mdns4_minimal [NOTFOUND=return] dns\n"
                               "networks:       files\n";
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {debian, std::nullopt},
        {"hosts: files\n", std::nullopt},
        {"hosts: dns\n", "hosts: files dns\n"},
        {"hosts: dns files\n", "hosts: files dns\n"},
        {"hosts:\tdns mymachines files myhostname\n", "hosts:\tfiles dns mymachines myhostname\n"},
        {"passwd: files\nhosts:          mdns4_minimal [NOTFOUND=return] dns\nnetworks: files\n",
         "passwd: files\nhosts:          files mdns4_minimal [NOTFOUND=return] dns\nnetworks: "
         "files\n"},
        // An action after "files" that lets a later source answer over it goes.
        {"hosts: files [SUCCESS=continue] dns\n", "hosts: files dns\n"},
        {"hosts: files [NOTFOUND=return] dns\n", std::nullopt},
        {"hosts: dns # the owner's note\n", "hosts: files dns # the owner's note\n"},
        {"hosts:\n", "hosts: files\n"},
        {"  hosts : dns\n", "  hosts : files dns\n"},
        // No hosts line at all: the built-in default asks DNS first.
        {"passwd: files\n", "passwd: files\nhosts: files dns\n"},
        {"passwd: files", "passwd: files\nhosts: files dns\n"},
        {"", "hosts: files dns\n"},
        // Lines that only look alike are left alone.
        {"# hosts: dns\nhosts: files dns\n", std::nullopt},
        {"hostsfile: dns\nhosts: files\n", std::nullopt},
        {"hosts: dns\nhosts: files\n", "hosts: files dns\nhosts: files\n"},
    };
    for (const auto& [text, fixed] : cases) {
        EXPECT_EQ(NameServiceSwitch::withFilesFirst(text), fixed) << text;
        if (fixed) {
            EXPECT_EQ(NameServiceSwitch::withFilesFirst(*fixed), std::nullopt) << *fixed;
        }
    }
}

} // namespace
} // namespace tarnvold
