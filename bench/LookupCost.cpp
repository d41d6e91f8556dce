// What one name lookup through the system resolver costs every program on the machine: resolves
// a name again and again with getaddrinfo and prints the median and the 90th percentile in
// microseconds. The hosts file is read whole on every lookup of a name it does not hold.
//   lookupCost NAME [COUNT]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netdb.h>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lookupCost NAME [COUNT]\n");
        return 2;
    }
    const char* name = argv[1];
    const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        const auto start = std::chrono::steady_clock::now();
        const int status = ::getaddrinfo(name, nullptr, &hints, &result);
        const auto end = std::chrono::steady_clock::now();
        if (status != 0) {
            ++failures;
        } else {
            ::freeaddrinfo(result);
        }
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("median %.0f us, p90 %.0f us (%d lookups, %d failed)\n", micros[micros.size() / 2],
                micros[micros.size() * 9 / 10], count, failures);
    return 0;
}
