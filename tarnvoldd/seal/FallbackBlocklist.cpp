/*
 * Keeps a built-in copy of five list files as constant text and makes each one available by its
 * file name. Each text is a set of entries joined by line feeds. contents() builds the name and
 * text pairs once, on its first call, and every later call returns that same vector. text()
 * searches that vector for a name. Because the views point at string literals, which last for the
 * whole run, every view returned stays valid for the life of the program.
 */
#include "seal/FallbackBlocklist.hpp"

namespace tarnvold::FallbackBlocklist {
namespace {

// Prediction markets, crypto casinos, sportsbooks, online casinos and poker rooms.
constexpr std::string_view domains =
    "# Compiled-in fallback. Restored because the on-disk blocklist was destroyed.\n"
    "polymarket.com\n"
    "kalshi.com\n"
    "predictit.org\n"
    "manifold.markets\n"
    "smarkets.com\n"
    "stake.com\n"
    "roobet.com\n"
    "bc.game\n"
    "rollbit.com\n"
    "bitstarz.com\n"
    "duelbits.com\n"
    "draftkings.com\n"
    "fanduel.com\n"
    "bet365.com\n"
    "williamhill.com\n"
    "betmgm.com\n"
    "pinnacle.com\n"
    "bovada.lv\n"
    "betway.com\n"
    "unibet.com\n"
    "888casino.com\n"
    "leovegas.com\n"
    "casumo.com\n"
    "pokerstars.com\n"
    "ggpoker.com\n"
    "partypoker.com\n"
    "wsop.com";

// Each entry here is a single label with no dot, unlike the full host names in the domains list.
constexpr std::string_view prefixes = "www\n"
                                      "api\n"
                                      "app\n"
                                      "m\n"
                                      "static\n"
                                      "cdn\n"
                                      "live\n"
                                      "play\n"
                                      "casino\n"
                                      "sports\n"
                                      "bet\n"
                                      "clob\n"
                                      "gamma-api\n"
                                      "data-api\n"
                                      "trade\n"
                                      "markets";

// Public DNS resolvers, blocked on the encrypted-DNS ports.
constexpr std::string_view doh = "1.1.1.1\n"
                                 "1.0.0.1\n"
                                 "8.8.8.8\n"
                                 "8.8.4.4\n"
                                 "9.9.9.9\n"
                                 "149.112.112.112\n"
                                 "208.67.222.222\n"
                                 "208.67.220.220\n"
                                 "94.140.14.14\n"
                                 "94.140.15.15\n"
                                 "45.90.28.0/24\n"
                                 "45.90.30.0/24\n"
                                 "76.76.2.0/24\n"
                                 "194.242.2.0/24\n"
                                 "77.88.8.8";

// Tor directory authorities.
constexpr std::string_view cidrs = "128.31.0.39/32\n"
                                   "86.59.21.38/32\n"
                                   "45.66.33.45/32\n"
                                   "131.188.40.189/32\n"
                                   "193.23.244.244/32\n"
                                   "171.25.193.9/32\n"
                                   "154.35.175.225/32\n"
                                   "199.58.81.140/32\n"
                                   "204.13.164.118/32";

// Entries may contain spaces or end in ".app". Here only line feeds separate entries, so "Mullvad
// VPN" stays one entry.
constexpr std::string_view processes = "Tor Browser.app\n"
                                       "NordVPN\n"
                                       "ExpressVPN\n"
                                       "ProtonVPN\n"
                                       "Surfshark\n"
                                       "Mullvad VPN\n"
                                       "WireGuard.app\n"
                                       "openvpn\n"
                                       "Tunnelblick\n"
                                       "shadowsocks\n"
                                       "v2ray\n"
                                       "xray-core\n"
                                       "sing-box\n"
                                       "clash\n"
                                       "Cloudflare WARP";

} // namespace

const std::vector<File>& contents() {
    // A function-local static is initialised once, even when several threads make the first call
    // together. The Files only refer to the literals above and copy none of their text.
    static const std::vector<File> files{{"domains.txt", domains},
                                         {"prefixes.txt", prefixes},
                                         {"doh.txt", doh},
                                         {"cidrs.txt", cidrs},
                                         {"processes.txt", processes}};
    // Callers get a reference rather than a copy. It stays valid after the call because the vector
    // is static.
    return files;
}

// Runs a linear, exact and case-sensitive comparison over the five names. For example, "doh.txt"
// gives the resolver list, but "Doh.txt" or "doh" gives nothing.
std::optional<std::string_view> text(std::string_view name) {
    for (const File& file : contents()) {
        if (file.name == name) {
            return file.text;
        }
    }
    // Reached for any name outside the five, including an empty name. Callers must treat this as
    // "not a list" and not as an empty list.
    return std::nullopt;
}

} // namespace tarnvold::FallbackBlocklist
