/* What the kernel program that judges each connection's name shares with the daemon that loads it
 * and with the tests: the maps' layouts, the bounds, and the hash of a name's suffix.
 *
 * The program reads the start of every TCP connection that leaves an interface, takes the name it
 * asks for (the server name of a TLS ClientHello, the Host of an HTTP/1 request) and refuses the
 * connection when the name is listed or lies under a listed domain on a label boundary.
 *
 * The map "names" (an array of u64, read-only to programs, frozen once filled) holds at index 0
 * the number of listed names N and at 1..N the hashes (tarnvold_suffix_hash) of the listed names
 * in ascending order; a lookup of every suffix of a server name is a binary search for each.
 * A listed name may still pass by an exception of the guardian's (the map "allowed", below). */
#ifndef TARNVOLD_CONNECTION_NAME_H
#define TARNVOLD_CONNECTION_NAME_H

#ifdef __bpf__
typedef unsigned char tv_u8;
typedef unsigned short tv_u16;
typedef unsigned int tv_u32;
typedef unsigned long long tv_u64;
#else
#include <stdint.h>
typedef uint8_t tv_u8;
typedef uint16_t tv_u16;
typedef uint32_t tv_u32;
typedef uint64_t tv_u64;
#endif

/* value & mask, kept by the compiler even where it knows value to be in range already: the
 * verifier must see the mask on the register it checks. */
#ifdef __bpf__
#define TV_BOUNDED(value, mask)                                                                    \
    ({                                                                                             \
        tv_u32 tv_bounded_ = (value);                                                              \
        asm volatile("" : "+r"(tv_bounded_));                                                      \
        tv_bounded_&(mask);                                                                        \
    })
#else
#define TV_BOUNDED(value, mask) ((tv_u32)(value) & (mask))
#endif

/* The most bytes of a connection's start that are held and read for its name. A connection that
 * has sent this many without its name being found is refused (see tarnvold_flow_verdict). */
#define TARNVOLD_FLOW_BYTES 8192u
/* Room after the held bytes for the last copy into them, which may run past the bound. */
#define TARNVOLD_FLOW_SLACK 2048u
/* The most TLS records that the ClientHello may be split over. */
#define TARNVOLD_FLOW_RECORDS 64u
/* The most extensions of a ClientHello that are walked for the server name. */
#define TARNVOLD_HELLO_EXTENSIONS 128u
/* A connection that has not found its name this long after its first bytes is refused. */
#define TARNVOLD_FLOW_PATIENCE_NS (20ull * 1000 * 1000 * 1000)
/* The most connections whose start is held at once; one more is refused. */
#define TARNVOLD_FLOWS_MAX 8192u
/* A name in presentation form without its final dot; longer ones are not names. */
#define TARNVOLD_SERVER_NAME_MAX 253u

/* What the bytes so far say about a connection. */
enum tarnvold_reading {
    TARNVOLD_READ_MORE = 0,   /* its name may still come: let this segment go, hold the bytes */
    TARNVOLD_READ_PASS = 1,   /* no listed name: let it go and forget it */
    TARNVOLD_READ_REFUSE = 2, /* it asks for a listed name */
    TARNVOLD_READ_BOUND = 3   /* not judged within the bound, or malformed where a name hides */
};

/* The sites the guardian let through although a list names them, in the map "allowed" (a hash
 * map, read-only to programs, frozen once filled): the name's bytes, zero after its length, so
 * that the kernel compares whole names, never hashes. A listed name that one of them covers
 * passes. */
enum tarnvold_allowed_kind {
    TARNVOLD_ALLOWED_EXACT = 1, /* the name alone */
    TARNVOLD_ALLOWED_UNDER = 2  /* the domain and every name under it */
};

struct tarnvold_allowed_key {
    tv_u32 kind; /* enum tarnvold_allowed_kind */
    tv_u32 length;
    char bytes[256];
};

/* The key of a connection, as it leaves this machine. */
struct tarnvold_flow_key {
    tv_u8 family; /* 4 or 6 */
    tv_u8 zero[3];
    tv_u16 sourcePort; /* network order */
    tv_u16 destinationPort;
    tv_u8 source[16];
    tv_u8 destination[16];
};

enum tarnvold_flow_state {
    TARNVOLD_FLOW_READING = 0, /* the name not found yet */
    TARNVOLD_FLOW_REFUSED = 1  /* refused: every later segment is refused again */
};

/* The start of a connection as held until its name is found. */
struct tarnvold_flow {
    tv_u64 started; /* boot-clock ns of its first bytes */
    tv_u64 touched; /* boot-clock ns of its last segment */
    tv_u32 base;    /* sequence number of bytes[0] */
    tv_u32 length;  /* how many bytes from base are held, in order */
    tv_u32 state;   /* enum tarnvold_flow_state */
    tv_u32 zero;
    tv_u8 bytes[TARNVOLD_FLOW_BYTES + TARNVOLD_FLOW_SLACK];
};

/* The counters in the per-CPU array "counters". */
enum tarnvold_counter {
    TARNVOLD_COUNT_JUDGED = 0,  /* connections whose name was found */
    TARNVOLD_COUNT_REFUSED = 1, /* connections refused for a listed name */
    TARNVOLD_COUNT_BOUND = 2,   /* refused at the bound, their name not found */
    TARNVOLD_COUNT_FULL = 3,    /* refused because no more starts could be held */
    TARNVOLD_COUNTERS = 4
};

/* FNV-1a, 64 bits, over the name's bytes from the last to the first: running over a name from
 * its end, the hash after each label is the hash of the suffix that starts there. */
#define TARNVOLD_SUFFIX_HASH_SEED 14695981039346656037ull
#define TARNVOLD_SUFFIX_HASH_PRIME 1099511628211ull

static inline tv_u64 tarnvold_suffix_hash(const char* name, tv_u32 length) {
    tv_u64 hash = TARNVOLD_SUFFIX_HASH_SEED;
    for (tv_u32 i = length; i > 0; --i) {
        hash = (hash ^ (tv_u8)name[i - 1]) * TARNVOLD_SUFFIX_HASH_PRIME;
    }
    return hash;
}

#endif
