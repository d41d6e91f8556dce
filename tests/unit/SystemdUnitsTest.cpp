/*
 * Exercises SystemdUnits::ensureAsShipped and UnitGenerators::Watch on a fake root. The package's
 * unit files must keep their shipped text, stay enabled through their wants links and stay
 * unmasked. Any override, drop-in or generator output that reaches them must go, and each repair
 * is reported as one finding string. Machine builds the root and a scripted systemctl that logs
 * its calls, so the tests can check which reloads and starts are asked for. Every test ends by
 * calling ensureAsShipped again and expecting no findings, so a repair must leave nothing behind
 * to repair.
 */
#include "jobs/SystemdUnits.hpp"

#include "TempDirectory.hpp"
#include "jobs/UnitGenerators.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace tarnvold {
namespace {

namespace fs = std::filesystem;

// Paths are written as systemd sees them; Machine::at and the installation resolve them under the
// temporary root.
const std::string launchdUnit = "/lib/systemd/system/tarnvold-launchd.service";
const std::string timerUnit = "/lib/systemd/system/tarnvold-watchdog.timer";
// The enabling link for multi-user.target; its target is the absolute unit path without the root.
const std::string launchdWants =
    "/etc/systemd/system/multi-user.target.wants/tarnvold-launchd.service";
const std::string timerWants = "/etc/systemd/system/timers.target.wants/tarnvold-watchdog.timer";
// The timer's name in /etc, where a link to /dev/null masks it.
const std::string timerMask = "/etc/systemd/system/tarnvold-watchdog.timer";

// A root with the package's units installed and enabled, as its installation leaves them, and a
// systemctl that records its calls, says the timer is active while "timer-active" exists and
// fails to start anything while "start-fails" exists.
struct Machine {
    test::TempDirectory root;
    // Declared after root so the directory exists before the installation is built from its path.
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
        // The fake systemctl appends its arguments to "calls"; a start exits 1 while "start-fails"
        // exists, the timer's is-active query succeeds only while "timer-active" exists, and any
        // other call exits 0.
        std::ofstream(at("/bin/systemctl"))
            << "#!/bin/sh\necho \"$*\" >> '" << root.file("calls") << "'\n"
            << "[ \"$1\" != start ] || ! test -e '" << root.file("start-fails") << "' || exit 1\n"
            << "[ \"$*\" != 'is-active --quiet tarnvold-watchdog.timer' ] || test -e '"
            << root.file("timer-active") << "'\n";
        fs::permissions(at("/bin/systemctl"), fs::perms(0755));
        // Created empty so the timer reads as active and an untouched machine needs no start.
        std::ofstream(root.file("timer-active")) << "";
    }
    std::string at(const std::string& path) const { return installation.path(path); }
    // Removes what is there first, since create_symlink fails on an existing path; the target is
    // stored as given, not resolved under the root.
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
        // The error_code overload returns an empty path when the file is missing or not a link, so
        // such cases compare unequal to a unit path instead of throwing.
        return fs::read_symlink(at(path), error).string();
    }
    std::string calls() const {
        std::ifstream in(root.file("calls"));
        // Empty when systemctl was never called, since a missing file just yields no characters.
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
             // Only the timers wants directory goes, so only the timer is reported; the daemon's
             // link under multi-user.target.wants is untouched.
             fs::remove_all(machine.at("/etc/systemd/system/timers.target.wants"));
         },
         {"tarnvold-watchdog.timer was disabled; enabled again"}},
        {"a link to another unit file",
         [](const Machine& machine) { machine.link(launchdWants, "/etc/systemd/system/idle"); },
         {"tarnvold-launchd.service was disabled; enabled again"}},
        {"a file in place of the link",
         [](const Machine& machine) {
             fs::remove(machine.at(timerWants));
             // A regular file where the link belongs counts as disabled, even though its name is
             // right.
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
             // Even an empty file of the unit's name in /etc overrides the shipped one, so it is
             // removed like any other override.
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
             // systemd also reads drop-ins for a unit name cut at a dash, so tarnvold-.timer.d
             // applies to every tarnvold-*.timer, even from beside the shipped units in /lib.
             machine.write("/lib/systemd/system/tarnvold-.timer.d/off.conf",
                           "[Unit]\nConditionPathExists=/nowhere\n");
         },
         {"tarnvold-watchdog.timer had drop-ins in " +
          std::string("/lib/systemd/system/tarnvold-.timer.d") + "; removed"}},
        {"masked by a generator at boot",
         [](const Machine& machine) {
             // A generator's /dev/null link for the unit masks it for that boot, just like one in
             // /etc.
             machine.link("/run/systemd/generator.early/tarnvold-launchd.service", "/dev/null");
         },
         {"tarnvold-launchd.service was masked; unmasked"}},
        {"a drop-in written by a generator after the shipped units",
         [](const Machine& machine) {
             machine.write("/run/systemd/generator.late/tarnvold-watchdog.timer.d/off.conf",
                           "[Unit]\nConditionPathExists=/nowhere\n");
         },
         {"tarnvold-watchdog.timer had drop-ins in " +
          std::string("/run/systemd/generator.late/tarnvold-watchdog.timer.d") + "; removed"}},
    };
    for (const Case& c : cases) {
        // A fresh Machine per case, so each tampering is judged on its own.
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
            // No override of the unit's name may be left in /etc or /run.
            EXPECT_FALSE(fs::exists(machine.at("/etc/systemd/system/" + std::string(unit.name))))
                << c.name;
            EXPECT_FALSE(fs::exists(machine.at("/run/systemd/system/" + std::string(unit.name))))
                << c.name;
        }
        EXPECT_EQ(machine.target(launchdWants), launchdUnit) << c.name;
        EXPECT_EQ(machine.target(timerWants), timerUnit) << c.name;
        // symlink_status tests the mask link itself, not the /dev/null it points at.
        EXPECT_FALSE(fs::exists(fs::symlink_status(machine.at(timerMask)))) << c.name;
        EXPECT_TRUE(SystemdUnits::ensureAsShipped(machine.installation).empty()) << c.name;
    }
}

// A drop-in for every unit of a type ("service.d") is the owner's and applies to their units too:
// it stays, and an empty file of its name where systemd reads drop-ins first keeps it from ours.
TEST(SystemdUnits, ADropInForEveryUnitOfATypeIsKeptFromOursAndLeftToTheOthers) {
    const Machine machine;
    const std::string skip = "/etc/systemd/system/service.d/skip.conf";
    // A drop-in in the directory that applies to all timers, placed where generators write their
    // output.
    const std::string late = "/run/systemd/generator/timer.d/50-off.conf";
    machine.write(skip, "[Unit]\nConditionPathExists=!/etc/skip/%n\n");
    machine.write(late, "[Unit]\nConditionPathExists=/nowhere\n");
    const auto took = [&machine](const std::string& unit, const std::string& path) {
        return unit + " took the drop-in " + machine.at(path) +
               ", meant for every unit of its type; kept from it";
    };
    // Masks go in /etc/systemd/system.control, which systemd reads before /etc and /run, so an
    // empty file of the same name hides the other drop-in for one unit only.
    const std::string masks = "/etc/systemd/system.control/";
    EXPECT_EQ(SystemdUnits::ensureAsShipped(machine.installation),
              (std::vector<std::string>{took("tarnvold-launchd.service", skip),
                                        took("tarnvold-watchdog.timer", late),
                                        took("tarnvold-watchdog.service", skip)}));
    for (const std::string& mask : {masks + "tarnvold-launchd.service.d/skip.conf",
                                    masks + "tarnvold-watchdog.service.d/skip.conf",
                                    masks + "tarnvold-watchdog.timer.d/50-off.conf"}) {
        EXPECT_TRUE(fs::is_regular_file(machine.at(mask))) << mask;
        EXPECT_EQ(fs::file_size(machine.at(mask)), 0u) << mask;
    }
    // The owner's drop-ins stay in place for their other units.
    EXPECT_TRUE(fs::exists(machine.at(skip)));
    EXPECT_TRUE(fs::exists(machine.at(late)));
    EXPECT_TRUE(SystemdUnits::ensureAsShipped(machine.installation).empty());

    // A mask filled in is a drop-in of someone else's; one that no drop-in needs goes quietly.
    machine.write(masks + "tarnvold-launchd.service.d/skip.conf", "[Service]\nExecStart=\n");
    fs::remove(machine.at(late));
    EXPECT_EQ(SystemdUnits::ensureAsShipped(machine.installation),
              (std::vector<std::string>{
                  "tarnvold-launchd.service had the drop-in " +
                      machine.at(masks + "tarnvold-launchd.service.d/skip.conf") + "; removed",
                  took("tarnvold-launchd.service", skip)}));
    EXPECT_EQ(fs::file_size(machine.at(masks + "tarnvold-launchd.service.d/skip.conf")), 0u);
    // With the late timer drop-in gone, its mask has nothing left to hide, so it is removed
    // without a finding.
    EXPECT_FALSE(fs::exists(machine.at(masks + "tarnvold-watchdog.timer.d/50-off.conf")));
    EXPECT_TRUE(SystemdUnits::ensureAsShipped(machine.installation).empty());
}

// A generator that would switch the units off at the next boot is found by running it as
// systemd does and moved aside; the owner's other generators, and the system's own, stay.
TEST(UnitGenerators, AGeneratorThatWritesForTheUnitsIsMovedAsideAndNoOther) {
    const Machine machine;
    fs::create_directories(machine.at("/tmp"));
    // Writes an executable shell script; systemd runs generators with the normal, early and late
    // output directories as $1, $2 and $3.
    const auto generator = [&machine](const std::string& path, const std::string& body) {
        machine.write(path, "#!/bin/sh\n" + body);
        fs::permissions(machine.at(path), fs::perms(0755));
    };
    const std::string masking = "/etc/systemd/system-generators/quiet-boot";
    const std::string typeWide = "/usr/local/lib/systemd/system-generators/skip";
    const std::string owners = "/etc/systemd/system-generators/owners";
    const std::string packaged = "/lib/systemd/system-generators/packaged";
    generator(masking, "ln -s /dev/null \"$2/tarnvold-launchd.service\"\n");
    // Writes a timer drop-in for the whole type into the late directory, so it reaches the
    // package's timer.
    generator(typeWide, "mkdir -p \"$3/timer.d\" && : > \"$3/timer.d/off.conf\"\n");
    // Writes only for another unit, so it is left alone.
    generator(owners, "ln -s /dev/null \"$1/owners-other.service\"\n");
    generator(packaged, "ln -s /dev/null \"$2/tarnvold-watchdog.timer\"\n");
    // Listing the script in the systemd package's dpkg file list makes it part of the system, so
    // it stays even though it masks the timer.
    machine.write("/var/lib/dpkg/info/systemd.list", packaged + "\n");

    UnitGenerators::Watch watch;
    EXPECT_EQ(watch.check(machine.installation, SystemdUnits::names()),
              (std::vector<std::string>{
                  machine.at(masking) +
                      ": a generator that writes early/tarnvold-launchd.service for Tarnvold's "
                      "units at every boot; moved aside",
                  machine.at(typeWide) +
                      ": a generator that writes late/timer.d for Tarnvold's units at every boot; "
                      "moved aside"}));
    EXPECT_FALSE(fs::exists(machine.at(masking)));
    EXPECT_FALSE(fs::exists(machine.at(typeWide)));
    EXPECT_TRUE(fs::exists(machine.at(owners)));
    EXPECT_TRUE(fs::exists(machine.at(packaged)));
    // What was moved aside is no longer run by systemd: it is not executable.
    for (const auto& entry : fs::directory_iterator(machine.at("/etc/systemd/system-generators"))) {
        // A moved-aside generator keeps its name with a ".displaced." suffix and loses the owner
        // execute bit, so systemd no longer runs it.
        if (entry.path().filename().string().starts_with("quiet-boot.displaced.")) {
            EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::owner_exec,
                      fs::perms::none);
        }
    }
    // Judged once per version: a later edit is judged again.
    EXPECT_TRUE(watch.check(machine.installation, SystemdUnits::names()).empty());
    generator(owners, "ln -s /dev/null \"$1/owners-other.service\"\n"
                      "mkdir -p \"$1/tarnvold-.service.d\"\n");
    EXPECT_EQ(watch.check(machine.installation, SystemdUnits::names()).size(), 1u);
    EXPECT_FALSE(fs::exists(machine.at(owners)));
}

// Where systemd runs, it is told of every change and starts what was changed, and a stopped
// timer is started.
TEST(SystemdUnits, WhereSystemdRunsItReloadsAndStartsWhatWasPutBack) {
    const Machine machine;
    // The presence of /run/systemd/system makes the root look like one where systemd runs.
    fs::create_directories(machine.at("/run/systemd/system"));
    EXPECT_TRUE(SystemdUnits::ensureAsShipped(machine.installation).empty());
    // With nothing changed, the only call is the timer's activity check: no reload and no start.
    EXPECT_EQ(machine.calls(), "is-active --quiet tarnvold-watchdog.timer\n");

    fs::remove(machine.root.file("calls"));
    fs::remove(machine.root.file("timer-active"));
    EXPECT_EQ(SystemdUnits::ensureAsShipped(machine.installation),
              std::vector<std::string>{"tarnvold-watchdog.timer was stopped; started"});
    EXPECT_EQ(machine.calls(), "is-active --quiet tarnvold-watchdog.timer\n"
                               "start tarnvold-watchdog.timer\n");

    // A start that systemd refuses is not said to be done.
    std::ofstream(machine.root.file("start-fails")) << "";
    EXPECT_EQ(
        SystemdUnits::ensureAsShipped(machine.installation),
        std::vector<std::string>{"tarnvold-watchdog.timer was stopped; could not be started"});
    fs::remove(machine.root.file("start-fails"));

    fs::remove(machine.root.file("calls"));
    std::ofstream(machine.root.file("timer-active")) << "";
    // Disabling the daemon through a link to /dev/null gives one finding, a daemon-reload before
    // anything else, and a start of the repaired service.
    machine.link(launchdWants, "/dev/null");
    EXPECT_EQ(SystemdUnits::ensureAsShipped(machine.installation).size(), 1u);
    EXPECT_EQ(machine.calls(), "daemon-reload\n"
                               "is-active --quiet tarnvold-watchdog.timer\n"
                               "start tarnvold-launchd.service\n");
}

TEST(SystemdUnits, AMachineWithoutThePackagesUnitsIsLeftAlone) {
    const Machine machine(false);
    EXPECT_TRUE(SystemdUnits::ensureAsShipped(machine.installation).empty());
    // Nothing is created, not even /etc/systemd, when the package's units are absent.
    EXPECT_FALSE(fs::exists(machine.at("/etc/systemd")));
}

} // namespace
} // namespace tarnvold
