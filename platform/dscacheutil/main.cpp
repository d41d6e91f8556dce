// dscacheutil -flushcache: empties the host-name cache of whatever resolver cache the machine
// runs (systemd-resolved, nscd); where none runs there is nothing to flush. Always exits 0 for
// -flushcache, whatever the cache tools say.

#include "Shell.hpp"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) != "-flushcache") {
        std::fputs("usage: dscacheutil -flushcache\n", stderr);
        return 1;
    }
    const struct {
        const char* program;
        std::vector<std::string> arguments;
    } flushes[] = {
        {"/usr/bin/resolvectl", {"flush-caches"}},
        {"/usr/sbin/nscd", {"--invalidate=hosts"}},
    };
    for (const auto& flush : flushes) {
        if (::access(flush.program, X_OK) == 0) {
            tarnvold::Shell::run(flush.program, flush.arguments, 10);
        }
    }
    return 0;
}
