#include "Commands.hpp"
#include "Directories.hpp"
#include "Enforcer.hpp"
#include "IPCServer.hpp"
#include "InstanceLock.hpp"
#include "LaunchdGuard.hpp"
#include "Log.hpp"
#include "Paths.hpp"

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <unistd.h>

namespace tarnvold::Commands {

namespace {

constexpr auto orphanCheckInterval = std::chrono::seconds(5);

// A daemon whose supervisor died lives on beside the one a new supervisor starts (which finds
// the lock taken and is restarted again and again). Once the job is loaded elsewhere, the orphan
// makes way: it ends, and the next start of the job takes the lock.
void watchForOrphaning(asio::steady_timer& timer, pid_t parent) {
    timer.expires_after(orphanCheckInterval);
    timer.async_wait([&timer, parent](const std::error_code& error) {
        if (error) {
            return;
        }
        if (::getppid() != parent && LaunchdGuard::isLoaded(Paths::daemonLabel)) {
            Log::info("the daemon job runs under another supervisor; this orphaned process ends");
            Log::flush(std::chrono::milliseconds(500));
            ::_exit(0);
        }
        watchForOrphaning(timer, parent);
    });
}

} // namespace

int daemon() {
    // Before anything is touched: a second instance must leave the first one's socket alone.
    if (const auto refused = InstanceLock::acquire()) {
        std::fprintf(stderr, "tarnvoldd: %s; exiting\n", refused->message.c_str());
        return 1;
    }
    const pid_t parent = ::getppid();
    // Every tick reads the hosts file whole (megabytes with long lists): buffers that large get
    // pages of their own, given back when freed, instead of staying in the heap between ticks.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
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
    asio::steady_timer orphanCheck(main);
    watchForOrphaning(orphanCheck, parent);
    main.run();
    return 0;
}

} // namespace tarnvold::Commands
