/*
 * Counts named events in a JSON counters file, and at most once per sendInterval posts a JSON
 * payload to a configured endpoint. The payload holds the install ID, version, operating system,
 * counts and mode. Counter::record and flushIfDue post their work to queue_, where the counters
 * file is read and written and inFlight_ is set and cleared. The blocking HTTP post runs on
 * transfers_, and its completion posts back to queue_. After a delivery only the counts that were
 * sent are subtracted, so events counted during the transfer remain, and the last-sent time is
 * written. A failed send changes nothing, and a later flushIfDue tries again.
 */
#include "Telemetry.hpp"

#include "Config.hpp"
#include "Files.hpp"
#include "Log.hpp"
#include "Paths.hpp"
#include "PropertyList.hpp"
#include "SerialQueue.hpp"
#include "Text.hpp"

#include <curl/curl.h>
#include <openssl/rand.h>
#include <plist/plist.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sys/utsname.h>

namespace tarnvold::Telemetry {
namespace {

using Clock = std::chrono::system_clock;

// One day; isDue compares the time since the last send against it.
constexpr auto sendInterval = std::chrono::seconds(86400);
// CURLOPT_TIMEOUT limits the whole transfer, connection included.
constexpr long sendTimeoutSeconds = 20;

std::string statePath(std::string_view name) {
    return std::string(Paths::state) + "/" + std::string(name);
}

// A missing file decodes from "", which fails to parse and gives empty counts.
Counts loadCounts() {
    return decodeCounts(Files::read(counterPath()).value_or(""));
}

void saveCounts(const Counts& counts) {
    [[maybe_unused]] const auto saved =
        Files::replace(counterPath(), encodeCounts(counts), {.mode = 0600});
}

// A stored identity that decodes is reused. Otherwise a new ID with the current time as firstSeen
// is returned, even when writing it fails.
Identity loadOrCreateIdentity() {
    if (const auto bytes = Files::read(identityPath())) {
        try {
            return Wire::decode<Identity>(*bytes);
        } catch (const Wire::DecodingError&) {
        }
    }
    Identity identity{newInstallID(), Clock::now()};
    try {
        [[maybe_unused]] const auto written =
            Files::replace(identityPath(), Wire::encode(identity), {.mode = 0600});
    } catch (const Wire::EncodingError&) {
    }
    return identity;
}

// curl_global_init must run once per process before transfers, and is not itself safe to call
// concurrently.
void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning the full size tells curl every response byte was consumed; a smaller value would abort
// the transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// Blocking post; true for a 2xx answer.
bool post(const std::string& body, const std::string& url) {
    initialiseCurl();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        Log::info("telemetry send failed: could not start a transfer");
        return false;
    }
    char errorText[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty "Expect:" header stops libcurl adding Expect: 100-continue to the POST.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy the body here; body stays alive because curl_easy_perform returns only
    // when the transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, sendTimeoutSeconds);
    // Keeps libcurl from using signals, which matters when transfers run off the main thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    if (result == CURLE_OK) {
        // The status is read only after a completed transfer. A non-2xx answer, such as 500,
        // returns false without a log line.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    } else {
        Log::info(std::string("telemetry send failed: ") +
                  (errorText[0] != '\0' ? errorText : curl_easy_strerror(result)));
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result == CURLE_OK && status >= 200 && status <= 299;
}

// Only an executable at …/Contents/MacOS/name yields a version, read from …/Contents/Info.plist.
// For example, /opt/T.app/Contents/MacOS/tarnvoldd reads /opt/T.app/Contents/Info.plist.
std::optional<std::string> bundleVersion() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    const auto directory = executable.parent_path();
    if (directory.filename() != "MacOS" || directory.parent_path().filename() != "Contents") {
        return std::nullopt;
    }
    const auto xml = Files::read((directory.parent_path() / "Info.plist").string());
    const PropertyList::Node info = xml ? PropertyList::fromXml(*xml) : nullptr;
    if (!info || plist_get_node_type(info.get()) != PLIST_DICT) {
        return std::nullopt;
    }
    plist_t item = plist_dict_get_item(info.get(), "CFBundleShortVersionString");
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) {
        return std::nullopt;
    }
    char* text = nullptr;
    plist_get_string_val(item, &text);
    // plist_get_string_val allocates the copy, which std::free releases.
    std::string value = text != nullptr ? text : "";
    std::free(text);
    return value;
}

} // namespace

// These names are the JSON keys in the counters file and the payload. A value outside the
// enumerators gives "unknown".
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

void to_json(nlohmann::ordered_json& json, const Identity& identity) {
    json["installID"] = identity.installID;
    json["firstSeen"] = Wire::formatTimestamp(identity.firstSeen);
}

void from_json(const nlohmann::json& json, Identity& identity) {
    if (!json.is_object()) {
        throw Wire::DecodingError("identity is not an object");
    }
    identity.installID = Wire::stringMember(json, "installID");
    identity.firstSeen = Wire::timestampMember(json, "firstSeen");
}

// ordered_json keeps members in insertion order, so counts appear in the order the map iterates
// them.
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

Counter::Counter(SerialQueue& queue, SerialQueue& transfers)
    : queue_(queue), transfers_(transfers) {}

// The setting is checked when record is called, not when the job runs.
void Counter::record(Event event) {
    if (!Config::load().telemetryEnabled) {
        return;
    }
    queue_.post([name = std::string(counterName(event))] {
        Counts counts = loadCounts();
        std::int64_t& count = counts[name];
        // Saturates at the int64 maximum instead of overflowing.
        if (count < std::numeric_limits<std::int64_t>::max()) {
            ++count;
        }
        saveCounts(counts);
    });
}

void Counter::flushIfDue(Mode mode) {
    const Config config = Config::load();
    if (!config.telemetryEnabled || !isURL(config.telemetryEndpoint)) {
        return;
    }
    queue_.post([this, mode, url = config.telemetryEndpoint] {
        // At most one send is pending; a flushIfDue during a transfer does nothing.
        if (inFlight_) {
            return;
        }
        const Timestamp now = Clock::now();
        // A missing or unparsable last-sent file counts as due.
        if (!isDue(parseLastSent(Files::read(lastSentPath()).value_or("")), now)) {
            return;
        }
        const Counts stored = loadCounts();
        const Identity identity = loadOrCreateIdentity();
        Payload payload{identity.installID,
                        version(),
                        operatingSystem(),
                        identity.firstSeen,
                        now,
                        stored,
                        mode};
        // The heartbeat is added to the payload only. stored, which is subtracted after delivery,
        // does not include it.
        ++payload.counts["heartbeat"];
        std::string body;
        try {
            body = Wire::encode(payload);
        } catch (const Wire::EncodingError&) {
            return;
        }
        inFlight_ = true;
        send(std::move(body), url, [this, stored](bool delivered) {
            if (closed_) {
                return;
            }
            // Posted back so that inFlight_ and the counters file change only on queue_.
            queue_.post([this, stored, delivered] {
                inFlight_ = false;
                if (!delivered) {
                    return; // counters and the last send stay; the next tick tries again
                }
                // Example: 2 armed were sent and 5 are stored now, so 3 remain.
                saveCounts(afterSending(loadCounts(), stored));
                [[maybe_unused]] const auto written =
                    Files::replace(lastSentPath(), formatLastSent(Clock::now()), {.mode = 0600});
            });
        });
    });
}

void Counter::send(std::string body, std::string url, std::function<void(bool)> completion) {
    initialiseCurl();
    transfers_.post([body = std::move(body), url = std::move(url),
                     completion = std::move(completion)] { completion(post(body, url)); });
}

std::string identityPath() {
    return statePath("telemetry-identity.json");
}

std::string counterPath() {
    return statePath("telemetry-counters.json");
}

std::string lastSentPath() {
    return statePath("telemetry-last-sent");
}

// Computed once per process; "1.0" when no bundle version is found.
std::string version() {
    static const std::string value = bundleVersion().value_or("1.0");
    return value;
}

// Example: PRETTY_NAME="Debian GNU/Linux 12" gives Debian GNU/Linux 12. Without a non-empty
// PRETTY_NAME, uname's system name and release are used, then "unknown".
std::string operatingSystem() {
    const std::string release = Files::read("/etc/os-release").value_or("");
    constexpr std::string_view key = "PRETTY_NAME=";
    for (std::size_t start = 0; start < release.size();) {
        // A last line without a line feed ends at the text's end, because npos is clamped to size.
        const std::size_t end = std::min(release.find('\n', start), release.size());
        std::string_view line(release.data() + start, end - start);
        if (line.starts_with(key)) {
            line.remove_prefix(key.size());
            if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
                line.back() == line.front()) {
                line = line.substr(1, line.size() - 2);
            }
            if (!line.empty()) {
                return std::string(line);
            }
        }
        start = end + 1;
    }
    struct utsname names {};
    if (::uname(&names) == 0) {
        return std::string(names.sysname) + " " + names.release;
    }
    return "unknown";
}

// One non-integer or negative value drops every count, not only that key.
Counts decodeCounts(std::string_view bytes) {
    try {
        const nlohmann::json json = Wire::parse(bytes);
        if (!json.is_object()) {
            return {};
        }
        Counts counts;
        for (const auto& [name, value] : json.items()) {
            const auto count = Wire::asInt64(value);
            if (!count || *count < 0) {
                return {};
            }
            counts[name] = *count;
        }
        return counts;
    } catch (const std::exception&) {
        return {};
    }
}

std::string encodeCounts(const Counts& counts) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& [name, count] : counts) {
        json[name] = count;
    }
    return Wire::compact(json);
}

// Seconds since the epoch with six decimals, for example 12.5 seconds gives "12.500000".
std::string formatLastSent(Timestamp moment) {
    const double seconds = std::chrono::duration<double>(moment.time_since_epoch()).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

std::optional<Timestamp> parseLastSent(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    // Trims trailing whitespace as well; the length runs from first to the last non-space
    // character.
    text = text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
    const std::string digits(text);
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(digits.c_str(), &end);
    // Only plain decimal text: no hexadecimal, infinity or NaN spellings, nothing trailing.
    if (end != digits.c_str() + digits.size() || errno != 0 || !std::isfinite(seconds) ||
        digits.find_first_not_of("0123456789.+-eE") != std::string::npos ||
        std::fabs(seconds) > 1e15) {
        return std::nullopt;
    }
    // Whole seconds and the fraction apart, so that the fraction keeps its precision.
    const double whole = std::floor(seconds);
    // Example: 12.25 gives 12 s plus 0.25 s rounded to clock ticks, and -1.5 gives -2 s plus 0.5
    // s.
    return Timestamp(
        std::chrono::seconds(static_cast<std::int64_t>(whole)) +
        std::chrono::round<Clock::duration>(std::chrono::duration<double>(seconds - whole)));
}

bool isDue(std::optional<Timestamp> lastSent, Timestamp now) {
    return !lastSent || now - *lastSent >= sendInterval;
}

// Sixteen bytes with the version and variant bits set, printed as uppercase hexadecimal in groups
// of 8-4-4-4-12, 36 characters in all.
std::string newInstallID() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // No secure randomness: an identifier that is still unique enough to count installs.
        const auto seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                          static_cast<std::uint64_t>(::getpid());
        // Byte i takes byte i mod 8 of the seed, so the second eight bytes repeat the first before
        // the bits are set.
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            bytes[i] = static_cast<unsigned char>(seed >> ((i % 8) * 8));
        }
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// Subtracting the smaller of the two keeps counts from going negative; counts that reach zero are
// removed, and names no longer present are skipped.
Counts afterSending(Counts current, const Counts& sent) {
    for (const auto& [name, count] : sent) {
        const auto at = current.find(name);
        if (at == current.end()) {
            continue;
        }
        at->second -= std::min(at->second, count);
        if (at->second == 0) {
            current.erase(at);
        }
    }
    return current;
}

// True only when curl parses text with scheme http or https and a non-empty host, and
// Text::urlHost also accepts it.
bool isURL(const std::string& text) {
    CURLU* url = curl_url();
    if (url == nullptr) {
        return false;
    }
    bool valid = false;
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            const std::string_view schemeText(scheme);
            valid = (schemeText == "http" || schemeText == "https") && host[0] != '\0' &&
                    Text::urlHost(text).has_value();
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(url);
    return valid;
}

} // namespace tarnvold::Telemetry
