/*
 * Keeps the blocklists topped up from a signed list feed. tick is called again and again with the
 * current settings. It first checks that list-feed.json still holds the sealed record, then takes
 * any fetched result, then posts a new fetch to the queue when FeedSchedule says one is due. The
 * fetch leaves its result in arrival_ under lock_, so take, append and every record write run on
 * tick's thread. take checks the feed's signature and sequence, appends new entries to three list
 * files and records the sequence, the time and any failure.
 */
#include "updates/ListFeed.hpp"

#include "Blocklist.hpp"
#include "Files.hpp"
#include "Paths.hpp"
#include "reporting/Telemetry.hpp"
#include "seal/KeyedDigest.hpp"
#include "support/Log.hpp"
#include "support/OwnedFiles.hpp"

#include <algorithm>
#include <csignal>
#include <random>
#include <set>

namespace tarnvold {
namespace {

using namespace std::chrono_literals;

// After a settings change, a fetch of the same URL as the last attempt still waits until an hour
// after that attempt.
constexpr auto leastApart = 1h;
constexpr auto mostExtra = 1h;

std::string keyPath(const Installation& installation) {
    return installation.path(KeyedDigest::keyFile);
}

// Gives nothing on an encoding failure, so save fails and tick's comparison with the file never
// matches.
std::optional<std::string> encoded(const ListFeedRecord& record) {
    try {
        return Wire::encode(record);
    } catch (const Wire::EncodingError&) {
        return std::nullopt;
    }
}

std::string plural(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace

void to_json(nlohmann::ordered_json& json, const ListFeedRecord& record) {
    // ordered_json keeps the keys in this order. updatedAt and lastFailure are left out when
    // unset.
    json = nlohmann::ordered_json::object();
    json["sequence"] = record.sequence;
    if (record.updatedAt) {
        json["updatedAt"] = Wire::formatTimestamp(*record.updatedAt);
    }
    if (record.lastFailure) {
        json["lastFailure"] = *record.lastFailure;
    }
}

void from_json(const nlohmann::json& json, ListFeedRecord& record) {
    record.sequence = Wire::int64Member(json, "sequence");
    record.updatedAt = Wire::optionalTimestampMember(json, "updatedAt");
    // Reset first, so decoding into an existing record does not keep an earlier failure when the
    // member is absent.
    record.lastFailure.reset();
    if (const auto found = json.find("lastFailure"); found != json.end()) {
        record.lastFailure = Wire::asString(*found);
    }
}

ListFeedRecord ListFeedRecord::load(const Installation& installation, bool* trusted) {
    const std::string file = installation.path(path);
    const auto bytes = Files::read(file);
    // trusted starts false, so every early return leaves it false. It turns true only once the
    // bytes carry the key's digest and decode. A missing, unsealed or undecodable file gives the
    // default record.
    if (trusted != nullptr) {
        *trusted = false;
    }
    if (!bytes || !KeyedDigest::holds(keyPath(installation), file, *bytes)) {
        return {};
    }
    try {
        auto record = Wire::decode<ListFeedRecord>(*bytes);
        if (trusted != nullptr) {
            *trusted = true;
        }
        return record;
    } catch (const Wire::DecodingError&) {
        return {};
    }
}

bool ListFeedRecord::save(const Installation& installation) const {
    const auto bytes = encoded(*this);
    const std::string file = installation.path(path);
    // The digest is recorded only after the file is written, and a failed write skips it. A good
    // write followed by a failed digest still counts as a failed save.
    return bytes && OwnedFiles::replace(file, *bytes, {.mode = 0600}) &&
           KeyedDigest::record(keyPath(installation), file, *bytes);
}

bool FeedSchedule::due(const Config& settings, Clock::time_point now) {
    const Seen current{settings.listFeedURL, settings.listFeedPublicKey,
                       settings.effectiveListFeedHours()};
    // A change to the URL, the public key or the interval makes a fetch due now. If the last
    // attempt was for the same URL, it waits until leastApart after that attempt. Example: last
    // attempt at 10:00 and key changed at 10:20 gives a next fetch at 11:00.
    if (seen_ != current) {
        seen_ = current;
        next_ = now;
        if (lastAttempt_ && lastURL_ == settings.listFeedURL) {
            next_ = std::max(now, *lastAttempt_ + leastApart);
        }
    }
    // An empty URL is never due, and nothing is due before next_ has been set.
    return !settings.listFeedURL.empty() && next_ && now >= *next_;
}

void FeedSchedule::attempted(const Config& settings, Clock::time_point now, double jitter) {
    const Clock::duration interval = std::chrono::hours(settings.effectiveListFeedHours());
    // Jitter adds up to a tenth of the interval, capped by mostExtra, and is clamped to 0..1.
    // Example: a 6-hour interval with jitter 0.5 gives 6 h 18 min. A 24-hour interval is capped at
    // 1 extra hour.
    const Clock::duration extra = std::min<Clock::duration>(interval / 10, mostExtra);
    lastAttempt_ = now;
    lastURL_ = settings.listFeedURL;
    next_ = now + interval +
            std::chrono::duration_cast<Clock::duration>(extra * std::clamp(jitter, 0.0, 1.0));
}

ListFeed::ListFeed(Installation installation, Fetch fetch)
    : installation_(std::move(installation)), fetch_(std::move(fetch)) {
    bool trusted = false;
    record_ = ListFeedRecord::load(installation_, &trusted);
    // Only a sealed record counts as written. A file that is present but unsealed is replaced with
    // the default record. A missing file stays unwritten, so tick does not report it as removed.
    written_ = trusted;
    if (!trusted && Files::exists(installation_.path(ListFeedRecord::path))) {
        Log::info("list-feed.json was not written by Tarnvold; the lists take feeds afresh");
        saveRecord();
    }
}

ListFeed::~ListFeed() {
    const std::lock_guard guard(lock_);
    // Done under lock_, so a fetch reporting its helper either sees closing_ and kills the helper
    // itself, or is seen here. Either way the helper gets SIGKILL.
    closing_ = true;
    if (helper_ > 0) {
        ::kill(helper_, SIGKILL);
    }
}

bool ListFeed::saveRecord() {
    // Set even when the write fails, so the next tick finds the file wrong, rewrites it and
    // reports it.
    written_ = true;
    if (!record_.save(installation_)) {
        Log::error("cannot write " + installation_.path(ListFeedRecord::path));
        return false;
    }
    return true;
}

Findings ListFeed::tick(const Config& settings, FeedSchedule::Clock::time_point now) {
    Findings findings;
    if (written_) {
        const std::string file = installation_.path(ListFeedRecord::path);
        const auto bytes = Files::read(file);
        // The file must match both the record in memory and its keyed digest. Any difference, a
        // missing file included, is rewritten from memory and reported.
        if (!bytes || *bytes != encoded(record_) ||
            !KeyedDigest::holds(keyPath(installation_), file, *bytes)) {
            findings.push_back("list-feed.json was changed or removed; " +
                               OwnedFiles::restored(saveRecord()));
        }
    }
    std::optional<Arrival> arrival;
    {
        const std::lock_guard guard(lock_);
        // Swapping under the lock empties arrival_, so each fetched result is taken once, on this
        // thread.
        arrival.swap(arrival_);
    }
    if (arrival) {
        // The fetch is over once its result is taken, which lets the schedule start another.
        inFlight_ = false;
        take(*arrival, settings, findings);
    }
    if (settings.listFeedURL.empty() && record_.lastFailure) {
        record_.lastFailure.reset(); // the guardian took the feed away: nothing is failing
        saveRecord();
    }
    // At most one fetch runs at a time, none while fetch_ is empty, and none before the schedule
    // is due.
    if (inFlight_ || !fetch_ || !schedule_.due(settings, now)) {
        return findings;
    }
    static thread_local std::mt19937 random{std::random_device{}()};
    // The attempt is recorded before the URL is checked, so a bad URL is retried at the interval
    // rather than on every tick.
    schedule_.attempted(settings, now, std::uniform_real_distribution<double>(0, 1)(random));
    const std::string url = settings.listFeedURL;
    if (!url.starts_with("https://") || !Telemetry::isURL(url)) {
        failed("the feed's address is not an https URL");
        return findings;
    }
    inFlight_ = true;
    queue_.post([this, url] {
        // Stores the helper's pid so the destructor can kill it; if the feed is already closing,
        // it is killed here at once.
        auto body = fetch_(url, [this](pid_t pid) {
            const std::lock_guard guard(lock_);
            helper_ = pid;
            if (closing_ && pid > 0) {
                ::kill(pid, SIGKILL);
            }
        });
        const std::lock_guard guard(lock_);
        // The URL travels with the result so take can tell a fetch made under settings that have
        // since changed.
        arrival_ = Arrival{url, std::move(body)};
    });
    return findings;
}

void ListFeed::take(const Arrival& arrival, const Config& settings, Findings& findings) {
    if (arrival.url != settings.listFeedURL) {
        return; // the settings have changed since: the feed they name is fetched instead
    }
    if (!arrival.body) {
        failed(arrival.body.error());
        return;
    }
    // Checks run in order: signature, then sequence against the recorded one, then the lists. Any
    // failure stops before a list file changes.
    const auto contents = Feed::verify(*arrival.body, settings.listFeedPublicKey);
    if (!contents) {
        failed(contents.error());
        return;
    }
    if (const auto stale = Feed::staleness(*contents, record_.sequence)) {
        failed(*stale);
        return;
    }
    const auto [domains, networks] = append(*contents, findings);
    record_.sequence = contents->sequence;
    // In whole seconds, as the record keeps it.
    record_.updatedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    record_.lastFailure.reset();
    saveRecord();
    // Clearing lastLogged_ makes the next failure be logged, even if it repeats the one before
    // this success.
    lastLogged_.reset();
    Log::info("lists updated from feed " + std::to_string(contents->sequence) + ": " +
              plural(domains, "domain", "domains") + ", " +
              plural(networks, "network", "networks") + " added");
}

std::pair<std::size_t, std::size_t> ListFeed::append(const Feed::Contents& contents,
                                                     Findings& findings) {
    const std::string directory = installation_.path(Paths::blocklists);
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"domains.txt", &contents.domains},
        {"doh.txt", &contents.doh},
        {"cidrs.txt", &contents.cidrs}};
    std::size_t domains = 0;
    // Entries for doh.txt and cidrs.txt both count as networks.
    std::size_t networks = 0;
    for (const auto& [name, entries] : lists) {
        const std::string path = directory + "/" + name;
        // A list that cannot be read as entries is put back by the seal's check that follows,
        // which keeps what is added here.
        std::string bytes = Files::read(path).value_or("");
        const auto present = Blocklist::entries(bytes);
        if (!present) {
            bytes.clear();
        }
        // have holds the entries already present plus each one added, so an entry is added once
        // even when the feed repeats it. Example: present a and b, feed b, c, c gives the header
        // plus c, one added.
        std::set<std::string, std::less<>> have;
        if (present) {
            have.insert(present->begin(), present->end());
        }
        std::vector<std::string> lines{"# from list feed " + std::to_string(contents.sequence)};
        for (const std::string& entry : *entries) {
            if (have.insert(entry).second) {
                lines.push_back(entry);
            }
        }
        // A header alone means nothing is new; the file is left untouched and nothing is counted.
        if (lines.size() == 1) {
            continue;
        }
        if (!OwnedFiles::replace(path, Blocklist::withLines(std::move(bytes), lines),
                                 {.mode = 0644}, findings)) {
            Log::error("cannot add the feed's entries to " + path);
            continue;
        }
        (name == std::string_view("domains.txt") ? domains : networks) += lines.size() - 1;
    }
    return {domains, networks};
}

void ListFeed::failed(const std::string& reason) {
    record_.lastFailure = reason;
    saveRecord();
    // Every failure is stored and saved, but it is logged only when the reason differs from the
    // last one logged.
    if (lastLogged_ != reason) {
        Log::error("list update failed: " + reason);
        lastLogged_ = reason;
    }
}

} // namespace tarnvold
