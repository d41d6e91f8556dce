#include "layers/connectionname/ConnectionNameFilter.hpp"

#include "ConnectionName.h"
#include "layers/connectionname/ConnectionNameMap.hpp"
#include "layers/connectionname/TrafficControl.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <expected>
#include <numeric>
#include <time.h>

namespace tarnvold {

// What this process loaded: the program in its two forms (for interfaces with and without an
// Ethernet header) and its maps, closed with it.
struct ConnectionNameFilter::Loaded {
    bpf_object* object = nullptr;
    int ethernetFd = -1;
    int ipFd = -1;
    std::uint32_t ethernetId = 0;
    std::uint32_t ipId = 0;
    int namesFd = -1;
    int flowsFd = -1;
    std::uint64_t count = 0;

    Loaded() = default;
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    ~Loaded() {
        if (object != nullptr) {
            bpf_object__close(object);
        }
    }
};

namespace ConnectionNameFilter {
namespace {

// Where the program sits on each egress hook: first, so that no filter of the same hook is asked
// before it.
constexpr std::uint32_t ourPriority = 1;
constexpr std::uint32_t ourHandle = 1;

// libbpf's own messages (the verifier's log among them) would fill the daemon's error output;
// what failed is told by the return values.
int quiet(libbpf_print_level, const char*, va_list) {
    return 0;
}

std::string errorText(int error) {
    return std::strerror(error < 0 ? -error : error);
}

std::uint32_t programId(int fd) {
    bpf_prog_info info{};
    std::uint32_t size = sizeof info;
    return bpf_obj_get_info_by_fd(fd, &info, &size) == 0 ? info.id : 0;
}

// Loads the program with the entries in its names map, frozen; the state of the connections
// being read is taken over from previous, so that new lists lose none.
std::expected<std::unique_ptr<Loaded>, std::string> load(const std::vector<std::uint64_t>& entries,
                                                         const std::vector<std::string>& allowed,
                                                         const Loaded* previous) {
    libbpf_set_print(quiet);
    const std::string_view bytes = image();
    LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = "tarnvold");
    auto loaded = std::make_unique<Loaded>();
    loaded->object = bpf_object__open_mem(bytes.data(), bytes.size(), &options);
    if (loaded->object == nullptr) {
        return std::unexpected("the program could not be read: " + errorText(errno));
    }
    bpf_map* names = bpf_object__find_map_by_name(loaded->object, "names");
    bpf_map* flows = bpf_object__find_map_by_name(loaded->object, "flows");
    bpf_map* exceptions = bpf_object__find_map_by_name(loaded->object, "allowed");
    if (names == nullptr || flows == nullptr || exceptions == nullptr) {
        return std::unexpected(std::string("the program lacks its maps"));
    }
    if (int error = bpf_map__set_max_entries(names, static_cast<std::uint32_t>(entries.size()));
        error != 0) {
        return std::unexpected("the names map could not be sized: " + errorText(error));
    }
    const std::vector<tarnvold_allowed_key> keys = ConnectionNameMap::allowedKeys(allowed);
    if (int error = bpf_map__set_max_entries(
            exceptions, std::max<std::uint32_t>(static_cast<std::uint32_t>(keys.size()), 1));
        error != 0) {
        return std::unexpected("the allowed map could not be sized: " + errorText(error));
    }
    if (previous != nullptr && previous->flowsFd >= 0) {
        bpf_map__reuse_fd(flows, previous->flowsFd);
    }
    if (int error = bpf_object__load(loaded->object); error != 0) {
        return std::unexpected("the kernel refused the program: " + errorText(error));
    }
    loaded->namesFd = bpf_map__fd(names);
    loaded->flowsFd = bpf_map__fd(flows);
    std::vector<std::uint32_t> indices(entries.size());
    std::iota(indices.begin(), indices.end(), 0u);
    std::uint32_t count = static_cast<std::uint32_t>(entries.size());
    if (bpf_map_update_batch(loaded->namesFd, indices.data(), entries.data(), &count, nullptr) !=
        0) {
        // Kernels without batches take the entries one by one.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (int error = bpf_map_update_elem(loaded->namesFd, &indices[i], &entries[i], BPF_ANY);
                error != 0) {
                return std::unexpected("the names could not be written: " + errorText(error));
            }
        }
    }
    if (int error = bpf_map_freeze(loaded->namesFd); error != 0) {
        return std::unexpected("the names map could not be frozen: " + errorText(error));
    }
    const int exceptionsFd = bpf_map__fd(exceptions);
    for (const tarnvold_allowed_key& key : keys) {
        const std::uint32_t present = 1;
        if (int error = bpf_map_update_elem(exceptionsFd, &key, &present, BPF_ANY); error != 0) {
            return std::unexpected("the allowed sites could not be written: " + errorText(error));
        }
    }
    if (int error = bpf_map_freeze(exceptionsFd); error != 0) {
        return std::unexpected("the allowed map could not be frozen: " + errorText(error));
    }
    loaded->count = entries.size() - 1;
    bpf_program* ethernet =
        bpf_object__find_program_by_name(loaded->object, "tarnvold_egress_ethernet");
    bpf_program* ip = bpf_object__find_program_by_name(loaded->object, "tarnvold_egress_ip");
    if (ethernet == nullptr || ip == nullptr) {
        return std::unexpected(std::string("the program lacks its entry points"));
    }
    loaded->ethernetFd = bpf_program__fd(ethernet);
    loaded->ipFd = bpf_program__fd(ip);
    loaded->ethernetId = programId(loaded->ethernetFd);
    loaded->ipId = programId(loaded->ipFd);
    return loaded;
}

// How long a connection's held start is kept after its last segment: a refused one only for
// the segment sent again before the sender took the reset in; one still being read long past
// any server's patience for a hello (the program refuses it at its next segment 20 s after its
// first). A connection that ends without a segment out (the server reset it) leaves its start
// behind, which these limits clear.
constexpr std::uint64_t refusedKeptNs = 10'000'000'000ull;
constexpr std::uint64_t readingKeptNs = 120'000'000'000ull;

// Deletes the held starts of connections that are over.
void sweep(const Loaded& loaded) {
    timespec clock{};
    ::clock_gettime(CLOCK_BOOTTIME, &clock);
    const std::uint64_t now = static_cast<std::uint64_t>(clock.tv_sec) * 1'000'000'000ull +
                              static_cast<std::uint64_t>(clock.tv_nsec);
    auto value = std::make_unique<tarnvold_flow>();
    std::vector<tarnvold_flow_key> over;
    tarnvold_flow_key key{};
    tarnvold_flow_key next{};
    const void* previous = nullptr;
    while (bpf_map_get_next_key(loaded.flowsFd, previous, &next) == 0) {
        if (bpf_map_lookup_elem(loaded.flowsFd, &next, value.get()) == 0) {
            const std::uint64_t kept =
                value->state == TARNVOLD_FLOW_REFUSED ? refusedKeptNs : readingKeptNs;
            if (now > value->touched && now - value->touched > kept) {
                over.push_back(next);
            }
        }
        key = next;
        previous = &key;
    }
    for (const tarnvold_flow_key& each : over) {
        bpf_map_delete_elem(loaded.flowsFd, &each);
    }
}

// Whether the names map refuses every write, as only a frozen map does.
bool frozen(const Loaded& loaded) {
    const std::uint32_t key = 0;
    const std::uint64_t value = loaded.count;
    return bpf_map_update_elem(loaded.namesFd, &key, &value, BPF_EXIST) != 0 && errno == EPERM;
}

// Our place's filter on the interface, once every filter and tcx program that would be asked
// before it (an equal or lower priority, the newest of a priority running first; the tcx hook
// before any filter) is taken away, each a finding.
std::optional<TrafficControl::Filter>
ourFilterRunningFirst(const TrafficControl::Interface& interface,
                      const std::vector<TrafficControl::Filter>& filters, Findings& findings) {
    const std::string where = " on " + interface.name;
    const auto outcome = [](int removed) {
        return removed == 0 ? std::string("; removed")
                            : "; could not be removed (" + errorText(removed) + ")";
    };
    std::optional<TrafficControl::Filter> ours;
    for (const TrafficControl::Filter& filter : filters) {
        if (filter.priority == ourPriority && filter.handle == ourHandle) {
            ours = filter;
        } else if (filter.priority <= ourPriority) {
            findings.push_back(
                "a " + filter.kind + " filter was put ahead of the connection-name filter" + where +
                outcome(TrafficControl::detach(interface.index, filter.priority, filter.handle)));
        }
    }
    for (const std::uint32_t program : TrafficControl::tcxPrograms(interface.index)) {
        findings.push_back("program " + std::to_string(program) +
                           " was put ahead of the connection-name filter" + where +
                           outcome(TrafficControl::detachTcx(interface.index, program)));
    }
    return ours;
}

} // namespace

Memory::Memory() = default;
Memory::~Memory() = default;

Applied apply(Memory& memory, const std::vector<std::uint64_t>& entries,
              const std::vector<std::string>& allowed) {
    Applied applied;
    // The programs this process loaded before the current one: replacing them is no tampering.
    std::set<std::uint32_t> ours;
    if (!memory.loaded || entries != memory.entries || allowed != memory.allowed) {
        const auto started = std::chrono::steady_clock::now();
        auto fresh = load(entries, allowed, memory.loaded.get());
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        if (!fresh) {
            if (fresh.error() != memory.lastFailure) {
                applied.errors.push_back("connection-name filter could not be loaded: " +
                                         fresh.error());
                memory.lastFailure = fresh.error();
            }
            if (!memory.loaded) {
                return applied;
            }
        } else {
            if (memory.loaded) {
                ours = {memory.loaded->ethernetId, memory.loaded->ipId};
            }
            applied.notices.push_back("connection-name filter loaded with " +
                                      std::to_string(entries.size() - 1) + " names in " +
                                      std::to_string(took.count()) + " ms");
            // The previous program stays referenced by its filters until each is replaced.
            memory.loaded = std::move(*fresh);
            memory.entries = entries;
            memory.allowed = allowed;
            memory.lastFailure.clear();
        }
    }
    const Loaded& loaded = *memory.loaded;
    const auto interfaces = TrafficControl::interfaces();
    if (!interfaces) {
        applied.errors.push_back("connection-name filter: the interfaces could not be listed");
        return applied;
    }
    bool everywhere = true;
    std::set<int> present;
    for (const TrafficControl::Interface& interface : *interfaces) {
        present.insert(interface.index);
        const int fd = interface.ethernet ? loaded.ethernetFd : loaded.ipFd;
        const std::uint32_t id = interface.ethernet ? loaded.ethernetId : loaded.ipId;
        const std::string where = " on " + interface.name;
        const auto filters = TrafficControl::filters(interface.index);
        if (!filters) {
            applied.errors.push_back("connection-name filter" + where + " could not be read");
            everywhere = false;
            continue;
        }
        const std::optional<TrafficControl::Filter> inPlace =
            ourFilterRunningFirst(interface, *filters, applied.findings);
        if (inPlace && inPlace->programId == id) {
            memory.covered.insert(interface.index);
            continue;
        }
        const int attached = TrafficControl::attach(interface.index, fd, ourPriority, ourHandle);
        const auto after = TrafficControl::filters(interface.index);
        bool restored = false;
        if (attached == 0 && after) {
            for (const TrafficControl::Filter& filter : *after) {
                restored = restored || (filter.priority == ourPriority &&
                                        filter.handle == ourHandle && filter.programId == id);
            }
        }
        const std::string reason =
            attached != 0 ? errorText(attached) : std::string("not in place after attaching");
        const std::string outcome =
            restored ? "; restored" : "; could not be restored (" + reason + ")";
        if (!inPlace) {
            if (memory.covered.contains(interface.index)) {
                applied.findings.push_back("connection-name filter" + where + " was removed" +
                                           outcome);
            } else if (restored) {
                applied.notices.push_back("connection-name filter put" + where);
            } else {
                applied.errors.push_back("connection-name filter could not be put" + where + " (" +
                                         reason + ")");
            }
        } else if (memory.applied && !ours.contains(inPlace->programId)) {
            // (On the first application, what is in place is a previous daemon's program.)
            applied.findings.push_back("another program took the connection-name filter's place" +
                                       where + outcome);
        }
        if (restored) {
            memory.covered.insert(interface.index);
        } else {
            everywhere = false;
        }
    }
    // An interface that is gone is no longer covered; one that comes back is new.
    std::erase_if(memory.covered, [&present](int index) { return !present.contains(index); });
    const bool isFrozen = frozen(loaded);
    if (!isFrozen) {
        applied.errors.push_back("connection-name filter: the names map takes writes");
    }
    sweep(loaded);
    memory.applied = true;
    applied.enforcing = everywhere && isFrozen;
    return applied;
}

std::expected<int, std::string> loadDetached(Memory& memory,
                                             const std::vector<std::uint64_t>& entries) {
    auto fresh = load(entries, {}, nullptr);
    if (!fresh) {
        return std::unexpected(fresh.error());
    }
    memory.loaded = std::move(*fresh);
    memory.entries = entries;
    return memory.loaded->ethernetFd;
}

Findings lift(Memory& memory) {
    Findings errors;
    memory.covered.clear();
    const auto interfaces = TrafficControl::interfaces();
    if (!interfaces) {
        errors.push_back("connection-name filter: the interfaces could not be listed");
        return errors;
    }
    for (const TrafficControl::Interface& interface : *interfaces) {
        if (const int detached = TrafficControl::detach(interface.index, ourPriority, ourHandle);
            detached != 0) {
            errors.push_back("connection-name filter on " + interface.name +
                             " could not be taken off (" + errorText(detached) + ")");
        }
    }
    return errors;
}

Findings remove(Memory& memory) {
    Findings errors = lift(memory);
    if (const auto interfaces = TrafficControl::interfaces()) {
        for (const TrafficControl::Interface& interface : *interfaces) {
            TrafficControl::removeHookIfEmpty(interface.index);
        }
    }
    memory.loaded.reset();
    memory.entries.clear();
    return errors;
}

} // namespace ConnectionNameFilter
} // namespace tarnvold
