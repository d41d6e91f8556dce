#pragma once

// Enforcement of the loaded pf rules through nftables: the whole active ruleset is rendered as
// one nft script that replaces the table "inet pf" atomically.

#include "PfRules.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Tunnels have other names on Linux. A rule on a macOS tunnel interface (utunN, ipsecN, pppN,
// gpdN: the names pf rules carry) also matches every Linux tunnel: tun and tap devices
// (OpenVPN and most userspace VPNs), WireGuard (wg), PPP, and route-based IPsec (ipsec, xfrm and
// vti interfaces). The rule text keeps the names it was written with; only the mirror widens.
inline constexpr std::string_view macTunnelFamilies[] = {"utun", "ipsec", "ppp", "gpd"};
inline constexpr std::string_view linuxTunnelPatterns[] = {"tun*",   "tap*",  "wg*",  "ppp*",
                                                           "ipsec*", "xfrm*", "vti*", "ip_vti*"};

// The interface names an nft rule matches for a pf rule's interfaces: the names themselves, and
// the Linux tunnel patterns when any of them names a macOS tunnel.
std::vector<std::string> linuxInterfaces(const std::vector<std::string>& names);

// The nft script for the state: it always deletes the previous table, and defines a new one
// when pf is enabled and some rule applies. Rules of anchors that the main ruleset references
// are evaluated at the place of the reference; quick rules decide at once, in order, and among
// the others the last match decides, as in pf.
std::string renderNft(const PfState& state);

} // namespace pfctl
