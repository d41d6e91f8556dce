/*
 * Tests the telemetry pieces: the counters file format and how counts are kept after a post, the
 * last-sent timestamp text and the once-a-day schedule. It also covers install IDs, the JSON
 * payload and identity encodings, endpoint URL checks, and Reporter::send posting to a local HTTP
 * server. The pure helpers run through parameterised cases named by CaseName. Sending is made
 * synchronous by waiting on a promise that the completion callback sets.
 */
#include "reporting/Telemetry.hpp"

#include "CaseName.hpp"
#include "Files.hpp"
#include "HttpServer.hpp"
#include "QuietLogs.hpp"
#include "support/Log.hpp"
#include "support/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

namespace tarnvold {
namespace {

using namespace std::chrono_literals;
using Telemetry::Counts;
using test::CaseName;
using test::PrintTo;

// Builds a Timestamp from whole seconds since the epoch.
Timestamp at(std::int64_t seconds) {
    return Timestamp(std::chrono::seconds(seconds));
}

struct CountsCase {
    std::string name;
    std::string bytes;
    Counts expected;
};

class CountsFile : public ::testing::TestWithParam<CountsCase> {};

TEST_P(CountsFile, DecodesOnlyAnObjectOfCounts) {
    EXPECT_EQ(Telemetry::decodeCounts(GetParam().bytes), GetParam().expected);
}

// Any flaw rejects the whole file rather than just the bad entry: a truncated object, an array, or
// a negative, fractional or quoted count all decode to empty counts, as does the empty text of a
// missing file.
INSTANTIATE_TEST_SUITE_P(Telemetry, CountsFile,
                         ::testing::Values(CountsCase{"empty_object", "{}", {}},
                                           CountsCase{"counts",
                                                      R"({"armed":2,"unlock_denied":1})",
                                                      {{"armed", 2}, {"unlock_denied", 1}}},
                                           CountsCase{"missing", "", {}},
                                           CountsCase{"truncated", R"({"armed":2)", {}},
                                           CountsCase{"array", "[1]", {}},
                                           CountsCase{"negative", R"({"armed":-1})", {}},
                                           CountsCase{"fraction", R"({"armed":1.5})", {}},
                                           CountsCase{"text_value", R"({"armed":"1"})", {}}),
                         CaseName{});

TEST(Telemetry, CountsRoundTripCompactly) {
    const Counts counts{{"tamper_detected", 3}, {"armed", 1}};
    // Keys come out in sorted order with no spaces, whatever order they were given in.
    EXPECT_EQ(Telemetry::encodeCounts(counts), R"({"armed":1,"tamper_detected":3})");
    EXPECT_EQ(Telemetry::decodeCounts(Telemetry::encodeCounts(counts)), counts);
    EXPECT_EQ(Telemetry::encodeCounts({}), "{}");
}

struct LastSentCase {
    std::string name;
    std::string text;
    std::optional<double> seconds;
};

class LastSent : public ::testing::TestWithParam<LastSentCase> {};

TEST_P(LastSent, ParsesDecimalSecondsOnly) {
    const auto parsed = Telemetry::parseLastSent(GetParam().text);
    ASSERT_EQ(parsed.has_value(), GetParam().seconds.has_value());
    if (parsed) {
        EXPECT_NEAR(std::chrono::duration<double>(parsed->time_since_epoch()).count(),
                    *GetParam().seconds, 1e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Telemetry, LastSent,
    ::testing::Values(LastSentCase{"fraction", "1765432100.250000", 1765432100.25},
                      LastSentCase{"surrounded_by_breaks", " 1765432100.5\n\r\n", 1765432100.5},
                      LastSentCase{"whole", "1765432100", 1765432100.0},
                      LastSentCase{"empty", "", std::nullopt},
                      LastSentCase{"words", "yesterday", std::nullopt},
                      LastSentCase{"trailing", "1765432100.5x", std::nullopt},
                      LastSentCase{"infinity", "inf", std::nullopt},
                      LastSentCase{"nan", "nan", std::nullopt},
                      LastSentCase{"hexadecimal", "0x1p30", std::nullopt},
                      LastSentCase{"inner_space", "1765 432100", std::nullopt}),
    CaseName{});

TEST(Telemetry, LastSentTextRoundTripsWithAFraction) {
    const Timestamp moment = at(1765432100) + 250ms;
    const std::string text = Telemetry::formatLastSent(moment);
    // 250 ms is written as six fractional digits, so parsing the text gives back exactly the same
    // moment.
    EXPECT_EQ(text, "1765432100.250000");
    EXPECT_EQ(Telemetry::parseLastSent(text), moment);
}

TEST(Telemetry, APostIsDueADayAfterTheLastOne) {
    const Timestamp now = at(1765432100);
    EXPECT_TRUE(Telemetry::isDue(std::nullopt, now));
    EXPECT_FALSE(Telemetry::isDue(now - 23h, now));
    // A post is due at exactly 86400 s after the last one; one second earlier it is not, and with
    // no last post at all it is always due.
    EXPECT_FALSE(Telemetry::isDue(now - 86399s, now));
    EXPECT_TRUE(Telemetry::isDue(now - 86400s, now));
    EXPECT_TRUE(Telemetry::isDue(now - 25h, now));
}

TEST(Telemetry, InstallIDsAreRandomVersion4UUIDsInUpperCase) {
    // Canonical form with the version nibble fixed at 4, the variant nibble one of 8, 9, A or B,
    // and all hex digits uppercase.
    const std::regex canonical(
        "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const std::string first = Telemetry::newInstallID();
    const std::string second = Telemetry::newInstallID();
    EXPECT_TRUE(std::regex_match(first, canonical)) << first;
    EXPECT_TRUE(std::regex_match(second, canonical)) << second;
    EXPECT_NE(first, second);
}

TEST(Telemetry, CountsRecordedDuringAPostSurviveIt) {
    const Counts sent{{"armed", 2}, {"unlock_denied", 1}};
    EXPECT_EQ(Telemetry::afterSending(sent, sent), Counts{});
    EXPECT_EQ(
        Telemetry::afterSending({{"armed", 3}, {"unlock_denied", 1}, {"uninstalled", 1}}, sent),
        (Counts{{"armed", 1}, {"uninstalled", 1}}));
    // A counters file replaced meanwhile never goes below zero.
    EXPECT_EQ(Telemetry::afterSending({{"armed", 1}}, sent), Counts{});
}

TEST(Telemetry, PayloadKeysInOrderWithISODates) {
    Telemetry::Payload payload{"0F8C2B7E-3D1A-4C5B-9E6F-7A8B9C0D1E2F",
                               "1.0",
                               "Debian GNU/Linux 12 (bookworm)",
                               at(1765432100),
                               at(1765518500),
                               {{"heartbeat", 1}, {"unlock_denied", 2}},
                               Mode::armed};
    // Keys come in a fixed order, the slash in the os text is escaped as "\/", times are UTC ISO
    // 8601 with a Z, and the text ends with a newline; sentAt is 86400 s after firstSeen, so one
    // day later.
    EXPECT_EQ(Wire::encode(payload),
              R"({"installID":"0F8C2B7E-3D1A-4C5B-9E6F-7A8B9C0D1E2F","version":"1.0",)"
              R"x("os":"Debian GNU\/Linux 12 (bookworm)","firstSeen":"2025-12-11T05:48:20Z",)x"
              R"("sentAt":"2025-12-12T05:48:20Z","counts":{"heartbeat":1,"unlock_denied":2},)"
              R"("mode":"armed"})"
              "\n");
}

TEST(Telemetry, IdentityRoundTripsAndRejectsDamage) {
    const Telemetry::Identity identity{"0F8C2B7E-3D1A-4C5B-9E6F-7A8B9C0D1E2F", at(1765432100)};
    const std::string bytes = Wire::encode(identity);
    EXPECT_EQ(
        bytes,
        R"({"installID":"0F8C2B7E-3D1A-4C5B-9E6F-7A8B9C0D1E2F","firstSeen":"2025-12-11T05:48:20Z"})"
        "\n");
    const auto decoded = Wire::decode<Telemetry::Identity>(bytes);
    EXPECT_EQ(decoded.installID, identity.installID);
    EXPECT_EQ(decoded.firstSeen, identity.firstSeen);
    // Empty text, an unclosed object, an array, a missing firstSeen and a numeric installID each
    // throw DecodingError.
    for (const std::string damaged : {"", "{", "[]", R"({"installID":"x"})",
                                      R"({"installID":1,"firstSeen":"2025-12-11T05:48:20Z"})"}) {
        EXPECT_THROW(Wire::decode<Telemetry::Identity>(damaged), Wire::DecodingError) << damaged;
    }
}

struct UrlCase {
    std::string name;
    std::string text;
    bool valid;
};

class EndpointURL : public ::testing::TestWithParam<UrlCase> {};

TEST_P(EndpointURL, OnlyWebURLsWithAHost) {
    EXPECT_EQ(Telemetry::isURL(GetParam().text), GetParam().valid);
}

// Only http and https URLs with a non-empty host and no spaces pass.
INSTANTIATE_TEST_SUITE_P(
    Telemetry, EndpointURL,
    ::testing::Values(UrlCase{"https", "https://tarnvold.app/api/telemetry", true},
                      UrlCase{"http_with_port", "http://127.0.0.1:8080/x", true},
                      UrlCase{"empty", "", false}, UrlCase{"no_scheme", "tarnvold.app/api", false},
                      UrlCase{"file", "file:///etc/passwd", false},
                      UrlCase{"ftp", "ftp://tarnvold.app/x", false},
                      UrlCase{"no_host", "https://", false},
                      UrlCase{"empty_authority", "https:///api", false},
                      UrlCase{"spaces", "https://tarn vold.app/", false}),
    CaseName{});

bool sendAndWait(const std::string& body, const std::string& url) {
    // Declared before the reporter, so both queues outlive it when the function returns.
    SerialQueue transfers("test.transfers");
    SerialQueue counting("test.telemetry");
    Telemetry::Reporter counter(counting, transfers, Installation::system(), TARNVOLDD_EXECUTABLE);
    std::promise<bool> done;
    auto result = done.get_future();
    // send returns before the transfer ends; the callback later reports whether the body was
    // delivered.
    counter.send(body, url, [&done](bool delivered) { done.set_value(delivered); });
    EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
    return result.get();
}

TEST(TelemetrySend, PostsJSONAndSucceedsOnlyFor2xx) {
    test::HttpServer server("127.0.0.1", 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/telemetry";
    // The server's default reply counts as success, before any status is set.
    EXPECT_TRUE(sendAndWait("{\"a\":1}\n", url));
    server.respondWith(204);
    EXPECT_TRUE(sendAndWait("{}\n", url));
    server.respondWith(500);
    EXPECT_FALSE(sendAndWait("{}\n", url));
    server.respondWith(302);
    // A redirect is a failure and is not followed: the server records exactly one request per
    // send.
    EXPECT_FALSE(sendAndWait("{}\n", url));

    const auto received = server.received();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/api/telemetry");
    EXPECT_EQ(received[0].header("content-type"), "application/json");
    EXPECT_EQ(received[0].body, "{\"a\":1}\n");
    // A status outside 2xx is a failure without a log line.
    EXPECT_EQ(test::loggedText().find("telemetry send failed"), std::string::npos);
}

TEST(TelemetrySend, ATransportErrorIsLogged) {
    int port = 0;
    {
        // The server closes when this block ends, leaving a port with nothing listening, so the
        // connection itself fails.
        test::HttpServer closed("127.0.0.1", 0);
        port = closed.port();
    }
    EXPECT_FALSE(sendAndWait("{}\n", "http://127.0.0.1:" + std::to_string(port) + "/x"));
    // Unlike an HTTP error status, a transport failure is logged at INFO.
    EXPECT_NE(test::loggedText().find("INFO  telemetry send failed: "), std::string::npos);
}

} // namespace
} // namespace tarnvold
