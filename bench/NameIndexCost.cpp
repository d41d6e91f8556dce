// What the index of listed domains costs the daemon: its size and the time to build it from a list
// of N synthetic domains (median of three builds), and what one look-up of an unlisted name in it
// costs the module (median over many, reading the file as the module does).
//   nameIndexCost N...

#include "NameLookup.h"
#include "layers/hosts/NameIndex.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: nameIndexCost N...\n");
        return 2;
    }
    for (int argument = 1; argument < argc; ++argument) {
        const long count = std::atol(argv[argument]);
        std::vector<std::string> domains;
        domains.reserve(static_cast<std::size_t>(count));
        for (long i = 0; i < count; ++i) {
            domains.push_back("casino-" + std::to_string(i) + ".example");
        }
        std::vector<double> seconds;
        std::string index;
        for (int run = 0; run < 3; ++run) {
            const auto start = std::chrono::steady_clock::now();
            index = tarnvold::NameIndex::build(domains);
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        const std::string path = "/tmp/nameIndexCost." + std::to_string(::getpid());
        std::ofstream(path, std::ios::binary) << index;
        std::vector<double> micros;
        for (int i = 0; i < 2000; ++i) {
            const auto start = std::chrono::steady_clock::now();
            tarnvold_name_blocked(path.c_str(), "/nonexistent", "www.unlisted-site.example.org");
            micros.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        ::unlink(path.c_str());
        std::printf("%ld domains: index %.1f MB, built in %.0f ms (median of 3); one look-up of an "
                    "unlisted name in the file %.1f us (median of 2000)\n",
                    count, static_cast<double>(index.size()) / 1e6, median(seconds) * 1000,
                    median(micros));
    }
    return 0;
}
