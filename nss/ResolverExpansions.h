/* The names the C library's dns source asks in place of the one it was given. After the sources
 * before it (this module among them) said "not found", it may look up:
 *   - for a name without a dot, the name that the file named by HOSTALIASES gives it (lines
 *     "alias name");
 *   - for a name without a final dot, the name with each domain of the search list appended: the
 *     words of LOCALDOMAIN when it is set, otherwise those of the last "search" or "domain" line
 *     of resolv.conf, otherwise what follows the first dot of the host name.
 * Whether the name itself or an expansion comes first depends on "ndots"; either may be answered,
 * so every expansion counts here, whatever ndots says. Plain C on libc alone, as NameLookup. */
#ifndef TARNVOLD_RESOLVER_EXPANSIONS_H
#define TARNVOLD_RESOLVER_EXPANSIONS_H

#ifdef __cplusplus
extern "C" {
#endif

#define TARNVOLD_RESOLV_CONF_PATH "/etc/resolv.conf"

/* Called with each expansion (at most TARNVOLD_NAME_MAX bytes, zero-terminated); a non-zero
 * return ends the walk and is returned. */
typedef int (*tarnvold_expansion_seen)(const char* expansion, void* context);

/* What the resolver reads, as it reads it: the environment's LOCALDOMAIN and HOSTALIASES (NULL
 * when unset), the resolv.conf at resolvConf, and the host name. */
struct tarnvold_resolver_setting {
    const char* resolvConf;
    const char* localDomain;
    const char* hostAliases;
    const char* hostName;
};

/* Walks the expansions of name; 0 when none made seen return non-zero. */
int tarnvold_expansions(const struct tarnvold_resolver_setting* setting, const char* name,
                        tarnvold_expansion_seen seen, void* context);

#ifdef __cplusplus
}
#endif

#endif
