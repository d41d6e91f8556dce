#pragma once

#include "Blocklist.hpp"
#include "Config.hpp"
#include "Installation.hpp"
#include "layers/packetfilter/FinalDrops.hpp"
#include "support/Findings.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <set>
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

// What the layer keeps from one tick to the next: one per enforcer, so that another enforcer in
// the same process starts clean.
// The numeric addresses a host name has, each once; nothing when the lookup failed or found none.
using Lookup = std::function<std::optional<std::vector<std::string>>(const std::string& host)>;

// The host's addresses from DNS alone (on Linux the name-service switch would answer from the
// owner's lines in /etc/hosts first); a numeric host is its own address.
std::optional<std::vector<std::string>> lookUpInDns(const std::string& host);

struct Memory {
    // How the telemetry endpoint's addresses are looked up (the daemon's: by the network helper).
    Lookup lookUp = lookUpInDns;
    // The telemetry endpoint's addresses as last resolved.
    struct Resolution {
        std::string host;
        std::vector<std::string> addresses;
        std::chrono::steady_clock::time_point when;
    };
    std::optional<Resolution> resolved;
    // What pf showed right after this process last loaded /etc/pf.conf: the main ruleset and
    // the anchor's rules, with the anchor text it wrote for that load. Anything else in force
    // later was put there by someone else; before the first load, a difference may be this
    // process's own doing (a first start, a list that grew).
    struct Loaded {
        std::string main;
        std::string anchor;
        std::string anchorFile;
    };
    std::optional<Loaded> loaded;
    // Entries already reported, so that each is named once, not on every tick.
    std::set<std::string> reported;
#ifndef __APPLE__
    // The nftables translation whose listing is known, and that listing (nothing: it could not
    // be made).
    struct Expected {
        std::string script;
        std::optional<std::string> listing;
    };
    std::optional<Expected> expected;
    // The translation that the kernel was last seen to hold after this process loaded it: while
    // it stays the one wanted, any other table in the kernel was put there by someone else.
    std::optional<std::string> heldScript;
    // The drops that no rule of pf.conf passes around (see FinalDrops).
    FinalDrops::Memory finalDrops;
#endif
};

// An IPv4 or IPv6 address, or one with a prefix length that fits it ("10.0.0.0/8").
bool isAddressOrNetwork(std::string_view entry);

// The numeric addresses of host, each once, in the resolver's order; cached in memory for an
// hour, and the last known answer is kept when a later lookup fails. Empty for no host. A new
// answer that differs from the one before is reported in an info line.
std::vector<std::string>
resolve(Memory& memory, const std::optional<std::string>& host, const Lookup& lookUp = lookUpInDns,
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The addresses of the telemetry endpoint that its pass rule may let through: none that a list
// names (an address in a listed network or a listed resolver, or an IPv4 address written as
// IPv6), whatever the endpoint's name resolved to. Each left out is a finding, once.
std::vector<std::string> passableTelemetryAddresses(Memory& memory, const std::string& host,
                                                    const std::vector<std::string>& addresses,
                                                    const Blocklist& blocklist, Findings& findings);

// The entries of the anchor's tables, each an address or network that pf reads.
struct Tables {
    std::vector<std::string> v4, v6;     // listed networks
    std::vector<std::string> doh4, doh6; // listed resolvers, when alternate DNS is blocked
    std::vector<std::string> telemetry;  // the telemetry endpoint, when telemetry is on
};

// The tables for the lists and settings. Entries of cidrs and dohTargets that are not addresses
// or networks are left out, each named once in an error line; the telemetry endpoint is resolved
// (see resolve) and what a list names left out (see passableTelemetryAddresses).
Tables prepareTables(Memory& memory, const Blocklist& blocklist, const Config& config,
                     Findings& findings, const Lookup& lookUp = lookUpInDns);

// The anchor file's text for the tables and settings, ending with one line feed.
std::string renderAnchor(const Tables& tables, const Config& config);

// What ensureAnchorReferenced found.
enum class Reference {
    inPlace,  // the block stands whole, ahead of the owner's filter rules
    restored, // it was missing or altered, and stands whole again
    putAhead, // it stood after a filter rule of the owner's, and stands ahead of them now
    failed,   // the file could not be read or written
};

// Makes sure /etc/pf.conf holds the four-line block that loads the anchor, ahead of the owner's
// first filter rule (pass, block, match, antispoof or another anchor): pf evaluates filter rules
// in order, and a quick rule of the owner's above the anchor would pass what the anchor blocks.
// After the translation rules and options, which pf wants first; at the end when the file has no
// filter rule. The file is handled as bytes: whatever else it holds is kept; what stood at its
// path in place of a file is moved aside, a finding.
Reference ensureAnchorReferenced(const Installation& installation, Findings& findings);

// What apply did: whether pf is left enabled and enforcing what this process loaded, block rules
// included, and each difference it found that it did not cause.
struct Applied {
    bool enforcing = false;
    Findings findings;
};

// Writes the anchor where it differs and reloads pf when anything changed, pf is off, or the
// rules in force are not those it last loaded.
Applied apply(Memory& memory, const Installation& installation, const Blocklist& blocklist,
              const Config& config);

// Empties the anchor file and flushes the anchor's rules; memory forgets what was loaded. What
// stood in the anchor file's way is a finding.
Findings remove(Memory& memory, const Installation& installation);

} // namespace PacketFilter
} // namespace tarnvold
