// The shipped lists, taken into the daemon when it is built (the build makes this file depend on
// them).
#include "seal/ShippedLists.hpp"

#include "support/EmbeddedFile.hpp"

TARNVOLD_EMBED(tarnvoldShippedDomains, TARNVOLD_BLOCKLISTS_DIRECTORY "/domains.txt");
TARNVOLD_EMBED(tarnvoldShippedPrefixes, TARNVOLD_BLOCKLISTS_DIRECTORY "/prefixes.txt");
TARNVOLD_EMBED(tarnvoldShippedDoh, TARNVOLD_BLOCKLISTS_DIRECTORY "/doh.txt");
TARNVOLD_EMBED(tarnvoldShippedCidrs, TARNVOLD_BLOCKLISTS_DIRECTORY "/cidrs.txt");
TARNVOLD_EMBED(tarnvoldShippedProcesses, TARNVOLD_BLOCKLISTS_DIRECTORY "/processes.txt");

namespace tarnvold::ShippedLists {

std::optional<std::string_view> text(std::string_view name) {
    if (name == "domains.txt") {
        return TARNVOLD_EMBEDDED(tarnvoldShippedDomains);
    }
    if (name == "prefixes.txt") {
        return TARNVOLD_EMBEDDED(tarnvoldShippedPrefixes);
    }
    if (name == "doh.txt") {
        return TARNVOLD_EMBEDDED(tarnvoldShippedDoh);
    }
    if (name == "cidrs.txt") {
        return TARNVOLD_EMBEDDED(tarnvoldShippedCidrs);
    }
    if (name == "processes.txt") {
        return TARNVOLD_EMBEDDED(tarnvoldShippedProcesses);
    }
    return std::nullopt;
}

} // namespace tarnvold::ShippedLists
