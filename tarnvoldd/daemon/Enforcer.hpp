#pragma once

#include "Blocklist.hpp"
#include "Config.hpp"
#include "Credential.hpp"
#include "Installation.hpp"
#include "Messages.hpp"
#include "daemon/Deadline.hpp"
#include "daemon/PersistedState.hpp"
#include "jobs/ShippedPrograms.hpp"
#include "jobs/UnitGenerators.hpp"
#include "layers/Layer.hpp"
#include "layers/packetfilter/PacketFilter.hpp"
#include "reporting/Reporting.hpp"
#include "seal/AllowedSites.hpp"
#include "seal/Integrity.hpp"
#include "server/RequestHandler.hpp"
#include "support/Mounts.hpp"
#include "support/SerialQueue.hpp"
#include "updates/ListFeed.hpp"

#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnvold {

// The daemon's one stateful object: the unlock state, the serial queue "tarnvold.enforcer" on
// which every tick and every request decision runs, and the tick timer. Every tick re-applies
// all layers from what is on disk, so tampering is undone within one interval while armed.
class Enforcer final : public RequestHandler {
public:
    // Carries over an old installation's state, then loads state.json (synchronously, on the
    // caller's thread). Counts its events and reads the recent tamper findings through reporting;
    // every file, program and list it works on is the installation's. programs are held to what
    // was shipped before each tick runs any of them (the daemon's: the platform's programs and
    // its own; none for an installation under a directory, whose programs are a test's).
    // releaseMemory, where given, is called after a tick that made and freed much memory (the
    // lists expanded again, the hosts file written). fetchFeed downloads the list feed of the
    // settings (none: no feed is fetched); lookUp finds the telemetry endpoint's addresses for
    // the packet filter (none: in this process).
    Enforcer(Reporting& reporting, Installation installation,
             std::vector<ShippedPrograms::Program> programs = {},
             std::function<void()> releaseMemory = {}, ListFeed::Fetch fetchFeed = {},
             PacketFilter::Lookup lookUp = {});
    // Stops the ticks; a tick under way ends first.
    ~Enforcer() override;
    Enforcer(const Enforcer&) = delete;
    Enforcer& operator=(const Enforcer&) = delete;

    // Starts the ticks on the queue: the first at once, then every max(tickInterval, 1) seconds
    // (read once, here); a slow tick delays the next rather than queueing several.
    void start();

    // Decides the request of the user peer on the queue, after any running tick, and calls reply
    // there with the response. Wrong guesses count, and lock out, per user. A status is answered
    // at once by status().
    void handle(Request request, std::uint32_t peer, Reply reply) override;

    // The status as the last tick or decision left it, with its time-dependent fields worked out
    // now, for the asking user peer (whose own guesses it shows). Safe on any thread; it waits
    // for no tick, starts no program and reads no list.
    Status status(std::uint32_t peer) const override;

    // The remaining lock-out as shown to the user: "45s", "29 min", "6.0 h".
    static std::string formatDuration(std::int64_t seconds);

    // The unlock window's minutes for a request: at least 1, at most maxUnlockMinutes (a limit
    // below 1 counts as 1).
    static std::int64_t clampMinutes(std::int64_t requested, std::int64_t maxUnlockMinutes);

    // Runs one tick now, on the queue after any running one, and waits for it.
    void tickNow() {
        queue_.sync([this] { tick(); });
    }

    // How many times the lists were expanded into host names and the hosts block since the
    // start: once, then again after each change of their bytes, never for a steady tick.
    std::int64_t preparations() {
        return queue_.sync([this] { return preparations_; });
    }

private:
    // What a status shows, as published from the queue.
    struct Shown {
        std::optional<Timestamp> unlockedUntil;
        std::optional<Deadline> unlockEnds;
        Timestamp armedSince{};
        std::int64_t domainCount = 0;
        std::int64_t cidrCount = 0;
        std::int64_t processCount = 0;
        std::vector<std::string> allowedSites;
        std::map<std::uint32_t, std::int64_t> failedAttempts; // by user
        // The credential's lockedOutUntil as stored, by user: a status sends it as it is, also
        // once it lies in the past (the decisions go by the boot clock).
        std::map<std::uint32_t, Timestamp> lockedOutUntil;
        // Whether each layer is in force, as each writes it into a status.
        Status layers;
        ListFeedRecord listFeed;
    };
    // The lists as last verified. The layers make what they need of them (an index, a map, a
    // rendered block) only when their bytes change, so that a steady tick does not expand and
    // render hundreds of thousands of names again.
    struct Prepared {
        Integrity::Lists bytes;
        Blocklist blocklist;
    };

    bool unlocked(Timestamp now) const;
    // Takes the block away (an unlock window): every layer lifted.
    void liftBlock();
    // Logs what a layer's step found and did.
    static void report(const LayerReport& report);
    // Brings prepared_, and every layer with it, up to the lists' bytes.
    void prepare(Integrity::Lists lists);
    // Publishes what a status shows; on the queue, after every change.
    void publish();
    void scheduleNextTick();
    void tick();
    // Ends an unlock window whose time is up: armed again from now.
    void endExpiredWindow(Timestamp now);
    // The lists and settings held to the seal, then every layer applied. Whether a layer wrote
    // much.
    bool armedTick();
    // During an unlock window: the layers lifted, the lists read as they are.
    void unlockedTick();
    // The layers of an armed tick, in their order. Whether one of them wrote much.
    bool enforce(const Config& config);
    // The decision on a request other than a status; on the queue.
    Response decide(const Request& request, std::uint32_t peer);
    // What a guardian password opens.
    enum class Guarded { unlock, uninstall, seal, allow };
    // Checks the password of the user peer for what, then runs onSuccess. A wrong one is a
    // tamper line ("wrong guardian password", for a re-seal with " on --seal", for an exception
    // with " on --allow") and, for an
    // unlock or an uninstall, an unlock denial in the counters.
    Response authenticate(const std::string& password, std::uint32_t peer, Guarded what,
                          const std::function<Response()>& onSuccess);
    Response unlock(std::int64_t requestedMinutes);
    Response uninstall();
    Response relock();
    Response seal();
    Response allow(const std::string& site);
    Response disallow(const std::string& site);
    // Puts back every program that is not the shipped one.
    void checkPrograms();
    // Puts state.json back when it differs from what this process holds.
    void checkPersistedState();
    // Puts credential.json back when it differs from the record this process holds; adopts the
    // file's record when it holds none.
    void checkCredential();
    // The lock-out's end from the credential's stored one.
    void deriveLockout();

    const Installation installation_;
    Reporting& reporting_;
    const std::vector<ShippedPrograms::Program> programs_;
    const std::function<void()> releaseMemory_;
    ShippedPrograms::Verified verifiedPrograms_;
    bool stopped_ = false; // on the queue: no tick is scheduled any more
    SerialQueue queue_{"tarnvold.enforcer"};
    PersistedState state_;
    // The guardian's credential as loaded at start and changed since only by this process: the
    // password cannot be replaced behind its back, and the failure counts survive a full disk.
    std::optional<Credential> credential_;
    // The ends of the unlock window and of the lock-out on both clocks (see Deadline); derived
    // from the stored wall-clock times at start and set with them afterwards.
    std::optional<Deadline> unlockEnds_;
    std::map<std::uint32_t, Deadline> lockoutEnds_; // by user
    // What this process sealed last: the reference that the lists, the settings, their sealed
    // copies and the manifest are held to.
    Integrity::Memory sealed_;
    std::optional<asio::steady_timer> timer_;
    std::chrono::steady_clock::time_point nextTick_;
    std::chrono::seconds interval_{5};
    // The settings as the last check against the seal left them (at the start, then every armed
    // tick): what the decisions between ticks go by.
    Config settings_;
    std::int64_t ticksSinceStart_ = 0;
    // Set by an authorised uninstall: the removal script is about to stop this process, and a
    // tick in between must not put back what the uninstall just took away.
    bool uninstalling_ = false;
    // What the next reply hands back to be released once it is written: the removal script's
    // gate, so that the script stops the daemon only after the client has its answer.
    Hold afterReply_;
    // Whether this process has retired the old installation (on its second tick).
    bool legacyRetired_ = false;
    Prepared prepared_;
    // The sites the guardian let through, as this process last wrote them.
    AllowedSites::Held allowed_;
    std::int64_t preparations_ = 0;
    // The names, the packet filter, the connection names, the browsers' policies, the
    // processes: applied in this order every armed tick, lifted for a window, removed by the
    // uninstall.
    std::vector<std::unique_ptr<Layer>> layers_;
    ListFeed listFeed_;
    // Mounts over the daemon's own directories, taken away first in every tick.
    Mounts::Watch mounts_;
    // The generators that systemd runs at boot, judged once per version of each.
    UnitGenerators::Watch generators_;
    mutable std::mutex shownLock_;
    Shown shown_;
};

} // namespace tarnvold
