/* pread and O_CLOEXEC, whatever the compiler's default dialect. */
#define _POSIX_C_SOURCE 200809L

#include "ResolverExpansions.h"

#include "NameLookup.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* A file read a byte at a time through a buffer of its own, from an offset on. */
struct reader {
    int fd;
    unsigned long long offset; /* of the next byte */
    size_t at;
    size_t have;
    char chunk[4096];
};

static int openReader(struct reader* reader, const char* path) {
    do {
        reader->fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (reader->fd < 0 && errno == EINTR);
    struct stat info;
    if (reader->fd >= 0 && (fstat(reader->fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        close(reader->fd);
        reader->fd = -1;
    }
    reader->offset = 0;
    reader->at = reader->have = 0;
    return reader->fd >= 0;
}

static void seekReader(struct reader* reader, unsigned long long offset) {
    reader->offset = offset;
    reader->at = reader->have = 0;
}

/* The next byte, or -1 at the end (or on an error). */
static int nextByte(struct reader* reader) {
    if (reader->at == reader->have) {
        ssize_t got;
        do {
            got = pread(reader->fd, reader->chunk, sizeof reader->chunk, (off_t)reader->offset);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            return -1;
        }
        reader->at = 0;
        reader->have = (size_t)got;
    }
    ++reader->offset;
    return (unsigned char)reader->chunk[reader->at++];
}

static int isBlank(int c) {
    return c == ' ' || c == '\t';
}

static int isSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/* name, a dot and the domain (length bytes) to seen. */
static int expandWith(const char* name, size_t nameLength, const char* domain, size_t length,
                      tarnvold_expansion_seen seen, void* context) {
    char expansion[TARNVOLD_NAME_MAX + 1];
    if (length == 0 || nameLength + 1 + length > TARNVOLD_NAME_MAX) {
        return 0;
    }
    memcpy(expansion, name, nameLength);
    expansion[nameLength] = '.';
    memcpy(expansion + nameLength + 1, domain, length);
    expansion[nameLength + 1 + length] = '\0';
    return seen(expansion, context);
}

/* Each blank-separated word of text, up to the end of the string (and, with firstOnly, only the
 * first word), as a domain to expand with. */
static int expandWithWords(const char* name, size_t nameLength, const char* text, int firstOnly,
                           tarnvold_expansion_seen seen, void* context) {
    const char* at = text;
    for (;;) {
        while (isSpace((unsigned char)*at)) {
            ++at;
        }
        if (*at == '\0') {
            return 0;
        }
        const char* end = at;
        while (*end != '\0' && !isSpace((unsigned char)*end)) {
            ++end;
        }
        const int result = expandWith(name, nameLength, at, (size_t)(end - at), seen, context);
        if (result != 0 || firstOnly) {
            return result;
        }
        at = end;
    }
}

/* The search list of resolv.conf: the words of its last "search" line, or the first word of its
 * last "domain" line, whichever comes last. A line is read as the C library reads it: the
 * keyword at its very start, then a blank. Returns -1 when the file has neither line. */
static int expandFromResolvConf(const char* path, const char* name, size_t nameLength,
                                tarnvold_expansion_seen seen, void* context) {
    struct reader reader;
    if (!openReader(&reader, path)) {
        return -1;
    }
    /* First pass: where the last such line's words start. */
    unsigned long long wordsAt = 0;
    int firstOnly = 0;
    int found = 0;
    char keyword[7];
    size_t keywordLength = 0;
    int atLineStart = 1;
    for (int c = nextByte(&reader);; c = nextByte(&reader)) {
        if (c == '\n' || c < 0) {
            if (c < 0) {
                break;
            }
            atLineStart = 1;
            keywordLength = 0;
            continue;
        }
        if (!atLineStart) {
            continue;
        }
        keyword[keywordLength++] = (char)c;
        if (keywordLength == sizeof keyword) {
            atLineStart = 0;
            if (isBlank(keyword[6]) &&
                (memcmp(keyword, "search", 6) == 0 || memcmp(keyword, "domain", 6) == 0)) {
                found = 1;
                firstOnly = keyword[0] == 'd';
                wordsAt = reader.offset;
            }
        }
    }
    if (!found) {
        close(reader.fd);
        return -1;
    }
    /* Second pass: each word of that line, however long the line is. */
    seekReader(&reader, wordsAt);
    char word[TARNVOLD_NAME_MAX + 1];
    size_t wordLength = 0;
    int tooLong = 0;
    int result = 0;
    for (int c = nextByte(&reader); result == 0; c = nextByte(&reader)) {
        const int ends = c < 0 || c == '\n';
        if (!ends && !isSpace(c)) {
            if (wordLength < TARNVOLD_NAME_MAX) {
                word[wordLength++] = (char)c;
            } else {
                tooLong = 1;
            }
            continue;
        }
        if (wordLength > 0 && !tooLong) {
            result = expandWith(name, nameLength, word, wordLength, seen, context);
            if (firstOnly) {
                break;
            }
        }
        wordLength = 0;
        tooLong = 0;
        if (ends) {
            break;
        }
    }
    close(reader.fd);
    return result;
}

/* The name that the aliases file gives a name without dots: the first line whose first word is
 * the name (compared as names are) gives its second word. A line of one word ends the search, as
 * it does for the C library. */
static int expandFromAliases(const char* path, const char* name, tarnvold_expansion_seen seen,
                             void* context) {
    char wanted[TARNVOLD_NAME_MAX + 1];
    if (tarnvold_name_normalize(name, wanted) < 0) {
        return 0;
    }
    struct reader reader;
    if (!openReader(&reader, path)) {
        return 0;
    }
    char line[2048];
    size_t length = 0;
    int tooLong = 0;
    int result = 0;
    for (int c = nextByte(&reader);; c = nextByte(&reader)) {
        if (c >= 0 && c != '\n') {
            if (length < sizeof line - 1) {
                line[length++] = (char)c;
            } else {
                tooLong = 1;
            }
            continue;
        }
        line[length] = '\0';
        size_t aliasEnd = 0;
        while (aliasEnd < length && !isSpace((unsigned char)line[aliasEnd])) {
            ++aliasEnd;
        }
        if (length > 0 && aliasEnd == length && !tooLong) {
            break; /* one word: the C library reads no further */
        }
        if (!tooLong && aliasEnd > 0) {
            line[aliasEnd] = '\0';
            char alias[TARNVOLD_NAME_MAX + 1];
            if (tarnvold_name_normalize(line, alias) >= 0 && strcmp(alias, wanted) == 0) {
                size_t start = aliasEnd + 1;
                while (start < length && isSpace((unsigned char)line[start])) {
                    ++start;
                }
                size_t end = start;
                while (end < length && !isSpace((unsigned char)line[end])) {
                    ++end;
                }
                line[end] = '\0';
                if (end > start) {
                    result = seen(line + start, context);
                }
                break;
            }
        }
        if (c < 0) {
            break;
        }
        length = 0;
        tooLong = 0;
    }
    close(reader.fd);
    return result;
}

int tarnvold_expansions(const struct tarnvold_resolver_setting* setting, const char* name,
                        tarnvold_expansion_seen seen, void* context) {
    const size_t nameLength = strlen(name);
    if (nameLength == 0 || name[nameLength - 1] == '.') {
        return 0; /* a name with a final dot is asked as it is */
    }
    if (strchr(name, '.') == NULL && setting->hostAliases != NULL) {
        const int result = expandFromAliases(setting->hostAliases, name, seen, context);
        if (result != 0) {
            return result;
        }
    }
    if (setting->localDomain != NULL) {
        return expandWithWords(name, nameLength, setting->localDomain, 0, seen, context);
    }
    const int result = expandFromResolvConf(setting->resolvConf, name, nameLength, seen, context);
    if (result >= 0) {
        return result;
    }
    const char* dot = setting->hostName != NULL ? strchr(setting->hostName, '.') : NULL;
    return dot != NULL ? expandWithWords(name, nameLength, dot + 1, 1, seen, context) : 0;
}
