/*
 * Builds the state-directory paths of telemetry's three files and converts their contents.
 * Counters are a JSON object of non-negative integers, the last post time is decimal epoch
 * seconds, and the identity is JSON with an ID and a first-seen time. isDue compares a last-sent
 * time with a fixed one-day interval, and newInstallID makes a version 4 UUID. afterSending
 * subtracts a sent snapshot from the current counters. Bad counter text reads as an empty map and
 * bad last-sent text as no time.
 */
#include "Files.hpp"
#include "Paths.hpp"
#include "reporting/Telemetry.hpp"

#include <openssl/rand.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// The files telemetry keeps in the state directory: the counters, the time of the last post and
// the anonymous identity, and the rules for reading and writing them.
namespace tarnvold::Telemetry {
namespace {

using Clock = std::chrono::system_clock;

// 86400 seconds is one day; isDue uses >=, so a post exactly a day later is due.
constexpr auto sendInterval = std::chrono::seconds(86400);

// The installation's state directory, a slash, then the file name.
std::string statePath(const Installation& installation, std::string_view name) {
    return installation.path(Paths::state) + "/" + std::string(name);
}

} // namespace

void to_json(nlohmann::ordered_json& json, const Identity& identity) {
    json["installID"] = identity.installID;
    json["firstSeen"] = Wire::formatTimestamp(identity.firstSeen);
}

// Anything but an object throws DecodingError, which loadOrCreateIdentity catches and answers with
// a new identity.
void from_json(const nlohmann::json& json, Identity& identity) {
    if (!json.is_object()) {
        throw Wire::DecodingError("identity is not an object");
    }
    identity.installID = Wire::stringMember(json, "installID");
    identity.firstSeen = Wire::timestampMember(json, "firstSeen");
}

std::string identityPath(const Installation& installation) {
    return statePath(installation, "telemetry-identity.json");
}

std::string counterPath(const Installation& installation) {
    return statePath(installation, "telemetry-counters.json");
}

std::string lastSentPath(const Installation& installation) {
    return statePath(installation, "telemetry-last-sent");
}

// One bad value rejects the whole file instead of only its entry. A negative or non-int64 value
// returns an empty map, and so does unparsable text through the catch.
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

// Iterating the std::map yields keys in sorted order, so equal counts always encode to the same
// bytes.
std::string encodeCounts(const Counts& counts) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& [name, count] : counts) {
        json[name] = count;
    }
    return Wire::compact(json);
}

// Example: a moment 1765432100.25 s after the epoch gives "1765432100.250000".
std::string formatLastSent(Timestamp moment) {
    const double seconds = std::chrono::duration<double>(moment.time_since_epoch()).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

std::optional<Timestamp> parseLastSent(std::string_view text) {
    // Empty or whitespace-only text has no time.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    // Trims leading and trailing whitespace, so a file ending in a newline still parses.
    text = text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
    const std::string digits(text);
    char* end = nullptr;
    errno = 0;
    // errno is cleared first, so an ERANGE seen below comes from this call alone.
    const double seconds = std::strtod(digits.c_str(), &end);
    // Only plain decimal text: no hexadecimal, infinity or NaN spellings, nothing trailing.
    if (end != digits.c_str() + digits.size() || errno != 0 || !std::isfinite(seconds) ||
        digits.find_first_not_of("0123456789.+-eE") != std::string::npos ||
        std::fabs(seconds) > 1e15) {
        return std::nullopt;
    }
    // Whole seconds and the fraction apart, so that the fraction keeps its precision.
    const double whole = std::floor(seconds);
    // Example: 1765432100.25 gives 1765432100 whole seconds plus 0.25 s rounded to the clock's
    // tick. A negative value floors downward: -1.5 becomes -2 s plus 0.5 s. The 1e15 bound keeps
    // the int64 cast in range.
    return Timestamp(
        std::chrono::seconds(static_cast<std::int64_t>(whole)) +
        std::chrono::round<Clock::duration>(std::chrono::duration<double>(seconds - whole)));
}

// No recorded post means due at once.
bool isDue(std::optional<Timestamp> lastSent, Timestamp now) {
    return !lastSent || now - *lastSent >= sendInterval;
}

std::string newInstallID() {
    unsigned char bytes[16];
    // RAND_bytes returns 1 on success. Otherwise the 16 bytes come from time xor pid, byte i
    // taking byte (i mod 8) of the seed.
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // No secure randomness: an identifier that is still unique enough to count installs.
        const auto seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                          static_cast<std::uint64_t>(::getpid());
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            bytes[i] = static_cast<unsigned char>(seed >> ((i % 8) * 8));
        }
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// Subtracts at most what the counter holds, and a counter reaching zero is erased. Example:
// current {armed: 5} minus sent {armed: 3} leaves {armed: 2}; sent {armed: 7} erases it. Names
// only in current are kept, and names only in sent are skipped.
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

} // namespace tarnvold::Telemetry
