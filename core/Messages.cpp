/*
 * Encodes and decodes the daemon's socket messages as JSON with nlohmann, and turns parts of a
 * status into lines for people. Requests and responses are variants written as an object with a
 * single key, chosen from requestCases or responseCases by the variant's index. The order of those
 * arrays must therefore match the order of the variant alternatives. Decoding goes through
 * taggedCase, which finds the one case key and hands its payload to a switch over that same index.
 * Optional status fields are written only when they hold a value, and are reset before they are
 * read, so decoding into a reused Status keeps nothing from before.
 */
#include "Messages.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

namespace tarnvold {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// An empty moment leaves no key at all rather than a null, which is what optionalTimestampMember
// expects on the way back.
void putTimestamp(OrderedJson& json, const char* key, const std::optional<Timestamp>& moment) {
    if (moment) {
        json[key] = Wire::formatTimestamp(*moment);
    }
}

// Finds the one case key of a tagged value. Keys that name no case are ignored; none or several
// case keys is an error. Returns the index into caseNames and the case's payload object.
template <std::size_t N>
std::pair<std::size_t, const Json*> taggedCase(const Json& json,
                                               const std::array<const char*, N>& caseNames) {
    if (!json.is_object()) {
        throw Wire::DecodingError("expected a JSON object");
    }
    // found starts at N, meaning none yet; whether a case was seen is decided by payload, not by
    // found.
    std::size_t found = N;
    const Json* payload = nullptr;
    // Walks the case names, not the object's keys, so {"status":{},"x":1} decodes as status while
    // {"status":{},"relock":{}} throws on the second match.
    for (std::size_t i = 0; i < N; ++i) {
        const auto entry = json.find(caseNames[i]);
        if (entry == json.end()) {
            continue;
        }
        if (payload != nullptr) {
            throw Wire::DecodingError(invalidNumberOfKeys);
        }
        found = i;
        payload = &*entry;
    }
    if (payload == nullptr) {
        throw Wire::DecodingError(invalidNumberOfKeys);
    }
    // Even cases without fields need an object: {"relock":{}} decodes, {"relock":null} throws.
    if (!payload->is_object()) {
        throw Wire::DecodingError(std::string("the value of \"") + caseNames[found] +
                                  "\" is not an object");
    }
    return {found, payload};
}

// Must follow the order of Request::value's alternatives, because to_json indexes this array with
// value.index() and from_json's switch maps each index back to an alternative.
constexpr std::array<const char*, 7> requestCases{"status", "unlock", "relock",  "uninstall",
                                                  "seal",   "allow",  "disallow"};
// Follows Response::value's order: Status, Ok, Denied.
constexpr std::array<const char*, 3> responseCases{"status", "ok", "denied"};

} // namespace

// Any mode that is not unlocked is written as armed.
const char* modeText(Mode mode) {
    return mode == Mode::unlocked ? "unlocked" : "armed";
}

void to_json(OrderedJson& json, Mode mode) {
    json = modeText(mode);
}

void from_json(const Json& json, Mode& mode) {
    // A value that is not text matches neither case and throws the same error.
    const auto text = Wire::asString(json);
    if (text == "armed") {
        mode = Mode::armed;
    } else if (text == "unlocked") {
        mode = Mode::unlocked;
    } else {
        throw Wire::DecodingError("mode is neither \"armed\" nor \"unlocked\"");
    }
}

void to_json(OrderedJson& json, const Status& status) {
    json = OrderedJson::object();
    to_json(json["mode"], status.mode);
    putTimestamp(json, "unlockedUntil", status.unlockedUntil);
    json["domainCount"] = status.domainCount;
    json["cidrCount"] = status.cidrCount;
    json["processCount"] = status.processCount;
    json["armedSince"] = Wire::formatTimestamp(status.armedSince);
    json["failedAttempts"] = status.failedAttempts;
    putTimestamp(json, "lockedOutUntil", status.lockedOutUntil);
    json["recentTamperEvents"] = status.recentTamperEvents;
    json["pfActive"] = status.pfActive;
    json["hostsApplied"] = status.hostsApplied;
    // These four optionals are omitted when empty, never written as null; from_json tests each
    // with contains.
    if (status.listsUpdatedAt) {
        json["listsUpdatedAt"] = Wire::formatTimestamp(*status.listsUpdatedAt);
    }
    if (status.listFeedSequence) {
        json["listFeedSequence"] = *status.listFeedSequence;
    }
    if (status.listUpdateFailure) {
        json["listUpdateFailure"] = *status.listUpdateFailure;
    }
    if (status.connectionNamesJudged) {
        json["connectionNamesJudged"] = *status.connectionNamesJudged;
    }
    // An empty list is left out, and from_json reads a missing key as an empty list, so encoding
    // then decoding gives back an equal Status.
    if (!status.allowedSites.empty()) {
        json["allowedSites"] = status.allowedSites;
    }
}

void from_json(const Json& json, Status& status) {
    from_json(Wire::member(json, "mode"), status.mode);
    status.unlockedUntil = Wire::optionalTimestampMember(json, "unlockedUntil");
    status.domainCount = Wire::int64Member(json, "domainCount");
    status.cidrCount = Wire::int64Member(json, "cidrCount");
    status.processCount = Wire::int64Member(json, "processCount");
    status.armedSince = Wire::timestampMember(json, "armedSince");
    status.failedAttempts = Wire::int64Member(json, "failedAttempts");
    status.lockedOutUntil = Wire::optionalTimestampMember(json, "lockedOutUntil");
    const Json& events = Wire::member(json, "recentTamperEvents");
    if (!events.is_array()) {
        throw Wire::DecodingError("key \"recentTamperEvents\" is not an array");
    }
    // Cleared first so that decoding into an existing Status replaces its events instead of
    // appending to them.
    status.recentTamperEvents.clear();
    for (const Json& event : events) {
        const auto text = Wire::asString(event);
        if (!text) {
            throw Wire::DecodingError("key \"recentTamperEvents\" holds a value that is not text");
        }
        status.recentTamperEvents.push_back(*text);
    }
    status.pfActive = Wire::boolMember(json, "pfActive");
    status.hostsApplied = Wire::boolMember(json, "hostsApplied");
    // Sent only when there is one; a daemon from before the list feed sends none.
    status.listsUpdatedAt = Wire::optionalTimestampMember(json, "listsUpdatedAt");
    // Reset before the lookup so that a missing key leaves no value from an earlier decode.
    status.listFeedSequence.reset();
    if (json.contains("listFeedSequence")) {
        status.listFeedSequence = Wire::int64Member(json, "listFeedSequence");
    }
    status.listUpdateFailure.reset();
    if (json.contains("listUpdateFailure")) {
        status.listUpdateFailure = Wire::stringMember(json, "listUpdateFailure");
    }
    status.connectionNamesJudged.reset();
    if (json.contains("connectionNamesJudged")) {
        status.connectionNamesJudged = Wire::boolMember(json, "connectionNamesJudged");
    }
    status.allowedSites.clear();
    if (json.contains("allowedSites")) {
        // Already known to exist through contains, so this lookup cannot miss.
        const Json& sites = json["allowedSites"];
        if (!sites.is_array()) {
            throw Wire::DecodingError("key \"allowedSites\" is not an array");
        }
        for (const Json& site : sites) {
            const auto text = Wire::asString(site);
            if (!text) {
                throw Wire::DecodingError("key \"allowedSites\" holds a value that is not text");
            }
            status.allowedSites.push_back(*text);
        }
    }
}

void to_json(OrderedJson& json, const Request& request) {
    json = OrderedJson::object();
    // Creates the one case key from the active alternative, e.g. Allow at index 5 gives "allow".
    // Status and Relock still get an empty object, which taggedCase requires when the line is read
    // back.
    OrderedJson& payload = json[requestCases[request.value.index()]];
    payload = OrderedJson::object();
    if (const auto* unlock = std::get_if<Request::Unlock>(&request.value)) {
        payload["password"] = unlock->password;
        payload["minutes"] = unlock->minutes;
    } else if (const auto* uninstall = std::get_if<Request::Uninstall>(&request.value)) {
        payload["password"] = uninstall->password;
    } else if (const auto* seal = std::get_if<Request::Seal>(&request.value)) {
        payload["password"] = seal->password;
    } else if (const auto* allow = std::get_if<Request::Allow>(&request.value)) {
        payload["password"] = allow->password;
        payload["site"] = allow->site;
    } else if (const auto* disallow = std::get_if<Request::Disallow>(&request.value)) {
        // A disallow carries only the site, with no password.
        payload["site"] = disallow->site;
    }
}

void from_json(const Json& json, Request& request) {
    const auto [index, payload] = taggedCase(json, requestCases);
    switch (index) {
    case 0:
        request.value = Request::Status{};
        break;
    case 1:
        request.value = Request::Unlock{Wire::stringMember(*payload, "password"),
                                        Wire::int64Member(*payload, "minutes")};
        break;
    case 2:
        request.value = Request::Relock{};
        break;
    case 3:
        request.value = Request::Uninstall{Wire::stringMember(*payload, "password")};
        break;
    case 4:
        request.value = Request::Seal{Wire::stringMember(*payload, "password")};
        break;
    case 5:
        request.value = Request::Allow{Wire::stringMember(*payload, "password"),
                                       Wire::stringMember(*payload, "site")};
        break;
    // Index 6, disallow; taggedCase never returns an index of 7 or more, so default covers only
    // this case.
    default:
        request.value = Request::Disallow{Wire::stringMember(*payload, "site")};
        break;
    }
}

void to_json(OrderedJson& json, const Response& response) {
    json = OrderedJson::object();
    OrderedJson& payload = json[responseCases[response.value.index()]];
    payload = OrderedJson::object();
    if (const auto* status = std::get_if<Status>(&response.value)) {
        // The status snapshot sits one level down, under "_0", not directly in the payload.
        to_json(payload["_0"], *status);
    } else if (const auto* ok = std::get_if<Response::Ok>(&response.value)) {
        payload["message"] = ok->message;
    } else if (const auto* denied = std::get_if<Response::Denied>(&response.value)) {
        payload["reason"] = denied->reason;
    }
}

void from_json(const Json& json, Response& response) {
    const auto [index, payload] = taggedCase(json, responseCases);
    switch (index) {
    case 0: {
        Status status;
        from_json(Wire::member(*payload, "_0"), status);
        response.value = std::move(status);
        break;
    }
    case 1:
        response.value = Response::Ok{Wire::stringMember(*payload, "message")};
        break;
    // Index 2, denied.
    default:
        response.value = Response::Denied{Wire::stringMember(*payload, "reason")};
        break;
    }
}

std::vector<std::string> listUpdateLines(const Status& status, Timestamp now) {
    std::vector<std::string> lines;
    if (status.listsUpdatedAt) {
        // duration_cast truncates, so 59 seconds counts as 0 minutes. Clamping to zero makes an
        // update time ahead of now read as "less than a minute ago" rather than a negative count.
        const auto age = std::max<std::int64_t>(
            0,
            std::chrono::duration_cast<std::chrono::minutes>(now - *status.listsUpdatedAt).count());
        // Worked: 45 minutes gives "45 min ago"; 150 gives 150/60 = "2 h ago"; hours are shown up
        // to 2879 minutes (47 h); 2880 gives "2 days ago", and 4000 gives 4000/1440 = "2 days
        // ago".
        std::string ago = age < 1      ? "less than a minute ago"
                          : age < 60   ? std::to_string(age) + " min ago"
                          : age < 2880 ? std::to_string(age / 60) + " h ago"
                                       : std::to_string(age / 1440) + " days ago";
        std::string line = "Lists updated " + ago;
        // The feed number is added only when the status carries one.
        if (status.listFeedSequence) {
            line += " from feed " + std::to_string(*status.listFeedSequence);
        }
        lines.push_back(std::move(line));
    }
    // A failure is reported even when an earlier update succeeded, so both lines can appear
    // together.
    if (status.listUpdateFailure) {
        lines.push_back("List update failed: " + *status.listUpdateFailure);
    }
    return lines;
}

std::string allowedSitesLine(const Status& status) {
    const std::size_t count = status.allowedSites.size();
    // An empty string when there are no sites, so a caller can test it and skip the line.
    if (count == 0) {
        return {};
    }
    return std::to_string(count) + (count == 1 ? " site" : " sites") + " allowed by the guardian";
}

} // namespace tarnvold
