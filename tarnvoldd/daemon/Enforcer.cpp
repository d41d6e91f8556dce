#include "daemon/Enforcer.hpp"

#include "Blocklist.hpp"
#include "Config.hpp"
#include "Files.hpp"
#include "Paths.hpp"
#include "daemon/CredentialStore.hpp"
#include "daemon/GuardianPassword.hpp"
#include "jobs/LaunchdGuard.hpp"
#include "jobs/SystemdUnits.hpp"
#include "layers/browsers/BrowserPolicyLayer.hpp"
#include "layers/connectionname/ConnectionNameLayer.hpp"
#include "layers/hosts/NameLayer.hpp"
#include "layers/packetfilter/PacketFilterLayer.hpp"
#include "layers/processes/ProcessLayer.hpp"
#include "migration/Migration.hpp"
#include "reporting/Telemetry.hpp"
#include "seal/Integrity.hpp"
#include "seal/KeyedDigest.hpp"
#include "support/Log.hpp"
#include "support/OwnedFiles.hpp"

#include <algorithm>
#include <cstdio>

namespace tarnvold {
namespace {

using Clock = std::chrono::system_clock;

// Longer windows and intervals than any configuration means; keeps the time arithmetic in range.
constexpr std::int64_t longestInterval = 86400;
constexpr std::int64_t longestWindowMinutes = 100LL * 365 * 24 * 60;

// The ticks after a start in which what a layer finds of its own files is the installation's own
// first write; from the next on it is tampering.
constexpr std::int64_t startingTicks = 2;

// The layers in the order an armed tick applies them; a platform without a layer gives none.
std::vector<std::unique_ptr<Layer>> makeLayers(const Installation& installation,
                                               PacketFilter::Lookup lookUp) {
    std::vector<std::unique_ptr<Layer>> layers;
    layers.push_back(NameLayer::make(installation));
    layers.push_back(PacketFilterLayer::make(installation, std::move(lookUp)));
    layers.push_back(ConnectionNameLayer::make(installation));
    layers.push_back(BrowserPolicyLayer::make(installation));
    layers.push_back(ProcessLayer::make());
    std::erase(layers, nullptr);
    return layers;
}

// Runs before state.json is read, so that state carried over from an old installation is the
// state this process starts with. An unlock window that reaches further ahead than the longest
// unlock the settings allow was not granted by the guardian: it is cut to that length.
PersistedState migratedState(const Installation& installation) {
    const bool migrated = Migration::runIfNeeded(Migration::Layout::of(installation));
    PersistedState::Found found = PersistedState::Found::missing;
    PersistedState state = PersistedState::load(installation, &found);
    if (found == PersistedState::Found::untrusted) {
        // Written by hand while no daemon ran (or carried over from an old installation, which
        // kept no keyed digest): it grants no unlock window.
        const std::string what = "state.json did not carry its keyed digest; armed";
        if (migrated) {
            Log::info(what);
        } else {
            Log::tamper(what);
        }
    }
    if (found != PersistedState::Found::trusted) {
        state.save(installation); // from now on the file is held to this
    }
    if (!state.unlockedUntil) {
        return state;
    }
    const Timestamp now = Clock::now();
    const std::int64_t limit = std::clamp<std::int64_t>(Config::load(installation).maxUnlockMinutes,
                                                        1, longestWindowMinutes);
    const Timestamp latest = now + std::chrono::minutes(limit);
    if (*state.unlockedUntil > latest) {
        Log::tamper("state.json: unlock window until " +
                    Wire::formatTimestamp(*state.unlockedUntil) + " is longer than " +
                    std::to_string(limit) + " minutes; cut");
        state.unlockedUntil = latest;
        state.save(installation);
    }
    return state;
}

// Whether a file's bytes hold the record that held (this process's encoding) holds: the same
// values, whatever the order of the keys or the spelling of an empty value ("key": null or no key
// at all), as another version of this program or the previous product wrote them.
template <typename Record>
bool sameRecord(const std::optional<std::string>& bytes, const std::string& held) {
    if (!bytes) {
        return false;
    }
    if (*bytes == held) {
        return true;
    }
    try {
        return Wire::decode<Record>(*bytes) == Wire::decode<Record>(held);
    } catch (const Wire::DecodingError&) {
        return false;
    }
}

} // namespace

Enforcer::Enforcer(Reporting& reporting, Installation installation,
                   std::vector<ShippedPrograms::Program> programs,
                   std::function<void()> releaseMemory, ListFeed::Fetch fetchFeed,
                   PacketFilter::Lookup lookUp)
    : installation_(std::move(installation)), reporting_(reporting), programs_(std::move(programs)),
      releaseMemory_(std::move(releaseMemory)), state_(migratedState(installation_)),
      credential_(CredentialStore::load(installation_)), allowed_(installation_),
      layers_(makeLayers(installation_, std::move(lookUp))),
      listFeed_(installation_, std::move(fetchFeed)),
      mounts_(installation_, {Paths::root, Paths::state, Paths::pfAnchor}) {
    if (state_.unlockedUntil) {
        unlockEnds_ =
            Deadline::fromStored(*state_.unlockedUntil, Clock::now(), Deadline::bootNow());
    }
    deriveLockout();
    // The guardian's exceptions as a status shows them from the start; trusted only with their
    // keyed digest.
    Log::tamper(allowed_.load());
    // The lists are read by the first tick, which follows at once: an unlock window carried over
    // a restart is opened before anything else.
    for (const auto& layer : layers_) {
        layer->check();
    }
    publish();
}

void Enforcer::report(const LayerReport& report) {
    Log::tamper(report.tampering);
    for (const std::string& notice : report.notices) {
        Log::info(notice);
    }
    for (const std::string& error : report.errors) {
        Log::error(error);
    }
}

void Enforcer::liftBlock() {
    for (const auto& layer : layers_) {
        report(layer->lift());
    }
}

void Enforcer::prepare(Integrity::Lists lists) {
    if (lists == prepared_.bytes && !prepared_.bytes.empty() &&
        prepared_.blocklist.allowed == allowed_.sites()) {
        return;
    }
    prepared_.blocklist = Blocklist::parse(lists);
    prepared_.blocklist.allowed = allowed_.sites();
    for (const auto& layer : layers_) {
        layer->prepare(prepared_.blocklist);
    }
    prepared_.bytes = std::move(lists);
    ++preparations_;
}

void Enforcer::publish() {
    Shown shown;
    shown.unlockedUntil = state_.unlockedUntil;
    shown.unlockEnds = unlockEnds_;
    shown.armedSince = state_.armedSince;
    const Blocklist& lists = prepared_.blocklist;
    shown.domainCount = static_cast<std::int64_t>(lists.baseDomains.size());
    shown.cidrCount = static_cast<std::int64_t>(lists.dohTargets.size() + lists.cidrs.size());
    shown.processCount = static_cast<std::int64_t>(lists.processPatterns.size());
    shown.allowedSites = allowed_.sites();
    if (credential_) {
        const auto show = [&shown](std::uint32_t user, const Attempts& attempts) {
            shown.failedAttempts[user] = attempts.failedAttempts;
            if (attempts.lockedOutUntil) {
                shown.lockedOutUntil[user] = *attempts.lockedOutUntil;
            }
        };
        show(0, credential_->attemptsOf(0));
        for (const auto& [user, attempts] : credential_->otherUsers) {
            show(user, attempts);
        }
    }
    for (const auto& layer : layers_) {
        layer->show(shown.layers);
    }
    shown.listFeed = listFeed_.record();
    const std::lock_guard guard(shownLock_);
    shown_ = std::move(shown);
}

void Enforcer::deriveLockout() {
    lockoutEnds_.clear();
    if (!credential_) {
        return;
    }
    const auto derive = [this](std::uint32_t user, const Attempts& attempts) {
        if (attempts.lockedOutUntil) {
            lockoutEnds_[user] =
                Deadline::fromStored(*attempts.lockedOutUntil, Clock::now(), Deadline::bootNow());
        }
    };
    derive(0, credential_->attemptsOf(0));
    for (const auto& [user, attempts] : credential_->otherUsers) {
        derive(user, attempts);
    }
}

bool Enforcer::unlocked(Timestamp now) const {
    return state_.unlockedUntil && unlockEnds_ && unlockEnds_->windowOpen(now, Deadline::bootNow());
}

void Enforcer::start() {
    queue_.post([this] {
        Log::info(std::string("tarnvoldd starting; mode=") +
                  modeText(unlocked(Clock::now()) ? Mode::unlocked : Mode::armed));
        // Checked against the seal before the first value is taken from them, whatever the mode:
        // a longer interval written while no daemon ran is put back before it is read.
        Log::tamper(Integrity::verifyAndRepair(Integrity::Layout::of(installation_), sealed_));
        settings_ = Config::load(installation_);
        interval_ = std::chrono::seconds(
            std::clamp<std::int64_t>(settings_.tickInterval, 1, longestInterval));
        timer_.emplace(queue_.context());
        nextTick_ = std::chrono::steady_clock::now();
        scheduleNextTick();
    });
}

Enforcer::~Enforcer() {
    queue_.sync([this] {
        stopped_ = true;
        if (timer_) {
            timer_->cancel();
        }
    });
}

void Enforcer::scheduleNextTick() {
    const auto run = [this] {
        if (stopped_) {
            return;
        }
        tick();
        // Firings missed while the tick ran merge into one, right away.
        nextTick_ = std::max(nextTick_ + interval_, std::chrono::steady_clock::now());
        scheduleNextTick();
    };
    // A tick that is due already is posted, not timed: a timer due at once is armed as an
    // absolute time, which a preloaded clock faker (the wall-clock tests) shifts out of reach.
    if (nextTick_ - std::chrono::steady_clock::now() < std::chrono::milliseconds(1)) {
        asio::post(queue_.context(), run);
        return;
    }
    timer_->expires_at(nextTick_);
    timer_->async_wait([run](const std::error_code& error) {
        if (!error) {
            run();
        }
    });
}

void Enforcer::endExpiredWindow(Timestamp now) {
    if (!state_.unlockedUntil || unlocked(now)) {
        return;
    }
    state_.unlockedUntil.reset();
    unlockEnds_.reset();
    state_.armedSince = now;
    state_.save(installation_);
    reporting_.telemetry().record(Telemetry::Event::armed);
    Log::info("unlock window expired; re-arming");
}

bool Enforcer::armedTick() {
    // A feed's additions go into the live lists first, for the seal's check to take in as it
    // takes any extension; the feed is read with the settings as last checked.
    Log::tamper(listFeed_.tick(settings_));
    // The settings are read after their check, so that a weakened setting never takes effect,
    // not even for one tick.
    Integrity::Lists verified;
    Log::tamper(
        Integrity::verifyAndRepair(Integrity::Layout::of(installation_), sealed_, &verified));
    prepare(std::move(verified));
    settings_ = Config::load(installation_);
    return enforce(settings_);
}

void Enforcer::unlockedTick() {
    liftBlock();
    // Not checked during a window.
    prepare(Blocklist::readFiles(installation_.path(Paths::blocklists)));
}

void Enforcer::tick() {
    ++ticksSinceStart_;
    if (uninstalling_) {
        publish();
        return;
    }
    const std::int64_t preparedBefore = preparations_;
    // Nothing of the tick reads or writes a file of the daemon's under someone else's mount.
    Log::tamper(mounts_.undo());
    // Before anything of the tick runs one of them.
    checkPrograms();
    const Timestamp now = Clock::now();
    endExpiredWindow(now);
    checkPersistedState();
    checkCredential();
    Findings notices;
    Log::tamper(allowed_.check(notices));
    for (const std::string& notice : notices) {
        Log::info(notice);
    }
    bool wroteMuch = false;
    if (unlocked(now)) {
        unlockedTick();
    } else {
        wroteMuch = armedTick();
    }
    publish();
    // A steady tick frees nothing worth giving back.
    if ((preparations_ != preparedBefore || wroteMuch) && releaseMemory_) {
        releaseMemory_();
    }
    // Once per process, on its second tick, whatever the mode.
    if (!legacyRetired_ && ticksSinceStart_ >= 2) {
        legacyRetired_ = true;
        Migration::retireLegacy(installation_);
    }
}

void Enforcer::checkPrograms() {
    Log::tamper(ShippedPrograms::ensure(installation_, programs_, verifiedPrograms_).findings);
}

void Enforcer::checkPersistedState() {
    const std::string path = installation_.path(PersistedState::path);
    const auto bytes = Files::read(path);
    std::string held;
    try {
        held = Wire::encode(state_);
    } catch (const Wire::EncodingError&) {
        return;
    }
    // The keyed digest is of the file's own bytes, as the program that wrote them recorded it.
    const bool same = sameRecord<PersistedState>(bytes, held);
    if (same && KeyedDigest::holds(installation_.path(KeyedDigest::keyFile), path, *bytes)) {
        return;
    }
    // Restored before it is said to be: whoever reads the line finds the file put back.
    const bool saved = state_.save(installation_);
    Log::tamper(std::string(same ? "state.json's keyed digest was changed or removed; "
                                 : "state.json was changed or removed; ") +
                OwnedFiles::restored(saved));
}

void Enforcer::checkCredential() {
    if (!credential_) {
        credential_ = CredentialStore::load(installation_);
        deriveLockout();
        return;
    }
    const auto held = CredentialStore::encode(*credential_);
    if (!held ||
        sameRecord<Credential>(Files::read(installation_.path(Paths::credentialFile)), *held)) {
        return;
    }
    const bool saved = CredentialStore::save(installation_, *credential_);
    Log::tamper("credential.json was changed or removed; " + OwnedFiles::restored(saved));
}

bool Enforcer::enforce(const Config& config) {
    const LayerTick tick{.lists = prepared_.blocklist,
                         .settings = config,
                         .starting = ticksSinceStart_ <= startingTicks};
    bool wroteMuch = false;
    for (const auto& layer : layers_) {
        const LayerReport done = layer->apply(tick);
        report(done);
        wroteMuch = wroteMuch || done.wroteMuch;
        publish(); // a status need not wait for the rest of the tick to see a layer in force
    }
    reporting_.telemetry().flushIfDue(Mode::armed);
    LaunchdGuard::ensureWatchdogInstalled(installation_);
    Log::tamper(SystemdUnits::ensureAsShipped(installation_));
    if (SystemdUnits::installed(installation_)) {
        Log::tamper(generators_.check(installation_, SystemdUnits::names()));
    }
    return wroteMuch;
}

Status Enforcer::status(std::uint32_t peer) const {
    const std::lock_guard guard(shownLock_);
    const Timestamp now = Clock::now();
    const auto bootNow = Deadline::bootNow();
    // What the layers wrote of themselves; the rest is the enforcer's.
    Status status = shown_.layers;
    const bool open =
        shown_.unlockedUntil && shown_.unlockEnds && shown_.unlockEnds->windowOpen(now, bootNow);
    status.mode = open ? Mode::unlocked : Mode::armed;
    if (open) {
        // As far ahead as the boot clock says, and never beyond the stored end.
        status.unlockedUntil =
            std::min(*shown_.unlockedUntil,
                     now + std::chrono::seconds(shown_.unlockEnds->secondsLeft(bootNow)));
    }
    status.domainCount = shown_.domainCount;
    status.cidrCount = shown_.cidrCount;
    status.processCount = shown_.processCount;
    status.allowedSites = shown_.allowedSites;
    status.armedSince = shown_.armedSince;
    // The asking user's own guesses: another user's lock-out is none of theirs.
    if (const auto attempts = shown_.failedAttempts.find(peer);
        attempts != shown_.failedAttempts.end()) {
        status.failedAttempts = attempts->second;
    }
    if (const auto lockout = shown_.lockedOutUntil.find(peer);
        lockout != shown_.lockedOutUntil.end()) {
        status.lockedOutUntil = lockout->second;
    }
    status.recentTamperEvents = reporting_.tamperLog().recent(8);
    status.listsUpdatedAt = shown_.listFeed.updatedAt;
    if (shown_.listFeed.sequence > 0) {
        status.listFeedSequence = shown_.listFeed.sequence;
    }
    status.listUpdateFailure = shown_.listFeed.lastFailure;
    return status;
}

void Enforcer::handle(Request request, std::uint32_t peer, Reply reply) {
    queue_.post([this, request = std::move(request), peer, reply = std::move(reply)] {
        Response response = decide(request, peer);
        publish();
        reply(std::move(response), std::exchange(afterReply_, nullptr));
    });
}

Response Enforcer::decide(const Request& request, std::uint32_t peer) {
    if (const auto* unlockRequest = std::get_if<Request::Unlock>(&request.value)) {
        const std::int64_t minutes = unlockRequest->minutes;
        return authenticate(unlockRequest->password, peer, Guarded::unlock,
                            [&] { return unlock(minutes); });
    }
    if (const auto* uninstallRequest = std::get_if<Request::Uninstall>(&request.value)) {
        return authenticate(uninstallRequest->password, peer, Guarded::uninstall,
                            [&] { return uninstall(); });
    }
    if (const auto* sealRequest = std::get_if<Request::Seal>(&request.value)) {
        return authenticate(sealRequest->password, peer, Guarded::seal, [&] { return seal(); });
    }
    if (const auto* allowRequest = std::get_if<Request::Allow>(&request.value)) {
        // A site that is none is refused before the password is looked at: no guess is spent.
        const auto site = AllowedSites::parse(allowRequest->site);
        if (!site) {
            return {Response::Denied{"Not a site: " + site.error() + "."}};
        }
        return authenticate(allowRequest->password, peer, Guarded::allow,
                            [&] { return allow(*site); });
    }
    if (const auto* disallowRequest = std::get_if<Request::Disallow>(&request.value)) {
        return disallow(disallowRequest->site);
    }
    if (std::holds_alternative<Request::Relock>(request.value)) {
        return relock();
    }
    // A status is no decision: the server answers it from status() and never hands it here.
    return {Response::Denied{"Malformed request."}};
}

Response Enforcer::authenticate(const std::string& password, std::uint32_t peer, Guarded what,
                                const std::function<Response()>& onSuccess) {
    const std::string_view wrongPasswordText =
        what == Guarded::seal    ? "wrong guardian password on --seal"
        : what == Guarded::allow ? "wrong guardian password on --allow"
                                 : "wrong guardian password";
    checkCredential(); // a file changed since the last tick is reported before it is written
    auto& credential = credential_;
    if (!credential) {
        return {Response::Denied{"No guardian password is set. Run the installer again."}};
    }
    // The counts live in this process first: a file that cannot be written (a full disk) must
    // not start every guess again at one.
    const auto keep = [&] {
        if (!CredentialStore::save(installation_, *credential)) {
            Log::error("credential.json could not be written; the failure count is kept in "
                       "memory");
        }
    };
    // Counted per user: any local user may reach the socket, and one user's guesses must not
    // lock the guardian out.
    const auto lockout = lockoutEnds_.find(peer);
    if (lockout != lockoutEnds_.end() && lockout->second.lockoutRunning(Deadline::bootNow())) {
        const std::int64_t remaining = lockout->second.secondsLeft(Deadline::bootNow());
        Log::tamper("unlock attempted during lockout (" + std::to_string(remaining) +
                    "s remaining)");
        return {Response::Denied{"Locked out for another " + formatDuration(remaining) + "."}};
    }
    const Timestamp now = Clock::now();
    if (GuardianPassword::check(*credential, password, peer, now)) {
        lockoutEnds_.erase(peer);
        keep();
        return onSuccess();
    }
    const Attempts attempts = credential->attemptsOf(peer);
    if (attempts.lockedOutUntil) {
        lockoutEnds_.insert_or_assign(
            peer, Deadline::after(*attempts.lockedOutUntil - now, now, Deadline::bootNow()));
    }
    keep();
    Log::tamper(GuardianPassword::wrongGuess(*credential, peer, wrongPasswordText));
    if (what == Guarded::unlock || what == Guarded::uninstall) {
        reporting_.telemetry().record(Telemetry::Event::unlockDenied);
    }
    return {Response::Denied{"Wrong password. Attempt " + std::to_string(attempts.failedAttempts) +
                             "."}};
}

std::int64_t Enforcer::clampMinutes(std::int64_t requested, std::int64_t maxUnlockMinutes) {
    return std::min(std::max<std::int64_t>(requested, 1),
                    std::max<std::int64_t>(maxUnlockMinutes, 1));
}

Response Enforcer::unlock(std::int64_t requestedMinutes) {
    // The stricter of the limit as the last check of the settings left it and as the file says
    // now: a stricter setting counts at once, a weaker one written since the check never.
    const std::int64_t minutes =
        clampMinutes(requestedMinutes, std::min(settings_.maxUnlockMinutes,
                                                Config::load(installation_).maxUnlockMinutes));
    const Timestamp now = Clock::now();
    unlockEnds_ = Deadline::after(std::chrono::minutes(std::min(minutes, longestWindowMinutes)),
                                  now, Deadline::bootNow());
    state_.unlockedUntil = unlockEnds_->wall;
    state_.save(installation_);
    liftBlock();
    reporting_.telemetry().record(Telemetry::Event::unlockGranted);
    Log::info("unlocked for " + std::to_string(minutes) + " minutes");
    return {
        Response::Ok{"Unlocked for " + std::to_string(minutes) + " min. Re-arms automatically."}};
}

Response Enforcer::uninstall() {
    // The removal script waits until this reply has been written, then two seconds more, before
    // it acts: started first, so that a script that cannot be written or started leaves every
    // layer in place.
    afterReply_ = LaunchdGuard::scheduleSelfRemoval(installation_);
    if (!afterReply_) {
        Log::error("uninstall failed: the removal script could not be written or started");
        return {Response::Denied{"Uninstall failed: the removal script could not be written or "
                                 "started. Tarnvold stays armed."}};
    }
    Log::info("uninstall authorised");
    uninstalling_ = true;
    for (const auto& layer : layers_) {
        report(layer->remove());
    }
    reporting_.telemetry().record(Telemetry::Event::uninstalled);
    return {Response::Ok{"Uninstalling. Tarnvold will be gone in a few seconds."}};
}

Response Enforcer::seal() {
    sealed_ = Integrity::seal(Integrity::Layout::of(installation_));
    Log::info("blocklists re-sealed with guardian authorisation");
    return {Response::Ok{"Blocklists re-sealed."}};
}

Response Enforcer::allow(const std::string& site) {
    if (!allowed_.add(site)) {
        Log::error("allowed.txt could not be written; " + site + " was not allowed");
        return {
            Response::Denied{"The exception could not be written; " + site + " stays blocked."}};
    }
    tick(); // in force now, not at the next tick; the lists as that tick read them
    const bool listed = AllowedSites::overlaps(site, prepared_.blocklist.baseDomains);
    Log::info("the guardian allowed " + site +
              (listed ? std::string() : "; no list names it, so the exception changes nothing"));
    return {Response::Ok{listed ? "Allowed " + site + "."
                                : "Allowed " + site +
                                      ", which no list names: the exception changes nothing."}};
}

Response Enforcer::disallow(const std::string& text) {
    const auto site = AllowedSites::parse(text);
    if (!site) {
        return {Response::Denied{"Not a site: " + site.error() + "."}};
    }
    const auto& sites = allowed_.sites();
    if (std::find(sites.begin(), sites.end(), *site) == sites.end()) {
        return {Response::Denied{*site + " is not among the allowed sites."}};
    }
    const bool written = allowed_.remove(*site);
    Log::info(*site + " is no longer allowed");
    if (!written) {
        Log::error("allowed.txt could not be written; the next tick writes it again");
    }
    tick();
    return {Response::Ok{*site + " is blocked again."}};
}

Response Enforcer::relock() {
    reporting_.telemetry().record(Telemetry::Event::armed);
    state_.unlockedUntil.reset();
    unlockEnds_.reset();
    state_.armedSince = Clock::now();
    state_.save(installation_);
    tick();
    Log::info("re-armed on request");
    return {Response::Ok{"Armed."}};
}

std::string Enforcer::formatDuration(std::int64_t seconds) {
    if (seconds <= 59) {
        return std::to_string(seconds) + "s";
    }
    if (seconds < 3600) {
        return std::to_string(seconds / 60) + " min";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f h", static_cast<double>(seconds) / 3600.0);
    return text;
}

} // namespace tarnvold
