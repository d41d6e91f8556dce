#pragma once

#include "Config.hpp"
#include "support/Findings.hpp"

#include <optional>
#include <string>

namespace tarnvold::PacketFilter {
struct Tables;
} // namespace tarnvold::PacketFilter

namespace tarnvold::FinalDrops {

// The anchor's drops once more, in nftables table "inet tarnvold" of the daemon's own, where no
// rule of pf.conf and no other table can pass or rewrite around them (Linux). A packet accepted
// by one nftables chain still meets every other chain of its hook, and a drop anywhere is final;
// these chains come last on the way out (postrouting, the highest priority: after every
// rewrite of the destination, for this machine's packets and those it forwards) and first on
// the way in (prerouting, the lowest priority: before any rewrite of the source, before
// connection tracking). Loaded and read through libnftables in the daemon itself.
inline constexpr const char* table = "inet tarnvold";

// The script that replaces the table with the drops for tables and config.
std::string script(const PacketFilter::Tables& tables, const Config& config);

// What the daemon keeps from one tick to the next.
struct Memory {
    // The script last loaded and how the kernel listed it then.
    std::optional<std::string> loaded;
    std::string listing;
    // The last failure to load, said once until it changes.
    std::string lastFailure;
    // The rules of other tables that rewrite toward a listed address, each said once while it
    // stays.
    Findings rewritesSaid;
};

// Makes the kernel hold script's table, reading it back: a table that differs from what this
// process loaded is loaded again, a finding, said to be loaded again only once the kernel lists
// it. Whether the kernel holds it now.
bool enforce(Memory& memory, const std::string& script, Findings& findings);

// The rules of other tables (the listing of one: "table FAMILY NAME { chain ... }") that rewrite
// or untrack traffic toward an address of a listed network (a destination or source set, a
// translation, "notrack"): each a finding. The final drops judge such traffic where no rewrite
// reaches; what an owner's rule is for is said all the same.
Findings rewritesToward(const std::string& listing, const PacketFilter::Tables& tables);

// The same for every table of the kernel but the daemon's and pf's, each rule said once for as
// long as it stays.
void reportRewrites(Memory& memory, const PacketFilter::Tables& tables, Findings& findings);

// Takes the table out of the kernel (an unlock window, the uninstall).
void remove(Memory& memory);

} // namespace tarnvold::FinalDrops
