#include "layers/packetfilter/PacketFilter.hpp"

#include "Files.hpp"
#include "NftMirror.hpp"
#include "NftTable.hpp"
#include "Paths.hpp"
#include "PfConfiguration.hpp"
#include "PfRules.hpp"
#include "Shell.hpp"
#include "Text.hpp"
#include "support/Log.hpp"
#include "support/ManagedBlock.hpp"
#include "support/OwnedFiles.hpp"
#include "support/Transfers.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <chrono>
#include <filesystem>
#ifndef __APPLE__
#endif
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tuple>

namespace tarnvold::PacketFilter {
namespace {

constexpr const char* pfctlPath = "/sbin/pfctl";
constexpr double pfctlTimeout = 30;
constexpr auto cacheLifetime = std::chrono::seconds(3600);
constexpr std::string_view enabledText = "Status: Enabled";

CommandResult pfctl(const Installation& installation, const std::vector<std::string>& arguments) {
    return Shell::run(installation.path(pfctlPath), arguments, pfctlTimeout);
}

// The loaded anchor does its work: it holds block rules.
bool blocks(const Memory::Loaded& loaded) {
    return loaded.anchor.find("block") != std::string::npos;
}

// "pfctl -s info": whether pf is enabled and doing its work. pfctl may add a line saying that
// the rules in force had been changed under it and that it put them back ("Mirror: restored:
// WHAT"), which is a finding, or that they are not in force ("Mirror: not enforced: WHAT"). A
// check that is no witness (findings is null) goes by the status line alone.
bool enabled(const Installation& installation, Findings* findings) {
    const bool witness = findings != nullptr;
    const CommandResult result = pfctl(installation, {"-s", "info"});
    bool enabled = false;
    bool enforced = true;
    for (std::size_t at = 0; at < result.stdout.size();) {
        const std::size_t end = std::min(result.stdout.find('\n', at), result.stdout.size());
        const std::string_view line = std::string_view(result.stdout).substr(at, end - at);
        constexpr std::string_view restored = "Mirror: restored: ";
        // pfctl says more on this line than the words themselves ("Status: Enabled for 0 days
        // 00:12:34  Debug: Urgent").
        if (line.find(enabledText) != std::string_view::npos) {
            enabled = true;
        } else if (witness && line.starts_with(restored)) {
            findings->push_back("packet filter: " + std::string(line.substr(restored.size())) +
                                "; restored");
        } else if (witness && line.starts_with("Mirror: not enforced")) {
            enforced = false;
        }
        at = end + 1;
    }
    return enabled && enforced;
}

std::string mainRules(const Installation& installation) {
    return pfctl(installation, {"-s", "rules"}).stdout;
}

std::string anchorRules(const Installation& installation) {
    return pfctl(installation, {"-a", std::string(Paths::pfAnchorName), "-s", "rules"}).stdout;
}

std::string pfConfBlock() {
    return std::string(pfConfBegin) + "\n" + "anchor \"" + std::string(Paths::pfAnchorName) +
           "\"\n" + "load anchor \"" + std::string(Paths::pfAnchorName) + "\" from \"" +
           std::string(Paths::pfAnchor) + "\"\n" + std::string(pfConfEnd) + "\n";
}

#ifndef __APPLE__
// On Linux pf is a stand-in over nftables and /sbin/pfctl a file that root can replace, so its
// words are no witness of what is enforced. The daemon translates /etc/pf.conf and the anchor it
// wrote the way pfctl does, has nftables list that translation in a network namespace of its
// own, and compares the listing with the table the kernel holds.

// The nftables script that "pfctl -f /etc/pf.conf" makes of the configuration as it stands,
// with anchor as the text of the daemon's own anchor; nothing when pfctl could not load it.
std::optional<std::string> translation(const Installation& installation,
                                       const std::string& anchor) {
    const std::string conf = installation.path(Paths::pfConf);
    const auto text = Files::read(conf);
    if (!text) {
        return std::nullopt;
    }
    const std::string anchorPath = installation.path(Paths::pfAnchor);
    pfctl::PfState state;
    state.enabled = true;
    auto loaded = pfctl::loadConfiguration(
        std::move(state), conf, *text, [&](const std::string& path) -> std::optional<std::string> {
            if (path == anchorPath) {
                return anchor;
            }
            return Files::read(path);
        });
    if (std::holds_alternative<pfctl::LoadFailure>(loaded)) {
        return std::nullopt;
    }
    return pfctl::renderNft(std::get<pfctl::PfState>(loaded));
}

std::optional<std::string> expectedListing(Memory& memory, const std::string& script) {
    auto& cache = memory.expected;
    if (!cache || cache->script != script) {
        std::string error;
        cache = Memory::Expected{script, pfctl::NftTable::listingOf(script, error)};
        if (!cache->listing) {
            Log::error("packet filter: cannot work out what nftables must hold: " + error);
        }
    }
    return cache->listing;
}

bool anchorBlocks(const std::string& anchor) {
    return anchor.find("\nblock ") != std::string::npos;
}
#endif

} // namespace

bool isAddressOrNetwork(std::string_view entry) {
    const std::size_t slash = entry.find('/');
    const std::string address(entry.substr(0, slash));
    const bool v6 = address.find(':') != std::string::npos;
    unsigned char bytes[16];
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) {
        return false;
    }
    if (slash == std::string_view::npos) {
        return true;
    }
    const std::string_view prefix = entry.substr(slash + 1);
    int bits = 0;
    const auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
    return !prefix.empty() && error == std::errc() && end == prefix.data() + prefix.size() &&
           bits >= 0 && bits <= (v6 ? 128 : 32);
}

std::optional<std::vector<std::string>> lookUpInDns(const std::string& host) {
    return Transfers::lookUp(host);
}

std::vector<std::string> resolve(Memory& memory, const std::optional<std::string>& host,
                                 const Lookup& lookUp, std::chrono::steady_clock::time_point now) {
    if (!host || host->empty()) {
        return {};
    }
    auto& cache = memory.resolved;
    const bool known = cache && cache->host == *host;
    if (known && now - cache->when < cacheLifetime) {
        return cache->addresses;
    }
    const auto addresses = lookUp(*host);
    if (!addresses) {
        return known ? cache->addresses : std::vector<std::string>{};
    }
    if (known && cache->addresses != *addresses) {
        Log::info(*host + " now resolves to " + Text::join(*addresses, ", ") + " (was " +
                  Text::join(cache->addresses, ", ") + ")");
    }
    cache = Memory::Resolution{*host, *addresses, now};
    return *addresses;
}

namespace {

// Whether address lies in network; both as pfctl reads them, which clears a network's host bits.
bool contains(const pfctl::Network& network, const pfctl::Network& address) {
    if (network.v6 != address.v6) {
        return false;
    }
    const auto masked = pfctl::parseNetwork(address.address + "/" + std::to_string(network.prefix));
    return masked && masked->address == network.address;
}

// An IPv4 address written as IPv6 (::ffff:a.b.c.d, ::a.b.c.d): a connection to it is an IPv4
// connection, which no IPv6 table entry describes.
bool carriesIPv4(const pfctl::Network& address) {
    const auto mapped = pfctl::parseNetwork("::ffff:0:0/96");
    const auto compatible = pfctl::parseNetwork("::/96");
    return contains(*mapped, address) ||
           (contains(*compatible, address) && address.address != "::");
}

} // namespace

std::vector<std::string> passableTelemetryAddresses(Memory& memory, const std::string& host,
                                                    const std::vector<std::string>& addresses,
                                                    const Blocklist& blocklist,
                                                    Findings& findings) {
    std::vector<pfctl::Network> listed;
    for (const auto* list : {&blocklist.cidrs, &blocklist.dohTargets}) {
        for (const std::string& entry : *list) {
            if (auto network = pfctl::parseNetwork(entry)) {
                listed.push_back(std::move(*network));
            }
        }
    }
    std::vector<std::string> passable;
    for (const std::string& text : addresses) {
        const auto address = pfctl::parseNetwork(text);
        const bool named =
            !address || text.contains('/') || carriesIPv4(*address) ||
            std::any_of(listed.begin(), listed.end(),
                        [&](const pfctl::Network& network) { return contains(network, *address); });
        if (!named) {
            passable.push_back(text);
        } else if (memory.reported.insert("telemetry\n" + host + "\n" + text).second) {
            findings.push_back("telemetry endpoint " + host + " resolved to " + text +
                               ", which the lists block; it is not let through");
        }
    }
    return passable;
}

Tables prepareTables(Memory& memory, const Blocklist& blocklist, const Config& config,
                     Findings& findings, const Lookup& lookUp) {
    // An entry that pf cannot read would make it refuse the whole anchor, and a sealed entry
    // cannot be taken out without the guardian: such entries are left out, the rest enforced.
    const auto split = [&memory](const std::vector<std::string>& entries, bool v6,
                                 const char* file) {
        std::vector<std::string> part;
        for (const std::string& entry : entries) {
            if (!isAddressOrNetwork(entry)) {
                if (!v6 && memory.reported.insert(std::string(file) + "\n" + entry).second) {
                    Log::error(std::string("ignoring ") + file +
                               " entry that is not an address or network: " + entry);
                }
            } else if ((entry.find(':') != std::string::npos) == v6) {
                part.push_back(entry);
            }
        }
        return part;
    };
    Tables tables;
    tables.v4 = split(blocklist.cidrs, false, "cidrs.txt");
    tables.v6 = split(blocklist.cidrs, true, "cidrs.txt");
    if (config.blockAlternateDNS) {
        tables.doh4 = split(blocklist.dohTargets, false, "doh.txt");
        tables.doh6 = split(blocklist.dohTargets, true, "doh.txt");
    }
    const auto telemetryHost = Text::urlHost(config.telemetryEndpoint);
    if (config.telemetryEnabled && telemetryHost) {
        tables.telemetry = passableTelemetryAddresses(
            memory, *telemetryHost, resolve(memory, telemetryHost, lookUp), blocklist, findings);
    }
    return tables;
}

std::string renderAnchor(const Tables& tables, const Config& config) {
    const auto& [v4, v6, doh4, doh6, telemetry] = tables;
    std::vector<std::string> lines{
        "# Generated by tarnvoldd. Hand edits are overwritten on the next tick.", ""};
    const auto table = [&](const char* name, const std::vector<std::string>& entries) {
        if (!entries.empty()) {
            lines.push_back(std::string("table <") + name + "> persist { " +
                            Text::join(entries, ", ") + " }");
        }
    };
    table("bm_v4", v4);
    table("bm_v6", v6);
    table("bm_doh4", doh4);
    table("bm_doh6", doh6);
    table("bm_telemetry", telemetry);
    lines.emplace_back("");
    if (!telemetry.empty()) {
        lines.emplace_back("pass out quick proto tcp from any to <bm_telemetry> port 443");
    }
    if (!v4.empty()) {
        lines.emplace_back("block drop out quick inet from any to <bm_v4>");
    }
    if (!v6.empty()) {
        lines.emplace_back("block drop out quick inet6 from any to <bm_v6>");
    }
    if (config.blockAlternateDNS) {
        lines.insert(lines.end(),
                     {"", "# Public resolvers, blocked ONLY on the encrypted-DNS ports.", "#",
                      "# Port 53 must stay open to these addresses. The machine's own resolver is",
                      "# very often 8.8.8.8 or 1.1.1.1, and blocking the whole host takes DNS down",
                      "# system-wide \u2014 every site stops loading, not just the blocked ones. "
                      "Plain",
                      "# DNS on 53 is not a bypass anyway: the system resolver consults /etc/hosts",
                      "# first. Only DoH/DoT sidesteps the hosts file, so only 443 and 853 are "
                      "cut."});
        for (const auto& [family, name, entries] :
             {std::tuple{"inet", "bm_doh4", doh4}, std::tuple{"inet6", "bm_doh6", doh6}}) {
            if (entries.empty()) {
                continue;
            }
            for (const char* protocol : {"tcp", "udp"}) {
                lines.push_back(std::string("block drop out quick ") + family + " proto " +
                                protocol + " from any to <" + name + "> port { 443, 853 }");
            }
        }
        lines.insert(lines.end(),
                     {"", "# DNS-over-TLS anywhere. Nothing legitimate on this machine speaks 853.",
                      "block drop out quick proto tcp from any to any port 853"});
    }
    if (config.blockVPNPorts) {
        lines.insert(lines.end(),
                     {"", "# VPN control and data planes.",
                      "block drop out quick proto udp from any to any port { 500, 4500, 1194, "
                      "1701, 51820 }",
                      "block drop out quick proto tcp from any to any port { 1194, 1723, 9001, "
                      "9030, 9050, 9051 }"});
    }
    if (config.blockTunnelInterfaces) {
        std::vector<std::string> interfaces;
        for (int i = 0; i <= 15; ++i) {
            interfaces.push_back("utun" + std::to_string(i));
        }
        interfaces.insert(interfaces.end(), {"ipsec0", "ppp0", "gpd0"});
        lines.insert(lines.end(),
                     {"",
                      "# Any tunnel at all. Also takes out iCloud Private Relay, which is a "
                      "bypass.",
                      "block drop quick on { " + Text::join(interfaces, " ") + " }"});
    }
    lines.emplace_back("");
    return Text::join(lines, "\n");
}

namespace {

// Whether a line of pf.conf begins a filter rule.
bool startsFilterRule(std::string_view line) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        return false;
    }
    const std::string_view rest = line.substr(start);
    const std::string_view word = rest.substr(0, rest.find_first_of(" \t\""));
    return word == "pass" || word == "block" || word == "match" || word == "antispoof" ||
           word == "anchor";
}

// Where the first filter rule outside the managed block begins (its line's first character);
// a line that continues the one before ("\" at its end) begins nothing.
std::optional<std::size_t> firstFilterRule(std::string_view text,
                                           const std::optional<Text::Span>& block) {
    bool continued = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        const bool ours = block && at >= block->begin && at < block->end;
        if (!ours && !continued && startsFilterRule(line)) {
            return at;
        }
        continued = line.ends_with('\\');
        at = end + 1;
    }
    return std::nullopt;
}

} // namespace

Reference ensureAnchorReferenced(const Installation& installation, Findings& findings) {
    const std::string path = installation.path(Paths::pfConf);
    // The owner's configuration is not lost for the sake of four lines.
    const auto bytes = OwnedFiles::readText(path, "pf.conf update failed", findings);
    if (!bytes) {
        return Reference::failed;
    }
    constexpr ManagedBlock managed(pfConfBegin, pfConfEnd);
    const std::string block = pfConfBlock();
    // The block counts only when it stands whole, line for line: a commented-out, edited or
    // deleted line of it leaves the anchor unloaded after the next flush.
    const bool whole =
        managed.extract(*bytes) == std::string_view(block).substr(0, block.size() - 1);
    const auto span = managed.locate(*bytes);
    const auto ownersFirst = firstFilterRule(*bytes, span);
    if (whole && (!ownersFirst || span->begin < *ownersFirst)) {
        return Reference::inPlace;
    }
    // The block goes, its line feed with it, and the whole one comes back right before the
    // owner's first filter rule, or after the owner's last line.
    std::string text = managed.replacing(*bytes, std::nullopt);
    if (span && span->begin < text.size() && text[span->begin] == '\n') {
        text.erase(span->begin, 1);
    }
    if (const auto first = firstFilterRule(text, std::nullopt)) {
        text.insert(*first, block);
    } else {
        if (!text.empty() && text.back() != '\n') {
            text.push_back('\n');
        }
        text += block;
    }
    const auto written =
        OwnedFiles::replace(path, text, {.mode = 0644, .rootOwned = true}, findings);
    if (!written) {
        Log::error("pf.conf update failed: " + written.error().description);
        return Reference::failed;
    }
    return whole ? Reference::putAhead : Reference::restored;
}

namespace {

// Enables pf when needed, reloads /etc/pf.conf and remembers the rules then in force, with
// anchor as the anchor file's text this process wrote. True when pf is enabled and the loaded
// anchor blocks. findings, where given, takes what pfctl says it restored.
bool reload(Memory& memory, const Installation& installation, const std::string& anchor,
            Findings* findings) {
    bool on = true;
    if (!enabled(installation, findings)) {
        const CommandResult enable = pfctl(installation, {"-E"});
        if (enable.status != 0 && enable.stderr.find("already enabled") == std::string::npos) {
            Log::error("pfctl -E failed: " + enable.stderr);
            on = false;
        }
    }
    auto& loaded = memory.loaded;
    loaded.reset();
    const CommandResult load = pfctl(installation, {"-f", installation.path(Paths::pfConf)});
    if (load.status != 0) {
        Log::error("pfctl -f failed: " + load.stderr);
        return false;
    }
    // The anchor this process wrote, not what the file holds now: an edit that lands between
    // the write and the load is still someone else's.
    loaded = Memory::Loaded{mainRules(installation), anchorRules(installation), anchor};
    return on && blocks(*loaded);
}

} // namespace

#ifndef __APPLE__
namespace {

// The kernel holds the translation, or is made to: pfctl loads /etc/pf.conf again, and what the
// kernel then holds decides. A table that differs from a translation the kernel held before is
// tampering; a new translation (a list grew, pf.conf was mended) is loaded without a word.
bool enforceInKernel(Memory& memory, const Installation& installation, const std::string& anchor,
                     const std::string& script, const std::string& expected, Findings& findings) {
    auto& held = memory.heldScript;
    if (pfctl::NftTable::listing() == expected) {
        held = script;
        return anchorBlocks(anchor);
    }
    const bool tampered = held && *held == script;
    held.reset();
    reload(memory, installation, anchor, nullptr);
    // Said to be loaded again only once the kernel is read holding it.
    const bool holds = pfctl::NftTable::listing() == expected;
    const std::string what = std::string("packet filter: the kernel no longer held the rules "
                                         "(nftables table ") +
                             pfctl::mirrorTable + " was changed or deleted); ";
    if (tampered) {
        findings.push_back(what + (holds ? "loaded again" : "could not be loaded again"));
    }
    if (!holds) {
        Log::error("packet filter: after pfctl -f the kernel does not hold the rules of " +
                   installation.path(Paths::pfConf));
        return false;
    }
    held = script;
    return anchorBlocks(anchor);
}

} // namespace
#endif

namespace {

// Puts the anchor file in place where it differs from anchor. Whether it wrote it.
bool writeAnchor(const Memory& memory, const Installation& installation, const std::string& anchor,
                 Findings& findings) {
    const std::string path = installation.path(Paths::pfAnchor);
    const std::string directory = std::filesystem::path(path).parent_path().string();
    if (Files::makeWay(directory, true)) {
        ::mkdir(directory.c_str(), 0755);
    }
    Files::makeWay(path);
    if (Files::read(path).value_or("") == anchor) {
        return false;
    }
    const auto written =
        OwnedFiles::replace(path, anchor, {.mode = 0644, .rootOwned = true}, findings);
    if (memory.loaded && memory.loaded->anchorFile == anchor) {
        findings.push_back(path + " was changed; " + OwnedFiles::restored(written));
    }
    return true;
}

// What pf enforces, as pfctl reports it: pf switched off, its main ruleset flushed or loaded
// from another file, the anchor flushed or filled with other rules. One pfctl run each, in that
// order; the first difference loads /etc/pf.conf again, as does a change of the files.
bool enforceThroughPfctl(Memory& memory, const Installation& installation,
                         const std::string& anchor, bool filesChanged, Findings& findings) {
    const auto& loaded = memory.loaded;
    if (!enabled(installation, &findings)) {
        if (loaded) {
            findings.push_back("pf was disabled; enabled again");
        }
        return reload(memory, installation, anchor, &findings);
    }
    if (filesChanged || !loaded) {
        return reload(memory, installation, anchor, &findings);
    }
    if (mainRules(installation) != loaded->main) {
        findings.push_back("pf's main ruleset was flushed or replaced; " +
                           installation.path(Paths::pfConf) + " loaded again");
        return reload(memory, installation, anchor, &findings);
    }
    if (anchorRules(installation) != loaded->anchor) {
        findings.push_back("pf anchor \"" + std::string(Paths::pfAnchorName) +
                           "\" was flushed or changed; loaded again");
        return reload(memory, installation, anchor, &findings);
    }
    return blocks(*loaded);
}

} // namespace

Applied apply(Memory& memory, const Installation& installation, const Blocklist& blocklist,
              const Config& config) {
    Applied applied;
    const Tables tables = prepareTables(memory, blocklist, config, applied.findings, memory.lookUp);
    const std::string anchor = renderAnchor(tables, config);
    // Until this process has loaded the rules once, a difference may be its own doing (a first
    // start, a list that grew) and is no finding.
    const bool written = writeAnchor(memory, installation, anchor, applied.findings);
    const Reference reference = ensureAnchorReferenced(installation, applied.findings);
    const bool referenced = reference == Reference::restored || reference == Reference::putAhead;
    if (referenced && memory.loaded) {
        applied.findings.push_back(
            installation.path(Paths::pfConf) +
            (reference == Reference::putAhead
                 ? ": the anchor reference stood after the owner's filter rules; put ahead of them"
                 : ": the anchor reference was missing or altered; restored"));
    }
#ifndef __APPLE__
    if (installation.root().empty()) {
        // Whatever pf.conf says (even what cannot be translated), and whatever else the kernel
        // holds.
        const bool final = FinalDrops::enforce(
            memory.finalDrops, FinalDrops::script(tables, config), applied.findings);
        FinalDrops::reportRewrites(memory.finalDrops, tables, applied.findings);
        const auto script = translation(installation, anchor);
        const auto expected = script ? expectedListing(memory, *script) : std::nullopt;
        const bool pf = expected ? enforceInKernel(memory, installation, anchor, *script, *expected,
                                                   applied.findings)
                                 : enforceThroughPfctl(memory, installation, anchor,
                                                       written || referenced, applied.findings);
        applied.enforcing = pf && final;
        return applied;
    }
#endif
    applied.enforcing =
        enforceThroughPfctl(memory, installation, anchor, written || referenced, applied.findings);
    return applied;
}

Findings remove(Memory& memory, const Installation& installation) {
    memory.loaded.reset();
#ifndef __APPLE__
    memory.heldScript.reset();
    if (installation.root().empty()) {
        FinalDrops::remove(memory.finalDrops);
    }
#endif
    Findings findings;
    [[maybe_unused]] const auto ignored = OwnedFiles::replace(
        installation.path(Paths::pfAnchor), "", {.mode = 0644, .rootOwned = true}, findings);
    pfctl(installation, {"-a", std::string(Paths::pfAnchorName), "-F", "all"});
    return findings;
}

} // namespace tarnvold::PacketFilter
