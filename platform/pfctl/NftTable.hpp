#pragma once

// What nftables holds now in the mirror's table, read in this process through libnftables so
// that checking it starts no program.

#include <string>

namespace pfctl::NftTable {

// The table as nft lists it; empty when it does not exist or cannot be listed.
std::string listing();

} // namespace pfctl::NftTable
