/*
 * Counts telemetry events into a file and posts them at most once a day. All file work and the
 * inFlight_ flag are handled on queue_, and the HTTP post runs on transfers_. record and
 * flushIfDue read Config on the caller's thread, hand their work to queue_ and return. A flush
 * builds a Payload from the stored counters and the identity, sets inFlight_ and hands the body to
 * send. The completion posts back to queue_ to clear the flag and, on delivery, subtract what was
 * sent and write the last-sent time; after close a finished transfer posts nothing back.
 */
#include "reporting/Telemetry.hpp"

#include "Config.hpp"
#include "Files.hpp"
#include "support/SerialQueue.hpp"

#include <limits>

// The counters and their daily post, run on the queues the counter is handed.
namespace tarnvold::Telemetry {
namespace {

using Clock = std::chrono::system_clock;

// A missing file reads as empty text, which decodeCounts turns into no counts, so a first record
// starts from an empty map.
Counts loadCounts(const Installation& installation) {
    return decodeCounts(Files::read(counterPath(installation)).value_or(""));
}

// The write result is dropped: when the save fails, the next load reads whatever file is still
// there.
void saveCounts(const Installation& installation, const Counts& counts) {
    [[maybe_unused]] const auto saved =
        Files::replace(counterPath(installation), encodeCounts(counts), {.mode = 0600});
}

// Reuses the stored identity when it decodes. A missing or undecodable file gets a fresh ID
// stamped with the current time and written with mode 0600. If that write fails the fresh identity
// is still returned, so a later call creates another one.
Identity loadOrCreateIdentity(const Installation& installation) {
    if (const auto bytes = Files::read(identityPath(installation))) {
        try {
            return Wire::decode<Identity>(*bytes);
        } catch (const Wire::DecodingError&) {
        }
    }
    Identity identity{newInstallID(), Clock::now()};
    try {
        [[maybe_unused]] const auto written =
            Files::replace(identityPath(installation), Wire::encode(identity), {.mode = 0600});
    } catch (const Wire::EncodingError&) {
    }
    return identity;
}

} // namespace

// Each enumerator maps to one fixed counter name; the final return is reached only for a value
// outside the enumerators.
std::string_view counterName(Event event) {
    switch (event) {
    case Event::installed:
        return "installed";
    case Event::armed:
        return "armed";
    case Event::unlockRequested:
        return "unlock_requested";
    case Event::unlockGranted:
        return "unlock_granted";
    case Event::unlockDenied:
        return "unlock_denied";
    case Event::tamperDetected:
        return "tamper_detected";
    case Event::uninstalled:
        return "uninstalled";
    case Event::heartbeat:
        return "heartbeat";
    }
    return "unknown";
}

// Counts become a nested object in the map's key order, and both timestamps go through Wire's
// format.
void to_json(nlohmann::ordered_json& json, const Payload& payload) {
    json["installID"] = payload.installID;
    json["version"] = payload.version;
    json["os"] = payload.os;
    json["firstSeen"] = Wire::formatTimestamp(payload.firstSeen);
    json["sentAt"] = Wire::formatTimestamp(payload.sentAt);
    json["counts"] = nlohmann::ordered_json::object();
    for (const auto& [name, count] : payload.counts) {
        json["counts"][name] = count;
    }
    json["mode"] = modeText(payload.mode);
}

Reporter::Reporter(SerialQueue& queue, SerialQueue& transfers, Installation installation,
                   std::string helper)
    : queue_(queue), transfers_(transfers), installation_(std::move(installation)),
      helper_(std::move(helper)) {}

void Reporter::record(Event event) {
    if (!Config::load(installation_).telemetryEnabled) {
        return;
    }
    // The name is copied into the task, so the load, increment and save run later on the serial
    // queue_, one record after another.
    queue_.post([this, name = std::string(counterName(event))] {
        Counts counts = loadCounts(installation_);
        std::int64_t& count = counts[name];
        // Saturates at the int64 maximum instead of overflowing.
        if (count < std::numeric_limits<std::int64_t>::max()) {
            ++count;
        }
        saveCounts(installation_, counts);
    });
}

void Reporter::flushIfDue(Mode mode) {
    // Config is read on the caller's thread; the endpoint is captured by value for the queued
    // task.
    const Config config = Config::load(installation_);
    if (!config.telemetryEnabled || !isURL(config.telemetryEndpoint)) {
        return;
    }
    queue_.post([this, mode, url = config.telemetryEndpoint] {
        // A post still awaiting its completion blocks a second one; the flag is only read and
        // written on queue_.
        if (inFlight_) {
            return;
        }
        const Timestamp now = Clock::now();
        // An absent or unparsable last-sent file yields nothing, which isDue treats as due.
        if (!isDue(parseLastSent(Files::read(lastSentPath(installation_)).value_or("")), now)) {
            return;
        }
        // stored is the snapshot that afterSending later subtracts, so events recorded while the
        // post is under way survive.
        const Counts stored = loadCounts(installation_);
        const Identity identity = loadOrCreateIdentity(installation_);
        Payload payload{identity.installID,
                        version(),
                        operatingSystem(),
                        identity.firstSeen,
                        now,
                        stored,
                        mode};
        // The heartbeat is added to the payload only, not to stored, so a delivered post never
        // subtracts it from the file.
        ++payload.counts["heartbeat"];
        std::string body;
        try {
            body = Wire::encode(payload);
        } catch (const Wire::EncodingError&) {
            // An encoding failure returns before inFlight_ is set, so the next flush tries again.
            return;
        }
        inFlight_ = true;
        // The completion runs on transfers_; it hops back to queue_ before touching inFlight_ or
        // the files.
        send(std::move(body), url, [this, stored](bool delivered) {
            if (closed_) {
                return;
            }
            queue_.post([this, stored, delivered] {
                inFlight_ = false;
                if (!delivered) {
                    return; // counters and the last send stay; the next tick tries again
                }
                // Counts are reloaded here so that records made after the snapshot stay. The
                // last-sent time is the completion time, not sentAt.
                saveCounts(installation_, afterSending(loadCounts(installation_), stored));
                [[maybe_unused]] const auto written = Files::replace(
                    lastSentPath(installation_), formatLastSent(Clock::now()), {.mode = 0600});
            });
        });
    });
}

// post blocks the transfers_ task until the helper answers, and completion is called there with
// its result.
void Reporter::send(std::string body, std::string url, std::function<void(bool)> completion) {
    transfers_.post([this, body = std::move(body), url = std::move(url),
                     completion = std::move(completion)] { completion(post(helper_, body, url)); });
}

} // namespace tarnvold::Telemetry
