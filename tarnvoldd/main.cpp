// tarnvoldd: the enforcement daemon, its watchdog, and the administrative commands, in one
// executable. Only the first argument selects what runs.

#include "commands/Commands.hpp"
#include "jobs/LaunchdGuard.hpp"
#include "migration/Migration.hpp"
#include "reporting/Reporting.hpp"
#include "support/NetworkHelper.hpp"

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace tarnvold {
namespace {

constexpr std::string_view helpHeading = "tarnvoldd \u2014 enforcement daemon for Tarnvold\n";

constexpr std::string_view notRoot = "tarnvoldd must run as root\n";

using Arguments = Commands::Arguments;

struct Command {
    std::string_view mode;
    bool needsRoot;
    std::function<int(const Arguments&)> run;
    std::string_view help; // its line in the help text
};

int migrationDryRun() {
    const std::string report =
        Migration::dryRunReport(Migration::Layout::of(Installation::system())) + "\n";
    std::fwrite(report.data(), 1, report.size(), stdout);
    return 0;
}

const std::vector<Command>& commands() {
    static const std::vector<Command> table{
        {"--daemon", true, [](const Arguments&) { return Commands::daemon(); },
         "run the enforcement loop (launchd invokes this)"},
        {"--watchdog", true,
         [](const Arguments&) {
             LaunchdGuard::ensureDaemonRunning(Installation::system());
             return 0;
         },
         "one-shot check that the daemon is still loaded"},
        {"--install", true, Commands::install,
         "generate the guardian password and install the launchd jobs"},
        {"--seal", true, [](const Arguments&) { return Commands::seal(); },
         "re-seal the blocklists after an authorised edit"},
        {"--allow", false, Commands::allow,
         "let one site through (NAME, or *.DOMAIN), with the guardian password"},
        {"--disallow", false, Commands::disallow, "block a site allowed with --allow again"},
        {"--status", false, [](const Arguments&) { return Commands::status(); },
         "print current status (no privileges required)"},
        {"--uninstall", false, [](const Arguments&) { return Commands::uninstall(); },
         "remove Tarnvold, with the guardian password (asked at the terminal)"},
        {"--migration-dry-run", false, [](const Arguments&) { return migrationDryRun(); },
         "show what a migration from a previous install would carry"},
    };
    return table;
}

// The heading, then one entry per command in the table's order: the mode in a column of 13, or on
// a line of its own when longer, then its description.
std::string helpText() {
    constexpr std::size_t column = 13;
    std::string text(helpHeading);
    text += "\n";
    for (const Command& command : commands()) {
        text += "  ";
        text += command.mode;
        if (command.mode.size() < column) {
            text.append(column - command.mode.size(), ' ');
        } else {
            text += "\n";
            text.append(column + 2, ' ');
        }
        text += command.help;
        text += "\n";
    }
    return text;
}

int printHelp(std::string_view mode) {
    const std::string text = helpText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return mode == "--help" ? 0 : 2;
}

} // namespace
} // namespace tarnvold

int main(int argc, char** argv) {
    using namespace tarnvold;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const Arguments arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string mode = arguments.empty() ? "--daemon" : arguments.front();
    // The daemon's own helper for network work, which it starts itself: not in the help.
    if (mode == NetworkHelper::mode) {
        return NetworkHelper::serve({arguments.begin() + 1, arguments.end()});
    }

    for (const Command& command : commands()) {
        if (command.mode != mode) {
            continue;
        }
        // The real user id: a set-user-id copy of the binary must not pass for root.
        if (command.needsRoot && ::getuid() != 0) {
            std::fwrite(notRoot.data(), 1, notRoot.size(), stderr);
            return 1;
        }
        // The daemon owns its reports; every other command that may write them has its own.
        std::optional<Reporting> reporting;
        // The guardian's exceptions are changed on the files by root when no daemon runs.
        const bool changesFiles =
            (command.mode == "--allow" || command.mode == "--disallow") && ::getuid() == 0;
        if ((command.needsRoot || changesFiles) && command.mode != "--daemon") {
            reporting.emplace(Installation::system());
        }
        return command.run(arguments);
    }
    return printHelp(mode);
}
