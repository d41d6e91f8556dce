/*
 * Converts between wire JSON values and typed values. Time stamps travel as UTC text to the
 * second, and integers are range-checked. The as functions return an empty optional on a mismatch.
 * The Member functions build on them through member and required, so a caller gets either a value
 * or a DecodingError naming the key. compact and formatTimestamp report EncodingError instead.
 */
#include "Wire.hpp"

#include <cstdio>
#include <limits>

namespace tarnvold::Wire {
namespace {

using namespace std::chrono;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the decimal digits text[from, from+count); the caller has checked they are digits.
int digits(std::string_view text, std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

std::string formatTimestamp(Timestamp moment) {
    // Flooring drops fractions of a second and rounds times before 1970 down rather than toward
    // zero.
    const auto seconds = floor<std::chrono::seconds>(moment);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss time{seconds - day};
    const int yearNumber = static_cast<int>(date.year());
    // Only years that fit four unsigned digits are written.
    if (yearNumber < 0 || yearNumber > 9999) {
        throw EncodingError("time stamp out of range");
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", yearNumber,
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

std::optional<Timestamp> parseTimestamp(std::string_view text) {
    // Exactly YYYY-MM-DDTHH:MM:SSZ; fractions, offsets and other layouts are refused.
    constexpr std::string_view layout = "dddd-dd-ddTdd:dd:ddZ";
    // A wrong length is refused before any index is read, so the layout loop cannot read past the
    // text.
    if (text.size() != layout.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < layout.size(); ++i) {
        // Each d position must hold a digit, and every other position must hold the same separator
        // character as the layout.
        if (layout[i] == 'd' ? !isDigit(text[i]) : text[i] != layout[i]) {
            return std::nullopt;
        }
    }
    const year_month_day date{year{digits(text, 0, 4)},
                              month{static_cast<unsigned>(digits(text, 5, 2))},
                              day{static_cast<unsigned>(digits(text, 8, 2))}};
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    // date.ok() refuses month 00 or 13 and any day past the month's length, leap years counted;
    // hours stop at 23, and a leap second 60 is refused.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    // A time stamp holds nanoseconds since 1970 in 64 bits, about 292 years either way: a date
    // outside that (the year 3000, say) is refused rather than wrapped around.
    const sys_seconds moment = sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
    // reach is Timestamp's largest duration in whole seconds; excluding both ends keeps the
    // conversion to Timestamp below from overflowing.
    constexpr auto reach = std::chrono::duration_cast<seconds>(Timestamp::duration::max());
    if (moment.time_since_epoch() >= reach || moment.time_since_epoch() <= -reach) {
        return std::nullopt;
    }
    return Timestamp{moment};
}

std::optional<std::string> asString(const nlohmann::json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

std::optional<bool> asBool(const nlohmann::json& value) {
    if (!value.is_boolean()) {
        return std::nullopt;
    }
    return value.get<bool>();
}

std::optional<std::int64_t> asInt64(const nlohmann::json& value) {
    // A JSON integer stored as unsigned and above the int64 maximum is refused instead of wrapping
    // to a negative value.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    // Floats fall through to an empty result, so a whole-valued float such as 3.0 does not count
    // as an integer here.
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

std::optional<std::uint32_t> asUInt32(const nlohmann::json& value) {
    if (!value.is_number_unsigned()) {
        return std::nullopt; // negative numbers are stored as signed integers
    }
    const auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(number);
}

std::optional<Timestamp> asTimestamp(const nlohmann::json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    // Reads the stored string in place rather than copying it.
    return parseTimestamp(value.get_ref<const std::string&>());
}

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        throw DecodingError("expected a JSON object");
    }
    const auto found = object.find(key);
    if (found == object.end()) {
        throw DecodingError(std::string("missing key \"") + key + "\"");
    }
    return *found;
}

namespace {

// Unwraps a conversion result, or throws DecodingError naming the key and the expected type, as
// in: key "port" is not an unsigned 32-bit integer.
template <class Value>
Value required(std::optional<Value> value, const char* key, const char* type) {
    if (!value) {
        throw DecodingError(std::string("key \"") + key + "\" is not " + type);
    }
    return *std::move(value);
}

} // namespace

std::string stringMember(const nlohmann::json& object, const char* key) {
    return required(asString(member(object, key)), key, "a string");
}

bool boolMember(const nlohmann::json& object, const char* key) {
    return required(asBool(member(object, key)), key, "a boolean");
}

std::int64_t int64Member(const nlohmann::json& object, const char* key) {
    return required(asInt64(member(object, key)), key, "a 64-bit integer");
}

std::uint32_t uint32Member(const nlohmann::json& object, const char* key) {
    return required(asUInt32(member(object, key)), key, "an unsigned 32-bit integer");
}

Timestamp timestampMember(const nlohmann::json& object, const char* key) {
    return required(asTimestamp(member(object, key)), key, "an ISO 8601 time stamp");
}

std::optional<Timestamp> optionalTimestampMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        throw DecodingError("expected a JSON object");
    }
    const auto found = object.find(key);
    // Unlike timestampMember, both a missing key and an explicit null mean no time stamp; any
    // other non-string value is still an error.
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    return required(asTimestamp(*found), key, "an ISO 8601 time stamp");
}

std::string compact(const nlohmann::ordered_json& value) {
    std::string text;
    try {
        // dump throws on a string that is not valid UTF-8, and that becomes EncodingError.
        text = value.dump();
    } catch (const nlohmann::json::exception& error) {
        throw EncodingError(error.what());
    }
    // A solidus can only occur inside a string (or a key) of JSON text, so escaping every one of
    // them leaves the structure intact.
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '/') {
            // {"u":"a/b"} becomes {"u":"a\/b"}, which a JSON reader decodes back to the same
            // string.
            escaped += "\\/";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

nlohmann::json parse(std::string_view bytes) {
    try {
        // Syntax errors and trailing garbage both become DecodingError, so callers catch a single
        // type.
        return nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception& error) {
        throw DecodingError(error.what());
    }
}

} // namespace tarnvold::Wire
