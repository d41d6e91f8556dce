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

// Tunnels have other names on Linux, and there the owner chooses them ("wg-quick up home" makes a
// WireGuard interface called home). A rule on a macOS tunnel interface (utunN, ipsecN, pppN,
// gpdN: the names pf rules carry) therefore matches every Linux tunnel by what it is:
// - by hardware type: PPP and the IP-in-IP, SIT and GRE tunnels have their own; tun devices,
//   WireGuard and xfrm have none (65534) and are matched when the device also has a kind, which a
//   mobile modem in raw-IP mode, the one ordinary device without a hardware type, has not;
// - by kind, for the tunnels that carry Ethernet and look like it: tap devices (kind "tun", like
//   tun devices: OpenVPN with --dev-type tap), GRE and ERSPAN taps, VXLAN, Geneve and L2TP. A tap
//   that a virtual machine uses is a port of a bridge, so the IP hooks see the bridge, not it;
// - and by the usual names, tap devices and the rest, as before.
// The rule text keeps the names it was written with; only the mirror widens.
inline constexpr std::string_view macTunnelFamilies[] = {"utun", "ipsec", "ppp", "gpd"};
inline constexpr std::string_view linuxTunnelPatterns[] = {"tun*",   "tap*",  "wg*",  "ppp*",
                                                           "ipsec*", "xfrm*", "vti*", "ip_vti*"};
// ARPHRD_PPP, ARPHRD_TUNNEL, ARPHRD_TUNNEL6, ARPHRD_SIT, ARPHRD_IPGRE and ARPHRD_IP6GRE (823).
inline constexpr std::string_view linuxTunnelTypes = "ppp, ipip, ipip6, sit, ipgre, 823";
inline constexpr std::string_view linuxTypelessType = "65534"; // ARPHRD_NONE
inline constexpr std::string_view linuxTunnelKinds[] = {
    "tun", "gretap", "ip6gretap", "erspan", "ip6erspan", "vxlan", "geneve", "l2tpeth"};

// Whether any of a pf rule's interface names is a macOS tunnel's.
bool namesTunnel(const std::vector<std::string>& names);

// The interface names an nft rule matches for a pf rule's interfaces: the names themselves, and
// the Linux tunnel patterns when any of them names a macOS tunnel.
std::vector<std::string> linuxInterfaces(const std::vector<std::string>& names);

// The interface matches of one nft rule each for a pf rule's interfaces, on the incoming
// ("i") or outgoing ("o") side: the names, and for a tunnel also the types and kinds above.
std::vector<std::string> interfaceMatches(const std::vector<std::string>& names, char side);

// The nft script for the state: it always deletes the previous table, and defines a new one
// when pf is enabled and some rule applies. Rules of anchors that the main ruleset references
// are evaluated at the place of the reference; quick rules decide at once, in order, and among
// the others the last match decides, as in pf. As in pf, a packet that this machine routes for
// another (a container's, a virtual machine's) passes the inbound rules on the interface it
// came in on and then the outbound rules on the one it leaves by.
std::string renderNft(const PfState& state);

} // namespace pfctl
