#pragma once

#include "daemon/Enforcer.hpp"
#include "reporting/Reporting.hpp"
#include "server/IPCServer.hpp"

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <optional>
#include <sys/types.h>

namespace tarnvold {

// The running daemon: the one owner of its event loop, its enforcer (with the enforcer's queue),
// its socket server and every reporting queue. Members end in the reverse order of their
// declaration: the server and the enforcer before the event loop they post to, the reports last,
// so that the last line is written before the process ends.
class Daemon {
public:
    explicit Daemon(Installation installation = Installation::system());
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Takes the instance lock, starts the enforcer and the server and runs the event loop until
    // SIGTERM or orphaning. Returns the process's exit status.
    int run();

private:
    void watchForOrphaning();

    const Installation installation_;
    Reporting reporting_;
    asio::io_context main_;
    std::optional<Enforcer> enforcer_;
    std::optional<IPCServer> server_;
    asio::signal_set terminate_{main_};
    asio::steady_timer orphanCheck_{main_};
    pid_t parent_ = 0;
};

} // namespace tarnvold
