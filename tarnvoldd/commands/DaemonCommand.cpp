/*
 * Runs the daemon's enforcement loop and returns its exit status.
 */
#include "commands/Commands.hpp"
#include "daemon/Daemon.hpp"

namespace tarnvold::Commands {

int daemon() {
    Daemon daemon;
    return daemon.run();
}

} // namespace tarnvold::Commands
