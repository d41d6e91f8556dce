#include "seal/KeyedDigest.hpp"

#include "Files.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tarnvold::KeyedDigest {
namespace {

constexpr std::size_t keySize = 32;

std::optional<std::string> key(const std::string& keyPath) {
    Files::makeWay(keyPath);
    if (auto bytes = Files::read(keyPath); bytes && bytes->size() == keySize) {
        return bytes;
    }
    std::string fresh(keySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(keySize)) !=
        1) {
        return std::nullopt;
    }
    // Made only where there is none, so that two processes making one at once end up with the
    // same (the one read back below); a key of the wrong size is replaced. Either way every
    // digest made before counts as missing, which is the safe side.
    [[maybe_unused]] const auto written = Files::replace(
        keyPath, fresh, {.mode = 0600, .rootOwned = true, .keepExisting = !Files::exists(keyPath)});
    auto stands = Files::read(keyPath);
    if (!stands || stands->size() != keySize) {
        return std::nullopt;
    }
    return stands;
}

std::string hex(const unsigned char* bytes, unsigned int size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

} // namespace

std::string sidecarPath(const std::string& path) {
    return path + ".mac";
}

std::optional<std::string> of(const std::string& keyPath, std::string_view bytes) {
    const auto secret = key(keyPath);
    if (!secret) {
        return std::nullopt;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), secret->data(), static_cast<int>(secret->size()),
             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), mac,
             &size) == nullptr) {
        return std::nullopt;
    }
    return hex(mac, size);
}

bool record(const std::string& keyPath, const std::string& path, std::string_view bytes) {
    const auto digest = of(keyPath, bytes);
    return digest && Files::replace(sidecarPath(path), *digest + "\n", {.mode = 0600}).has_value();
}

bool holds(const std::string& keyPath, const std::string& path, std::string_view bytes) {
    const auto digest = of(keyPath, bytes);
    const auto recorded = Files::read(sidecarPath(path));
    return digest && recorded && recorded->size() == digest->size() + 1 &&
           CRYPTO_memcmp(recorded->data(), digest->data(), digest->size()) == 0 &&
           recorded->back() == '\n';
}

} // namespace tarnvold::KeyedDigest
