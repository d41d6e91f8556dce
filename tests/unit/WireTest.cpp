/*
 * Pins down the newline-terminated JSON wire format for Request, Response and Status. It covers
 * exact encoded lines, round trips, ignored unknown keys and whitespace, the inputs that must
 * raise DecodingError, and the strict whole-second UTC timestamp form. armedStatus is the shared
 * fixture: one test fixes its exact encoding, and others derive variants by changing single
 * fields. A second anonymous namespace tests listUpdateLines, which turns a status's list-update
 * fields into display lines relative to a given now.
 */
#include "Wire.hpp"

#include "CaseName.hpp"
#include "Messages.hpp"

#include <gtest/gtest.h>

namespace tarnvold {
namespace {

using test::PrintTo;

// Builds fixture times from wire text. Every caller passes text in the accepted form, so the
// optional is dereferenced directly.
Timestamp at(const char* text) {
    return *Wire::parseTimestamp(text);
}

// Leaves every optional field unset, which is what the absence checks below rely on. Changing any
// value here also changes the exact expected line in EveryMessageHasItsExactLine.
Status armedStatus() {
    Status status;
    status.mode = Mode::armed;
    status.domainCount = 1433;
    status.cidrCount = 24;
    status.processCount = 15;
    status.armedSince = at("2026-03-01T14:05:09Z");
    status.failedAttempts = 0;
    status.recentTamperEvents = {
        "2026-03-01T14:06:00Z\t/etc/hosts block was missing or altered; restored"};
    status.pfActive = true;
    status.hostsApplied = true;
    return status;
}

TEST(Wire, StatusRequestIsTwelveBytes) {
    EXPECT_EQ(Wire::encode(Request{Request::Status{}}), "{\"status\":{}}\n");
}

// The expected lines fix the key order, so the encoder's field order is part of the format. They
// also show '/' escaped as \/ and tab as \t. A Status response nests its object one level deeper,
// under "_0" inside the "status" key.
TEST(Wire, EveryMessageHasItsExactLine) {
    const std::vector<std::pair<std::string, std::string>> lines{
        {Wire::encode(Request{Request::Unlock{"AB-CD", 30}}),
         "{\"unlock\":{\"password\":\"AB-CD\",\"minutes\":30}}\n"},
        {Wire::encode(Request{Request::Relock{}}), "{\"relock\":{}}\n"},
        {Wire::encode(Request{Request::Uninstall{"x/y"}}),
         "{\"uninstall\":{\"password\":\"x\\/y\"}}\n"},
        {Wire::encode(Request{Request::Allow{"AB-CD", "*.example.com"}}),
         "{\"allow\":{\"password\":\"AB-CD\",\"site\":\"*.example.com\"}}\n"},
        {Wire::encode(Request{Request::Disallow{"news.example.com"}}),
         "{\"disallow\":{\"site\":\"news.example.com\"}}\n"},
        {Wire::encode(Response{Response::Ok{"Armed."}}), "{\"ok\":{\"message\":\"Armed.\"}}\n"},
        {Wire::encode(Response{Response::Denied{"Wrong password. Attempt 1."}}),
         "{\"denied\":{\"reason\":\"Wrong password. Attempt 1.\"}}\n"},
        {Wire::encode(Response{armedStatus()}),
         "{\"status\":{\"_0\":{\"mode\":\"armed\",\"domainCount\":1433,\"cidrCount\":24,"
         "\"processCount\":15,\"armedSince\":\"2026-03-01T14:05:09Z\",\"failedAttempts\":0,"
         "\"recentTamperEvents\":[\"2026-03-01T14:06:00Z\\t\\/etc\\/hosts block was missing or "
         "altered; restored\"],\"pfActive\":true,\"hostsApplied\":true}}}\n"},
    };
    for (const auto& [encoded, expected] : lines) {
        EXPECT_EQ(encoded, expected);
    }
}

// The unlock cases carry a quote, a newline and a multibyte character in the password, plus
// negative minutes, so decoding must undo every escape and accept a signed count.
TEST(Wire, RequestsRoundTrip) {
    for (const Request& request :
         {Request{Request::Status{}}, Request{Request::Unlock{"7KQ2M-XW9PR", 30}},
          Request{Request::Unlock{"p\"w\n\xC3\xA9", -5}}, Request{Request::Relock{}},
          Request{Request::Uninstall{"guardian"}}, Request{Request::Allow{"guardian", "a.b"}},
          Request{Request::Disallow{"*.a.b"}}}) {
        EXPECT_EQ(Wire::decode<Request>(Wire::encode(request)), request);
    }
}

// Each variant sets its optional fields apart from the others, so losing any single one on the
// round trip shows up as an inequality.
TEST(Wire, ResponsesRoundTripWithAndWithoutOptionalTimes) {
    Status unlocked = armedStatus();
    unlocked.mode = Mode::unlocked;
    unlocked.unlockedUntil = at("2026-03-01T15:00:00Z");
    unlocked.lockedOutUntil = at("2026-03-01T14:10:00Z");
    unlocked.failedAttempts = 3;
    unlocked.recentTamperEvents.clear();
    Status fed = armedStatus();
    fed.listsUpdatedAt = at("2026-03-01T12:00:00Z");
    fed.listFeedSequence = 42;
    fed.listUpdateFailure = "signature does not match";
    Status judged = armedStatus();
    judged.connectionNamesJudged = true;
    Status notJudged = armedStatus();
    notJudged.connectionNamesJudged = false;
    Status allowing = armedStatus();
    allowing.allowedSites = {"*.example.com", "news.example.org"};

    for (const Response& response :
         {Response{armedStatus()}, Response{unlocked}, Response{fed}, Response{judged},
          Response{notJudged}, Response{allowing}, Response{Response::Ok{"Unlocked."}},
          Response{Response::Denied{"No."}}}) {
        EXPECT_EQ(Wire::decode<Response>(Wire::encode(response)), response);
    }

    // With the optional fields unset, their keys are left out entirely rather than written as
    // null.
    const std::string armed = Wire::encode(armedStatus());
    EXPECT_EQ(armed.find("unlockedUntil"), std::string::npos);
    EXPECT_EQ(armed.find("lockedOutUntil"), std::string::npos);
    EXPECT_EQ(armed.find("null"), std::string::npos);
    EXPECT_EQ(armed.find("listsUpdatedAt"), std::string::npos);
    EXPECT_EQ(armed.find("listFeedSequence"), std::string::npos);
    EXPECT_EQ(armed.find("listUpdateFailure"), std::string::npos);
    EXPECT_EQ(armed.find("connectionNamesJudged"), std::string::npos);
    EXPECT_EQ(armed.find("allowedSites"), std::string::npos) << "a status without exceptions "
                                                                "is the same for older clients";
    // allowedSitesLine gives empty text for no sites and uses the singular form for one site, as
    // the pop_back down to one shows.
    EXPECT_EQ(allowedSitesLine(armedStatus()), "");
    EXPECT_EQ(allowedSitesLine(allowing), "2 sites allowed by the guardian");
    allowing.allowedSites.pop_back();
    EXPECT_EQ(allowedSitesLine(allowing), "1 site allowed by the guardian");
    // connectionNamesJudged has three states. Unset omits the key and decodes back unset, while an
    // explicit false is still written out.
    EXPECT_NE(Wire::encode(notJudged).find("\"connectionNamesJudged\":false"), std::string::npos);
    const Status back = Wire::decode<Status>(armed);
    EXPECT_FALSE(back.unlockedUntil);
    EXPECT_FALSE(back.lockedOutUntil);
    EXPECT_FALSE(back.connectionNamesJudged);
}

// Extra keys are skipped at both the top level and the payload level, payload key order is free,
// and leading whitespace and trailing blank lines are accepted.
TEST(Wire, KeysOtherThanCaseNamesAreIgnored) {
    EXPECT_EQ(Wire::decode<Request>(R"({"status":{},"extra":1})"), Request{Request::Status{}});
    EXPECT_EQ(Wire::decode<Request>(R"({"unlock":{"minutes":5,"password":"p","x":true}})"),
              (Request{Request::Unlock{"p", 5}}));
    EXPECT_EQ(Wire::decode<Request>("  {\"relock\":{}}\n\n"), Request{Request::Relock{}});
}

struct BadInput {
    const char* name;
    const char* text;
};

class UndecodableRequest : public ::testing::TestWithParam<BadInput> {};

// Every input in the table below must throw DecodingError, never yield a partly filled Request.
TEST_P(UndecodableRequest, IsADecodingError) {
    EXPECT_THROW(Wire::decode<Request>(GetParam().text), Wire::DecodingError);
}

// Two valid lines together are refused, so a decode takes exactly one message. minutes must be a
// JSON integer that fits int64; the large value is one past the int64 maximum. A raw 0xFF byte
// inside a string is rejected as invalid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Lines, UndecodableRequest,
    ::testing::Values(BadInput{"not_json", "status"}, BadInput{"array", "[]"},
                      BadInput{"two_lines", "{\"status\":{}}\n{\"status\":{}}\n"},
                      BadInput{"payload_not_object", R"({"status":true})"},
                      BadInput{"unlock_without_minutes", R"({"unlock":{"password":"p"}})"},
                      BadInput{"minutes_as_string", R"({"unlock":{"password":"p","minutes":"5"}})"},
                      BadInput{"minutes_with_fraction",
                               R"({"unlock":{"password":"p","minutes":5.5}})"},
                      BadInput{"minutes_too_large",
                               R"({"unlock":{"password":"p","minutes":9223372036854775808}})"},
                      BadInput{"password_null", R"({"uninstall":{"password":null}})"},
                      BadInput{"invalid_utf8", "{\"uninstall\":{\"password\":\"\xFF\"}}"}),
    test::CaseName{});

// An empty object, two case keys, and an unknown key on its own all give this exact message, so a
// lone unknown key counts as no case key at all.
TEST(Wire, NoneOrSeveralCaseKeysGiveTheExactError) {
    for (const char* text : {"{}", R"({"status":{},"relock":{}})", R"({"other":{}})"}) {
        try {
            Wire::decode<Request>(text);
            ADD_FAILURE() << text << " decoded";
        } catch (const Wire::DecodingError& error) {
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.") << text;
        }
    }
    EXPECT_THROW(Wire::decode<Response>(R"({"ok":{"message":"a"},"denied":{"reason":"b"}})"),
                 Wire::DecodingError);
}

// Removing any one of these keys makes decoding fail. A mode outside the known set fails, and so
// does a wrongly typed tamper event. An unknown key is ignored, and the result still equals the
// fixture.
TEST(Wire, StatusDecodingNeedsEveryRequiredKeyAndAKnownMode) {
    const auto good = nlohmann::json::parse(Wire::encode(armedStatus()));
    for (const char* key : {"mode", "domainCount", "cidrCount", "processCount", "armedSince",
                            "failedAttempts", "recentTamperEvents", "pfActive", "hostsApplied"}) {
        auto json = good;
        json.erase(key);
        EXPECT_THROW(Wire::decode<Status>(json.dump()), Wire::DecodingError) << key;
    }
    auto paused = good;
    paused["mode"] = "paused";
    EXPECT_THROW(Wire::decode<Status>(paused.dump()), Wire::DecodingError);
    auto numberEvent = good;
    numberEvent["recentTamperEvents"] = nlohmann::json::array({1});
    EXPECT_THROW(Wire::decode<Status>(numberEvent.dump()), Wire::DecodingError);
    auto extra = good;
    extra["future"] = "ignored";
    EXPECT_EQ(Wire::decode<Status>(extra.dump()), armedStatus());
}

// Formatting drops the fraction rather than rounding: 14:05:09 plus 730 ms still writes 14:05:09Z.
// A default Timestamp writes as the epoch.
TEST(Wire, TimestampsAreWholeSecondsInUtc) {
    EXPECT_EQ(Wire::formatTimestamp(at("2026-03-01T14:05:09Z") + std::chrono::milliseconds(730)),
              "2026-03-01T14:05:09Z");
    EXPECT_EQ(Wire::formatTimestamp(Timestamp{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(Wire::formatTimestamp(at("2028-02-29T23:59:59Z")), "2028-02-29T23:59:59Z");
    EXPECT_EQ(std::chrono::system_clock::to_time_t(at("2026-03-01T14:05:09Z")), 1772373909);

    // Only the form YYYY-MM-DDTHH:MM:SSZ with uppercase T and Z is accepted, with no fraction,
    // offset or sign. Calendar and clock ranges are checked, so Feb 30, month 13, hour 24 and
    // minute 60 all fail.
    for (const char* bad :
         {"2026-03-01T18:04:00.5Z", "2026-03-01T18:04:00", "2026-03-01T18:04:00+00:00",
          "2026-03-01 18:04:00Z", "2026-02-30T00:00:00Z", "2026-13-01T00:00:00Z",
          "2026-03-01T24:00:00Z", "2026-03-01T18:60:00Z", "2026-03-01t18:04:00z", "",
          "+026-03-01T18:04:00Z",
          // Beyond what 64-bit nanoseconds since 1970 hold: refused, not wrapped around.
          "2262-04-12T00:00:00Z", "3000-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
          "1677-09-21T00:00:00Z", "0000-01-01T00:00:00Z"}) {
        EXPECT_FALSE(Wire::parseTimestamp(bad)) << bad;
    }
    // A date two days before the refused 2262-04-12 still fits and round-trips, which places the
    // upper bound between those two dates.
    EXPECT_EQ(Wire::formatTimestamp(*Wire::parseTimestamp("2262-04-10T00:00:00Z")),
              "2262-04-10T00:00:00Z");
    // Status decoding applies the same strict parse, so a fractional armedSince makes the whole
    // message fail.
    auto json = nlohmann::json::parse(Wire::encode(armedStatus()));
    json["armedSince"] = "2026-03-01T18:04:00.5Z";
    EXPECT_THROW(Wire::decode<Status>(json.dump()), Wire::DecodingError);
}

// Encoding checks text for UTF-8 and throws EncodingError instead of emitting the bytes.
TEST(Wire, TextThatIsNotUtf8CannotBeEncoded) {
    EXPECT_THROW(Wire::encode(Response{Response::Denied{"\xFF"}}), Wire::EncodingError);
}

} // namespace
} // namespace tarnvold

namespace tarnvold {
namespace {

struct ListUpdateCase {
    const char* name;
    // The age is subtracted from now, so a negative age puts the last update in the future.
    std::optional<std::chrono::seconds> age; // of the last update; none: never updated
    std::optional<std::int64_t> sequence;
    std::optional<std::string> failure;
    std::vector<std::string> lines;
};

class ListUpdateText : public ::testing::TestWithParam<ListUpdateCase> {};

TEST_P(ListUpdateText, SaysWhenAndFromWhichFeedAndWhyNot) {
    const Timestamp now = at("2026-03-01T14:00:00Z");
    Status status = armedStatus();
    // With no age, listsUpdatedAt stays unset, as it would for lists that have never been updated.
    if (GetParam().age) {
        status.listsUpdatedAt = now - *GetParam().age;
    }
    status.listFeedSequence = GetParam().sequence;
    status.listUpdateFailure = GetParam().failure;
    EXPECT_EQ(listUpdateLines(status, now), GetParam().lines);
}

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Ages round down to whole units. 59 min stays in minutes, 3 h 59 min reads as 3 h, and 72 h reads
// as 3 days. A negative age reads as less than a minute. With nothing set the result is empty, and
// a failure adds its own line after any update line.
INSTANTIATE_TEST_SUITE_P(
    Status, ListUpdateText,
    ::testing::Values(
        ListUpdateCase{"never", {}, {}, {}, {}},
        ListUpdateCase{
            "just_now", seconds(20), 42, {}, {"Lists updated less than a minute ago from feed 42"}},
        ListUpdateCase{"minutes", minutes(59), 42, {}, {"Lists updated 59 min ago from feed 42"}},
        ListUpdateCase{
            "hours", hours(3) + minutes(59), 42, {}, {"Lists updated 3 h ago from feed 42"}},
        ListUpdateCase{"days", hours(72), 7, {}, {"Lists updated 3 days ago from feed 7"}},
        ListUpdateCase{"clock_set_back",
                       -hours(2),
                       7,
                       {},
                       {"Lists updated less than a minute ago from feed 7"}},
        ListUpdateCase{
            "failed_after_an_update",
            hours(3),
            42,
            "signature does not match",
            {"Lists updated 3 h ago from feed 42", "List update failed: signature does not match"}},
        ListUpdateCase{"failed_before_any",
                       {},
                       {},
                       "the server answered 404",
                       {"List update failed: the server answered 404"}}),
    test::CaseName{});

} // namespace
} // namespace tarnvold
