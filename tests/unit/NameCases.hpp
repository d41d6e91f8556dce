#pragma once

// One table of names, listed or not, that the name module and the kernel program that judges
// each connection's name both answer: the same answer, but where a row says why not.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold::test {

inline const std::vector<std::string> listed{
    "polymarket.com",       "Bet365.co.uk", "stake.us.", "casino", "bücher.example", "  ",
    "deep.a.b.c.d.e.f.test"};

struct Case {
    std::string name;
    bool blocked; // by the name module
    // Where the kernel, judging the name a connection asks for, answers otherwise, and why.
    std::optional<bool> inConnection = std::nullopt;
};

inline std::string longName(std::size_t labels, std::string_view label, std::string_view domain) {
    std::string name;
    for (std::size_t i = 0; i < labels; ++i) {
        name += std::string(label) + ".";
    }
    return name + std::string(domain);
}

inline const std::vector<Case>& cases() {
    static const std::vector<Case> table{
        {"polymarket.com", true},
        {"www.polymarket.com", true},
        {"sports.live.eu.polymarket.com", true}, // under it, whatever its depth
        {"polymarket.com.", true},               // a final dot, as browsers accept it
        {"POLYMARKET.Com", true},
        {"WWW.PolyMarket.COM.", true},
        // The resolver's escapes for "p" and "."; a connection carries the name as it is, and no
        // server reads them.
        {"\\112olymarket.com", true, false},
        {"polymarket\\.com", true, false},
        {"notpolymarket.com", false}, // not on a label boundary
        {"polymarket.com.evil.test", false},
        {"polymarket.co", false},
        {"olymarket.com", false},
        {"com", false},
        {"bet365.co.uk", true},
        {"m.bet365.co.uk", true},
        {"co.uk", false},
        {"stake.us", true},
        {"x.stake.us", true},
        {"casino", true}, // an entry like a top-level domain blocks everything under it
        {"play.casino", true},
        {"casinos", false},
        {"xn--bcher-kva.example", true}, // an internationalised entry in its ASCII form
        {"shop.xn--bcher-kva.example", true},
        {"bücher.example", true}, // and as it was written, for programs that pass it as it is
        {"deep.a.b.c.d.e.f.test", true},
        {"x.deep.a.b.c.d.e.f.test", true},
        {"a.b.c.d.e.f.test", false},
        {"", false},
        {".", false},
        {"..", false},
        {".polymarket.com", true},
        // Over 253 bytes: no name to look up; a connection that asks for one is refused.
        {longName(200, "a", "polymarket.com"), false, true},
        {longName(118, "a", "bb.polymarket.com"), true}, // 253 bytes, 121 labels
        {std::string(249, 'a') + ".com", false},
        {std::string(250, 'a') + ".com", false, true}, // 254 bytes
        {"example.org", false},
    };
    return table;
}

// The guardian's exceptions over the listed domains: one name alone, and a domain with every name
// under it.
inline const std::vector<std::string> allowed{"news.polymarket.com", "*.bet365.co.uk",
                                              "shop.deep.a.b.c.d.e.f.test"};

// What the listed domains with those exceptions block.
inline const std::vector<Case>& allowedCases() {
    static const std::vector<Case> table{
        {"news.polymarket.com", false},
        {"NEWS.PolyMarket.com.", false},
        {"www.news.polymarket.com", true}, // a name alone covers nothing under it
        {"sports.polymarket.com", true},   // nor a sibling
        {"polymarket.com", true},          // nor its parent
        {"bet365.co.uk", false},           // the domain itself
        {"www.bet365.co.uk", false},
        {"a.b.bet365.co.uk", false},
        {"shop.deep.a.b.c.d.e.f.test", false},
        {"deep.a.b.c.d.e.f.test", true},
        {"x.shop.deep.a.b.c.d.e.f.test", true},
        {"stake.us", true}, // another listed domain
        {"example.org", false},
    };
    return table;
}

} // namespace tarnvold::test
