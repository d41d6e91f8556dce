#pragma once

// What nftables holds in the mirror's table, loaded and read in this process through libnftables
// so that neither starts a program nor believes a program's report.

#include "NftMirror.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pfctl::NftTable {

// The table (the mirror's unless named: "inet NAME") as nft lists it in this process's network
// namespace; empty when it does not exist or cannot be listed.
std::string listing(const std::string& table = mirrorTable);

// Every table nftables holds in this process's network namespace, as "FAMILY NAME".
std::vector<std::string> tables();

// Loads script into nftables in this process's network namespace, through libnftables: no
// program stands between pfctl and the kernel, so none can be taken away. Nothing when it took;
// why not otherwise.
std::optional<std::string> load(const std::string& script);

// How nftables lists the table that script makes: the script is loaded into a network
// namespace of its own, made for this and gone afterwards, so that nothing of the machine's
// rules changes. Nothing when no such namespace can be made (it takes CAP_SYS_ADMIN) or
// nftables refuses the script; error then says why.
std::optional<std::string> listingOf(const std::string& script, std::string& error,
                                     const std::string& table = mirrorTable);

} // namespace pfctl::NftTable
