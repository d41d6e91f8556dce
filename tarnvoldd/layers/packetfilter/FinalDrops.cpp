/*
 * Builds, loads, watches and removes one nftables table of final address drops, and reports rules
 * in other tables that rewrite traffic toward listed addresses. enforce loads the text from script
 * and keeps in Memory both the loaded text and the kernel's listing of the table, so a later call
 * can tell an intact table from one altered outside. reportRewrites scans the other tables and
 * uses Memory to report each finding only once while it persists.
 */
#include "layers/packetfilter/FinalDrops.hpp"

#include "NftTable.hpp"
#include "Text.hpp"
#include "layers/packetfilter/PacketFilter.hpp"
#include "support/Log.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <vector>

namespace tarnvold::FinalDrops {
namespace {

// The two ends of the hooks' order.
constexpr const char* lastPriority = "2147483647";
constexpr const char* firstPriority = "-2147483648";

// script adds the rules that name a set only under the same non-empty test, so no rule refers to a
// set that was left out.
void set(std::string& script, const char* name, bool v6, const std::vector<std::string>& entries) {
    if (entries.empty()) {
        return;
    }
    script += std::string("    set ") + name + " {\n        type " +
              (v6 ? "ipv6_addr" : "ipv4_addr") +
              "\n        flags interval\n        auto-merge\n        elements = { " +
              Text::join(entries, ", ") + " }\n    }\n";
}

// An address, or a network "ADDRESS/BITS", as bytes and the length of its prefix in bits.
struct Network {
    int family = 0;
    unsigned char bytes[16] = {};
    int bits = 0;
};

std::optional<Network> network(std::string_view text) {
    Network made;
    const std::size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    made.family = address.contains(':') ? AF_INET6 : AF_INET;
    if (::inet_pton(made.family, address.c_str(), made.bytes) != 1) {
        return std::nullopt;
    }
    const int most = made.family == AF_INET ? 32 : 128;
    made.bits = most;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        int bits = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        if (error != std::errc{} || end != digits.data() + digits.size() || bits < 0 ||
            bits > most) {
            return std::nullopt;
        }
        made.bits = bits;
    }
    return made;
}

bool contains(const Network& outer, const Network& inner) {
    if (outer.family != inner.family || inner.bits < outer.bits) {
        return false;
    }
    const int whole = outer.bits / 8;
    if (std::memcmp(outer.bytes, inner.bytes, static_cast<std::size_t>(whole)) != 0) {
        return false;
    }
    const int rest = outer.bits % 8;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return rest == 0 || (outer.bytes[whole] & mask) == (inner.bytes[whole] & mask);
}

// Empty pieces are kept: "a--b" gives a, "", b, and an empty text gives one empty piece.
std::vector<std::string> pieces(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find(separator, at), text.size());
        parts.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

std::string_view trimmed(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        return {};
    }
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The statements that rewrite or untrack what a rule matches.
bool rewrites(std::string_view rule) {
    // The padding lets a word at either end of the rule match the spaced patterns.
    std::string padded(1, ' ');
    padded.append(rule);
    padded.push_back(' ');
    for (const std::string_view word : {" dnat ", " snat ", " redirect", " masquerade", " notrack",
                                        " tproxy ", "daddr set ", "saddr set "}) {
        if (padded.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The addresses and networks a rule names, wherever they stand (a match, a set, a target).
std::vector<std::string> namedAddresses(std::string_view rule) {
    std::vector<std::string> found;
    std::string word;
    const auto take = [&] {
        // "to 10.0.0.1:443" names the address; "10.0.0.1-10.0.0.9" names both ends.
        for (std::string part : pieces(word, '-')) {
            // One colon means an IPv4 address with a port; an IPv6 address has at least two colons
            // and is tested whole.
            if (!part.contains('/') && std::count(part.begin(), part.end(), ':') == 1) {
                part = part.substr(0, part.find(':'));
            }
            if (network(part)) {
                found.push_back(part);
            }
        }
        word.clear();
    };
    for (const char c : rule) {
        if (c == ' ' || c == ',' || c == '{' || c == '}' || c == '\t') {
            take();
        } else {
            word.push_back(c);
        }
    }
    take();
    return found;
}

} // namespace

// Turns all four lists into networks, dropping entries that network() rejects. It then walks the
// listing while remembering the current table and chain. A rewriting line is reported once, at the
// first named address that lies in any listed network.
Findings rewritesToward(const std::string& listing, const PacketFilter::Tables& tables) {
    std::vector<Network> listed;
    for (const auto* entries : {&tables.v4, &tables.v6, &tables.doh4, &tables.doh6}) {
        for (const std::string& entry : *entries) {
            if (const auto made = network(entry)) {
                listed.push_back(*made);
            }
        }
    }
    Findings findings;
    std::string inTable;
    std::string chain;
    for (const std::string& raw : pieces(listing, '\n')) {
        const std::string_view line = trimmed(raw);
        if (line.starts_with("table ")) {
            // Takes the text between the keyword and the last " {": "table inet nat {" gives "inet
            // nat".
            inTable = std::string(line.substr(6, line.rfind(" {") - 6));
            continue;
        }
        if (line.starts_with("chain ")) {
            chain = std::string(line.substr(6, line.rfind(" {") - 6));
            continue;
        }
        if (chain.empty() || !rewrites(line)) {
            continue;
        }
        for (const std::string& address : namedAddresses(line)) {
            // Always has a value, because namedAddresses keeps only parts that network() accepted.
            const auto named = network(address);
            if (std::any_of(listed.begin(), listed.end(),
                            [&](const Network& outer) { return contains(outer, *named); })) {
                findings.push_back("nftables table " + inTable + ", chain " + chain +
                                   ": a rule rewrites traffic toward " + address +
                                   ", which a list names (" + std::string(line) +
                                   "); the final drops judge it after the rewrite");
                break;
            }
        }
    }
    return findings;
}

// Skips this layer's own table and the mirror table. Memory holds the whole current set, so a
// finding that disappears and later returns is reported again.
void reportRewrites(Memory& memory, const PacketFilter::Tables& tables, Findings& findings) {
    Findings now;
    for (const std::string& name : pfctl::NftTable::tables()) {
        if (name == table || name == pfctl::mirrorTable) {
            continue;
        }
        const Findings found = rewritesToward(pfctl::NftTable::listing(name), tables);
        now.insert(now.end(), found.begin(), found.end());
    }
    for (const std::string& finding : now) {
        if (std::find(memory.rewritesSaid.begin(), memory.rewritesSaid.end(), finding) ==
            memory.rewritesSaid.end()) {
            findings.push_back(finding);
        }
    }
    memory.rewritesSaid = std::move(now);
}

// Both chains have policy accept, so only what a rule names is dropped. Rules for a list are added
// only when its set was written.
std::string script(const PacketFilter::Tables& tables, const Config& config) {
    // Made first, so that the delete finds a table whatever the kernel holds: the whole script
    // takes effect in one step or not at all.
    std::string text =
        std::string("table ") + table + " {}\ndelete table " + table + "\ntable " + table + " {\n";
    set(text, "listed4", false, tables.v4);
    set(text, "listed6", true, tables.v6);
    set(text, "resolvers4", false, tables.doh4);
    set(text, "resolvers6", true, tables.doh6);
    std::vector<std::string> leaving;
    std::vector<std::string> arriving;
    if (!tables.v4.empty()) {
        leaving.emplace_back("ip daddr @listed4 drop");
        arriving.emplace_back("ip saddr @listed4 drop");
    }
    if (!tables.v6.empty()) {
        leaving.emplace_back("ip6 daddr @listed6 drop");
        arriving.emplace_back("ip6 saddr @listed6 drop");
    }
    if (config.blockAlternateDNS) {
        if (!tables.doh4.empty()) {
            leaving.emplace_back(
                "meta l4proto { tcp, udp } th dport { 443, 853 } ip daddr @resolvers4 drop");
        }
        if (!tables.doh6.empty()) {
            leaving.emplace_back(
                "meta l4proto { tcp, udp } th dport { 443, 853 } ip6 daddr @resolvers6 drop");
        }
    }
    // A port is judged on what this machine sends, not on its answers: the answer to a lookup
    // sent from local port 51820 goes to port 51820. Addresses are judged either way, above.
    // A packet that connection tracking was told to leave alone has no direction, and meets
    // the ports' drops.
    leaving.emplace_back("ct direction reply accept");
    if (config.blockAlternateDNS) {
        leaving.emplace_back("tcp dport 853 drop");
    }
    if (config.blockVPNPorts) {
        leaving.emplace_back("udp dport { 500, 4500, 1194, 1701, 51820 } drop");
        leaving.emplace_back("tcp dport { 1194, 1723, 9001, 9030, 9050, 9051 } drop");
    }
    const auto chain = [&text](const char* name, const char* hook, const char* priority,
                               const std::vector<std::string>& rules) {
        text += std::string("    chain ") + name + " {\n        type filter hook " + hook +
                " priority " + priority + "; policy accept;\n";
        for (const std::string& rule : rules) {
            text += "        " + rule + "\n";
        }
        text += "    }\n";
    };
    // At priority 2147483647 the leaving chain runs after every other postrouting chain, so it
    // judges addresses after any rewrite there. The arriving chain at -2147483648 judges them
    // before any prerouting rewrite.
    chain("leaving", "postrouting", lastPriority, leaving);
    chain("arriving", "prerouting", firstPriority, arriving);
    text += "}\n";
    return text;
}

// The load is skipped only when the script matches the one last loaded and the kernel's listing
// still equals the listing taken then. Any other case reloads. An unchanged script whose listing
// differs means the table was altered or deleted outside, and a finding reports it. Returns
// whether the kernel lists the table afterwards.
bool enforce(Memory& memory, const std::string& script, Findings& findings) {
    const std::string now = pfctl::NftTable::listing(table);
    if (memory.loaded && *memory.loaded == script && !now.empty() && now == memory.listing) {
        return true;
    }
    const bool tampered = memory.loaded && *memory.loaded == script;
    // Cleared before loading, so a failed load leaves no claim that the script is in place, and
    // the next call tries again.
    memory.loaded.reset();
    const auto refused = pfctl::NftTable::load(script);
    const std::string after = pfctl::NftTable::listing(table);
    const bool holds = !refused && !after.empty();
    const std::string what = std::string("packet filter: the kernel no longer held the final "
                                         "drops (nftables table ") +
                             table + " was changed or deleted); ";
    if (tampered) {
        findings.push_back(what + (holds ? "loaded again" : "could not be loaded again"));
    }
    if (!holds) {
        const std::string failure =
            std::string("packet filter: nftables table ") + table +
            " could not be loaded: " + refused.value_or("the kernel lists none");
        if (failure != memory.lastFailure) {
            Log::error(failure); // once, until it changes
            memory.lastFailure = failure;
        }
        return false;
    }
    // Success forgets the last failure, so the same failure is logged again if it comes back.
    memory.lastFailure.clear();
    memory.loaded = script;
    memory.listing = after;
    return true;
}

// Memory is cleared so the next enforce loads afresh. The table is created before it is deleted,
// as in script, so the delete finds one even when the kernel holds none.
void remove(Memory& memory) {
    memory.loaded.reset();
    memory.listing.clear();
    if (const auto refused = pfctl::NftTable::load(std::string("table ") + table +
                                                   " {}\ndelete table " + table + "\n")) {
        Log::error(std::string("packet filter: nftables table ") + table +
                   " could not be taken out: " + *refused);
    }
}

} // namespace tarnvold::FinalDrops
