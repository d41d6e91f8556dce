/*
 * Creates and checks password credentials and counts failed attempts, with lockouts that grow with
 * the count. make draws a random salt, derives a PBKDF2-HMAC-SHA512 key and stores salt and digest
 * as Base64; verify decodes both strictly, derives again with the stored iteration count and
 * compares in constant time. Failures of user 0 live in the credential's own fields and those of
 * other users in otherUsers, a split that attemptsOf, recordSuccess and recordFailure hide.
 */
#include "Credential.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <climits>

namespace tarnvold {
namespace {

// Four characters per started group of three bytes: 16 bytes need 4 * (18 / 3) = 24. The string is
// cut to the count EVP_EncodeBlock reports.
std::string base64(const unsigned char* bytes, std::size_t length) {
    std::string text(4 * ((length + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes,
                                        static_cast<int>(length));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

bool isBase64Symbol(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Standard Base64 with padding, strictly: a multiple of four characters from the alphabet, with
// "=" only as one or two final characters. White space and anything else make it fail.
std::optional<std::string> decodeBase64(std::string_view text) {
    // EVP_DecodeBlock takes an int length, so longer input is refused before the cast.
    if (text.size() % 4 != 0 || text.size() > INT_MAX) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // Only the final "=" are exempt from the alphabet check, so "=" anywhere else, as in "ab=c" or
    // "a===", fails.
    if (text.ends_with("==")) {
        padding = 2;
    } else if (text.ends_with('=')) {
        padding = 1;
    }
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!isBase64Symbol(text[i])) {
            return std::nullopt;
        }
    }
    // Three bytes per four characters before padding: 8 characters ending in one "=" decode to 6
    // counted bytes, cut to 5.
    std::string bytes(text.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the zero bytes that stand for the padding.
    bytes.resize(static_cast<std::size_t>(decoded) - padding);
    return bytes;
}

} // namespace

const char* CredentialError::what() const noexcept {
    return kind_ == Kind::randomFailed ? "randomFailed" : "derivationFailed";
}

std::optional<Credential::Key> Credential::derive(std::string_view password, std::string_view salt,
                                                  std::uint32_t iterations) {
    // OpenSSL takes int lengths and an int count; larger values are refused instead of being
    // truncated by the casts below.
    if (password.size() > INT_MAX || salt.size() > INT_MAX || iterations > INT_MAX) {
        return std::nullopt;
    }
    Key key{};
    const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                     reinterpret_cast<const unsigned char*>(salt.data()),
                                     static_cast<int>(salt.size()), static_cast<int>(iterations),
                                     EVP_sha512(), static_cast<int>(key.size()), key.data());
    if (ok != 1) {
        return std::nullopt;
    }
    return key;
}

// The loop's time depends only on the length, not on where the strings first differ; different
// lengths return false at once.
bool Credential::constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// A failed random draw or derivation throws; the iteration count is stored with the digest so
// verify repeats it, and the attempt counters keep their defaults.
Credential Credential::make(std::string_view password) {
    std::array<unsigned char, saltLength> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        throw CredentialError(CredentialError::Kind::randomFailed);
    }
    const auto key =
        derive(password, std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()),
               defaultIterations);
    if (!key) {
        throw CredentialError(CredentialError::Kind::derivationFailed);
    }
    Credential credential;
    credential.saltBase64 = base64(salt.data(), salt.size());
    credential.digestBase64 = base64(key->data(), key->size());
    credential.iterations = defaultIterations;
    credential.createdAt = std::chrono::system_clock::now();
    return credential;
}

bool Credential::verify(std::string_view password) const {
    // A salt or digest that does not decode, or a failed derivation, gives false like a wrong
    // password; the stored count is used, so credentials made with another count still verify.
    const auto salt = decodeBase64(saltBase64);
    if (!salt) {
        return false;
    }
    const auto digest = decodeBase64(digestBase64);
    if (!digest) {
        return false;
    }
    const auto key = derive(password, *salt, iterations);
    if (!key) {
        return false;
    }
    return constantTimeEquals(
        *digest, std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
}

// Fewer than 3 failures: no lockout; then 3 gives 60 s, 4 gives 300 s, 5 gives 1800 s, and 6 or
// more give 21600 s.
std::optional<std::chrono::seconds> Credential::lockoutDuration(std::int64_t afterFailures) {
    using std::chrono::seconds;
    if (afterFailures < 3) {
        return std::nullopt;
    }
    switch (afterFailures) {
    case 3:
        return seconds{60};
    case 4:
        return seconds{300};
    case 5:
        return seconds{1800};
    default:
        return seconds{21600};
    }
}

// Whole seconds, truncated by duration_cast: 1.5 s left gives 1 and 0.5 s gives 0, while a lockout
// ending exactly at now gives nothing.
std::optional<std::int64_t> Credential::lockoutRemaining(Timestamp now) const {
    if (!lockedOutUntil || *lockedOutUntil <= now) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(*lockedOutUntil - now).count();
}

void Credential::recordSuccess() {
    recordSuccess(0);
}

void Credential::recordFailure(Timestamp now) {
    recordFailure(0, now);
}

// User 0 is the credential's own fields; any other user without an entry has no failures and no
// lockout.
Attempts Credential::attemptsOf(std::uint32_t user) const {
    if (user == 0) {
        return {failedAttempts, lockedOutUntil};
    }
    const auto found = otherUsers.find(user);
    return found != otherUsers.end() ? found->second : Attempts{};
}

// Another user's entry is erased entirely, so a later attemptsOf starts from zero.
void Credential::recordSuccess(std::uint32_t user) {
    if (user == 0) {
        failedAttempts = 0;
        lockedOutUntil.reset();
    } else {
        otherUsers.erase(user);
    }
}

void Credential::recordFailure(std::uint32_t user, Timestamp now) {
    // From the third failure on, each failure sets a fresh lockout from now: third at t ends at
    // t+60 s, fourth at t+70 s ends at t+370 s. Earlier failures leave lockedOutUntil as it was.
    Attempts attempts = attemptsOf(user);
    attempts.failedAttempts += 1;
    if (const auto lockout = lockoutDuration(attempts.failedAttempts)) {
        attempts.lockedOutUntil = now + *lockout;
    }
    if (user == 0) {
        failedAttempts = attempts.failedAttempts;
        lockedOutUntil = attempts.lockedOutUntil;
    } else {
        otherUsers[user] = attempts;
    }
}

void to_json(nlohmann::ordered_json& json, const Credential& credential) {
    json = nlohmann::ordered_json::object();
    json["saltBase64"] = credential.saltBase64;
    json["digestBase64"] = credential.digestBase64;
    json["iterations"] = credential.iterations;
    json["createdAt"] = Wire::formatTimestamp(credential.createdAt);
    json["failedAttempts"] = credential.failedAttempts;
    // lockedOutUntil is written only when set, and otherUsers only when not empty, as keys
    // from_json treats as optional.
    if (credential.lockedOutUntil) {
        json["lockedOutUntil"] = Wire::formatTimestamp(*credential.lockedOutUntil);
    }
    if (!credential.otherUsers.empty()) {
        auto& users = json["otherUsers"] = nlohmann::ordered_json::object();
        for (const auto& [user, attempts] : credential.otherUsers) {
            auto& entry = users[std::to_string(user)] = nlohmann::ordered_json::object();
            entry["failedAttempts"] = attempts.failedAttempts;
            if (attempts.lockedOutUntil) {
                entry["lockedOutUntil"] = Wire::formatTimestamp(*attempts.lockedOutUntil);
            }
        }
    }
}

void from_json(const nlohmann::json& json, Credential& credential) {
    credential.saltBase64 = Wire::stringMember(json, "saltBase64");
    credential.digestBase64 = Wire::stringMember(json, "digestBase64");
    credential.iterations = Wire::uint32Member(json, "iterations");
    credential.createdAt = Wire::timestampMember(json, "createdAt");
    credential.failedAttempts = Wire::int64Member(json, "failedAttempts");
    credential.lockedOutUntil = Wire::optionalTimestampMember(json, "lockedOutUntil");
    // Cleared so that JSON without otherUsers leaves no entries from before.
    credential.otherUsers.clear();
    if (const auto users = json.find("otherUsers"); users != json.end()) {
        if (!users->is_object()) {
            throw Wire::DecodingError("otherUsers is not an object");
        }
        for (const auto& [key, entry] : users->items()) {
            std::uint32_t user = 0;
            // The key must be a whole nonzero decimal that fits in 32 bits: "", "0", "12a", "-1",
            // "+1" and "4294967296" all throw. Zero is refused because user 0 lives in the
            // top-level fields.
            const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), user);
            if (key.empty() || error != std::errc() || end != key.data() + key.size() ||
                user == 0 || !entry.is_object()) {
                throw Wire::DecodingError("otherUsers has a malformed entry");
            }
            credential.otherUsers[user] = {Wire::int64Member(entry, "failedAttempts"),
                                           Wire::optionalTimestampMember(entry, "lockedOutUntil")};
        }
    }
}

} // namespace tarnvold
