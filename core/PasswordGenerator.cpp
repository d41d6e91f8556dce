/*
 * Builds random passwords: OpenSSL supplies one random byte per character, each byte picks a
 * character from a fixed 32-character alphabet, and a dash separates each group of groupSize
 * characters.
 */
#include "PasswordGenerator.hpp"

#include "Credential.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <string_view>

namespace tarnvold::PasswordGenerator {

const std::vector<char>& alphabet() {
    static const std::vector<char> characters = [] {
        constexpr std::string_view text = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
        static_assert(text.size() == 32); // 256 is a multiple of it: every character is as likely
        return std::vector<char>(text.begin(), text.end());
    }();
    return characters;
}

std::string generate(int groups, int groupSize) {
    if (groupSize < 1) {
        throw std::invalid_argument("groupSize must be at least 1");
    }
    if (groups <= 0) {
        return "";
    }
    const auto count = static_cast<std::size_t>(groups) * static_cast<std::size_t>(groupSize);
    // The cap keeps count small enough for the int that RAND_bytes takes.
    if (count > 1u << 20) {
        throw std::invalid_argument("password too long");
    }
    std::vector<unsigned char> random(count);
    if (RAND_bytes(random.data(), static_cast<int>(count)) != 1) {
        throw CredentialError(CredentialError::Kind::randomFailed);
    }
    const std::vector<char>& characters = alphabet();
    std::string password;
    // There is one dash between each two groups: 3 groups of 4 reserve 12 + 2 = 14 characters.
    password.reserve(count + static_cast<std::size_t>(groups) - 1);
    for (std::size_t i = 0; i < count; ++i) {
        // With groupSize 4, a dash goes before positions 4 and 8, and never before the first
        // character.
        if (i > 0 && i % static_cast<std::size_t>(groupSize) == 0) {
            password.push_back('-');
        }
        password.push_back(characters[random[i] % characters.size()]);
    }
    // The raw bytes are wiped once they have been mapped to characters.
    OPENSSL_cleanse(random.data(), random.size());
    return password;
}

} // namespace tarnvold::PasswordGenerator
