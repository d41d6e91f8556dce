#pragma once

#include "Installation.hpp"
#include "Messages.hpp"
#include "Wire.hpp"
#include "support/NetworkHelper.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvold {

class SerialQueue;

// Anonymous usage counters, kept only while the owner has opted in (telemetryEnabled) and posted
// with an anonymous installation identifier at most once a day. A post carries counts and
// versions: no host name, no list entry, nothing the user typed. Every file of it lives in the
// state directory and is touched only on the serial queue "tarnvold.telemetry"; callers never
// wait for it.
namespace Telemetry {

enum class Event {
    installed,
    armed,
    unlockRequested,
    unlockGranted,
    unlockDenied,
    tamperDetected,
    uninstalled,
    heartbeat,
};

// The name an event is counted under: "unlock_denied", "tamper_detected", ...
std::string_view counterName(Event event);

using Counts = std::map<std::string, std::int64_t>;

struct Identity {
    std::string installID; // a random UUID, upper-case, 36 characters
    Timestamp firstSeen;
};
void to_json(nlohmann::ordered_json& json, const Identity& identity);
void from_json(const nlohmann::json& json, Identity& identity);

struct Payload {
    std::string installID;
    std::string version;
    std::string os;
    Timestamp firstSeen;
    Timestamp sentAt;
    Counts counts;
    Mode mode = Mode::armed;
};
void to_json(nlohmann::ordered_json& json, const Payload& payload);

// Counts the events and posts the counts once a day, on the two serial queues it is handed:
// counting and the files on one, the HTTP transfer on the other, so that a slow server holds up
// no count.
class Reporter {
public:
    // helper: the network helper's program (the daemon's own, see NetworkHelper).
    Reporter(SerialQueue& queue, SerialQueue& transfers, Installation installation,
             std::string helper = NetworkHelper::ownProgram());
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // Counts one event when telemetry is on; returns at once.
    void record(Event event);

    // Posts the counters when telemetry is on, the endpoint is a URL and the last successful
    // post is a day old; returns at once. A post still under way is not started twice.
    void flushIfDue(Mode mode);

    // Posts body as JSON to url (20-second limit) off the caller's thread and calls completion
    // with whether the server answered 2xx. A transfer error is logged.
    void send(std::string body, std::string url, std::function<void(bool)> completion);

    // From now on a finished transfer reports nothing back: the queues are about to end.
    void close() { closed_ = true; }

private:
    SerialQueue& queue_;
    SerialQueue& transfers_;
    const Installation installation_;
    const std::string helper_;
    bool inFlight_ = false; // on queue_: whether a post is under way
    std::atomic<bool> closed_{false};
};

// /var/db/tarnvold/telemetry-identity.json, -counters.json and -last-sent of the installation.
std::string identityPath(const Installation& installation);
std::string counterPath(const Installation& installation);
std::string lastSentPath(const Installation& installation);

// The daemon's version from its bundle's information, else "1.0"; the system's display name.
std::string version();
std::string operatingSystem();

// The counters file's content: a JSON object of non-negative integers; anything else is empty.
Counts decodeCounts(std::string_view bytes);
std::string encodeCounts(const Counts& counts);
// Seconds since 1970 with a fraction ("1765432100.250000"), and back; nothing for other text.
std::string formatLastSent(Timestamp moment);
std::optional<Timestamp> parseLastSent(std::string_view text);
// Whether a day has passed since the last successful post (never sent: due).
bool isDue(std::optional<Timestamp> lastSent, Timestamp now);
// A fresh random (version 4) UUID in canonical upper-case form.
std::string newInstallID();
// What is left to count after a post of sent succeeded: counts recorded meanwhile stay.
Counts afterSending(Counts current, const Counts& sent);
// Posts body as JSON to url through the network helper program and waits for the answer
// (20-second limit); true for a 2xx answer. A transfer error is logged.
bool post(const std::string& helper, const std::string& body, const std::string& url);

// Whether text is an http or https URL with a host, read alike by the HTTP client and by the
// packet filter, which lets that host through.
bool isURL(const std::string& text);

} // namespace Telemetry
} // namespace tarnvold
