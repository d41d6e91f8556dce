// tarnvoldd: the enforcement daemon, its watchdog, and the administrative commands, in one
// executable. Only the first argument selects what runs.

#include "Commands.hpp"
#include "LaunchdGuard.hpp"
#include "Migration.hpp"
#include "Reporting.hpp"

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace tarnvold {
namespace {

constexpr std::string_view helpText =
    "tarnvoldd \u2014 enforcement daemon for Tarnvold\n"
    "\n"
    "  --daemon     run the enforcement loop (launchd invokes this)\n"
    "  --watchdog   one-shot check that the daemon is still loaded\n"
    "  --install    generate the guardian password and install the launchd jobs\n"
    "  --seal       re-seal the blocklists after an authorised edit\n"
    "  --status     print current status (no privileges required)\n"
    "  --migration-dry-run\n"
    "               show what a migration from a previous install would carry";

constexpr std::string_view notRoot = "tarnvoldd must run as root\n";

using Arguments = Commands::Arguments;

struct Command {
    std::string_view mode;
    bool needsRoot;
    std::function<int(const Arguments&)> run;
};

int migrationDryRun() {
    const std::string report = Migration::dryRunReport() + "\n";
    std::fwrite(report.data(), 1, report.size(), stdout);
    return 0;
}

const std::vector<Command>& commands() {
    static const std::vector<Command> table{
        {"--daemon", true, [](const Arguments&) { return Commands::daemon(); }},
        {"--watchdog", true,
         [](const Arguments&) {
             LaunchdGuard::ensureDaemonRunning();
             return 0;
         }},
        {"--install", true, Commands::install},
        {"--seal", true, [](const Arguments&) { return Commands::seal(); }},
        {"--migration-dry-run", false, [](const Arguments&) { return migrationDryRun(); }},
        {"--status", false, [](const Arguments&) { return Commands::status(); }},
    };
    return table;
}

int printHelp(std::string_view mode) {
    std::fwrite(helpText.data(), 1, helpText.size(), stdout);
    std::fputc('\n', stdout);
    return mode == "--help" ? 0 : 2;
}

} // namespace
} // namespace tarnvold

int main(int argc, char** argv) {
    using namespace tarnvold;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const Arguments arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string mode = arguments.empty() ? "--daemon" : arguments.front();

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
        if (command.needsRoot && command.mode != "--daemon") {
            reporting.emplace();
        }
        return command.run(arguments);
    }
    return printHelp(mode);
}
