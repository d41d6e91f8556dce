#include "layers/packetfilter/FinalDrops.hpp"

#include "NftTable.hpp"
#include "Text.hpp"
#include "layers/packetfilter/PacketFilter.hpp"
#include "support/Log.hpp"

#include <vector>

namespace tarnvold::FinalDrops {
namespace {

// The two ends of the hooks' order.
constexpr const char* lastPriority = "2147483647";
constexpr const char* firstPriority = "-2147483648";

void set(std::string& script, const char* name, bool v6, const std::vector<std::string>& entries) {
    if (entries.empty()) {
        return;
    }
    script += std::string("    set ") + name + " {\n        type " +
              (v6 ? "ipv6_addr" : "ipv4_addr") +
              "\n        flags interval\n        auto-merge\n        elements = { " +
              Text::join(entries, ", ") + " }\n    }\n";
}

} // namespace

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
    chain("leaving", "postrouting", lastPriority, leaving);
    chain("arriving", "prerouting", firstPriority, arriving);
    text += "}\n";
    return text;
}

bool enforce(Memory& memory, const std::string& script, Findings& findings) {
    const std::string now = pfctl::NftTable::listing(table);
    if (memory.loaded && *memory.loaded == script && !now.empty() && now == memory.listing) {
        return true;
    }
    const bool tampered = memory.loaded && *memory.loaded == script;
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
    memory.lastFailure.clear();
    memory.loaded = script;
    memory.listing = after;
    return true;
}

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
