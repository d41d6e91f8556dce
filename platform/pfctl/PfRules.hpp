#pragma once

// The part of the pf rule language that this pfctl understands: tables, pass and block rules with
// direction, quick, interfaces, address family, protocols, addresses (any, a table, networks)
// and ports, and in the main configuration anchor references and load-anchor lines. Rules are
// kept as parsed records and written back in one canonical text form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pfctl {

// An IPv4 or IPv6 network, host bits cleared.
struct Network {
    bool v6 = false;
    std::string address; // numeric text of the network address
    int prefix = 32;     // 32 or 128 for a single host

    std::string text() const; // "1.2.3.4", "10.0.0.0/8", "2001:db8::/32"
    bool operator==(const Network&) const = default;
};

// Reads "1.2.3.4", "1.2.3.0/24", "2001:db8::1", "2001:db8::/32".
std::optional<Network> parseNetwork(std::string_view text);

struct Table {
    std::string name;
    std::vector<Network> entries;
    bool operator==(const Table&) const = default;
};

struct Address {
    enum class Kind { any, table, networks };
    Kind kind = Kind::any;
    std::string table;             // for Kind::table
    std::vector<Network> networks; // for Kind::networks
    bool operator==(const Address&) const = default;
};

struct Rule {
    enum class Action { pass, block };
    enum class Direction { any, in, out };
    enum class Family { any, inet, inet6 };

    Action action = Action::block;
    bool returnAction = false; // "block return" instead of "block drop"
    Direction direction = Direction::any;
    bool quick = false;
    std::vector<std::string> interfaces;
    Family family = Family::any;
    std::vector<std::string> protocols; // tcp, udp, icmp, icmp6
    Address from;
    std::vector<std::uint16_t> fromPorts;
    Address to;
    std::vector<std::uint16_t> toPorts;

    std::string text() const;
    bool operator==(const Rule&) const = default;
};

// An anchor's contents, or the main ruleset's own tables and rules.
struct Ruleset {
    std::vector<Table> tables;
    std::vector<Rule> rules;

    const Table* table(std::string_view name) const;
    // Table lines, then rule lines, each ending in a line feed.
    std::string text() const;
    bool operator==(const Ruleset&) const = default;
};

// One entry of the main ruleset, in evaluation order: a rule, or a reference to an anchor
// whose rules are evaluated at this place.
struct MainItem {
    std::variant<Rule, std::string> value; // the string is an anchor name
    bool operator==(const MainItem&) const = default;
};

struct MainConfig {
    std::vector<Table> tables;
    std::vector<MainItem> items;
    std::vector<std::pair<std::string, std::string>> loads; // anchor name, file path

    std::string text() const; // tables, then items; load lines are not part of the ruleset
    bool operator==(const MainConfig&) const = default;
};

struct ParseError {
    int line = 0;
    std::string reason;
};

template <class T>
using Parsed = std::variant<T, ParseError>;

// An anchor file: tables and rules; comments and empty lines.
Parsed<Ruleset> parseRuleset(std::string_view text);

// The main configuration: tables, rules, anchor references and load-anchor lines. The other
// anchor kinds (scrub-anchor, nat-anchor, rdr-anchor, dummynet-anchor) are accepted and have no
// filtering effect.
Parsed<MainConfig> parseMain(std::string_view text);

} // namespace pfctl
