// config.json: any bytes give settings (never an exception), and the settings written as the
// installer writes them read back unchanged.

#include "Config.hpp"
#include "Fuzz.hpp"

using namespace tarnvold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Config config = Config::decode(fuzz::bytes(data, size));
    std::string text;
    try {
        text = config.installerText();
    } catch (const nlohmann::json::exception&) {
        return 0; // an endpoint that is not UTF-8 cannot be written as JSON
    }
    const Config again = Config::decode(text);
    fuzz::require(again.installerText() == text, "settings round trip");
    return 0;
}
