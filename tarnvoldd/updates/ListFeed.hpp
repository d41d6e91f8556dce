#pragma once

#include "Config.hpp"
#include "Feed.hpp"
#include "Installation.hpp"
#include "support/Findings.hpp"
#include "support/SerialQueue.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tarnvold {

// What the lists took from the feed, kept in /var/db/tarnvold/list-feed.json (mode 0600) with a
// keyed digest beside it, so that a hand-made record (a sequence number set so high that no feed
// would ever be news) is known for what it is and counts as none.
struct ListFeedRecord {
    std::int64_t sequence = 0; // the last feed taken; 0: none yet
    std::optional<Timestamp> updatedAt;
    std::optional<std::string> lastFailure; // why the last attempt failed; none when it did not

    static constexpr std::string_view path = "/var/db/tarnvold/list-feed.json";

    // The record, or none when the file is missing, does not decode or lacks its keyed digest
    // (trusted, where given, tells which).
    static ListFeedRecord load(const Installation& installation, bool* trusted = nullptr);
    // Replaces the file and records its keyed digest. False when it could not.
    bool save(const Installation& installation) const;

    bool operator==(const ListFeedRecord&) const = default;
};
void to_json(nlohmann::ordered_json& json, const ListFeedRecord& record);
void from_json(const nlohmann::json& json, ListFeedRecord& record);

// When to fetch the feed: soon after a start and after the feed's settings change, then every
// listFeedHours with up to a tenth more (at most an hour) so that installations do not all ask
// at once, and never sooner than an hour after the last attempt at the same URL.
class FeedSchedule {
public:
    using Clock = std::chrono::steady_clock;

    // Whether an attempt is due now under the settings; a change of URL, key or hours since the
    // last call makes one due at once (at the same URL, an hour after the last attempt at the
    // earliest).
    bool due(const Config& settings, Clock::time_point now);
    // An attempt starts now; jitter is the fraction (0 to 1) of the extra time to wait.
    void attempted(const Config& settings, Clock::time_point now, double jitter);

private:
    struct Seen {
        std::string url;
        std::string key;
        std::int64_t hours;
        bool operator==(const Seen&) const = default;
    };
    std::optional<Seen> seen_;
    std::optional<Clock::time_point> next_;
    std::optional<Clock::time_point> lastAttempt_;
    std::string lastURL_;
};

// The list feed of the settings: fetched by the network helper on a queue of its own, so that no
// tick and no status waits for a server, then verified and taken on the enforcer's queue. A feed
// only ever adds: its new entries are appended to the live lists, where the tick's check of the
// seal that follows takes them into the seal as it takes any extension. Nothing else changes a
// list here, whatever a feed says.
class ListFeed {
public:
    // Downloads url (at most Feed::maxBytes) and tells started the pid of the process doing it,
    // then 0; the body, or why not.
    using Fetch = std::function<std::expected<std::string, std::string>(
        const std::string& url, std::function<void(pid_t)> started)>;

    // fetch: none, and no feed is ever fetched.
    ListFeed(Installation installation, Fetch fetch);
    // Ends a download still under way and waits for its queue.
    ~ListFeed();
    ListFeed(const ListFeed&) = delete;
    ListFeed& operator=(const ListFeed&) = delete;

    // On the enforcer's queue, in an armed tick before the lists are checked against the seal:
    // holds the record file to what this process wrote (findings for what it put back), takes a
    // feed that has arrived, and starts a download when one is due.
    Findings tick(const Config& settings,
                  FeedSchedule::Clock::time_point now = FeedSchedule::Clock::now());

    // Waits until a download under way has ended; the next tick takes what it got.
    void settle() {
        queue_.sync([] {});
    }

    // What the status shows; on the enforcer's queue.
    const ListFeedRecord& record() const { return record_; }

private:
    struct Arrival {
        std::string url;
        std::expected<std::string, std::string> body;
    };
    void take(const Arrival& arrival, const Config& settings, Findings& findings);
    // The feed's new entries appended to the live lists; the counts of domains and networks added.
    std::pair<std::size_t, std::size_t> append(const Feed::Contents& contents, Findings& findings);
    void failed(const std::string& reason);
    bool saveRecord();

    const Installation installation_;
    const Fetch fetch_;
    ListFeedRecord record_;
    bool written_ = false; // whether the record file is this process's to hold to record_
    FeedSchedule schedule_;
    bool inFlight_ = false;                 // on the enforcer's queue
    std::optional<std::string> lastLogged_; // the cause of the last error line
    std::mutex lock_;                       // guards arrival_ and helper_
    std::optional<Arrival> arrival_;
    pid_t helper_ = 0;
    bool closing_ = false;
    SerialQueue queue_{"tarnvold.feed"}; // last: ends first, while the rest still stands
};

} // namespace tarnvold
