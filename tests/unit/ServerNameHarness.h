/* The kernel program's reading of a connection's start, compiled as plain C for the tests. */
#ifndef TARNVOLD_SERVER_NAME_HARNESS_H
#define TARNVOLD_SERVER_NAME_HARNESS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the program makes of the first length bytes a connection sent (a tarnvold_reading),
 * against the names map entries (as ConnectionNameMap builds them). */
int tarnvold_test_read_start(const uint8_t* bytes, size_t length, const uint64_t* entries,
                             size_t count);

struct tarnvold_allowed_key;
/* The same with the allowed map's keys (as ConnectionNameMap builds them). */
int tarnvold_test_read_start_allowing(const uint8_t* bytes, size_t length, const uint64_t* entries,
                                      size_t count, const struct tarnvold_allowed_key* allowed,
                                      size_t allowedCount);

#ifdef __cplusplus
}
#endif

#endif
