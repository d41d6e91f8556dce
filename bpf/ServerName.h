/* Finding the name a connection asks for in the first bytes it sends, and judging it against the
 * listed names. Compiled into the kernel program (where every loop is a bpf_loop) and into the
 * tests (where it is a plain loop), so that both run the same code.
 *
 * Every value that changes from one turn of a loop to the next lives in the reader, which the
 * kernel program keeps in a map: the verifier then checks each loop's body once, not once per
 * value its counters can take.
 *
 * The including file provides, before including this one:
 *   TV_INLINE                      how the small helpers are declared
 *   long tarnvold_listed_at(const void* names, tv_u32 index, tv_u64* value)
 *       the names map's entry at index (0: the count, 1..N: the sorted hashes); 0 when present
 *   int tarnvold_allowed(const void* names, const struct tarnvold_allowed_key* key)
 *       whether the allowed map holds key
 *   TARNVOLD_LOOP(count, callback, context)
 *       calls callback(i, context) for i = 0.. until it returns non-zero or count is reached */
#ifndef TARNVOLD_SERVER_NAME_H
#define TARNVOLD_SERVER_NAME_H

#include "ConnectionName.h"

#define TV_MASK (TARNVOLD_FLOW_BYTES - 1u)

/* A name taken from a connection, before it is judged. */
struct tarnvold_name {
    char bytes[256];
    tv_u32 length;
};

/* The state of one reading of a connection's start. */
struct tarnvold_reader {
    tv_u32 length; /* bytes held */
    /* TLS: the next byte among those held, what is left of its record, the records read, and a
     * tarnvold_reading other than PASS once a read could not be made. */
    tv_u32 at;
    tv_u32 left;
    tv_u32 records;
    tv_u32 fault;
    /* a number being read, and bytes being passed over */
    tv_u32 numberSize;
    tv_u32 numberFailed;
    tv_u64 number;
    tv_u32 skip;
    tv_u32 skipFailed;
    /* the hello's extensions */
    tv_u32 extensionsLeft;
    tv_u32 nameLeft;
    tv_u32 found; /* the server name is in name */
    tv_u32 over;  /* the extensions ended without a fault */
    /* judging a name: the suffix's hash, the search for it */
    tv_u64 hash;
    tv_u32 low;
    tv_u32 high;
    tv_u32 hit;
    tv_u32 listed;
    tv_u32 allowedFrom; /* where the suffix being looked up among the exceptions starts */
    tv_u32 allowed;
    /* HTTP: the line being read and its end, a host's bytes [from, to) and what a pass over
     * them found */
    tv_u32 lineStart;
    tv_u32 lineEnd;
    tv_u32 from;
    tv_u32 to;
    tv_u32 hostAt;
    tv_u32 hostStart;
    tv_u32 hostEnd;
    tv_u32 hostColon;
    tv_u32 hostPort;
    tv_u32 hostSeen;
    tv_u32 ended; /* the header block ended */
    struct tarnvold_name name;
    struct tarnvold_allowed_key key; /* an exception being looked up */
};

/* What every loop's body is handed; a loop's context must be on the stack. */
struct tv_context {
    struct tarnvold_reader* reader;
    const tv_u8* bytes;
    const void* names;
};

/* ---- judging a name ---- */

static long tv_search_step(tv_u32 i, void* context) {
    struct tarnvold_reader* r = ((struct tv_context*)context)->reader;
    (void)i;
    if (r->low >= r->high) {
        return 1;
    }
    const tv_u32 middle = r->low + (r->high - r->low) / 2;
    tv_u64 value = 0;
    if (tarnvold_listed_at(((struct tv_context*)context)->names, middle, &value) != 0) {
        return 1;
    }
    if (value == r->hash) {
        r->hit = 1;
        return 1;
    }
    if (value < r->hash) {
        r->low = middle + 1;
    } else {
        r->high = middle;
    }
    return 0;
}

/* Whether the reader's hash is among the listed ones. */
TV_INLINE int tv_hash_listed(struct tv_context* context) {
    struct tarnvold_reader* r = context->reader;
    tv_u64 count = 0;
    if (tarnvold_listed_at(context->names, 0, &count) != 0 || count == 0) {
        return 0;
    }
    r->low = 1;
    r->high = (tv_u32)count + 1;
    r->hit = 0;
    /* 2^32 entries are searched in 33 steps. */
    TARNVOLD_LOOP(33, tv_search_step, context);
    return (int)r->hit;
}

/* One byte of the name from its end; at the start of a label, the suffix from there is looked
 * up. */
static long tv_suffix_step(tv_u32 i, void* context) {
    struct tarnvold_reader* r = ((struct tv_context*)context)->reader;
    if (i >= r->name.length) {
        return 1;
    }
    const tv_u32 at = r->name.length - 1 - i;
    r->hash = (r->hash ^ (tv_u8)r->name.bytes[TV_BOUNDED(at, 255u)]) * TARNVOLD_SUFFIX_HASH_PRIME;
    if (at == 0 || r->name.bytes[TV_BOUNDED(at - 1, 255u)] == '.') {
        if (tv_hash_listed(context)) {
            r->listed = 1;
            return 1;
        }
    }
    return 0;
}

static long tv_drop_final_dot(tv_u32 i, void* context) {
    struct tarnvold_name* name = &((struct tv_context*)context)->reader->name;
    (void)i;
    if (name->length == 0 || name->bytes[TV_BOUNDED(name->length - 1, 255u)] != '.') {
        return 1;
    }
    name->length -= 1;
    return 0;
}

static long tv_lower_letter(tv_u32 i, void* context) {
    struct tarnvold_name* name = &((struct tv_context*)context)->reader->name;
    if (i >= name->length) {
        return 1;
    }
    const char c = name->bytes[TV_BOUNDED(i, 255u)];
    if (c >= 'A' && c <= 'Z') {
        name->bytes[TV_BOUNDED(i, 255u)] = (char)(c - 'A' + 'a');
    }
    return 0;
}

/* One byte of the suffix from allowedFrom into the key. */
static long tv_allowed_copy(tv_u32 i, void* context) {
    struct tarnvold_reader* r = ((struct tv_context*)context)->reader;
    const tv_u32 at = r->allowedFrom + i;
    if (at >= r->name.length) {
        return 1;
    }
    r->key.bytes[TV_BOUNDED(i, 255u)] = r->name.bytes[TV_BOUNDED(at, 255u)];
    return 0;
}

/* Whether the exceptions hold the name's suffix from from on, as kind. */
TV_INLINE int tv_allowed_as(struct tv_context* context, tv_u32 from, tv_u32 kind) {
    struct tarnvold_reader* r = context->reader;
    __builtin_memset(&r->key, 0, sizeof r->key);
    r->key.kind = kind;
    r->key.length = r->name.length - from;
    r->allowedFrom = from;
    TARNVOLD_LOOP(TARNVOLD_SERVER_NAME_MAX, tv_allowed_copy, context);
    return tarnvold_allowed(context->names, &r->key);
}

/* At the start of each label, whether the domain from there on is let through with every name
 * under it. */
static long tv_allowed_step(tv_u32 i, void* context) {
    struct tarnvold_reader* r = ((struct tv_context*)context)->reader;
    if (i >= r->name.length) {
        return 1;
    }
    if (i == 0 || r->name.bytes[TV_BOUNDED(i - 1, 255u)] == '.') {
        if (tv_allowed_as((struct tv_context*)context, i, TARNVOLD_ALLOWED_UNDER)) {
            r->allowed = 1;
            return 1;
        }
    }
    return 0;
}

/* Whether an exception of the guardian's covers the reader's name (lower case, no final dot). */
TV_INLINE int tv_name_allowed(struct tv_context* context) {
    struct tarnvold_reader* r = context->reader;
    if (tv_allowed_as(context, 0, TARNVOLD_ALLOWED_EXACT)) {
        return 1;
    }
    r->allowed = 0;
    TARNVOLD_LOOP(TARNVOLD_SERVER_NAME_MAX, tv_allowed_step, context);
    return (int)r->allowed;
}

/* Whether the reader's name is listed or lies under a listed domain on a label boundary, letter
 * case and final dots aside, and no exception covers it, as the name module answers. A name longer
 * than a name can be (a legitimate client never sends one) counts as listed. */
TV_INLINE int tv_name_listed(struct tv_context* context) {
    struct tarnvold_reader* r = context->reader;
    if (r->name.length > TARNVOLD_SERVER_NAME_MAX + 1) {
        return 1;
    }
    TARNVOLD_LOOP(TARNVOLD_SERVER_NAME_MAX + 1, tv_drop_final_dot, context);
    if (r->name.length == 0) {
        return 0;
    }
    if (r->name.length > TARNVOLD_SERVER_NAME_MAX) {
        return 1;
    }
    TARNVOLD_LOOP(TARNVOLD_SERVER_NAME_MAX, tv_lower_letter, context);
    r->hash = TARNVOLD_SUFFIX_HASH_SEED;
    r->listed = 0;
    TARNVOLD_LOOP(TARNVOLD_SERVER_NAME_MAX, tv_suffix_step, context);
    if (r->listed && tv_name_allowed(context)) {
        r->listed = 0;
    }
    return (int)r->listed;
}

/* ---- TLS: the server name of a ClientHello, over as many records as it was split into ---- */

TV_INLINE int tv_next_record(struct tv_context* context) {
    struct tarnvold_reader* r = context->reader;
    const tv_u8* bytes = context->bytes;
    if (r->records >= TARNVOLD_FLOW_RECORDS) {
        r->fault = TARNVOLD_READ_BOUND;
        return 0;
    }
    const tv_u32 at = r->at;
    if (at + 5 > r->length) {
        r->fault = r->length >= TARNVOLD_FLOW_BYTES ? TARNVOLD_READ_BOUND : TARNVOLD_READ_MORE;
        return 0;
    }
    /* A ClientHello's records are handshake records with a fragment in each: anything else
     * before the name is found is no hello that a server takes, or one that hides its name. */
    const tv_u32 size =
        (tv_u32)bytes[TV_BOUNDED(at + 3, TV_MASK)] << 8 | bytes[TV_BOUNDED(at + 4, TV_MASK)];
    if (bytes[TV_BOUNDED(at, TV_MASK)] != 0x16 || bytes[TV_BOUNDED(at + 1, TV_MASK)] != 0x03 ||
        size == 0) {
        r->fault = TARNVOLD_READ_BOUND;
        return 0;
    }
    r->left = size;
    r->at = at + 5;
    r->records += 1;
    return 1;
}

/* The next handshake byte, or -1 (the reader's fault says why). */
TV_INLINE int tv_byte(struct tv_context* context) {
    struct tarnvold_reader* r = context->reader;
    if (r->left == 0 && !tv_next_record(context)) {
        return -1;
    }
    if (r->at >= r->length) {
        r->fault = r->length >= TARNVOLD_FLOW_BYTES ? TARNVOLD_READ_BOUND : TARNVOLD_READ_MORE;
        return -1;
    }
    const int value = context->bytes[TV_BOUNDED(r->at, TV_MASK)];
    r->at += 1;
    r->left -= 1;
    return value;
}

static long tv_number_step(tv_u32 i, void* context) {
    struct tarnvold_reader* r = ((struct tv_context*)context)->reader;
    if (i >= r->numberSize) {
        return 1;
    }
    const int byte = tv_byte(context);
    if (byte < 0) {
        r->numberFailed = 1;
        return 1;
    }
    r->number = r->number << 8 | (tv_u32)byte;
    return 0;
}

/* A big-endian number of size bytes (at most 3); 0 when it is not all held. */
TV_INLINE int tv_number(struct tv_context* context, tv_u32 size) {
    struct tarnvold_reader* r = context->reader;
    r->numberSize = size;
    r->numberFailed = 0;
    r->number = 0;
    TARNVOLD_LOOP(3, tv_number_step, context);
    return !r->numberFailed;
}

/* Passes over the rest of one record, or what is left to pass over. */
static long tv_skip_step(tv_u32 i, void* context) {
    struct tarnvold_reader* r = ((struct tv_context*)context)->reader;
    (void)i;
    if (r->skip == 0) {
        return 1;
    }
    if (r->left == 0 && !tv_next_record(context)) {
        r->skipFailed = 1;
        return 1;
    }
    const tv_u32 step = r->skip < r->left ? r->skip : r->left;
    if (r->at + step > r->length) {
        r->fault = r->length >= TARNVOLD_FLOW_BYTES ? TARNVOLD_READ_BOUND : TARNVOLD_READ_MORE;
        r->skipFailed = 1;
        return 1;
    }
    r->at += step;
    r->left -= step;
    r->skip -= step;
    return 0;
}

/* Passes over count handshake bytes; 0 when they are not all held (the reader's fault says
 * why). */
TV_INLINE int tv_skip(struct tv_context* context, tv_u32 count) {
    struct tarnvold_reader* r = context->reader;
    r->skip = count;
    r->skipFailed = 0;
    TARNVOLD_LOOP(TARNVOLD_FLOW_RECORDS + 1, tv_skip_step, context);
    if (r->skipFailed) {
        return 0;
    }
    if (r->skip != 0) {
        r->fault = TARNVOLD_READ_BOUND;
        return 0;
    }
    return 1;
}

static long tv_name_byte(tv_u32 i, void* context) {
    struct tarnvold_reader* r = ((struct tv_context*)context)->reader;
    if (r->nameLeft == 0) {
        return 1;
    }
    const int byte = tv_byte(context);
    if (byte < 0) {
        return 1;
    }
    r->name.bytes[TV_BOUNDED(i, 255u)] = (char)byte;
    r->nameLeft -= 1;
    return 0;
}

/* The server_name extension's body: a list of names, of which the host name is taken. */
TV_INLINE void tv_server_name(struct tv_context* context, tv_u32 size) {
    struct tarnvold_reader* r = context->reader;
    if (size < 5) {
        r->over = 1; /* malformed: the server refuses it */
        return;
    }
    if (!tv_number(context, 2) || !tv_number(context, 1)) {
        return;
    }
    if (r->number != 0) {
        /* Only host names are defined; a server takes no other. */
        r->over = 1;
        return;
    }
    if (!tv_number(context, 2)) {
        return;
    }
    const tv_u32 length = (tv_u32)r->number;
    r->name.length = length;
    if (length > TARNVOLD_SERVER_NAME_MAX + 1) {
        r->found = 1; /* longer than any name: refused without being read */
        return;
    }
    r->nameLeft = length;
    TARNVOLD_LOOP(TARNVOLD_SERVER_NAME_MAX + 1, tv_name_byte, context);
    if (r->nameLeft == 0) {
        r->found = 1;
    }
}

static long tv_extension(tv_u32 i, void* context) {
    struct tarnvold_reader* r = ((struct tv_context*)context)->reader;
    (void)i;
    if (r->extensionsLeft == 0) {
        r->over = 1;
        return 1;
    }
    if (!tv_number(context, 2)) {
        return 1;
    }
    const tv_u32 type = (tv_u32)r->number;
    if (!tv_number(context, 2)) {
        return 1;
    }
    const tv_u32 size = (tv_u32)r->number;
    if (4u + size > r->extensionsLeft) {
        r->over = 1; /* malformed: the server refuses it */
        return 1;
    }
    r->extensionsLeft -= 4u + size;
    if (type == 0) {
        tv_server_name(context, size);
        return 1;
    }
    return tv_skip(context, size) ? 0 : 1;
}

/* The ClientHello that the held bytes start with: MORE, BOUND or PASS as it says, or REFUSE
 * when its server name (in the reader's name) is yet to be judged. */
TV_INLINE enum tarnvold_reading tv_hello(struct tv_context* context) {
    struct tarnvold_reader* r = context->reader;
    r->at = 0;
    r->left = 0;
    r->records = 0;
    r->fault = TARNVOLD_READ_PASS;
    r->found = 0;
    r->over = 0;
    if (!tv_number(context, 1)) {
        return (enum tarnvold_reading)r->fault;
    }
    if (r->number != 1) {
        return TARNVOLD_READ_PASS; /* not a ClientHello */
    }
    if (!tv_number(context, 3)) {
        return (enum tarnvold_reading)r->fault;
    }
    const tv_u32 size = (tv_u32)r->number;
    /* The version and the random, the session id, the cipher suites, the compression methods. */
    if (!tv_skip(context, 34) || !tv_number(context, 1)) {
        return (enum tarnvold_reading)r->fault;
    }
    tv_u32 read = 35 + (tv_u32)r->number;
    if (!tv_skip(context, (tv_u32)r->number) || !tv_number(context, 2)) {
        return (enum tarnvold_reading)r->fault;
    }
    read += 2 + (tv_u32)r->number;
    if (!tv_skip(context, (tv_u32)r->number) || !tv_number(context, 1)) {
        return (enum tarnvold_reading)r->fault;
    }
    read += 1 + (tv_u32)r->number;
    if (!tv_skip(context, (tv_u32)r->number)) {
        return (enum tarnvold_reading)r->fault;
    }
    if (read >= size) {
        return TARNVOLD_READ_PASS; /* no extensions, so no name */
    }
    if (!tv_number(context, 2)) {
        return (enum tarnvold_reading)r->fault;
    }
    r->extensionsLeft = (tv_u32)r->number;
    TARNVOLD_LOOP(TARNVOLD_HELLO_EXTENSIONS, tv_extension, context);
    if (r->found) {
        return TARNVOLD_READ_REFUSE;
    }
    if (r->over) {
        return TARNVOLD_READ_PASS;
    }
    if (r->fault != TARNVOLD_READ_PASS) {
        return (enum tarnvold_reading)r->fault;
    }
    /* More extensions than are walked: the name may hide behind them. */
    return TARNVOLD_READ_BOUND;
}

/* ---- HTTP/1: the authority of the request line and every Host header ---- */

TV_INLINE int tv_lower(int c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

/* One byte of a host's text [from, to): where it starts and ends, blanks aside, and whether
 * only digits follow its last colon. */
static long tv_host_step(tv_u32 i, void* context) {
    struct tarnvold_reader* r = ((struct tv_context*)context)->reader;
    (void)i;
    if (r->hostAt >= r->to) {
        return 1;
    }
    const tv_u8 c = ((struct tv_context*)context)->bytes[TV_BOUNDED(r->hostAt, TV_MASK)];
    if (c != ' ' && c != '\t' && c != '\r') {
        if (r->hostStart == r->to) {
            r->hostStart = r->hostAt;
        }
        r->hostEnd = r->hostAt + 1;
        if (c == ':') {
            r->hostColon = r->hostAt;
            r->hostPort = 1;
        } else if (c < '0' || c > '9') {
            r->hostPort = 0;
        }
    }
    r->hostAt += 1;
    return 0;
}

static long tv_host_copy(tv_u32 i, void* context) {
    struct tarnvold_reader* r = ((struct tv_context*)context)->reader;
    if (i >= r->name.length) {
        return 1;
    }
    r->name.bytes[TV_BOUNDED(i, 255u)] =
        (char)((struct tv_context*)context)->bytes[TV_BOUNDED(r->from + i, TV_MASK)];
    return 0;
}

/* Judges the host in the bytes [from, to) of the reader: a port after the last colon and blanks
 * around it dropped; an address in brackets is no name. */
TV_INLINE void tv_http_judge(struct tv_context* context) {
    struct tarnvold_reader* r = context->reader;
    r->hostAt = r->from;
    r->hostStart = r->to;
    r->hostEnd = r->from;
    r->hostColon = r->to;
    r->hostPort = 0;
    TARNVOLD_LOOP(TARNVOLD_FLOW_BYTES, tv_host_step, context);
    if (r->hostStart >= r->hostEnd || context->bytes[TV_BOUNDED(r->hostStart, TV_MASK)] == '[') {
        return; /* empty, or an IPv6 address */
    }
    r->hostSeen = 1;
    r->from = r->hostStart;
    r->to = r->hostPort && r->hostColon < r->hostEnd ? r->hostColon : r->hostEnd;
    if (r->to - r->from > TARNVOLD_SERVER_NAME_MAX + 1) {
        r->listed = 1;
        return;
    }
    r->name.length = r->to - r->from;
    TARNVOLD_LOOP(TARNVOLD_SERVER_NAME_MAX + 1, tv_host_copy, context);
    if (tv_name_listed(context)) {
        r->listed = 1;
    }
}

/* The end of the line from lineStart on (the index of its '\n'), or the count held. */
static long tv_line_step(tv_u32 i, void* context) {
    struct tarnvold_reader* r = ((struct tv_context*)context)->reader;
    const tv_u32 at = r->lineStart + i;
    if (at >= r->length) {
        r->lineEnd = r->length;
        return 1;
    }
    if (((struct tv_context*)context)->bytes[TV_BOUNDED(at, TV_MASK)] == '\n') {
        r->lineEnd = at;
        return 1;
    }
    return 0;
}

TV_INLINE void tv_line_end(struct tv_context* context) {
    context->reader->lineEnd = context->reader->length;
    TARNVOLD_LOOP(TARNVOLD_FLOW_BYTES, tv_line_step, context);
}

/* One header line from lineStart on: a Host line is judged. */
static long tv_header_line(tv_u32 i, void* context) {
    struct tarnvold_reader* r = ((struct tv_context*)context)->reader;
    const tv_u8* bytes = ((struct tv_context*)context)->bytes;
    (void)i;
    const tv_u32 from = r->lineStart;
    if (from >= r->length) {
        return 1;
    }
    tv_line_end(context);
    const tv_u32 end = r->lineEnd;
    if (end >= r->length) {
        return 1; /* the line is not all here yet */
    }
    if (end == from || (end == from + 1 && bytes[TV_BOUNDED(from, TV_MASK)] == '\r')) {
        r->ended = 1;
        return 1;
    }
    if (end - from > 5 && tv_lower(bytes[TV_BOUNDED(from, TV_MASK)]) == 'h' &&
        tv_lower(bytes[TV_BOUNDED(from + 1, TV_MASK)]) == 'o' &&
        tv_lower(bytes[TV_BOUNDED(from + 2, TV_MASK)]) == 's' &&
        tv_lower(bytes[TV_BOUNDED(from + 3, TV_MASK)]) == 't' &&
        bytes[TV_BOUNDED(from + 4, TV_MASK)] == ':') {
        r->from = from + 5;
        r->to = end;
        tv_http_judge(context);
    }
    r->lineStart = end + 1;
    return r->listed ? 1 : 0;
}

/* The authority of a request target: from r->from to the first '/', blank, '?' or '#'. */
static long tv_target_step(tv_u32 i, void* context) {
    struct tarnvold_reader* r = ((struct tv_context*)context)->reader;
    (void)i;
    if (r->to >= r->lineEnd) {
        return 1;
    }
    const tv_u8 c = ((struct tv_context*)context)->bytes[TV_BOUNDED(r->to, TV_MASK)];
    if (c == '/' || c == ' ' || c == '?' || c == '#') {
        return 1;
    }
    if (c == '@') {
        r->from = r->to + 1; /* user information before the host */
    }
    r->to += 1;
    return 0;
}

/* The methods a request may start with, each with its blank; CONNECT is the last. */
#define TV_METHODS 9
static const char tv_methods[TV_METHODS][9] = {"GET ",   "POST ",    "HEAD ",  "PUT ",    "DELETE ",
                                               "PATCH ", "OPTIONS ", "TRACE ", "CONNECT "};

/* How the held bytes start: the length of the method with its blank, 0 when no method starts
 * them, or -1 when they are too few to tell; connect says whether it is CONNECT. */
TV_INLINE int tv_method(const tv_u8* bytes, tv_u32 length, int* connect) {
    int prefixOfOne = 0;
    for (int m = 0; m < TV_METHODS; ++m) {
        int matches = 1;
        int size = 0;
        for (int k = 0; k < 8; ++k) {
            const char c = tv_methods[m][k];
            if (c == '\0') {
                break;
            }
            size = k + 1;
            if ((tv_u32)k >= length) {
                break;
            }
            if (bytes[k] != (tv_u8)c) {
                matches = 0;
                break;
            }
        }
        if (!matches) {
            continue;
        }
        if ((tv_u32)size <= length) {
            *connect = m == TV_METHODS - 1;
            return size;
        }
        prefixOfOne = 1;
    }
    return prefixOfOne ? -1 : 0;
}

/* The HTTP/1 request that the held bytes start with. */
TV_INLINE enum tarnvold_reading tv_http_request(struct tv_context* context) {
    struct tarnvold_reader* r = context->reader;
    const tv_u8* bytes = context->bytes;
    int connect = 0;
    const int method = tv_method(bytes, r->length, &connect);
    if (method == 0) {
        return TARNVOLD_READ_PASS;
    }
    if (method < 0) {
        return TARNVOLD_READ_MORE;
    }
    r->hostSeen = 0;
    r->listed = 0;
    r->ended = 0;
    r->lineStart = (tv_u32)method;
    tv_line_end(context);
    if (r->lineEnd >= r->length) {
        return r->length >= TARNVOLD_FLOW_BYTES ? TARNVOLD_READ_BOUND : TARNVOLD_READ_MORE;
    }
    /* The request target: CONNECT's authority, or the authority of an absolute URL. */
    tv_u32 from = (tv_u32)method;
    if (!connect) {
        const char http[] = "https://";
        int plain = 1;
        int secure = 1;
        for (tv_u32 k = 0; k < 8; ++k) {
            const int c = tv_lower(bytes[TV_BOUNDED(from + k, TV_MASK)]);
            if (k < 4 && c != http[k]) {
                plain = secure = 0;
            }
            if (k == 4 && c != ':') {
                plain = 0;
            }
            if (k >= 5 && k < 7 && c != '/') {
                plain = 0;
            }
            if (k >= 4 && c != http[k]) {
                secure = 0;
            }
        }
        from = plain ? from + 7 : secure ? from + 8 : r->lineEnd;
    }
    if (from < r->lineEnd) {
        r->from = from;
        r->to = from;
        TARNVOLD_LOOP(TARNVOLD_FLOW_BYTES, tv_target_step, context);
        tv_http_judge(context);
        if (r->listed) {
            return TARNVOLD_READ_REFUSE;
        }
        r->hostSeen = 0; /* a Host line must still say which site is asked for */
    }
    r->lineStart = r->lineEnd + 1;
    TARNVOLD_LOOP(TARNVOLD_FLOW_BYTES / 2, tv_header_line, context);
    if (r->listed) {
        return TARNVOLD_READ_REFUSE;
    }
    if (r->ended) {
        return TARNVOLD_READ_PASS;
    }
    if (r->length < TARNVOLD_FLOW_BYTES) {
        return TARNVOLD_READ_MORE;
    }
    /* The bound is reached: a request that named its site already goes on. */
    return r->hostSeen ? TARNVOLD_READ_PASS : TARNVOLD_READ_BOUND;
}

/* What the first length bytes a connection has sent say. */
TV_INLINE enum tarnvold_reading tarnvold_read_start(struct tarnvold_reader* reader,
                                                    const void* names, const tv_u8* bytes,
                                                    tv_u32 length) {
    struct tv_context context = {reader, bytes, names};
    reader->length = length > TARNVOLD_FLOW_BYTES ? TARNVOLD_FLOW_BYTES : length;
    if (length == 0) {
        return TARNVOLD_READ_MORE;
    }
    if (bytes[0] == 0x16) {
        if (length >= 2 && bytes[1] != 0x03) {
            return TARNVOLD_READ_PASS;
        }
        const enum tarnvold_reading reading = tv_hello(&context);
        if (reading != TARNVOLD_READ_REFUSE) {
            return reading;
        }
        return tv_name_listed(&context) ? TARNVOLD_READ_REFUSE : TARNVOLD_READ_PASS;
    }
    return tv_http_request(&context);
}

#endif
