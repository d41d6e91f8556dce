/* Whether a host name is blocked: listed, or under a listed domain on a label boundary.
 *
 * Shared by the name-service module, which runs inside every process that resolves a name, and
 * by the daemon, which writes the index the module reads. Plain C on libc alone: no allocation,
 * no stdio, no global state, nothing that can fault on a file that changes under it (the index
 * is read with pread, never mapped).
 *
 * The index file, all numbers little-endian:
 *   header (64 bytes): magic "TVNAMES1"; u32 version; u32 bucket count (a power of two); u32 the
 *     most labels of any entry; u32 zero; u64 entry count; u64 file size; u64 offset of the
 *     records; u64 zero; u32 zero; u32 check of the 60 bytes before it
 *   bucket table: per bucket, u64 offset of its records, u32 their length, u32 check of the
 *     bucket's number and records
 *   records: per entry, one length byte and the name (lower-case ASCII, no trailing dot)
 * An entry is in the bucket of tarnvold_name_hash(name) modulo the bucket count. A bucket's
 * records are at most TARNVOLD_INDEX_BUCKET_LIMIT bytes.
 *
 * A record that starts with a zero byte (which no name holds) is an exception of the guardian's:
 * zero, TARNVOLD_EXCEPTION_EXACT and a name let through alone, or zero, TARNVOLD_EXCEPTION_UNDER
 * and a domain let through with every name under it. A listed name that an exception covers is
 * not listed. A module that does not know exceptions finds none of them, and blocks. */
#ifndef TARNVOLD_NAME_LOOKUP_H
#define TARNVOLD_NAME_LOOKUP_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARNVOLD_INDEX_PATH "/usr/local/tarnvold/nss/names.index"
#define TARNVOLD_INDEX_FALLBACK_PATH "/usr/local/tarnvold/blocklists/domains.txt"
#define TARNVOLD_INDEX_MAGIC "TVNAMES1"
#define TARNVOLD_INDEX_VERSION 1u
#define TARNVOLD_INDEX_HEADER_SIZE 64u
#define TARNVOLD_INDEX_BUCKET_SIZE 16u
#define TARNVOLD_INDEX_BUCKET_LIMIT 4096u
/* A name in presentation form without its final dot; longer ones are not names. */
#define TARNVOLD_NAME_MAX 253u
/* The second byte of an exception's record. */
#define TARNVOLD_EXCEPTION_EXACT '='
#define TARNVOLD_EXCEPTION_UNDER '*'
/* A DNS name has at most 127 labels. */
#define TARNVOLD_LABELS_MAX 127u

/* FNV-1a, 64 bits, over bytes, continuing from seed (TARNVOLD_HASH_SEED to start). */
#define TARNVOLD_HASH_SEED 14695981039346656037ull
uint64_t tarnvold_name_hash(uint64_t seed, const void* bytes, size_t size);
/* The check stored for a bucket: its number and its record bytes. */
uint32_t tarnvold_bucket_check(uint64_t bucket, const void* records, size_t size);

/* The name as it is compared: letters in lower case, the resolver's escapes ("\112", "\.")
 * decoded, dots at the end dropped. Writes at most TARNVOLD_NAME_MAX + 1 bytes (with the
 * terminating zero) to out. Returns the length, or -1 when it is no name (empty, too long,
 * holds a zero byte). */
int tarnvold_name_normalize(const char* name, char* out);

/* Reads size bytes at offset; returns how many it read, or -1. */
typedef ssize_t (*tarnvold_read_at)(void* source, void* buffer, size_t size, uint64_t offset);

enum tarnvold_index_answer {
    TARNVOLD_NOT_LISTED = 0,
    TARNVOLD_LISTED = 1,
    TARNVOLD_INDEX_DAMAGED = 2 /* the index cannot be trusted: ask the plain list */
};

/* Looks a normalized name up in an index of size bytes: listed when it or a domain it lies under
 * is, and no exception covers it. */
enum tarnvold_index_answer tarnvold_index_lookup(tarnvold_read_at read, void* source, uint64_t size,
                                                 const char* name, size_t length);

/* Looks a normalized name up in the plain list of domains at path (the lists' own format:
 * one domain a line, "#" lines skipped). Slow: reads the whole file. Not listed when the file
 * cannot be read. */
int tarnvold_list_lookup(const char* path, const char* name, size_t length);

/* Normalized names in sorted order (strcmp), each in text at its offset, zero-terminated. */
struct tarnvold_names {
    const char* text;
    const uint32_t* offsets;
    size_t count;
};

/* Whether a normalized name is one of names or lies under one on a label boundary. */
int tarnvold_names_lookup(const struct tarnvold_names* names, const char* name, size_t length);

/* The shipped domains, built into the module (see EmbedNames.c). */
extern const struct tarnvold_names tarnvold_shipped_names;

/* The decision for a name as given by a caller: blocked (1) or not (0). Reads the index at
 * indexPath; when the index is missing or damaged, the plain list at fallbackPath decides, and
 * with it floor where given (names that the caller carries in itself, so that with neither file
 * there at all they are still blocked). */
int tarnvold_name_blocked(const char* indexPath, const char* fallbackPath, const char* name);
int tarnvold_name_blocked_or(const char* indexPath, const char* fallbackPath, const char* name,
                             const struct tarnvold_names* floor);

#ifdef __cplusplus
}
#endif

#endif
