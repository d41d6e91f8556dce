#include "NftMirror.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace pfctl {
namespace {

struct Sets {
    // One pair of nft sets (IPv4, IPv6) per pf table, named in order of first use.
    std::vector<std::pair<std::string, const Table*>> used; // nft base name, pf table (may be null)
    std::map<std::string, std::string> names;               // "anchor\ntable" -> nft base name
};

// A rule together with the ruleset whose tables it refers to.
struct Placed {
    const Rule* rule;
    const std::vector<Table>* tables;
    std::string scope; // anchor name, empty for the main ruleset
};

const Table* findTable(const std::vector<Table>& tables, const std::string& name) {
    for (const Table& table : tables) {
        if (table.name == name) {
            return &table;
        }
    }
    return nullptr;
}

std::string setName(Sets& sets, const Placed& placed, const std::string& table) {
    const std::string key = placed.scope + "\n" + table;
    const auto found = sets.names.find(key);
    if (found != sets.names.end()) {
        return found->second;
    }
    std::string name = "t";
    name += std::to_string(sets.used.size());
    sets.names.emplace(key, name);
    sets.used.emplace_back(name, findTable(*placed.tables, table));
    return name;
}

bool namedLike(std::string_view name, std::string_view family) {
    if (!name.starts_with(family)) {
        return false;
    }
    const std::string_view number = name.substr(family.size());
    return number.find_first_not_of("0123456789") == std::string_view::npos;
}

} // namespace

bool namesTunnel(const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [](const std::string& name) {
        return std::any_of(std::begin(macTunnelFamilies), std::end(macTunnelFamilies),
                           [&](std::string_view family) { return namedLike(name, family); });
    });
}

std::vector<std::string> linuxInterfaces(const std::vector<std::string>& names) {
    std::vector<std::string> result = names;
    if (namesTunnel(names)) {
        for (const std::string_view pattern : linuxTunnelPatterns) {
            if (std::find(result.begin(), result.end(), pattern) == result.end()) {
                result.emplace_back(pattern);
            }
        }
    }
    return result;
}

namespace {

std::string quotedList(const std::vector<std::string>& names) {
    std::string text = "{ ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += i ? ", \"" : "\"";
        text += names[i];
        text += '"';
    }
    return text + " }";
}

} // namespace

std::vector<std::string> interfaceMatches(const std::vector<std::string>& names, char side) {
    const std::string meta = std::string("meta ") + side;
    std::vector<std::string> matches{std::string(1, side) + "ifname " +
                                     quotedList(linuxInterfaces(names))};
    if (namesTunnel(names)) {
        matches.push_back(meta + "iftype { " + std::string(linuxTunnelTypes) + " }");
        // A kind compared with a text no kind has: true for every device that has a kind, and
        // false (as every kind match is) for one without.
        matches.push_back(meta + "iftype " + std::string(linuxTypelessType) + " " + meta +
                          "ifkind != \"-\"");
        matches.push_back(meta + "ifkind " +
                          quotedList({std::begin(linuxTunnelKinds), std::end(linuxTunnelKinds)}));
    }
    return matches;
}

namespace {

// The match on one side of a rule for one address family ("ip" or "ip6"); empty when the
// address does not restrict it. Sets *impossible when the address holds nothing of that family.
std::string addressMatch(Sets& sets, const Placed& placed, const Address& address,
                         const char* direction, bool v6, bool& impossible) {
    const std::string family = v6 ? "ip6" : "ip";
    switch (address.kind) {
    case Address::Kind::any:
        return "";
    case Address::Kind::table:
        return family + " " + direction + " @" + setName(sets, placed, address.table) +
               (v6 ? "_6" : "_4");
    case Address::Kind::networks: {
        std::string elements;
        for (const Network& net : address.networks) {
            if (net.v6 == v6) {
                elements += (elements.empty() ? "" : ", ") + net.text();
            }
        }
        if (elements.empty()) {
            impossible = true;
            return "";
        }
        return family + " " + direction + " { " + elements + " }";
    }
    }
    return "";
}

std::string portMatch(const std::string& protocol, const char* field,
                      const std::vector<std::uint16_t>& ports) {
    if (ports.empty()) {
        return "";
    }
    std::string list;
    for (const std::uint16_t port : ports) {
        list += (list.empty() ? "" : ", ") + std::to_string(port);
    }
    return protocol + " " + field + " { " + list + " }";
}

void append(std::string& rule, const std::string& part) {
    if (!part.empty()) {
        rule += (rule.empty() ? "" : " ") + part;
    }
}

bool usesAddresses(const Rule& rule) {
    return rule.from.kind != Address::Kind::any || rule.to.kind != Address::Kind::any;
}

// What an nft rule does with a packet that a pf rule matches. `pass` is the verdict of a pass
// rule: "accept" in a base chain, "return" where the outbound rules are still to come.
std::string verdict(const Rule& rule, const char* pass) {
    return rule.action == Rule::Action::pass ? pass : (rule.returnAction ? "reject" : "drop");
}

// The matches of the nft rules of one pf rule for the packets of one direction, leaving by an
// interface (output) or coming in on one; each is a rule once its verdict is appended.
std::vector<std::string> translate(Sets& sets, const Placed& placed, bool output) {
    const Rule& rule = *placed.rule;
    std::vector<std::string> lines;
    // Address families to write: pinned by the rule, needed by its addresses, or none at all.
    std::vector<int> families;
    if (rule.family == Rule::Family::inet) {
        families = {4};
    } else if (rule.family == Rule::Family::inet6) {
        families = {6};
    } else if (usesAddresses(rule)) {
        families = {4, 6};
    } else {
        families = {0};
    }
    std::vector<std::string> protocols = rule.protocols;
    if (protocols.empty()) {
        protocols.push_back("");
    }
    const std::vector<std::string> interfaces =
        rule.interfaces.empty() ? std::vector<std::string>{""}
                                : interfaceMatches(rule.interfaces, output ? 'o' : 'i');
    for (const int family : families) {
        for (const std::string& protocol : protocols) {
            if ((protocol == "icmp" && family == 6) || (protocol == "icmp6" && family == 4)) {
                continue;
            }
            bool impossible = false;
            std::string match = family == 0   ? ""
                                : family == 4 ? "meta nfproto ipv4"
                                              : "meta nfproto ipv6";
            append(match, addressMatch(sets, placed, rule.from, "saddr", family == 6, impossible));
            append(match, addressMatch(sets, placed, rule.to, "daddr", family == 6, impossible));
            if (impossible) {
                continue;
            }
            if (!protocol.empty()) {
                const std::string l4 = protocol == "icmp6" ? "ipv6-icmp" : protocol;
                append(match, "meta l4proto " + l4);
                append(match, portMatch(protocol, "sport", rule.fromPorts));
                append(match, portMatch(protocol, "dport", rule.toPorts));
            }
            // A rule on ports is about the connection that is made to (or from) those ports, in
            // the direction it was made: a reply to one of this machine's own connections,
            // which leave from an ephemeral port that may be any number (51820 among them), is
            // no such connection. On Linux a local resolver's answer passes through the output
            // chain. So such a rule matches packets in the original direction of their
            // connection, and packets that conntrack does not follow.
            const bool onPorts =
                !protocol.empty() && (!rule.toPorts.empty() || !rule.fromPorts.empty());
            for (const std::string& interface : interfaces) {
                std::string line = interface;
                append(line, match);
                if (onPorts) {
                    lines.push_back("ct direction original " + line);
                    lines.push_back("ct state untracked " + line);
                } else {
                    lines.push_back(line);
                }
            }
        }
    }
    return lines;
}

// One rule of a chain: its matches (none: every packet) and its verdict.
std::string chainRule(const std::string& matches, const std::string& verdict) {
    return "        " + (matches.empty() ? verdict : matches + " " + verdict) + "\n";
}

// The rules in pf's evaluation order: the main ruleset with each referenced anchor's rules at
// the place of its reference.
std::vector<Placed> evaluationOrder(const PfState& state) {
    std::vector<Placed> order;
    for (const MainItem& item : state.main.items) {
        if (const auto* rule = std::get_if<Rule>(&item.value)) {
            order.push_back({rule, &state.main.tables, ""});
            continue;
        }
        const auto anchor = state.anchors.find(std::get<std::string>(item.value));
        if (anchor == state.anchors.end()) {
            continue;
        }
        for (const Rule& rule : anchor->second.rules) {
            order.push_back({&rule, &anchor->second.tables, anchor->first});
        }
    }
    return order;
}

std::string setDefinition(const std::string& name, const Table* table, bool v6) {
    std::string text = "    set " + name + (v6 ? "_6" : "_4") + " {\n        type " +
                       (v6 ? "ipv6_addr" : "ipv4_addr") + "\n        flags interval\n" +
                       "        auto-merge\n";
    std::string elements;
    if (table != nullptr) {
        for (const Network& net : table->entries) {
            if (net.v6 == v6) {
                elements += (elements.empty() ? "" : ", ") + net.text();
            }
        }
    }
    if (!elements.empty()) {
        text += "        elements = { " + elements + " }\n";
    }
    return text + "    }\n";
}

} // namespace

std::string renderNft(const PfState& state) {
    // Creating the table first makes the delete valid whether or not it existed.
    std::string script =
        std::string("table ") + mirrorTable + " {}\ndelete table " + mirrorTable + "\n";
    if (!state.enabled) {
        return script;
    }
    // pf: quick rules decide at once, in order; of the others the last match decides. So the
    // quick rules come first in order, then the others in reverse order, each with its verdict.
    const std::vector<Placed> order = evaluationOrder(state);
    std::vector<Placed> arranged;
    for (const Placed& placed : order) {
        if (placed.rule->quick) {
            arranged.push_back(placed);
        }
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (!it->rule->quick) {
            arranged.push_back(*it);
        }
    }
    Sets sets;
    std::string input;
    std::string output;
    std::string forwardIn;
    for (const Placed& placed : arranged) {
        const Rule::Direction direction = placed.rule->direction;
        if (direction != Rule::Direction::in) {
            for (const std::string& matches : translate(sets, placed, true)) {
                output += chainRule(matches, verdict(*placed.rule, "accept"));
            }
        }
        if (direction != Rule::Direction::out) {
            for (const std::string& matches : translate(sets, placed, false)) {
                input += chainRule(matches, verdict(*placed.rule, "accept"));
                forwardIn += chainRule(matches, verdict(*placed.rule, "return"));
            }
        }
    }
    if (input.empty() && output.empty()) {
        return script;
    }
    script += std::string("table ") + mirrorTable + " {\n";
    for (const auto& [name, table] : sets.used) {
        script += setDefinition(name, table, false);
        script += setDefinition(name, table, true);
    }
    script += "    chain input {\n        type filter hook input priority 0; policy accept;\n" +
              input + "    }\n";
    script += "    chain output {\n        type filter hook output priority 0; policy accept;\n" +
              output + "    }\n";
    // A routed packet: the inbound rules (a pass returns to go on), then the outbound ones.
    script += "    chain forward_in {\n" + forwardIn + "    }\n";
    script += "    chain forward {\n        type filter hook forward priority 0; policy accept;\n"
              "        jump forward_in\n" +
              output + "    }\n";
    return script + "}\n";
}

} // namespace pfctl
