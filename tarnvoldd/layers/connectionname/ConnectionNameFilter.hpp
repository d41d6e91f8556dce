#pragma once

#include "support/Findings.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// The layer that judges, in the kernel, the name every connection asks for (Linux): the program
// of bpf/ConnectionName.bpf.c, carried in the daemon, on the egress hook of every interface, its
// listed names in a map that programs can only read and that is frozen once filled. The program
// stays in the kernel when the daemon stops. Acts on the machine's own kernel (ConnectionNameLayer
// makes no layer for an installation under a directory). Called from the enforcer's queue only.
namespace ConnectionNameFilter {

// The program's bytes as built with the daemon.
std::string_view image();

struct Loaded; // a loaded program, its maps, and their kernel ids

// What the layer keeps from one tick to the next; one per enforcer.
struct Memory {
    Memory();
    ~Memory();
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    std::unique_ptr<Loaded> loaded;
    // The map's entries and the guardian's exceptions as loaded, to know when they change.
    std::vector<std::uint64_t> entries;
    std::vector<std::string> allowed;
    // The interfaces this process has put its program on since it last applied the layer: a
    // filter missing on one of them was taken away.
    std::set<int> covered;
    // Whether this process has applied the layer yet: what its first application replaces (the
    // program a previous daemon left) is no tampering.
    bool applied = false;
    // The last failure to load, reported once until it changes.
    std::string lastFailure;
};

struct Applied {
    Findings findings; // tampering found and what was done about it
    Findings notices;  // what is worth a line but no tampering (an interface newly covered)
    Findings errors;   // what could not be done
    // Whether the program is on every interface, with the listed names, as read back from the
    // kernel after the repairs.
    bool enforcing = false;
};

// Loads the program with the names map's entries (ConnectionNameMap, made when the lists
// change, never per tick) and the sites the guardian allowed (AllowedSites' written form; loaded
// again only when they change, the new program taking the old one's place on each interface in one
// step), puts it on every interface where it is missing, takes away what was put ahead of it, and
// reads the result back.
Applied apply(Memory& memory, const std::vector<std::uint64_t>& entries,
              const std::vector<std::string>& allowed = {});

// Loads the program with entries into memory without putting it on any interface, for measuring
// the program alone: the descriptor of its form for interfaces with an Ethernet header, or why
// it could not be loaded.
std::expected<int, std::string> loadDetached(Memory& memory,
                                             const std::vector<std::uint64_t>& entries);

// Takes the program off every interface (an unlock window); the loaded program is kept for the
// re-arming. Errors, if any.
Findings lift(Memory& memory);

// Takes the program off every interface and the hooks it made, where nothing else is on them,
// and lets the program and its maps go (an uninstall). Errors, if any.
Findings remove(Memory& memory);

} // namespace ConnectionNameFilter
} // namespace tarnvold
