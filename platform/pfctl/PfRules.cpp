#include "PfRules.hpp"

#include "Text.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>

namespace pfctl {
namespace {

// ---- networks ----

bool parsePrefix(std::string_view text, int limit, int& prefix) {
    if (text.empty() || text.size() > 3) {
        return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), prefix);
    return error == std::errc{} && end == text.data() + text.size() && prefix >= 0 &&
           prefix <= limit;
}

void clearHostBits(unsigned char* bytes, std::size_t length, int prefix) {
    for (std::size_t i = 0; i < length; ++i) {
        const int bitsHere = prefix - static_cast<int>(i) * 8;
        if (bitsHere >= 8) {
            continue;
        }
        const unsigned mask = bitsHere <= 0 ? 0u : (0xFFu << (8 - bitsHere)) & 0xFFu;
        bytes[i] = static_cast<unsigned char>(bytes[i] & mask);
    }
}

// ---- tokens ----

struct Token {
    std::string text;
    bool quoted = false;
};

bool isPunctuation(char c) {
    return c == '{' || c == '}' || c == ',' || c == '<' || c == '>' || c == '!';
}

std::optional<std::vector<Token>> tokenize(std::string_view line, std::string& reason) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            const std::size_t close = line.find('"', i + 1);
            if (close == std::string_view::npos) {
                reason = "unterminated quoted string";
                return std::nullopt;
            }
            tokens.push_back({std::string(line.substr(i + 1, close - i - 1)), true});
            i = close + 1;
        } else if (isPunctuation(c)) {
            tokens.push_back({std::string(1, c), false});
            ++i;
        } else {
            std::size_t end = i;
            while (end < line.size() && line[end] != ' ' && line[end] != '\t' &&
                   line[end] != '\r' && line[end] != '#' && line[end] != '"' &&
                   !isPunctuation(line[end])) {
                ++end;
            }
            tokens.push_back({std::string(line.substr(i, end - i)), false});
            i = end;
        }
    }
    return tokens;
}

class SyntaxError {
public:
    explicit SyntaxError(std::string why) : reason(std::move(why)) {}
    std::string reason;
};

// A cursor over one line's tokens.
class Line {
public:
    explicit Line(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    bool atEnd() const { return next_ == tokens_.size(); }
    const Token* peek() const { return atEnd() ? nullptr : &tokens_[next_]; }
    bool peekIs(std::string_view word) const {
        return peek() != nullptr && !peek()->quoted && peek()->text == word;
    }
    bool accept(std::string_view word) {
        if (peekIs(word)) {
            ++next_;
            return true;
        }
        return false;
    }
    void expect(std::string_view word) {
        if (!accept(word)) {
            throw SyntaxError("expected \"" + std::string(word) + "\"" + found());
        }
    }
    std::string word(const char* what) {
        if (atEnd() || (!peek()->quoted && isPunctuation(peek()->text[0]))) {
            throw SyntaxError(std::string("expected ") + what + found());
        }
        return tokens_[next_++].text;
    }
    std::string found() const {
        return atEnd() ? " at the end of the line" : ", found \"" + peek()->text + "\"";
    }
    void expectEnd() {
        if (!atEnd()) {
            throw SyntaxError("unexpected \"" + peek()->text + "\"");
        }
    }

    // A single item, or "{ item [,] item ... }".
    template <class Read>
    void list(Read read) {
        if (!accept("{")) {
            read();
            return;
        }
        bool any = false;
        while (!accept("}")) {
            if (atEnd()) {
                throw SyntaxError("missing \"}\"");
            }
            if (accept(",")) {
                continue;
            }
            read();
            any = true;
        }
        if (!any) {
            throw SyntaxError("empty list");
        }
    }

private:
    std::vector<Token> tokens_;
    std::size_t next_ = 0;
};

bool isName(std::string_view text, bool allowSlashStar) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
                        (allowSlashStar && (c == '/' || c == '*'));
        if (!ok) {
            return false;
        }
    }
    return true;
}

Network network(const std::string& text) {
    if (auto parsed = parseNetwork(text)) {
        return *parsed;
    }
    throw SyntaxError("invalid address \"" + text + "\"");
}

std::uint16_t port(const std::string& text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
        throw SyntaxError("invalid port \"" + text + "\"");
    }
    return static_cast<std::uint16_t>(value);
}

Table parseTable(Line& line) {
    Table table;
    line.expect("<");
    table.name = line.word("a table name");
    if (!isName(table.name, false)) {
        throw SyntaxError("invalid table name \"" + table.name + "\"");
    }
    line.expect(">");
    while (line.accept("persist") || line.accept("const") || line.accept("counters")) {
    }
    if (line.accept("{")) {
        while (!line.accept("}")) {
            if (line.atEnd()) {
                throw SyntaxError("missing \"}\"");
            }
            if (line.accept(",")) {
                continue;
            }
            if (line.peekIs("!")) {
                throw SyntaxError("negated table entries are not supported");
            }
            table.entries.push_back(network(line.word("an address")));
        }
    }
    line.expectEnd();
    return table;
}

Address parseAddress(Line& line) {
    Address address;
    if (line.accept("any")) {
        return address;
    }
    if (line.peekIs("!")) {
        throw SyntaxError("negated addresses are not supported");
    }
    if (line.accept("<")) {
        address.kind = Address::Kind::table;
        address.table = line.word("a table name");
        if (!isName(address.table, false)) {
            throw SyntaxError("invalid table name \"" + address.table + "\"");
        }
        line.expect(">");
        return address;
    }
    address.kind = Address::Kind::networks;
    line.list([&] { address.networks.push_back(network(line.word("an address"))); });
    return address;
}

std::vector<std::uint16_t> parsePorts(Line& line) {
    std::vector<std::uint16_t> ports;
    if (line.accept("port")) {
        line.list([&] { ports.push_back(port(line.word("a port"))); });
    }
    return ports;
}

void checkFamily(const Rule& rule, const Address& address) {
    for (const Network& net : address.networks) {
        if ((rule.family == Rule::Family::inet && net.v6) ||
            (rule.family == Rule::Family::inet6 && !net.v6)) {
            throw SyntaxError("address family mismatch for " + net.text());
        }
    }
}

Rule parseRule(Line& line) {
    Rule rule;
    rule.action = line.accept("pass") ? Rule::Action::pass : Rule::Action::block;
    if (rule.action == Rule::Action::block) {
        line.expect("block");
        if (line.accept("return")) {
            rule.returnAction = true;
        } else {
            line.accept("drop");
        }
    }
    if (line.accept("in")) {
        rule.direction = Rule::Direction::in;
    } else if (line.accept("out")) {
        rule.direction = Rule::Direction::out;
    }
    rule.quick = line.accept("quick");
    if (line.accept("on")) {
        line.list([&] {
            std::string name = line.word("an interface name");
            if (!isName(name, false) || name.size() > 15) {
                throw SyntaxError("invalid interface name \"" + name + "\"");
            }
            rule.interfaces.push_back(std::move(name));
        });
    }
    if (line.accept("inet")) {
        rule.family = Rule::Family::inet;
    } else if (line.accept("inet6")) {
        rule.family = Rule::Family::inet6;
    }
    if (line.accept("proto")) {
        line.list([&] {
            std::string name = line.word("a protocol");
            if (name != "tcp" && name != "udp" && name != "icmp" && name != "icmp6") {
                throw SyntaxError("unknown protocol \"" + name + "\"");
            }
            rule.protocols.push_back(std::move(name));
        });
    }
    if (!line.accept("all") && line.accept("from")) {
        rule.from = parseAddress(line);
        rule.fromPorts = parsePorts(line);
        line.expect("to");
        rule.to = parseAddress(line);
        rule.toPorts = parsePorts(line);
    }
    line.expectEnd();
    if (!rule.fromPorts.empty() || !rule.toPorts.empty()) {
        if (rule.protocols.empty()) {
            throw SyntaxError("port only applies to tcp and udp: name the protocol");
        }
        for (const std::string& protocol : rule.protocols) {
            if (protocol != "tcp" && protocol != "udp") {
                throw SyntaxError("port only applies to tcp and udp");
            }
        }
    }
    checkFamily(rule, rule.from);
    checkFamily(rule, rule.to);
    return rule;
}

std::string anchorName(Line& line) {
    std::string name = line.word("an anchor name");
    if (!isName(name, true)) {
        throw SyntaxError("invalid anchor name \"" + name + "\"");
    }
    return name;
}

void addTable(std::vector<Table>& tables, Table table) {
    for (const Table& existing : tables) {
        if (existing.name == table.name) {
            throw SyntaxError("table <" + table.name + "> defined twice");
        }
    }
    tables.push_back(std::move(table));
}

// Runs parseLine on every line that holds tokens; the first error ends the parse.
template <class Result, class ParseLine>
Parsed<Result> parseLines(std::string_view text, Result result, ParseLine parseLine) {
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::string reason;
        auto tokens = tokenize(raw, reason);
        if (!tokens) {
            return ParseError{number, reason};
        }
        if (tokens->empty()) {
            continue;
        }
        try {
            Line line(std::move(*tokens));
            parseLine(line, result);
        } catch (const SyntaxError& error) {
            return ParseError{number, error.reason};
        }
    }
    return result;
}

std::string listText(const std::vector<std::string>& items, const char* separator) {
    return items.size() == 1 ? items.front() : "{ " + tarnvold::Text::join(items, separator) + " }";
}

std::string addressText(const Address& address) {
    switch (address.kind) {
    case Address::Kind::any:
        return "any";
    case Address::Kind::table:
        return "<" + address.table + ">";
    case Address::Kind::networks: {
        std::vector<std::string> items;
        for (const Network& net : address.networks) {
            items.push_back(net.text());
        }
        return listText(items, ", ");
    }
    }
    return "any";
}

std::string portsText(const std::vector<std::uint16_t>& ports) {
    if (ports.empty()) {
        return "";
    }
    std::vector<std::string> items;
    for (const std::uint16_t number : ports) {
        items.push_back(std::to_string(number));
    }
    return " port " + listText(items, ", ");
}

std::string tableText(const Table& table) {
    std::vector<std::string> entries;
    for (const Network& net : table.entries) {
        entries.push_back(net.text());
    }
    return "table <" + table.name + "> persist { " + tarnvold::Text::join(entries, ", ") +
           (entries.empty() ? "}" : " }");
}

} // namespace

std::optional<Network> parseNetwork(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    Network net;
    unsigned char bytes[16] = {};
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        net.v6 = false;
    } else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        net.v6 = true;
    } else {
        return std::nullopt;
    }
    const int limit = net.v6 ? 128 : 32;
    net.prefix = limit;
    if (slash != std::string_view::npos &&
        !parsePrefix(text.substr(slash + 1), limit, net.prefix)) {
        return std::nullopt;
    }
    clearHostBits(bytes, net.v6 ? 16 : 4, net.prefix);
    char numeric[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(net.v6 ? AF_INET6 : AF_INET, bytes, numeric, sizeof numeric);
    net.address = numeric;
    return net;
}

std::string Network::text() const {
    const bool host = prefix == (v6 ? 128 : 32);
    return host ? address : address + "/" + std::to_string(prefix);
}

std::string Rule::text() const {
    std::string text =
        action == Action::pass ? "pass" : (returnAction ? "block return" : "block drop");
    if (direction != Direction::any) {
        text += direction == Direction::in ? " in" : " out";
    }
    if (quick) {
        text += " quick";
    }
    if (!interfaces.empty()) {
        text += " on " + listText(interfaces, " ");
    }
    if (family != Family::any) {
        text += family == Family::inet ? " inet" : " inet6";
    }
    if (!protocols.empty()) {
        text += " proto " + listText(protocols, ", ");
    }
    if (from.kind == Address::Kind::any && to.kind == Address::Kind::any && fromPorts.empty() &&
        toPorts.empty()) {
        return text + " all";
    }
    return text + " from " + addressText(from) + portsText(fromPorts) + " to " + addressText(to) +
           portsText(toPorts);
}

const Table* Ruleset::table(std::string_view name) const {
    for (const Table& candidate : tables) {
        if (candidate.name == name) {
            return &candidate;
        }
    }
    return nullptr;
}

std::string Ruleset::text() const {
    std::string text;
    for (const Table& table : tables) {
        text += tableText(table) + "\n";
    }
    for (const Rule& rule : rules) {
        text += rule.text() + "\n";
    }
    return text;
}

std::string MainConfig::text() const {
    std::string text;
    for (const Table& table : tables) {
        text += tableText(table) + "\n";
    }
    for (const MainItem& item : items) {
        if (const auto* rule = std::get_if<Rule>(&item.value)) {
            text += rule->text() + "\n";
        } else {
            text += "anchor \"" + std::get<std::string>(item.value) + "\"\n";
        }
    }
    return text;
}

Parsed<Ruleset> parseRuleset(std::string_view text) {
    return parseLines(text, Ruleset{}, [](Line& line, Ruleset& ruleset) {
        if (line.accept("table")) {
            addTable(ruleset.tables, parseTable(line));
        } else if (line.peekIs("pass") || line.peekIs("block")) {
            ruleset.rules.push_back(parseRule(line));
        } else {
            throw SyntaxError("syntax error: \"" + line.peek()->text + "\" starts no rule");
        }
    });
}

Parsed<MainConfig> parseMain(std::string_view text) {
    return parseLines(text, MainConfig{}, [](Line& line, MainConfig& config) {
        if (line.accept("table")) {
            addTable(config.tables, parseTable(line));
        } else if (line.peekIs("pass") || line.peekIs("block")) {
            config.items.push_back({parseRule(line)});
        } else if (line.accept("anchor")) {
            std::string name = anchorName(line);
            line.expectEnd();
            config.items.push_back({std::move(name)});
        } else if (line.accept("load")) {
            line.expect("anchor");
            std::string name = anchorName(line);
            line.expect("from");
            std::string file = line.word("a file name");
            line.expectEnd();
            config.loads.emplace_back(std::move(name), std::move(file));
        } else if (line.accept("scrub-anchor") || line.accept("nat-anchor") ||
                   line.accept("rdr-anchor") || line.accept("dummynet-anchor")) {
            anchorName(line);
            line.expectEnd();
        } else {
            throw SyntaxError("syntax error: \"" + line.peek()->text + "\" starts no rule");
        }
    });
}

} // namespace pfctl
