#include "Commands.hpp"
#include "Directories.hpp"
#include "Enforcer.hpp"
#include "IPCServer.hpp"
#include "Log.hpp"
#include "Paths.hpp"

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <unistd.h>

namespace tarnvold::Commands {

int daemon() {
    ensureDirectories();
    // A client that leaves before its reply must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);

    asio::io_context main;
    Enforcer enforcer;
    IPCServer server(main, enforcer, std::string(Paths::socket));
    try {
        server.start();
    } catch (const IPCError& error) {
        Log::error("IPC failed to start: " + error.text() +
                   " \u2014 continuing without the menu bar app");
    }
    enforcer.start();

    // On SIGTERM the block stays in place: launchd starts the daemon again.
    asio::signal_set terminate(main, SIGTERM);
    terminate.async_wait([](const std::error_code& error, int) {
        if (error) {
            return;
        }
        Log::info("received SIGTERM; exiting");
        // Give the log line a moment to reach the file, then leave without tearing anything
        // down: the other threads are still running.
        Log::flush(std::chrono::milliseconds(500));
        ::_exit(0);
    });
    main.run();
    return 0;
}

} // namespace tarnvold::Commands
