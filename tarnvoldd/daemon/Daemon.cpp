#include "daemon/Daemon.hpp"

#include "Feed.hpp"
#include "Paths.hpp"
#include "daemon/InstanceLock.hpp"
#include "jobs/LaunchdGuard.hpp"
#include "support/Directories.hpp"
#include "support/Log.hpp"
#include "support/NetworkHelper.hpp"

#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tarnvold {
namespace {

constexpr auto orphanCheckInterval = std::chrono::seconds(5);

// Room for many clients of the socket at once: the soft descriptor limit goes up to the hard one
// (at most 65536).
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Expanding the lists and writing the hosts file make and free tens of megabytes with long lists,
// most of it in the enforcer thread's own heap, which glibc gives back to the system only when
// asked.
void releaseMemory() {
    ::malloc_trim(0);
}

} // namespace

Daemon::Daemon(Installation installation)
    : installation_(std::move(installation)), reporting_(installation_), parent_(::getppid()) {}

int Daemon::run() {
    // Before anything is touched: a second instance must leave the first one's socket alone.
    if (const auto refused = InstanceLock::acquire(installation_)) {
        std::fprintf(stderr, "tarnvoldd: %s; exiting\n", refused->message.c_str());
        return 1;
    }
    // Every tick reads the hosts file whole (megabytes with long lists): buffers that large get
    // pages of their own, given back when freed, instead of staying in the heap between ticks.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    raiseDescriptorLimit();
    ensureDirectories(installation_);
    // A client that leaves before its reply must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);

    // The list feed's download and the telemetry endpoint's DNS lookup are the network helper's:
    // this process opens no connection.
    const std::string helper(NetworkHelper::ownProgram());
    const auto fetchFeed = [helper](const std::string& url, std::function<void(pid_t)> started) {
        return NetworkHelper::get(helper, url, Feed::maxBytes, std::move(started));
    };
    const auto lookUp = [helper](const std::string& host) {
        return NetworkHelper::lookUp(helper, host);
    };
    enforcer_.emplace(reporting_, installation_, ShippedPrograms::daemonsPrograms(), releaseMemory,
                      fetchFeed, lookUp);
    server_.emplace(main_, *enforcer_, installation_.path(Paths::socket));
    try {
        server_->start();
    } catch (const IPCError& error) {
        Log::error("IPC failed to start: " + error.text() +
                   " \u2014 continuing without the menu bar app");
    }
    enforcer_->start();

    // On SIGTERM the block stays in place: launchd starts the daemon again.
    terminate_.add(SIGTERM);
    terminate_.async_wait([this](const std::error_code& error, int) {
        if (!error) {
            Log::info("received SIGTERM; exiting");
            main_.stop();
        }
    });
    watchForOrphaning();
    main_.run();
    return 0;
}

// A daemon whose supervisor died lives on beside the one a new supervisor starts (which finds
// the lock taken and is restarted again and again). Once the job is loaded elsewhere, the orphan
// makes way: it ends, and the next start of the job takes the lock.
void Daemon::watchForOrphaning() {
    orphanCheck_.expires_after(orphanCheckInterval);
    orphanCheck_.async_wait([this](const std::error_code& error) {
        if (error) {
            return;
        }
        if (::getppid() != parent_ && LaunchdGuard::isLoaded(installation_, Paths::daemonLabel)) {
            Log::info("the daemon job runs under another supervisor; this orphaned process ends");
            main_.stop();
            return;
        }
        watchForOrphaning();
    });
}

} // namespace tarnvold
