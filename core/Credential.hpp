#pragma once

#include "Wire.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvold {

class CredentialError : public std::exception {
public:
    enum class Kind { randomFailed, derivationFailed };

    explicit CredentialError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // The case name: "randomFailed" or "derivationFailed".
    const char* what() const noexcept override;

private:
    Kind kind_;
};

// One user's wrong guesses: how many in a row, and the lock-out they earned.
struct Attempts {
    std::int64_t failedAttempts = 0;
    std::optional<Timestamp> lockedOutUntil;
    bool operator==(const Attempts&) const = default;
};

// The verifier of the guardian password: a salted PBKDF2-HMAC-SHA-512 digest and the counters
// of the lock-out after wrong guesses, kept per user that asked, so that one user's guesses
// lock out that user only. Root's counters are the record's own fields; every other user's are
// in otherUsers, by user id. The password itself is never stored.
struct Credential {
    std::string saltBase64;   // 32 random bytes, standard Base64 with padding
    std::string digestBase64; // 64-byte derived key, standard Base64 with padding
    std::uint32_t iterations = 0;
    Timestamp createdAt;
    std::int64_t failedAttempts = 0;
    std::optional<Timestamp> lockedOutUntil;
    std::map<std::uint32_t, Attempts> otherUsers; // written only when not empty

    static constexpr std::uint32_t defaultIterations = 600000;
    static constexpr std::size_t saltLength = 32;
    static constexpr std::size_t keyLength = 64;
    using Key = std::array<unsigned char, keyLength>;

    // A new record for password with a fresh salt and 600000 iterations. Slow (a noticeable
    // fraction of a second). Throws CredentialError.
    static Credential make(std::string_view password);

    // True when password, as typed (no normalisation of any kind), derives this record's digest
    // with the record's own salt and iteration count. A record whose fields do not decode as
    // strict Base64 matches nothing. Slow; never throws.
    bool verify(std::string_view password) const;

    // The lock-out imposed once the count of consecutive failures has reached afterFailures:
    // none below 3, then 1 min, 5 min, 30 min, and 6 h from the sixth failure on.
    static std::optional<std::chrono::seconds> lockoutDuration(std::int64_t afterFailures);

    // Whole seconds left of a lock-out that is still running at now (fraction dropped);
    // nothing when there is none.
    std::optional<std::int64_t> lockoutRemaining(Timestamp now) const;

    // After a correct password: no failures, no lock-out.
    void recordSuccess();

    // After a wrong password: one more failure, and from the third on a lock-out that starts now.
    void recordFailure(Timestamp now);

    // The same for the user with that id (0: root, the record's own fields).
    Attempts attemptsOf(std::uint32_t user) const;
    void recordSuccess(std::uint32_t user);
    void recordFailure(std::uint32_t user, Timestamp now);

    // PBKDF2-HMAC-SHA-512 of the password's UTF-8 bytes, 64 bytes long; nothing on failure.
    static std::optional<Key> derive(std::string_view password, std::string_view salt,
                                     std::uint32_t iterations);

    // Compares without stopping at the first difference; inputs of different length differ.
    static bool constantTimeEquals(std::string_view a, std::string_view b);

    bool operator==(const Credential&) const = default;
};

void to_json(nlohmann::ordered_json& json, const Credential& credential);
void from_json(const nlohmann::json& json, Credential& credential);

} // namespace tarnvold
