/*
 * Unit tests for password records and the password generator. A record is made by Credential::make
 * or built from fixed values, then checked through verify, which derives a PBKDF2-HMAC-SHA-512 key
 * from the stored base64 salt and iteration count and compares it with the stored digest. The same
 * record holds failure counts and lock-out ends, moved by recordFailure and recordSuccess. Uid 0
 * uses the record's own fields and other uids each get a separate entry. The record also
 * round-trips through Wire's JSON encoding. The last tests check the shape, alphabet and size
 * limits of generated passwords.
 */
#include "Credential.hpp"

#include "CaseName.hpp"
#include "PasswordGenerator.hpp"
#include "Wire.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tarnvold {
namespace {

using test::PrintTo;

using std::chrono::seconds;

// Writes each byte as two lowercase hex digits, high nibble first, so a byte 0x86 becomes "86" and
// a 64-byte key becomes 128 characters.
std::string hex(const Credential::Key& key) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : key) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Made by an independent PBKDF2-HMAC-SHA-512 implementation: salt = bytes 0..31, 1000 iterations,
// password "ABCDE-FGHJK-MNPQR-STVWX-YZ012".
Credential recordWith1000Iterations() {
    Credential credential;
    credential.saltBase64 = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
    credential.digestBase64 = "V0O/NfZ7MsYTWQ0TEktoNr91nCj5IABBkuW67KJKEgLDrXQCLBLB08J1efv9Mrbi5X"
                              "K5f163+v2yQUYi5I5Ucg==";
    // verify must take the count from the record, not the 600000 that make uses, for this
    // fixture's digest to match.
    credential.iterations = 1000;
    credential.createdAt = *Wire::parseTimestamp("2026-03-01T18:04:00Z");
    return credential;
}
constexpr const char* passwordOf1000 = "ABCDE-FGHJK-MNPQR-STVWX-YZ012";

TEST(Credential, DerivesThePublishedPbkdf2HmacSha512Vector) {
    const auto key = Credential::derive("password", "salt", 1);
    // derive yields an empty optional on failure, so the assertion stops the test before the
    // dereference below.
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(*key), "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"
                         "c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce");
}

TEST(Credential, NewRecordVerifiesOnlyTheExactPassword) {
    const std::string password = "7KQ2M-XW9PR-3HTZ8-BC4NV-Y6DJA";
    const Credential credential = Credential::make(password);

    // Padded base64 takes 4 characters per 3 bytes, rounded up: 44 characters hold a 32-byte salt
    // and 88 hold a 64-byte SHA-512 digest.
    EXPECT_EQ(credential.saltBase64.size(), 44u);
    EXPECT_EQ(credential.digestBase64.size(), 88u);
    EXPECT_EQ(credential.iterations, 600000u);
    EXPECT_EQ(credential.failedAttempts, 0);
    EXPECT_FALSE(credential.lockedOutUntil);
    // createdAt must be the time of make, allowing a minute for a slow run.
    EXPECT_LE(std::chrono::system_clock::now() - credential.createdAt, seconds(60));

    EXPECT_TRUE(credential.verify(password));
    // Lowercase, missing hyphens, a trailing newline or space, and the empty string each change
    // the bytes, so each must fail; verify does no normalising.
    for (const char* wrong :
         {"7kq2m-xw9pr-3htz8-bc4nv-y6dja", "7KQ2MXW9PR3HTZ8BC4NVY6DJA",
          "7KQ2M-XW9PR-3HTZ8-BC4NV-Y6DJA\n", "7KQ2M-XW9PR-3HTZ8-BC4NV-Y6DJA ", ""}) {
        // Quotes the input so trailing invisible characters show in a failure message.
        EXPECT_FALSE(credential.verify(wrong)) << '"' << wrong << '"';
    }
}

TEST(Credential, TwoRecordsOfOnePasswordHaveDifferentSalts) {
    // Each make draws a fresh salt, so equal passwords give unequal salts and therefore unequal
    // digests.
    const Credential first = Credential::make("same");
    const Credential second = Credential::make("same");
    EXPECT_NE(first.saltBase64, second.saltBase64);
    EXPECT_NE(first.digestBase64, second.digestBase64);
}

TEST(Credential, RecordWithAnotherIterationCountStillVerifies) {
    const Credential credential = recordWith1000Iterations();
    EXPECT_TRUE(credential.verify(passwordOf1000));
    EXPECT_FALSE(credential.verify("ABCDE-FGHJK-MNPQR-STVWX-YZ013"));

    Credential other = credential;
    // Changing only the count changes the derived key, so the stored digest no longer matches.
    other.iterations = 1001;
    EXPECT_FALSE(other.verify(passwordOf1000));
}

// One named change applied to an otherwise valid record.
struct DamagedRecord {
    const char* name;
    void (*damage)(Credential&);
};

class DamagedCredential : public ::testing::TestWithParam<DamagedRecord> {};

// verify must return false for the right password, not throw, whatever the damage.
TEST_P(DamagedCredential, MatchesNoPassword) {
    Credential credential = recordWith1000Iterations();
    GetParam().damage(credential);
    EXPECT_FALSE(credential.verify(passwordOf1000));
}

// Salt and digest must be strict padded base64: a bad character, an inner line break, a trailing
// blank, missing padding and padding inside each fail. So does a digest cut to 84 characters,
// which decodes to 63 bytes, one short of SHA-512. An iteration count of zero fails too.
INSTANTIATE_TEST_SUITE_P(
    Records, DamagedCredential,
    ::testing::Values(
        DamagedRecord{"salt_not_base64", [](Credential& c) { c.saltBase64[3] = '!'; }},
        DamagedRecord{"salt_with_line_break", [](Credential& c) { c.saltBase64.insert(20, "\n"); }},
        DamagedRecord{"salt_with_trailing_space", [](Credential& c) { c.saltBase64 += " "; }},
        DamagedRecord{"salt_without_padding", [](Credential& c) { c.saltBase64.pop_back(); }},
        DamagedRecord{"digest_with_padding_inside",
                      [](Credential& c) { c.digestBase64.replace(8, 1, "="); }},
        DamagedRecord{"digest_of_63_bytes",
                      [](Credential& c) { c.digestBase64 = c.digestBase64.substr(0, 84); }},
        DamagedRecord{"digest_empty", [](Credential& c) { c.digestBase64.clear(); }},
        DamagedRecord{"zero_iterations", [](Credential& c) { c.iterations = 0; }}),
    test::CaseName{});

// Unequal lengths compare unequal and embedded NUL bytes count like any others, so the comparison
// runs over whole std::string contents, not C strings.
TEST(Credential, ConstantTimeEqualsComparesWholeInputs) {
    EXPECT_TRUE(Credential::constantTimeEquals("", ""));
    EXPECT_TRUE(Credential::constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(Credential::constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(Credential::constantTimeEquals("abc", "ab"));
    EXPECT_FALSE(Credential::constantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Credential, LockoutGrowsWithTheFailureCount) {
    // Counts below three, negative ones included, give no lock-out. From three failures it grows
    // through 60 s, 300 s and 1800 s, then stays at 21600 s from six on, checked here at 100.
    const std::vector<std::pair<std::int64_t, std::optional<seconds>>> schedule{
        {-1, std::nullopt}, {0, std::nullopt},  {2, std::nullopt},   {3, seconds(60)},
        {4, seconds(300)},  {5, seconds(1800)}, {6, seconds(21600)}, {100, seconds(21600)}};
    for (const auto& [failures, lockout] : schedule) {
        EXPECT_EQ(Credential::lockoutDuration(failures), lockout) << failures << " failures";
    }
}

TEST(Credential, FailuresLockOutFromTheThirdAndSuccessClearsThem) {
    Credential credential = recordWith1000Iterations();
    const Timestamp now = *Wire::parseTimestamp("2026-03-01T18:04:00Z");
    credential.recordFailure(now);
    credential.recordFailure(now);
    EXPECT_EQ(credential.failedAttempts, 2);
    // Two failures stay below the threshold, so lockoutRemaining gives an empty optional.
    EXPECT_FALSE(credential.lockoutRemaining(now));
    credential.recordFailure(now);
    // The third failure locks for 60 s from now; half a second later 59.5 s remain, reported in
    // whole seconds rounded down as 59.
    EXPECT_EQ(credential.lockoutRemaining(now + std::chrono::milliseconds(500)), 59);
    // At exactly the end the lock-out is over: the end instant itself is not locked.
    EXPECT_FALSE(credential.lockoutRemaining(now + seconds(60)));
    // The end of a lock-out does not reset the count: the fourth failure locks for five minutes.
    credential.recordFailure(now + seconds(120));
    EXPECT_EQ(credential.lockoutRemaining(now + seconds(120)), 300);
    // Success clears both the count and the lock-out end.
    credential.recordSuccess();
    EXPECT_EQ(credential.failedAttempts, 0);
    EXPECT_FALSE(credential.lockedOutUntil);
}

TEST(Credential, JsonLeavesOutAnAbsentLockoutAndRoundTrips) {
    Credential credential = recordWith1000Iterations();
    credential.failedAttempts = 2;
    const std::string bytes = Wire::encode(credential);
    // Keys come in a fixed order, the '/' in the digest is written escaped as '\/', lockedOutUntil
    // is left out while absent, and the text ends with a newline.
    EXPECT_EQ(bytes, "{\"saltBase64\":\"AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\","
                     "\"digestBase64\":\"V0O\\/LeI1DcCQTY9WUwssKl25sHi9VKSYmpS10VEUXzPGeODIIMJU44U1"
                     "klw2Zmqi5AK5f163+v2yQUYi5I5Ucg==\",\"iterations\":1000,"
                     "\"createdAt\":\"2026-03-01T18:04:00Z\",\"failedAttempts\":2}\n");
    EXPECT_EQ(Wire::decode<Credential>(bytes), credential);

    credential.lockedOutUntil = *Wire::parseTimestamp("2026-03-01T18:05:00Z");
    // A set lock-out end survives the round trip, and the decoded salt, digest and count still
    // verify.
    const Credential back = Wire::decode<Credential>(Wire::encode(credential));
    EXPECT_EQ(back, credential);
    EXPECT_TRUE(back.verify(passwordOf1000));
}

TEST(Credential, EachUserCountsAndLocksOutAlone) {
    Credential credential = recordWith1000Iterations();
    const Timestamp now = *Wire::parseTimestamp("2026-03-01T18:04:00Z");
    // Three failures for uid 1000 reach the first 60 s step for that user alone.
    for (int i = 0; i < 3; ++i) {
        credential.recordFailure(1000, now);
    }
    // A single failure for uid 0 leaves root below the threshold.
    credential.recordFailure(0, now);
    EXPECT_EQ(credential.attemptsOf(1000).failedAttempts, 3);
    EXPECT_EQ(credential.attemptsOf(1000).lockedOutUntil, now + seconds(60));
    EXPECT_EQ(credential.attemptsOf(0).failedAttempts, 1);
    EXPECT_EQ(credential.failedAttempts, 1); // root's are the record's own fields
    EXPECT_FALSE(credential.lockedOutUntil);
    // Asking for an unknown uid gives a default Attempts and adds no entry, as the encoding below
    // shows.
    EXPECT_EQ(credential.attemptsOf(1001), Attempts{});

    const std::string bytes = Wire::encode(credential);
    // Other users go under otherUsers, keyed by the uid in decimal. The substring ends with the
    // map's closing brace, so 1000 is its only entry, locked until one minute after its failures.
    EXPECT_NE(bytes.find(R"("otherUsers":{"1000":{"failedAttempts":3,)"
                         R"("lockedOutUntil":"2026-03-01T18:05:00Z"}})"),
              std::string::npos)
        << bytes;
    EXPECT_EQ(Wire::decode<Credential>(bytes), credential);
    credential.recordSuccess(1000);
    EXPECT_EQ(credential.attemptsOf(1000), Attempts{});
    // Once the only entry is back to default, the whole otherUsers key is left out.
    EXPECT_EQ(Wire::encode(credential).find("otherUsers"), std::string::npos);
}

// Each value must fail to decode: an array, a non-numeric key, uid 0 (whose counts live in the
// record's own fields), an entry without failedAttempts, a bare number, a negative uid, and
// 4294967296, one past the largest 32-bit value.
TEST(Credential, MalformedCountsOfOtherUsersDoNotDecode) {
    const std::string good = Wire::encode(recordWith1000Iterations());
    for (const char* users :
         {R"([])", R"({"root":{"failedAttempts":1}})", R"({"0":{"failedAttempts":1}})",
          R"({"1000":{}})", R"({"1000":3})", R"({"-5":{"failedAttempts":1}})",
          R"({"4294967296":{"failedAttempts":1}})"}) {
        auto json = nlohmann::json::parse(good);
        json["otherUsers"] = nlohmann::json::parse(users);
        EXPECT_THROW(Wire::decode<Credential>(json.dump()), Wire::DecodingError) << users;
    }
}

TEST(Credential, RecordMissingARequiredKeyOrOfWrongTypeDoesNotDecode) {
    const std::string good = Wire::encode(recordWith1000Iterations());
    EXPECT_NO_THROW(Wire::decode<Credential>(good));
    // Removing any one required key alone makes decoding throw.
    for (const char* key :
         {"saltBase64", "digestBase64", "iterations", "createdAt", "failedAttempts"}) {
        auto json = nlohmann::json::parse(good);
        json.erase(key);
        EXPECT_THROW(Wire::decode<Credential>(json.dump()), Wire::DecodingError) << key;
    }
    // A string count, a negative or 2^32 iteration count, and a fractional failure count must be
    // refused, not converted.
    for (const char* replacement : {R"("iterations":"1000")", R"("iterations":-1)",
                                    R"("iterations":4294967296)", R"("failedAttempts":1.5)"}) {
        auto json = nlohmann::json::parse(good);
        // update merges the one-key object over the good record, replacing just that value.
        const auto patch = nlohmann::json::parse(std::string("{") + replacement + "}");
        json.update(patch);
        EXPECT_THROW(Wire::decode<Credential>(json.dump()), Wire::DecodingError) << replacement;
    }
    auto withNull = nlohmann::json::parse(good);
    withNull["lockedOutUntil"] = nullptr;
    // lockedOutUntil is optional: an explicit null decodes as absent.
    EXPECT_FALSE(Wire::decode<Credential>(withNull.dump()).lockedOutUntil);
}

TEST(PasswordGenerator, FiveGroupsOfFiveFromTheAlphabet) {
    // The class holds 0-9 and A-Z without I, L, O and U, 32 characters; five groups of five plus
    // four hyphens make 29 characters.
    const std::regex form("[0-9A-HJKMNP-TV-Z]{5}(-[0-9A-HJKMNP-TV-Z]{5}){4}");
    std::set<std::string> seen;
    std::set<char> characters;
    for (int i = 0; i < 200; ++i) {
        const std::string password = PasswordGenerator::generate(5, 5);
        ASSERT_EQ(password.size(), 29u);
        ASSERT_TRUE(std::regex_match(password, form)) << password;
        seen.insert(password);
        for (const char c : password) {
            characters.insert(c);
        }
    }
    // All 200 must differ; among 32^25 possible passwords a chance repeat is negligible.
    EXPECT_EQ(seen.size(), 200u);
    characters.erase('-');
    EXPECT_EQ(characters.size(), 32u); // 5000 draws reach every one of the 32 characters
}

TEST(PasswordGenerator, AlphabetLeavesOutLookAlikes) {
    const std::vector<char>& alphabet = PasswordGenerator::alphabet();
    EXPECT_EQ(std::string(alphabet.begin(), alphabet.end()), "0123456789ABCDEFGHJKMNPQRSTVWXYZ");
}

TEST(PasswordGenerator, EdgeSizes) {
    // The first argument is the group count, the second the group length. Three groups of two plus
    // two hyphens give 8 characters, zero groups give the empty string, and a zero length throws.
    EXPECT_EQ(PasswordGenerator::generate(0, 5), "");
    EXPECT_EQ(PasswordGenerator::generate(1, 1).size(), 1u);
    EXPECT_EQ(PasswordGenerator::generate(3, 2).size(), 8u);
    EXPECT_THROW(PasswordGenerator::generate(5, 0), std::invalid_argument);
}

} // namespace
} // namespace tarnvold
