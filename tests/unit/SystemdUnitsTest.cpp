#include "jobs/SystemdUnits.hpp"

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

// A root with the package's units installed and enabled, as its installation leaves them, and a
// systemctl that records its calls and says the timer is active while "timer-active" exists.
struct Machine {
    test::TempDirectory root;
    Installation installation = Installation::under(root.path());

    explicit Machine(bool withUnits = true) {
        if (withUnits) {
            fs::create_directories(at("/lib/systemd/system"));
            for (const auto& unit : SystemdUnits::units) {
                std::ofstream(at("/lib/systemd/system/" + std::string(unit.name)))
                    << SystemdUnits::shippedText(unit.name);
            }
            link(launchdWants, launchdUnit);
            link(timerWants, timerUnit);
        }
        fs::create_directories(at("/bin"));
        std::ofstream(at("/bin/systemctl"))
            << "#!/bin/sh\necho \"$*\" >> '" << root.file("calls") << "'\n"
            << "[ \"$*\" != 'is-active --quiet tarnvold-watchdog.timer' ] || test -e '"
            << root.file("timer-active") << "'\n";
        fs::permissions(at("/bin/systemctl"), fs::perms(0755));
        std::ofstream(root.file("timer-active")) << "";
    }
    std::string at(const std::string& path) const { return installation.path(path); }
    void link(const std::string& path, const std::string& target) const {
        fs::create_directories(fs::path(at(path)).parent_path());
        fs::remove(at(path));
        fs::create_symlink(target, at(path));
    }
    void write(const std::string& path, const std::string& text) const {
        fs::create_directories(fs::path(at(path)).parent_path());
        std::ofstream(at(path)) << text;
    }
    std::string target(const std::string& path) const {
        std::error_code error;
        return fs::read_symlink(at(path), error).string();
    }
    std::string calls() const {
        std::ifstream in(root.file("calls"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST(SystemdUnits, WhatKeepsTheUnitsAsShippedEnabledAndUnmaskedIsPutBack) {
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
        {"the shipped unit edited",
         [](const Machine& machine) {
             machine.write(launchdUnit, "[Service]\nExecStart=/bin/true\n");
         },
         {launchdUnit + " was changed or removed; restored"}},
        {"the shipped unit deleted",
         [](const Machine& machine) { fs::remove(machine.at(timerUnit)); },
         {timerUnit + " was changed or removed; restored"}},
        {"an empty file of its name in /etc",
         [](const Machine& machine) {
             machine.write("/etc/systemd/system/tarnvold-watchdog.service", "");
         },
         {"tarnvold-watchdog.service was overridden by " +
          std::string("/etc/systemd/system/tarnvold-watchdog.service") + "; removed"}},
        {"a file of its name in /run",
         [](const Machine& machine) {
             machine.write("/run/systemd/system/tarnvold-launchd.service",
                           "[Service]\nExecStart=/bin/sleep infinity\n");
         },
         {"tarnvold-launchd.service was overridden by " +
          std::string("/run/systemd/system/tarnvold-launchd.service") + "; removed"}},
        {"a drop-in",
         [](const Machine& machine) {
             machine.write("/etc/systemd/system/tarnvold-launchd.service.d/override.conf",
                           "[Service]\nExecStart=\nExecStart=/bin/true\n");
         },
         {"tarnvold-launchd.service had drop-ins in " +
          std::string("/etc/systemd/system/tarnvold-launchd.service.d") + "; removed"}},
        {"a drop-in for every unit named tarnvold-*.timer, beside the shipped units",
         [](const Machine& machine) {
             machine.write("/lib/systemd/system/tarnvold-.timer.d/off.conf",
                           "[Unit]\nConditionPathExists=/nowhere\n");
         },
         {"tarnvold-watchdog.timer had drop-ins in " +
          std::string("/lib/systemd/system/tarnvold-.timer.d") + "; removed"}},
    };
    for (const Case& c : cases) {
        const Machine machine;
        c.tamper(machine);
        std::vector<std::string> expected;
        for (const std::string& finding : c.findings) {
            // The paths of a finding are the installation's.
            const std::size_t at = finding.find('/');
            expected.push_back(at == std::string::npos
                                   ? finding
                                   : finding.substr(0, at) + machine.root.path() +
                                         finding.substr(at));
        }
        EXPECT_EQ(SystemdUnits::ensureAsShipped(machine.installation), expected) << c.name;
        for (const auto& unit : SystemdUnits::units) {
            std::ifstream in(machine.at("/lib/systemd/system/" + std::string(unit.name)));
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                      SystemdUnits::shippedText(unit.name))
                << c.name;
            EXPECT_FALSE(fs::exists(machine.at("/etc/systemd/system/" + std::string(unit.name))))
                << c.name;
            EXPECT_FALSE(fs::exists(machine.at("/run/systemd/system/" + std::string(unit.name))))
                << c.name;
        }
        EXPECT_EQ(machine.target(launchdWants), launchdUnit) << c.name;
        EXPECT_EQ(machine.target(timerWants), timerUnit) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(machine.at(timerMask)))) << c.name;
        EXPECT_TRUE(SystemdUnits::ensureAsShipped(machine.installation).empty()) << c.name;
    }
}

// Where systemd runs, it is told of every change and starts what was changed, and a stopped
// timer is started.
TEST(SystemdUnits, WhereSystemdRunsItReloadsAndStartsWhatWasPutBack) {
    const Machine machine;
    fs::create_directories(machine.at("/run/systemd/system"));
    EXPECT_TRUE(SystemdUnits::ensureAsShipped(machine.installation).empty());
    EXPECT_EQ(machine.calls(), "is-active --quiet tarnvold-watchdog.timer\n");

    fs::remove(machine.root.file("calls"));
    fs::remove(machine.root.file("timer-active"));
    EXPECT_EQ(SystemdUnits::ensureAsShipped(machine.installation),
              std::vector<std::string>{"tarnvold-watchdog.timer was stopped; started"});
    EXPECT_EQ(machine.calls(), "is-active --quiet tarnvold-watchdog.timer\n"
                               "start tarnvold-watchdog.timer\n");

    fs::remove(machine.root.file("calls"));
    std::ofstream(machine.root.file("timer-active")) << "";
    machine.link(launchdWants, "/dev/null");
    EXPECT_EQ(SystemdUnits::ensureAsShipped(machine.installation).size(), 1u);
    EXPECT_EQ(machine.calls(), "daemon-reload\n"
                               "is-active --quiet tarnvold-watchdog.timer\n"
                               "start tarnvold-launchd.service\n");
}

TEST(SystemdUnits, AMachineWithoutThePackagesUnitsIsLeftAlone) {
    const Machine machine(false);
    EXPECT_TRUE(SystemdUnits::ensureAsShipped(machine.installation).empty());
    EXPECT_FALSE(fs::exists(machine.at("/etc/systemd")));
}

} // namespace
} // namespace tarnvold
