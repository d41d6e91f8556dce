#pragma once

#include "Blocklist.hpp"
#include "Config.hpp"
#include "Installation.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// The second layer: a pf anchor that drops listed networks, encrypted DNS to public resolvers,
// DNS over TLS, VPN ports and tunnel interfaces; a reference to it in /etc/pf.conf; pf kept
// enabled. Called from the enforcer's queue only; its one piece of state is the cache of the
// telemetry host's addresses.
namespace PacketFilter {

inline constexpr std::string_view pfConfBegin =
    "# >>> tarnvold begin \u2014 managed by app.tarnvold.daemon >>>";
inline constexpr std::string_view pfConfEnd = "# <<< tarnvold end <<<";

// An IPv4 or IPv6 address, or one with a prefix length that fits it ("10.0.0.0/8").
bool isAddressOrNetwork(std::string_view entry);

// The anchor file's text, ending with one line feed. Entries of cidrs and dohTargets that are
// not addresses or networks are left out, each named once in an error line.
std::string renderAnchor(const Blocklist& blocklist, const Config& config);

// The numeric addresses a host name has, each once; nothing when the lookup failed or found none.
using Lookup = std::function<std::optional<std::vector<std::string>>(const std::string& host)>;

// The host's addresses from DNS alone (on Linux the name-service switch would answer from the
// owner's lines in /etc/hosts first); a numeric host is its own address.
std::optional<std::vector<std::string>> lookUpInDns(const std::string& host);

// The numeric addresses of host, each once, in the resolver's order; cached for an hour, and
// the last known answer is kept when a later lookup fails. Empty for no host. A new answer that
// differs from the one before is reported in an info line.
std::vector<std::string>
resolve(const std::optional<std::string>& host, const Lookup& lookUp = lookUpInDns,
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The addresses of the telemetry endpoint that its pass rule may let through: none that a list
// names (an address in a listed network or a listed resolver, or an IPv4 address written as
// IPv6), whatever the endpoint's name resolved to. Each left out is reported once as tampering.
std::vector<std::string> passableTelemetryAddresses(const std::string& host,
                                                    const std::vector<std::string>& addresses,
                                                    const Blocklist& blocklist);

// Makes sure /etc/pf.conf holds the four-line block that loads the anchor. True when it rewrote
// the file. The file is handled as bytes: whatever else it holds is kept.
bool ensureAnchorReferenced(const Installation& installation);

// Enables pf when needed, reloads /etc/pf.conf and remembers the rules then in force, with anchor
// as the anchor file's text this process wrote. True when pf is enabled and the loaded anchor
// blocks.
bool reload(const Installation& installation, const std::string& anchor);

// Writes the anchor where it differs and reloads pf when anything changed, pf is off, or the
// rules in force are not those it last loaded; each difference it did not cause is tampering.
// True when pf is left enabled and enforcing what this process loaded, block rules included.
bool apply(const Installation& installation, const Blocklist& blocklist, const Config& config);

// Empties the anchor file and flushes the anchor's rules.
void remove(const Installation& installation);

} // namespace PacketFilter
} // namespace tarnvold
