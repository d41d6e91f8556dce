/* A library that answers name lookups itself, as one preloaded to step around the name-service
 * switch would: every getaddrinfo fails as if the name did not exist. */
#include <netdb.h>

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** result) {
    (void)node, (void)service, (void)hints, (void)result;
    return EAI_NONAME;
}
