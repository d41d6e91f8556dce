/*
 * Builds the two cache-flush commands from the installation's paths and runs them one after the
 * other.
 */
#include "support/NameCaches.hpp"

#include "Shell.hpp"

namespace tarnvold::NameCaches {
namespace {

constexpr double timeout = 30;

} // namespace

std::vector<std::vector<std::string>> commands(const Installation& installation) {
    return {{installation.path("/usr/bin/dscacheutil"), "-flushcache"},
            {installation.path("/usr/bin/killall"), "-HUP", "mDNSResponder"}};
}

void flush(const Installation& installation) {
    for (const auto& command : commands(installation)) {
        // Each command has a 30 second limit, and its result is discarded, so a missing program or
        // process costs only that run.
        Shell::run(command.front(), {command.begin() + 1, command.end()}, timeout);
    }
}

} // namespace tarnvold::NameCaches
