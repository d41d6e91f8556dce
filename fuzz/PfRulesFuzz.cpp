// The pfctl stand-in's parsers, which read what root may put in pf.conf and the anchor:
// rejected with a line number or parsed, and the canonical text of what parsed parses to the
// same rules.

#include "Fuzz.hpp"
#include "PfRules.hpp"

using namespace pfctl;
using tarnvold::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tarnvold::fuzz::bytes(data, size);
    if (const auto ruleset = parseRuleset(text); std::holds_alternative<Ruleset>(ruleset)) {
        const Ruleset& parsed = std::get<Ruleset>(ruleset);
        const auto again = parseRuleset(parsed.text());
        require(std::holds_alternative<Ruleset>(again) && std::get<Ruleset>(again) == parsed,
                "anchor round trip");
    }
    if (const auto main = parseMain(text); std::holds_alternative<MainConfig>(main)) {
        MainConfig parsed = std::get<MainConfig>(main);
        const auto again = parseMain(parsed.text());
        parsed.loads.clear(); // load lines are not part of the ruleset's text
        require(std::holds_alternative<MainConfig>(again) && std::get<MainConfig>(again) == parsed,
                "main ruleset round trip");
    }
    return 0;
}
