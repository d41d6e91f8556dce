#include "SystemdUnits.hpp"

#include "TempDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace tarnvold {
namespace {

namespace fs = std::filesystem;

const std::string launchdUnit = "/lib/systemd/system/tarnvold-launchd.service";
const std::string timerUnit = "/lib/systemd/system/tarnvold-watchdog.timer";
const std::string launchdWants =
    "/etc/systemd/system/multi-user.target.wants/tarnvold-launchd.service";
const std::string timerWants = "/etc/systemd/system/timers.target.wants/tarnvold-watchdog.timer";
const std::string timerMask = "/etc/systemd/system/tarnvold-watchdog.timer";

// A root with the package's units installed and enabled, as its installation leaves them.
struct Machine {
    test::TempDirectory root;
    Installation installation = Installation::under(root.path());

    explicit Machine(bool withUnits = true) {
        if (withUnits) {
            fs::create_directories(at("/lib/systemd/system"));
            std::ofstream(at(launchdUnit)) << "[Unit]\n";
            std::ofstream(at(timerUnit)) << "[Unit]\n";
            link(launchdWants, launchdUnit);
            link(timerWants, timerUnit);
        }
    }
    std::string at(const std::string& path) const { return installation.path(path); }
    void link(const std::string& path, const std::string& target) const {
        fs::create_directories(fs::path(at(path)).parent_path());
        fs::remove(at(path));
        fs::create_symlink(target, at(path));
    }
    std::string target(const std::string& path) const {
        std::error_code error;
        return fs::read_symlink(at(path), error).string();
    }
};

TEST(SystemdUnits, WhatKeepsTheUnitsEnabledAndUnmaskedIsPutBack) {
    struct Case {
        const char* name;
        std::function<void(const Machine&)> tamper;
        std::vector<std::string> findings;
    };
    const std::vector<Case> cases{
        {"untouched", [](const Machine&) {}, {}},
        {"both disabled",
         [](const Machine& machine) {
             fs::remove(machine.at(launchdWants));
             fs::remove(machine.at(timerWants));
         },
         {"tarnvold-launchd.service was disabled; enabled again",
          "tarnvold-watchdog.timer was disabled; enabled again"}},
        {"the wants directory gone",
         [](const Machine& machine) {
             fs::remove_all(machine.at("/etc/systemd/system/timers.target.wants"));
         },
         {"tarnvold-watchdog.timer was disabled; enabled again"}},
        {"a link to another unit file",
         [](const Machine& machine) { machine.link(launchdWants, "/etc/systemd/system/idle"); },
         {"tarnvold-launchd.service was disabled; enabled again"}},
        {"a file in place of the link",
         [](const Machine& machine) {
             fs::remove(machine.at(timerWants));
             std::ofstream(machine.at(timerWants)) << "[Timer]\nOnCalendar=yearly\n";
         },
         {"tarnvold-watchdog.timer was disabled; enabled again"}},
        {"masked",
         [](const Machine& machine) { machine.link(timerMask, "/dev/null"); },
         {"tarnvold-watchdog.timer was masked; unmasked"}},
        {"masked and disabled",
         [](const Machine& machine) {
             machine.link(timerMask, "/dev/null");
             fs::remove(machine.at(timerWants));
         },
         {"tarnvold-watchdog.timer was masked; unmasked",
          "tarnvold-watchdog.timer was disabled; enabled again"}},
    };
    for (const Case& c : cases) {
        const Machine machine;
        c.tamper(machine);
        EXPECT_EQ(SystemdUnits::ensureEnabled(machine.installation), c.findings) << c.name;
        EXPECT_EQ(machine.target(launchdWants), launchdUnit) << c.name;
        EXPECT_EQ(machine.target(timerWants), timerUnit) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(machine.at(timerMask)))) << c.name;
        EXPECT_TRUE(SystemdUnits::ensureEnabled(machine.installation).empty()) << c.name;
    }
}

TEST(SystemdUnits, AMachineWithoutThePackagesUnitsIsLeftAlone) {
    const Machine machine(false);
    EXPECT_TRUE(SystemdUnits::ensureEnabled(machine.installation).empty());
    EXPECT_FALSE(fs::exists(machine.at("/etc/systemd")));
}

} // namespace
} // namespace tarnvold
