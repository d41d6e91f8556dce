/* The kernel program that judges the name every TCP connection asks for, on the egress of every
 * interface: this machine's own connections and those it forwards for (containers, virtual
 * machines) alike.
 *
 * It reads the first bytes of each connection (a TLS ClientHello, an HTTP/1 request), however
 * they are split over segments and records, holding at most TARNVOLD_FLOW_BYTES of them per
 * connection until the name is found. A connection that asks for a listed name is refused at
 * once: its segment is turned into a reset that goes back to the sender, as if the server had
 * sent it, and is not sent on. See ConnectionName.h for the maps. */
// libbpf's headers need the kernel's types first.
// clang-format off
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/pkt_cls.h>
#include <linux/tcp.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "ConnectionName.h"
// clang-format on

/* The listed names: written once by the daemon, then frozen; programs only read them. */
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __type(key, __u32);
    __type(value, __u64);
    __uint(max_entries, 1); /* set by the daemon to the count of names and one */
    __uint(map_flags, BPF_F_RDONLY_PROG);
} names SEC(".maps");

/* The sites the guardian let through: written once by the daemon, then frozen. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, struct tarnvold_allowed_key);
    __type(value, __u32);
    __uint(max_entries, 1); /* set by the daemon to the count of sites, at least one */
    __uint(map_flags, BPF_F_RDONLY_PROG);
} allowed SEC(".maps");

/* The starts of connections whose name is not found yet, and of refused ones. Allocated as they
 * come; shared by every program the daemon loads, so that new lists keep what is held. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __type(key, struct tarnvold_flow_key);
    __type(value, struct tarnvold_flow);
    __uint(max_entries, TARNVOLD_FLOWS_MAX);
    __uint(map_flags, BPF_F_NO_PREALLOC);
} flows SEC(".maps");

/* Where a connection's start is read: a copy of what is held, with the segment's bytes added. */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __type(key, __u32);
    __type(value, struct tarnvold_flow);
    __uint(max_entries, 1);
} scratch SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __type(key, __u32);
    __type(value, __u64);
    __uint(max_entries, TARNVOLD_COUNTERS);
} counters SEC(".maps");

#define TV_INLINE static __always_inline

TV_INLINE long tarnvold_listed_at(const void* unused, tv_u32 index, tv_u64* value) {
    (void)unused;
    const __u64* at = bpf_map_lookup_elem(&names, &index);
    if (!at) {
        return -1;
    }
    *value = *at;
    return 0;
}

TV_INLINE int tarnvold_allowed(const void* unused, const struct tarnvold_allowed_key* key) {
    (void)unused;
    return bpf_map_lookup_elem(&allowed, key) != 0;
}

#define TARNVOLD_LOOP(count, callback, context) bpf_loop((count), (callback), (context), 0)

#include "ServerName.h"

/* The state of reading a connection's start. */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __type(key, __u32);
    __type(value, struct tarnvold_reader);
    __uint(max_entries, 1);
} reader SEC(".maps");

/* Loopback's index in every network namespace. */
#define LOOPBACK_IFINDEX 1

#define TCP_FLAG_FIN 0x01
#define TCP_FLAG_SYN 0x02
#define TCP_FLAG_RST 0x04
#define TCP_FLAG_ACK 0x10

static __always_inline void count(__u32 counter) {
    __u64* value = bpf_map_lookup_elem(&counters, &counter);
    if (value) {
        *value += 1;
    }
}

/* Where a segment's parts are. */
struct segment {
    __u32 l2;      /* length of the link header */
    __u32 l3;      /* the IP header */
    __u32 l4;      /* the TCP header */
    __u32 payload; /* the first byte of data */
    __u32 size;    /* bytes of data */
    __u32 seq;     /* sequence number of the first byte of data */
    __u32 ack;
    __u8 flags;
    __u8 v6;
};

/* Turns the segment into a reset: the server gets one as the segment's sender would send it,
 * the sender gets the one the server would send, and the segment itself goes nowhere. */
static __always_inline int refuse(struct __sk_buff* skb, const struct segment* s) {
    const __u32 checksum = s->l4 + 16;
    __u16 word;
    if (bpf_skb_load_bytes(skb, s->l4 + 12, &word, 2) != 0) {
        return TC_ACT_SHOT;
    }
    const __u16 reset =
        (__u16)((word & bpf_htons(0xff00)) | bpf_htons(TCP_FLAG_RST | TCP_FLAG_ACK));
    bpf_skb_store_bytes(skb, s->l4 + 12, &reset, 2, 0);
    bpf_l4_csum_replace(skb, checksum, word, reset, 2);
    /* To the server, at the sequence number it expects (out again through this hook, which
     * lets a reset go). */
    bpf_clone_redirect(skb, skb->ifindex, 0);

    __u8 link[12];
    if (s->l2 == ETH_HLEN && bpf_skb_load_bytes(skb, 0, link, sizeof link) == 0) {
        __u8 swapped[12];
        __builtin_memcpy(swapped, link + 6, 6);
        __builtin_memcpy(swapped + 6, link, 6);
        bpf_skb_store_bytes(skb, 0, swapped, sizeof swapped, 0);
    }
    /* Swapping addresses and ports leaves every checksum as it is. */
    if (s->v6) {
        __u8 addresses[32];
        if (bpf_skb_load_bytes(skb, s->l3 + 8, addresses, 32) != 0) {
            return TC_ACT_SHOT;
        }
        __u8 swapped[32];
        __builtin_memcpy(swapped, addresses + 16, 16);
        __builtin_memcpy(swapped + 16, addresses, 16);
        bpf_skb_store_bytes(skb, s->l3 + 8, swapped, 32, 0);
    } else {
        __u32 addresses[2];
        if (bpf_skb_load_bytes(skb, s->l3 + 12, addresses, 8) != 0) {
            return TC_ACT_SHOT;
        }
        __u32 swapped[2] = {addresses[1], addresses[0]};
        bpf_skb_store_bytes(skb, s->l3 + 12, swapped, 8, 0);
    }
    __u16 ports[2];
    if (bpf_skb_load_bytes(skb, s->l4, ports, 4) != 0) {
        return TC_ACT_SHOT;
    }
    __u16 swappedPorts[2] = {ports[1], ports[0]};
    bpf_skb_store_bytes(skb, s->l4, swappedPorts, 4, 0);

    /* To the sender: the sequence number it expects next from the server, acknowledging
     * everything it sent. */
    const __u32 oldSeq = bpf_htonl(s->seq - ((s->flags & TCP_FLAG_SYN) ? 1 : 0));
    const __u32 oldAck = bpf_htonl(s->ack);
    const __u32 newSeq = (s->flags & TCP_FLAG_ACK) ? bpf_htonl(s->ack) : 0;
    const __u32 newAck = bpf_htonl(s->seq + s->size);
    bpf_skb_store_bytes(skb, s->l4 + 4, &newSeq, 4, 0);
    bpf_l4_csum_replace(skb, checksum, oldSeq, newSeq, 4);
    bpf_skb_store_bytes(skb, s->l4 + 8, &newAck, 4, 0);
    bpf_l4_csum_replace(skb, checksum, oldAck, newAck, 4);
    /* Loopback hands what it sends back to this machine as it is, with the route of local
     * delivery: the reset goes back the way the segment would have. (Sent in again without
     * that route, a loopback address would be taken for a forged one and dropped.) */
    if (skb->ifindex == LOOPBACK_IFINDEX) {
        return TC_ACT_OK;
    }
    bpf_clone_redirect(skb, skb->ifindex, BPF_F_INGRESS);
    return TC_ACT_SHOT;
}

/* The IP and TCP headers; 0 when the packet is a TCP segment, TC_ACT_OK to let it go, or
 * TC_ACT_SHOT to drop it. */
static __always_inline int locate(struct __sk_buff* skb, struct segment* s,
                                  struct tarnvold_flow_key* key) {
    __u8 protocol = 0;
    if (skb->protocol == bpf_htons(ETH_P_IP)) {
        struct iphdr ip;
        if (bpf_skb_load_bytes(skb, s->l3, &ip, sizeof ip) != 0 || ip.version != 4 || ip.ihl < 5) {
            return TC_ACT_OK;
        }
        protocol = ip.protocol;
        if (protocol != IPPROTO_TCP) {
            return TC_ACT_OK;
        }
        /* A TCP segment in fragments can hide its start from any reader: this machine's
         * stack never sends one. */
        if (ip.frag_off & bpf_htons(0x3fff)) {
            return TC_ACT_SHOT;
        }
        s->l4 = s->l3 + ip.ihl * 4u;
        key->family = 4;
        __builtin_memcpy(key->source, &ip.saddr, 4);
        __builtin_memcpy(key->destination, &ip.daddr, 4);
    } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
        struct ipv6hdr ip;
        if (bpf_skb_load_bytes(skb, s->l3, &ip, sizeof ip) != 0 || ip.version != 6) {
            return TC_ACT_OK;
        }
        protocol = ip.nexthdr;
        __u32 at = s->l3 + sizeof ip;
        for (int i = 0; i < 6; ++i) {
            if (protocol == IPPROTO_TCP) {
                break;
            }
            __u8 header[2];
            if (bpf_skb_load_bytes(skb, at, header, 2) != 0) {
                return TC_ACT_OK;
            }
            if (protocol == IPPROTO_FRAGMENT) {
                return header[0] == IPPROTO_TCP ? TC_ACT_SHOT : TC_ACT_OK;
            }
            if (protocol == IPPROTO_HOPOPTS || protocol == IPPROTO_ROUTING ||
                protocol == IPPROTO_DSTOPTS) {
                at += (header[1] + 1u) * 8u;
            } else if (protocol == IPPROTO_AH) {
                at += (header[1] + 2u) * 4u;
            } else {
                return TC_ACT_OK;
            }
            protocol = header[0];
        }
        if (protocol != IPPROTO_TCP) {
            return TC_ACT_OK;
        }
        s->l4 = at;
        s->v6 = 1;
        key->family = 6;
        __builtin_memcpy(key->source, &ip.saddr, 16);
        __builtin_memcpy(key->destination, &ip.daddr, 16);
    } else {
        return TC_ACT_OK;
    }
    struct tcphdr tcp;
    if (bpf_skb_load_bytes(skb, s->l4, &tcp, sizeof tcp) != 0 || tcp.doff < 5) {
        return TC_ACT_OK;
    }
    s->payload = s->l4 + tcp.doff * 4u;
    s->size = skb->len > s->payload ? skb->len - s->payload : 0;
    __u8 flags;
    if (bpf_skb_load_bytes(skb, s->l4 + 13, &flags, 1) != 0) {
        return TC_ACT_OK;
    }
    s->flags = flags;
    s->seq = bpf_ntohl(tcp.seq) + ((flags & TCP_FLAG_SYN) ? 1 : 0);
    s->ack = bpf_ntohl(tcp.ack_seq);
    key->sourcePort = tcp.source;
    key->destinationPort = tcp.dest;
    return 0;
}

struct holding {
    struct __sk_buff* skb;
    const struct segment* segment;
    struct tarnvold_flow* flow;
    __u32 skip; /* the segment's bytes before this are held already */
};

/* One copy of the segment's bytes into the held ones. */
static long holdStep(__u32 i, void* context) {
    struct holding* holding = context;
    const struct segment* s = holding->segment;
    struct tarnvold_flow* flow = holding->flow;
    const __u32 most = TARNVOLD_FLOW_SLACK / 2; /* bytes of one copy */
    (void)i;
    const __u32 at = flow->length;
    if (at >= TARNVOLD_FLOW_BYTES || holding->skip >= s->size) {
        return 1;
    }
    __u32 chunk = s->size - holding->skip;
    if (chunk > most) {
        chunk = most;
    }
    if (chunk > TARNVOLD_FLOW_BYTES - at) {
        chunk = TARNVOLD_FLOW_BYTES - at;
    }
    /* 1..most, as the verifier sees it too. */
    chunk = TV_BOUNDED(chunk - 1, most - 1) + 1;
    if (bpf_skb_load_bytes(holding->skb, s->payload + holding->skip,
                           flow->bytes + TV_BOUNDED(at, TV_MASK), chunk) != 0) {
        return 1;
    }
    flow->length = at + chunk;
    holding->skip += chunk;
    return 0;
}

/* Copies the segment's data from offset skip on into the held bytes, up to the bound. */
static __always_inline void hold(struct __sk_buff* skb, const struct segment* s,
                                 struct tarnvold_flow* flow, __u32 skip) {
    struct holding holding = {skb, s, flow, skip};
    bpf_loop(TARNVOLD_FLOW_BYTES / (TARNVOLD_FLOW_SLACK / 2) + 1, holdStep, &holding, 0);
}

/* Whether data can start a connection that this program reads: a TLS handshake record or an
 * HTTP/1 method, or the first bytes of one. */
static __always_inline int mayStart(struct __sk_buff* skb, const struct segment* s) {
    __u8 first[2] = {0, 0};
    const __u32 size = s->size >= 2 ? 2 : 1;
    if (bpf_skb_load_bytes(skb, s->payload, first, size) != 0) {
        return 0;
    }
    if (first[0] == 0x16) {
        return size == 1 || first[1] == 0x03;
    }
    switch (first[0]) {
    case 'G':
    case 'P':
    case 'H':
    case 'D':
    case 'O':
    case 'T':
    case 'C':
        return size == 1 || (first[1] >= 'A' && first[1] <= 'Z');
    default:
        return 0;
    }
}

static __always_inline int judge(struct __sk_buff* skb, __u32 l2) {
    struct segment s = {.l2 = l2, .l3 = l2};
    struct tarnvold_flow_key key = {};
    const int located = locate(skb, &s, &key);
    if (located != 0) {
        return located;
    }
    /* A segment without data (most of them are acknowledgements) adds nothing to read. */
    if (s.size == 0 && !(s.flags & (TCP_FLAG_RST | TCP_FLAG_FIN))) {
        return TC_ACT_OK;
    }
    struct tarnvold_flow* flow = bpf_map_lookup_elem(&flows, &key);
    if (s.flags & (TCP_FLAG_RST | TCP_FLAG_FIN)) {
        /* The connection ends: nothing of it is held any longer, but that it was refused (the
         * reset sent for it passes here too), until the daemon lets that go. */
        if (flow && flow->state != TARNVOLD_FLOW_REFUSED) {
            bpf_map_delete_elem(&flows, &key);
        }
        return TC_ACT_OK;
    }
    if (s.size == 0) {
        return TC_ACT_OK;
    }
    const __u64 now = bpf_ktime_get_boot_ns();
    __u32 zero = 0;
    struct tarnvold_flow* work = bpf_map_lookup_elem(&scratch, &zero);
    struct tarnvold_reader* state = bpf_map_lookup_elem(&reader, &zero);
    if (!work || !state) {
        return TC_ACT_OK;
    }
    if (flow) {
        if (flow->state == TARNVOLD_FLOW_REFUSED) {
            flow->touched = now;
            return refuse(skb, &s);
        }
        const __u32 offset = s.seq - flow->base;
        if (offset > flow->length && offset < 0x80000000u) {
            /* Ahead of what is held: sent again in order once this one is missed. */
            return TC_ACT_SHOT;
        }
        if (offset >= 0x80000000u || offset + s.size <= flow->length) {
            return TC_ACT_OK; /* sent again: nothing new */
        }
        if (now - flow->started > TARNVOLD_FLOW_PATIENCE_NS) {
            flow->state = TARNVOLD_FLOW_REFUSED;
            count(TARNVOLD_COUNT_BOUND);
            return refuse(skb, &s);
        }
        hold(skb, &s, flow, flow->length - offset);
        flow->touched = now;
        /* Read from a copy of its own: the held bytes are only ever added to. */
        if (bpf_map_update_elem(&scratch, &zero, flow, BPF_ANY) != 0) {
            return TC_ACT_OK;
        }
    } else {
        if (!mayStart(skb, &s)) {
            return TC_ACT_OK;
        }
        work->started = now;
        work->touched = now;
        work->base = s.seq;
        work->length = 0;
        work->state = TARNVOLD_FLOW_READING;
        work->zero = 0;
        hold(skb, &s, work, 0);
    }
    work = bpf_map_lookup_elem(&scratch, &zero);
    if (!work) {
        return TC_ACT_OK;
    }
    const enum tarnvold_reading reading = tarnvold_read_start(state, 0, work->bytes, work->length);
    if (reading == TARNVOLD_READ_PASS) {
        if (flow) {
            bpf_map_delete_elem(&flows, &key);
        }
        count(TARNVOLD_COUNT_JUDGED);
        return TC_ACT_OK;
    }
    if (reading == TARNVOLD_READ_MORE) {
        if (!flow && bpf_map_update_elem(&flows, &key, work, BPF_NOEXIST) != 0) {
            /* No room to hold its start: refused rather than let through unread. */
            count(TARNVOLD_COUNT_FULL);
            return refuse(skb, &s);
        }
        return TC_ACT_OK;
    }
    count(reading == TARNVOLD_READ_REFUSE ? TARNVOLD_COUNT_REFUSED : TARNVOLD_COUNT_BOUND);
    /* Held as refused, so that the same segment sent again is refused again. */
    work->state = TARNVOLD_FLOW_REFUSED;
    work->length = 0;
    bpf_map_update_elem(&flows, &key, work, BPF_ANY);
    return refuse(skb, &s);
}

/* On an interface whose packets start with an Ethernet header (Ethernet, Wi-Fi, veth, loopback,
 * bridges). */
SEC("tc")
int tarnvold_egress_ethernet(struct __sk_buff* skb) {
    return judge(skb, ETH_HLEN);
}

/* On an interface whose packets start with the IP header (tun, WireGuard, PPP). */
SEC("tc")
int tarnvold_egress_ip(struct __sk_buff* skb) {
    return judge(skb, 0);
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
