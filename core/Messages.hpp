#pragma once

#include "Wire.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarnvold {

// The messages of the daemon's socket: one request line from the client, one response line back.

enum class Mode { armed, unlocked };

// What the daemon reports for a status request.
struct Status {
    Mode mode = Mode::armed;
    std::optional<Timestamp> unlockedUntil;
    std::int64_t domainCount = 0;
    std::int64_t cidrCount = 0; // address ranges plus encrypted-DNS server entries
    std::int64_t processCount = 0;
    Timestamp armedSince;
    std::int64_t failedAttempts = 0;
    std::optional<Timestamp> lockedOutUntil;
    std::vector<std::string> recentTamperEvents;
    bool pfActive = false;
    bool hostsApplied = false;
    // The list feed: when the lists last took one and its sequence number, and why the last
    // attempt failed when it did. Each is sent only when there is one.
    std::optional<Timestamp> listsUpdatedAt;
    std::optional<std::int64_t> listFeedSequence;
    std::optional<std::string> listUpdateFailure;
    // Whether the kernel judges the name every connection asks for; sent only by a daemon that
    // has such a layer (Linux).
    std::optional<bool> connectionNamesJudged;
    // The sites the guardian let through although a list names them; sent only when there are.
    std::vector<std::string> allowedSites;

    bool operator==(const Status&) const = default;
};

// What a status says of the guardian's exceptions: "1 site allowed by the guardian", "3 sites
// allowed by the guardian"; empty when there are none.
std::string allowedSitesLine(const Status& status);

// What a status says of the list feed, for people, as of now: "Lists updated 3 h ago from feed
// 42" once the lists have taken a feed, and "List update failed: <reason>" when the last attempt
// failed. Empty when there is neither.
std::vector<std::string> listUpdateLines(const Status& status, Timestamp now);

// A request is one of seven cases, written as {"<case>": {payload}}.
struct Request {
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct Unlock {
        std::string password;
        std::int64_t minutes = 0;
        bool operator==(const Unlock&) const = default;
    };
    struct Relock {
        bool operator==(const Relock&) const = default;
    };
    struct Uninstall {
        std::string password;
        bool operator==(const Uninstall&) const = default;
    };

    // The guardian accepts the lists and settings as they stand ("--seal" while the daemon runs,
    // so that the daemon adopts the new seal instead of reverting it).
    struct Seal {
        std::string password;
        bool operator==(const Seal&) const = default;
    };

    // The guardian lets a site through although a list names it ("--allow"), or anyone takes
    // an exception back ("--disallow", which only tightens the block and needs no password).
    // site is as the guardian wrote it: "news.example.com" or "*.example.com".
    struct Allow {
        std::string password;
        std::string site;
        bool operator==(const Allow&) const = default;
    };
    struct Disallow {
        std::string site;
        bool operator==(const Disallow&) const = default;
    };

    std::variant<Status, Unlock, Relock, Uninstall, Seal, Allow, Disallow> value;

    bool operator==(const Request&) const = default;
};

// A response is one of three cases; the status case carries the snapshot under the key "_0".
struct Response {
    struct Ok {
        std::string message;
        bool operator==(const Ok&) const = default;
    };
    struct Denied {
        std::string reason;
        bool operator==(const Denied&) const = default;
    };

    std::variant<tarnvold::Status, Ok, Denied> value;

    bool operator==(const Response&) const = default;
};

// The error text of a tagged value with no or several case keys.
inline constexpr const char* invalidNumberOfKeys = "Invalid number of keys found, expected one.";

const char* modeText(Mode mode);

void to_json(nlohmann::ordered_json& json, Mode mode);
void from_json(const nlohmann::json& json, Mode& mode);
void to_json(nlohmann::ordered_json& json, const Status& status);
void from_json(const nlohmann::json& json, Status& status);
void to_json(nlohmann::ordered_json& json, const Request& request);
void from_json(const nlohmann::json& json, Request& request);
void to_json(nlohmann::ordered_json& json, const Response& response);
void from_json(const nlohmann::json& json, Response& response);

} // namespace tarnvold
