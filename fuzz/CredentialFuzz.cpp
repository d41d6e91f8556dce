// credential.json: decoded without any failure but Wire::DecodingError, round trips, and
// verifying a password against what decoded never fails (small iteration counts only, so that
// the fuzzer stays fast; the count itself is what the key derivation is given).

#include "Credential.hpp"
#include "Fuzz.hpp"

using namespace tarnvold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Credential credential;
    try {
        credential = Wire::decode<Credential>(fuzz::bytes(data, size));
    } catch (const Wire::DecodingError&) {
        return 0;
    }
    std::string text;
    try {
        text = Wire::encode(credential);
    } catch (const Wire::EncodingError&) {
        return 0;
    }
    fuzz::require(Wire::decode<Credential>(text) == credential, "credential round trip");
    if (credential.iterations <= 16) {
        credential.verify("GUARD-PASS-1234");
        credential.lockoutRemaining(credential.createdAt);
    }
    return 0;
}
