/* libnss_tarnvold.so.2: the first source of the hosts line in /etc/nsswitch.conf. A blocked
 * name is answered with 0.0.0.0 and ::, as the hosts block answers on other systems; any other
 * name is not found here, and the sources after this one decide. Loaded into every process that
 * resolves a name: it allocates nothing, keeps no state, and only reads files. */
#include "NameLookup.h"
#include "ResolverExpansions.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nss.h>
#include <stdalign.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static int listed(const char* name, void* context) {
    (void)context;
    return tarnvold_name_blocked_or(TARNVOLD_INDEX_PATH, TARNVOLD_INDEX_FALLBACK_PATH, name,
                                    &tarnvold_shipped_names);
}

/* A listed name, or one that the dns source after this module would expand into a listed name
 * (the search list, the user's aliases file): answered here, it is never asked there. */
static int blocked(const char* name) {
    if (name == NULL) {
        return 0;
    }
    if (listed(name, NULL)) {
        return 1;
    }
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    const struct tarnvold_resolver_setting setting = {
        TARNVOLD_RESOLV_CONF_PATH, getenv("LOCALDOMAIN"), getenv("HOSTALIASES"), host};
    return tarnvold_expansions(&setting, name, listed, NULL) != 0;
}

static enum nss_status notFound(int* errnop, int* h_errnop) {
    *errnop = ENOENT;
    *h_errnop = HOST_NOT_FOUND;
    return NSS_STATUS_NOTFOUND;
}

static enum nss_status tooSmall(int* errnop, int* h_errnop) {
    *errnop = ERANGE;
    *h_errnop = NETDB_INTERNAL;
    return NSS_STATUS_TRYAGAIN;
}

/* Takes size bytes, aligned for any of the records placed here, from the caller's buffer. */
static void* take(char** buffer, size_t* left, size_t size) {
    const size_t skip = (size_t)(-(uintptr_t)*buffer & (alignof(max_align_t) - 1));
    if (*left < skip || *left - skip < size) {
        return NULL;
    }
    void* at = *buffer + skip;
    *buffer += skip + size;
    *left -= skip + size;
    return at;
}

static char* copyName(const char* name, char** buffer, size_t* left) {
    const size_t size = strlen(name) + 1;
    char* copy = take(buffer, left, size);
    if (copy != NULL) {
        memcpy(copy, name, size);
    }
    return copy;
}

EXPORT enum nss_status _nss_tarnvold_gethostbyname4_r(const char* name, struct gaih_addrtuple** pat,
                                                      char* buffer, size_t buflen, int* errnop,
                                                      int* h_errnop, int32_t* ttlp) {
    if (!blocked(name)) {
        return notFound(errnop, h_errnop);
    }
    char* copy = copyName(name, &buffer, &buflen);
    struct gaih_addrtuple* tuples = take(&buffer, &buflen, 2 * sizeof *tuples);
    if (copy == NULL || tuples == NULL) {
        return tooSmall(errnop, h_errnop);
    }
    memset(tuples, 0, 2 * sizeof *tuples);
    tuples[0].next = &tuples[1];
    tuples[0].name = copy;
    tuples[0].family = AF_INET; /* 0.0.0.0 */
    tuples[1].next = NULL;
    tuples[1].name = copy;
    tuples[1].family = AF_INET6; /* :: */
    *pat = tuples;
    if (ttlp != NULL) {
        *ttlp = 0;
    }
    return NSS_STATUS_SUCCESS;
}

EXPORT enum nss_status _nss_tarnvold_gethostbyname3_r(const char* name, int af,
                                                      struct hostent* host, char* buffer,
                                                      size_t buflen, int* errnop, int* h_errnop,
                                                      int32_t* ttlp, char** canonp) {
    if (af != AF_INET && af != AF_INET6) {
        *errnop = EAFNOSUPPORT;
        *h_errnop = NO_DATA;
        return NSS_STATUS_UNAVAIL;
    }
    if (!blocked(name)) {
        return notFound(errnop, h_errnop);
    }
    const size_t length = af == AF_INET ? sizeof(struct in_addr) : sizeof(struct in6_addr);
    char* copy = copyName(name, &buffer, &buflen);
    char** aliases = take(&buffer, &buflen, sizeof *aliases);
    char** addresses = take(&buffer, &buflen, 2 * sizeof *addresses);
    char* address = take(&buffer, &buflen, length);
    if (copy == NULL || aliases == NULL || addresses == NULL || address == NULL) {
        return tooSmall(errnop, h_errnop);
    }
    memset(address, 0, length); /* 0.0.0.0 or :: */
    aliases[0] = NULL;
    addresses[0] = address;
    addresses[1] = NULL;
    host->h_name = copy;
    host->h_aliases = aliases;
    host->h_addrtype = af;
    host->h_length = (int)length;
    host->h_addr_list = addresses;
    if (ttlp != NULL) {
        *ttlp = 0;
    }
    if (canonp != NULL) {
        *canonp = copy;
    }
    return NSS_STATUS_SUCCESS;
}

EXPORT enum nss_status _nss_tarnvold_gethostbyname2_r(const char* name, int af,
                                                      struct hostent* host, char* buffer,
                                                      size_t buflen, int* errnop, int* h_errnop) {
    return _nss_tarnvold_gethostbyname3_r(name, af, host, buffer, buflen, errnop, h_errnop, NULL,
                                          NULL);
}

EXPORT enum nss_status _nss_tarnvold_gethostbyname_r(const char* name, struct hostent* host,
                                                     char* buffer, size_t buflen, int* errnop,
                                                     int* h_errnop) {
    return _nss_tarnvold_gethostbyname3_r(name, AF_INET, host, buffer, buflen, errnop, h_errnop,
                                          NULL, NULL);
}
