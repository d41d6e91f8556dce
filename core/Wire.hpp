#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnvold {

// A moment in time. On the wire and in files it is written in UTC with whole seconds
// ("2026-03-01T14:05:09Z"); in memory it may carry fractions, which encoding drops.
using Timestamp = std::chrono::system_clock::time_point;

// The one JSON setting of the system, used for socket messages and for the daemon's own files:
// compact output, keys in declaration order, a solidus escaped as "\/", time stamps as above,
// optional values left out rather than written as null.
namespace Wire {

// Thrown by decode for anything that is not the expected value: bad JSON, a missing or mistyped
// key, a malformed time stamp.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by encode when a value cannot be written (a string that is not UTF-8, a time stamp
// outside the years 0000-9999).
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string formatTimestamp(Timestamp moment); // throws EncodingError
std::optional<Timestamp> parseTimestamp(std::string_view text);

// Strict readers of one JSON value: nothing on a value of another type, on a number that is not
// an integer or does not fit, or on a time stamp of another form.
std::optional<std::string> asString(const nlohmann::json& value);
std::optional<bool> asBool(const nlohmann::json& value);
std::optional<std::int64_t> asInt64(const nlohmann::json& value);
std::optional<std::uint32_t> asUInt32(const nlohmann::json& value);
std::optional<Timestamp> asTimestamp(const nlohmann::json& value);

// Readers of a required member of an object; they throw DecodingError naming the key.
const nlohmann::json& member(const nlohmann::json& object, const char* key);
std::string stringMember(const nlohmann::json& object, const char* key);
bool boolMember(const nlohmann::json& object, const char* key);
std::int64_t int64Member(const nlohmann::json& object, const char* key);
std::uint32_t uint32Member(const nlohmann::json& object, const char* key);
Timestamp timestampMember(const nlohmann::json& object, const char* key);
// An optional time stamp: absent or null gives nothing; any other non-time-stamp value throws.
std::optional<Timestamp> optionalTimestampMember(const nlohmann::json& object, const char* key);

// Compact JSON text of an already built value, with the solidus escaped; no line feed.
std::string compact(const nlohmann::ordered_json& value);

// Parses bytes as one JSON document; trailing white space is accepted.
nlohmann::json parse(std::string_view bytes);

// The value's JSON followed by one line feed. T must have a to_json(ordered_json&, const T&).
template <class T>
std::string encode(const T& value) {
    nlohmann::ordered_json json;
    to_json(json, value);
    std::string bytes = compact(json);
    bytes.push_back('\n');
    return bytes;
}

// T must have a from_json(const nlohmann::json&, T&) that throws DecodingError.
template <class T>
T decode(std::string_view bytes) {
    const nlohmann::json json = parse(bytes);
    T value{};
    try {
        from_json(json, value);
    } catch (const nlohmann::json::exception& error) {
        throw DecodingError(error.what());
    }
    return value;
}

} // namespace Wire
} // namespace tarnvold
