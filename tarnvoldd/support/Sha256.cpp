/*
 * Hashes bytes with OpenSSL's one-shot SHA256 into a 32-byte array, and writes that digest out as
 * hexadecimal text.
 */
#include "support/Sha256.hpp"

#include <openssl/sha.h>

namespace tarnvold::Sha256 {

Digest of(std::string_view bytes) {
    Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (const unsigned char byte : of(bytes)) {
        // The high half of each byte comes first, so 0xA5 becomes "a5".
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

} // namespace tarnvold::Sha256
