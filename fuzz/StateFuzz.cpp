// state.json: any bytes give a state (never an exception), and a decoded state encodes and
// decodes to itself.

#include "Fuzz.hpp"
#include "daemon/PersistedState.hpp"

using namespace tarnvold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Timestamp now = Timestamp() + std::chrono::seconds(1'800'000'000);
    const PersistedState state = PersistedState::decode(fuzz::bytes(data, size), now);
    std::string text;
    try {
        text = Wire::encode(state);
    } catch (const Wire::EncodingError&) {
        return 0;
    }
    fuzz::require(PersistedState::decode(text, now) == state, "state round trip");
    return 0;
}
