#pragma once

// Enforcement of the loaded pf rules through nftables: the whole active ruleset is rendered as
// one nft script that replaces the table "inet pf" atomically.

#include "PfRules.hpp"

#include <map>
#include <optional>
#include <string>

namespace pfctl {

// The nftables table that holds the mirror, and nothing else.
inline constexpr const char* mirrorTable = "inet pf";

struct PfState {
    bool enabled = false;
    MainConfig main;
    std::map<std::string, Ruleset> anchors;
    // The mirror's table as nft listed it right after the last load (empty: no table); nothing
    // when unknown. What nftables holds is checked against it.
    std::optional<std::string> mirror;
};

// The nft script for the state: it always deletes the previous table, and defines a new one
// when pf is enabled and some rule applies. Rules of anchors that the main ruleset references
// are evaluated at the place of the reference; quick rules decide at once, in order, and among
// the others the last match decides, as in pf.
std::string renderNft(const PfState& state);

} // namespace pfctl
