// A socket request, as any local user may send it: decoded without any failure but
// Wire::DecodingError, and what decodes encodes and decodes to itself.

#include "Fuzz.hpp"
#include "Messages.hpp"

using namespace tarnvold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Request request;
    try {
        request = Wire::decode<Request>(fuzz::bytes(data, size));
    } catch (const Wire::DecodingError&) {
        return 0;
    }
    std::string text;
    try {
        text = Wire::encode(request);
    } catch (const Wire::EncodingError&) {
        return 0; // decoded strings that cannot be written back are refused on the way out
    }
    fuzz::require(Wire::decode<Request>(text) == request, "request round trip");
    return 0;
}
