#include "ServerNameHarness.h"

#include "ConnectionName.h"

#include <string.h>

struct tv_entries {
    const uint64_t* entries;
    size_t count;
    const struct tarnvold_allowed_key* allowed;
    size_t allowedCount;
};

#define TV_INLINE static inline
#define TARNVOLD_LOOP(count, callback, context)                                                    \
    do {                                                                                           \
        for (tv_u32 tv_turn_ = 0; tv_turn_ < (count); ++tv_turn_) {                                \
            if ((callback)(tv_turn_, (context)) != 0) {                                            \
                break;                                                                             \
            }                                                                                      \
        }                                                                                          \
    } while (0)

static long tarnvold_listed_at(const void* names, tv_u32 index, tv_u64* value) {
    const struct tv_entries* map = names;
    if (index >= map->count) {
        return -1;
    }
    *value = map->entries[index];
    return 0;
}

static int tarnvold_allowed(const void* names, const struct tarnvold_allowed_key* key) {
    const struct tv_entries* map = names;
    for (size_t i = 0; i < map->allowedCount; ++i) {
        if (memcmp(&map->allowed[i], key, sizeof *key) == 0) {
            return 1;
        }
    }
    return 0;
}

#include "ServerName.h"

int tarnvold_test_read_start(const uint8_t* bytes, size_t length, const uint64_t* entries,
                             size_t count) {
    return tarnvold_test_read_start_allowing(bytes, length, entries, count, NULL, 0);
}

int tarnvold_test_read_start_allowing(const uint8_t* bytes, size_t length, const uint64_t* entries,
                                      size_t count, const struct tarnvold_allowed_key* allowed,
                                      size_t allowedCount) {
    /* As the program holds them: in a buffer with room after the bound. */
    tv_u8 held[TARNVOLD_FLOW_BYTES + TARNVOLD_FLOW_SLACK];
    struct tarnvold_reader reader;
    memset(held, 0, sizeof held);
    memset(&reader, 0, sizeof reader);
    const size_t kept = length < TARNVOLD_FLOW_BYTES ? length : TARNVOLD_FLOW_BYTES;
    memcpy(held, bytes, kept);
    const struct tv_entries map = {entries, count, allowed, allowedCount};
    return (int)tarnvold_read_start(&reader, &map, held, (tv_u32)kept);
}
