#include "layers/connectionname/TrafficControl.hpp"

#include "Files.hpp"

// The C library's interface headers first: the kernel's own then leave out what they define.
#include <array>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnvold::TrafficControl {
namespace {

// The kernel's newer hook and its links, as the running kernel numbers them; the headers this
// is built with may predate them.
constexpr auto tcxEgress = static_cast<bpf_attach_type>(47);
constexpr std::uint32_t tcxLinkType = 11;

using Files::Descriptor;

// Whether the interface's packets start with an Ethernet header, from the hardware type the
// kernel gives for it.
bool hasEthernetHeader(int control, const char* name) {
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(control, SIOCGIFHWADDR, &request) != 0) {
        return true;
    }
    const auto type = request.ifr_hwaddr.sa_family;
    return type == ARPHRD_ETHER || type == ARPHRD_LOOPBACK || type == ARPHRD_IEEE802;
}

bpf_tc_hook egressHook(int interface) {
    bpf_tc_hook hook{};
    hook.sz = sizeof hook;
    hook.ifindex = interface;
    hook.attach_point = BPF_TC_EGRESS;
    return hook;
}

// The attributes of a netlink message from offset on.
template <typename Visit>
void attributes(const void* data, std::size_t length, Visit visit) {
    auto* attribute = static_cast<const rtattr*>(data);
    auto left = static_cast<int>(length);
    while (RTA_OK(attribute, left)) {
        visit(*attribute);
        attribute = RTA_NEXT(attribute, left);
    }
}

} // namespace

std::optional<std::vector<Interface>> interfaces() {
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) {
        return std::nullopt;
    }
    // Any socket answers the interface requests; a local one is no network socket.
    const Descriptor control(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::vector<Interface> found;
    for (const struct if_nameindex* at = names; at->if_index != 0 && at->if_name != nullptr; ++at) {
        found.push_back({static_cast<int>(at->if_index), at->if_name,
                         control.get() < 0 || hasEthernetHeader(control.get(), at->if_name)});
    }
    ::if_freenameindex(names);
    return found;
}

std::optional<std::vector<Filter>> filters(int interface, bool egress) {
    const Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (socket.get() < 0) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        tcmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(tcmsg));
    request.header.nlmsg_type = RTM_GETTFILTER;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.tcm_family = AF_UNSPEC;
    request.message.tcm_ifindex = interface;
    request.message.tcm_parent =
        TC_H_MAKE(TC_H_CLSACT, egress ? TC_H_MIN_EGRESS : TC_H_MIN_INGRESS);
    if (::send(socket.get(), &request, request.header.nlmsg_len, 0) < 0) {
        return std::nullopt;
    }
    std::vector<Filter> found;
    std::array<char, 65536> buffer;
    for (;;) {
        const ssize_t received = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        auto left = static_cast<int>(received);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
             NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE) {
                return found;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                // An interface without a clsact hook has no filters on it.
                if (error->error == -EINVAL || error->error == -ENOENT) {
                    return found;
                }
                return std::nullopt;
            }
            if (message->nlmsg_type != RTM_NEWTFILTER) {
                continue;
            }
            const auto* filter = static_cast<const tcmsg*>(NLMSG_DATA(message));
            if (filter->tcm_handle == 0) {
                continue; // the priority's own entry, not a filter
            }
            Filter entry;
            entry.priority = TC_H_MAJ(filter->tcm_info) >> 16;
            entry.handle = filter->tcm_handle;
            attributes(
                reinterpret_cast<const char*>(filter) + NLMSG_ALIGN(sizeof(tcmsg)),
                message->nlmsg_len - NLMSG_LENGTH(sizeof(tcmsg)),
                [&entry](const rtattr& attribute) {
                    if (attribute.rta_type == TCA_KIND) {
                        entry.kind = std::string(static_cast<const char*>(RTA_DATA(&attribute)));
                    } else if (attribute.rta_type == TCA_OPTIONS) {
                        attributes(RTA_DATA(&attribute), RTA_PAYLOAD(&attribute),
                                   [&entry](const rtattr& option) {
                                       if (option.rta_type == TCA_BPF_ID &&
                                           RTA_PAYLOAD(&option) >= 4) {
                                           std::memcpy(&entry.programId, RTA_DATA(&option), 4);
                                       }
                                   });
                    }
                });
            found.push_back(std::move(entry));
        }
    }
}

int attach(int interface, int programFd, std::uint32_t priority, std::uint32_t handle) {
    bpf_tc_hook hook = egressHook(interface);
    // Making the hook (a clsact qdisc) stops the interface's sending for a moment: a packet sent
    // just then is lost (TCP sends it again, a resolver asks again). It is made once per
    // interface; a daemon started again finds it there.
    const int created = bpf_tc_hook_create(&hook);
    if (created != 0 && created != -EEXIST) {
        return created;
    }
    bpf_tc_opts options{};
    options.sz = sizeof options;
    options.prog_fd = programFd;
    options.flags = BPF_TC_F_REPLACE;
    options.handle = handle;
    options.priority = priority;
    return bpf_tc_attach(&hook, &options);
}

int detach(int interface, std::uint32_t priority, std::uint32_t handle) {
    const bpf_tc_hook hook = egressHook(interface);
    bpf_tc_opts options{};
    options.sz = sizeof options;
    options.handle = handle;
    options.priority = priority;
    const int detached = bpf_tc_detach(&hook, &options);
    return detached == -ENOENT || detached == -EINVAL ? 0 : detached;
}

int removeHookIfEmpty(int interface) {
    const auto egress = filters(interface, true);
    const auto ingress = filters(interface, false);
    if (!egress || !ingress || !egress->empty() || !ingress->empty()) {
        return 0;
    }
    bpf_tc_hook hook = egressHook(interface);
    hook.attach_point = static_cast<bpf_tc_attach_point>(BPF_TC_INGRESS | BPF_TC_EGRESS);
    const int destroyed = bpf_tc_hook_destroy(&hook);
    return destroyed == -ENOENT || destroyed == -EINVAL ? 0 : destroyed;
}

std::vector<std::uint32_t> tcxPrograms(int interface) {
    std::array<std::uint32_t, 64> ids{};
    std::uint32_t count = ids.size();
    std::uint32_t flags = 0;
    if (bpf_prog_query(interface, tcxEgress, 0, &flags, ids.data(), &count) != 0) {
        return {};
    }
    return {ids.begin(), ids.begin() + std::min<std::uint32_t>(count, ids.size())};
}

int detachTcx(int interface, std::uint32_t programId) {
    const Descriptor program(bpf_prog_get_fd_by_id(programId));
    if (program.get() < 0) {
        return -errno;
    }
    if (bpf_prog_detach2(program.get(), interface, tcxEgress) == 0) {
        return 0;
    }
    // Attached through a link: the link is found among all of them and detached.
    for (std::uint32_t id = 0; bpf_link_get_next_id(id, &id) == 0;) {
        const Descriptor link(bpf_link_get_fd_by_id(id));
        if (link.get() < 0) {
            continue;
        }
        bpf_link_info info{};
        std::uint32_t size = sizeof info;
        if (bpf_obj_get_info_by_fd(link.get(), &info, &size) != 0) {
            continue;
        }
        // The link's ifindex sits where the newer kernels put it, right after the program id
        // and the type: the first word of the union.
        std::uint32_t linkInterface = 0;
        std::memcpy(&linkInterface, reinterpret_cast<const char*>(&info) + 16, 4);
        if (info.type == tcxLinkType && info.prog_id == programId &&
            linkInterface == static_cast<std::uint32_t>(interface)) {
            return bpf_link_detach(link.get());
        }
    }
    return -ENOENT;
}

} // namespace tarnvold::TrafficControl
