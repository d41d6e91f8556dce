#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnvold {

// The kernel's traffic control as the connection-name layer uses it: the interfaces, the clsact
// hook of each, the filters on its egress and the programs attached there, all read from the
// kernel itself (netlink and the bpf system call), never from a program's report.
namespace TrafficControl {

struct Interface {
    int index = 0;
    std::string name;
    // Whether its packets start with an Ethernet header (Ethernet, Wi-Fi, veth, bridges,
    // loopback); otherwise with the IP header (tun, WireGuard, PPP).
    bool ethernet = true;
};

// Every interface of this network namespace; nothing when they cannot be listed.
std::optional<std::vector<Interface>> interfaces();

// A filter on an interface's egress hook.
struct Filter {
    std::uint32_t priority = 0;
    std::uint32_t handle = 0;
    std::uint32_t programId = 0; // of a BPF filter; 0 for any other kind
    std::string kind;
};

// The filters on the egress (or ingress) hook of the interface; an empty list when it has no
// clsact hook; nothing when they cannot be read.
std::optional<std::vector<Filter>> filters(int interface, bool egress = true);

// Puts the program on the interface's egress hook at (priority, handle), in place of whatever
// is there, creating the clsact hook when it is missing. 0, or a negative errno.
int attach(int interface, int programFd, std::uint32_t priority, std::uint32_t handle);

// Takes the filter at (priority, handle) off the interface's egress hook. 0 (also when there was
// none), or a negative errno.
int detach(int interface, std::uint32_t priority, std::uint32_t handle);

// Takes the clsact hook away when no filter is left on it. 0, or a negative errno.
int removeHookIfEmpty(int interface);

// The programs attached to the interface's egress through the kernel's newer hook (tcx), which
// runs before any filter; empty where the kernel has no such hook.
std::vector<std::uint32_t> tcxPrograms(int interface);

// Detaches a program from the interface's newer egress hook, however it was attached (directly
// or through a link). 0, or a negative errno.
int detachTcx(int interface, std::uint32_t programId);

} // namespace TrafficControl
} // namespace tarnvold
