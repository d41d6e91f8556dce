/* pread and O_CLOEXEC, whatever the compiler's default dialect. */
#define _POSIX_C_SOURCE 200809L

#include "NameLookup.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

uint64_t tarnvold_name_hash(uint64_t seed, const void* bytes, size_t size) {
    const unsigned char* at = bytes;
    uint64_t hash = seed;
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ at[i]) * 1099511628211ull;
    }
    return hash;
}

uint32_t tarnvold_bucket_check(uint64_t bucket, const void* records, size_t size) {
    unsigned char number[8];
    for (unsigned i = 0; i < 8; ++i) {
        number[i] = (unsigned char)(bucket >> (8 * i));
    }
    const uint64_t hash =
        tarnvold_name_hash(tarnvold_name_hash(TARNVOLD_HASH_SEED, number, 8), records, size);
    return (uint32_t)(hash ^ (hash >> 32));
}

int tarnvold_name_normalize(const char* name, char* out) {
    /* Room for a name written with escapes; anything longer is no name. */
    char decoded[1024];
    size_t length = 0;
    for (const char* at = name; *at != '\0'; ++at) {
        unsigned char c = (unsigned char)*at;
        if (c == '\\') {
            /* The resolver reads "\DDD" as the byte DDD and "\X" as X. */
            const unsigned char* next = (const unsigned char*)at + 1;
            if (next[0] >= '0' && next[0] <= '9' && next[1] >= '0' && next[1] <= '9' &&
                next[2] >= '0' && next[2] <= '9') {
                const unsigned value =
                    (next[0] - '0') * 100u + (next[1] - '0') * 10u + (unsigned)(next[2] - '0');
                if (value > 255) {
                    return -1;
                }
                c = (unsigned char)value;
                at += 3;
            } else if (next[0] != '\0') {
                c = next[0];
                at += 1;
            } else {
                return -1;
            }
            if (c == '\0') {
                return -1;
            }
        }
        if (c >= 'A' && c <= 'Z') {
            c = (unsigned char)(c - 'A' + 'a');
        }
        if (length == sizeof decoded - 1) {
            return -1;
        }
        decoded[length++] = (char)c;
    }
    while (length > 0 && decoded[length - 1] == '.') {
        --length;
    }
    if (length == 0 || length > TARNVOLD_NAME_MAX) {
        return -1;
    }
    memcpy(out, decoded, length);
    out[length] = '\0';
    return (int)length;
}

static uint32_t le32(const unsigned char* at) {
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

static uint64_t le64(const unsigned char* at) {
    return (uint64_t)le32(at) | (uint64_t)le32(at + 4) << 32;
}

static int readExactly(tarnvold_read_at read, void* source, void* buffer, size_t size,
                       uint64_t offset) {
    return read(source, buffer, size, offset) == (ssize_t)size;
}

/* Whether the record key is in the bucket the key's hash gives: 1 when it is, 0 when not, -1 when
 * the bucket cannot be trusted. */
static int findRecord(tarnvold_read_at read, void* source, uint64_t size, uint32_t buckets,
                      uint64_t recordsAt, const char* key, size_t keyLength) {
    const uint64_t bucket = tarnvold_name_hash(TARNVOLD_HASH_SEED, key, keyLength) & (buckets - 1);
    unsigned char entry[TARNVOLD_INDEX_BUCKET_SIZE];
    if (!readExactly(read, source, entry, sizeof entry,
                     TARNVOLD_INDEX_HEADER_SIZE + bucket * TARNVOLD_INDEX_BUCKET_SIZE)) {
        return -1;
    }
    const uint64_t recordAt = le64(entry);
    const uint32_t recordSize = le32(entry + 8);
    if (recordSize > TARNVOLD_INDEX_BUCKET_LIMIT || recordAt < recordsAt || recordAt > size ||
        size - recordAt < recordSize) {
        return -1;
    }
    unsigned char records[TARNVOLD_INDEX_BUCKET_LIMIT];
    if (recordSize > 0 && !readExactly(read, source, records, recordSize, recordAt)) {
        return -1;
    }
    if (tarnvold_bucket_check(bucket, records, recordSize) != le32(entry + 12)) {
        return -1;
    }
    for (size_t at = 0; at < recordSize;) {
        const size_t entryLength = records[at];
        if (entryLength == 0 || at + 1 + entryLength > recordSize) {
            return -1;
        }
        if (entryLength == keyLength && memcmp(records + at + 1, key, keyLength) == 0) {
            return 1;
        }
        at += 1 + entryLength;
    }
    return 0;
}

/* Whether an exception of the guardian's covers a listed name: 1, 0, or -1 for a damaged index. */
static int allowedByException(tarnvold_read_at read, void* source, uint64_t size, uint32_t buckets,
                              uint64_t recordsAt, const char* name, size_t length) {
    char key[2 + TARNVOLD_NAME_MAX];
    if (length > TARNVOLD_NAME_MAX) {
        return 0;
    }
    key[0] = '\0';
    key[1] = TARNVOLD_EXCEPTION_EXACT;
    memcpy(key + 2, name, length);
    int found = findRecord(read, source, size, buckets, recordsAt, key, 2 + length);
    key[1] = TARNVOLD_EXCEPTION_UNDER;
    /* The name itself, then each domain it lies under. */
    for (size_t start = 0; found == 0;) {
        memcpy(key + 2, name + start, length - start);
        found = findRecord(read, source, size, buckets, recordsAt, key, 2 + length - start);
        const char* dot = memchr(name + start, '.', length - start);
        if (dot == NULL) {
            break;
        }
        start = (size_t)(dot - name) + 1;
    }
    return found;
}

enum tarnvold_index_answer tarnvold_index_lookup(tarnvold_read_at read, void* source, uint64_t size,
                                                 const char* name, size_t length) {
    unsigned char header[TARNVOLD_INDEX_HEADER_SIZE];
    if (size < sizeof header || !readExactly(read, source, header, sizeof header, 0)) {
        return TARNVOLD_INDEX_DAMAGED;
    }
    if (memcmp(header, TARNVOLD_INDEX_MAGIC, 8) != 0 ||
        le32(header + 8) != TARNVOLD_INDEX_VERSION ||
        le32(header + 60) != (uint32_t)tarnvold_name_hash(TARNVOLD_HASH_SEED, header, 60)) {
        return TARNVOLD_INDEX_DAMAGED;
    }
    const uint32_t buckets = le32(header + 12);
    const uint32_t maxLabels = le32(header + 16);
    const uint64_t declaredSize = le64(header + 32);
    const uint64_t recordsAt = le64(header + 40);
    if (buckets == 0 || (buckets & (buckets - 1)) != 0 || buckets > (1u << 28) ||
        maxLabels > TARNVOLD_LABELS_MAX || declaredSize != size ||
        recordsAt != TARNVOLD_INDEX_HEADER_SIZE + (uint64_t)buckets * TARNVOLD_INDEX_BUCKET_SIZE ||
        recordsAt > size) {
        return TARNVOLD_INDEX_DAMAGED;
    }
    unsigned labels = 1;
    for (size_t i = 0; i < length; ++i) {
        labels += name[i] == '.';
    }
    /* The name itself, then each domain it lies under, one label shorter each time. */
    int listed = 0;
    for (size_t start = 0; listed == 0;) {
        if (labels <= maxLabels) {
            listed =
                findRecord(read, source, size, buckets, recordsAt, name + start, length - start);
        }
        const char* dot = memchr(name + start, '.', length - start);
        if (dot == NULL) {
            break;
        }
        start = (size_t)(dot - name) + 1;
        --labels;
    }
    if (listed == 1) {
        listed = 1 - allowedByException(read, source, size, buckets, recordsAt, name, length);
    }
    return listed < 0 || listed > 1 ? TARNVOLD_INDEX_DAMAGED
                                    : (listed == 1 ? TARNVOLD_LISTED : TARNVOLD_NOT_LISTED);
}

/* Opens a regular file for reading without blocking on a FIFO or a device and without
 * becoming the caller's terminal; -1 when it is anything else. */
static int openRegular(const char* path, struct stat* info) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    if (fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

static int matchesEntry(const char* name, size_t length, const char* line, size_t lineLength) {
    char entry[TARNVOLD_NAME_MAX + 1];
    char raw[1024];
    if (lineLength >= sizeof raw) {
        return 0;
    }
    memcpy(raw, line, lineLength);
    raw[lineLength] = '\0';
    const int entryLength = tarnvold_name_normalize(raw, entry);
    if (entryLength <= 0 || (size_t)entryLength > length) {
        return 0;
    }
    const size_t offset = length - (size_t)entryLength;
    return memcmp(name + offset, entry, (size_t)entryLength) == 0 &&
           (offset == 0 || name[offset - 1] == '.');
}

int tarnvold_list_lookup(const char* path, const char* name, size_t length) {
    struct stat info;
    const int fd = openRegular(path, &info);
    if (fd < 0) {
        return 0;
    }
    char chunk[4096];
    char line[1024];
    size_t lineLength = 0;
    int tooLong = 0;
    int listed = 0;
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        const int atEnd = got <= 0;
        for (ssize_t i = 0; i <= (atEnd ? 0 : got - 1) && !listed; ++i) {
            const char c = atEnd ? '\n' : chunk[i];
            if (c != '\n') {
                if (lineLength < sizeof line) {
                    line[lineLength++] = c;
                } else {
                    tooLong = 1;
                }
                continue;
            }
            /* One entry a line, blanks and carriage returns around it, "#" lines skipped. */
            size_t begin = 0;
            size_t end = lineLength;
            while (begin < end &&
                   (line[begin] == ' ' || line[begin] == '\t' || line[begin] == '\r')) {
                ++begin;
            }
            while (end > begin &&
                   (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r')) {
                --end;
            }
            if (!tooLong && begin < end && line[begin] != '#') {
                listed = matchesEntry(name, length, line + begin, end - begin);
            }
            lineLength = 0;
            tooLong = 0;
        }
        if (atEnd || listed) {
            break;
        }
    }
    close(fd);
    return listed;
}

static ssize_t preadAll(void* source, void* buffer, size_t size, uint64_t offset) {
    const int fd = *(const int*)source;
    size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, (char*)buffer + done, size - done, (off_t)(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got < 0 ? -1 : (ssize_t)done;
        }
        done += (size_t)got;
    }
    return (ssize_t)done;
}

int tarnvold_names_lookup(const struct tarnvold_names* names, const char* name, size_t length) {
    /* The name itself, then each domain it lies under. */
    for (size_t start = 0;;) {
        const char* suffix = name + start;
        size_t low = 0;
        size_t high = names->count;
        while (low < high) {
            const size_t middle = low + (high - low) / 2;
            const int order = strcmp(names->text + names->offsets[middle], suffix);
            if (order == 0) {
                return 1;
            }
            if (order < 0) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        const char* dot = memchr(suffix, '.', length - start);
        if (dot == NULL) {
            return 0;
        }
        start = (size_t)(dot - name) + 1;
    }
}

int tarnvold_name_blocked(const char* indexPath, const char* fallbackPath, const char* name) {
    return tarnvold_name_blocked_or(indexPath, fallbackPath, name, NULL);
}

int tarnvold_name_blocked_or(const char* indexPath, const char* fallbackPath, const char* name,
                             const struct tarnvold_names* floor) {
    char normalized[TARNVOLD_NAME_MAX + 1];
    const int length = tarnvold_name_normalize(name, normalized);
    if (length < 0) {
        return 0;
    }
    struct stat info;
    int fd = openRegular(indexPath, &info);
    enum tarnvold_index_answer answer = TARNVOLD_INDEX_DAMAGED;
    if (fd >= 0) {
        answer = tarnvold_index_lookup(preadAll, &fd, (uint64_t)info.st_size, normalized,
                                       (size_t)length);
        close(fd);
    }
    if (answer == TARNVOLD_INDEX_DAMAGED) {
        return tarnvold_list_lookup(fallbackPath, normalized, (size_t)length) ||
               (floor != NULL && tarnvold_names_lookup(floor, normalized, (size_t)length));
    }
    return answer == TARNVOLD_LISTED;
}
