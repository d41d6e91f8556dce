// The floor of a steady tick: reading /etc/hosts and comparing its managed block with the one
// expected, as nothing less could notice a change. Prints the median of 20 rounds, CPU time of
// this thread.

#include "Files.hpp"
#include "layers/hosts/HostsFile.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

double threadMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

} // namespace

int main() {
    const auto expected =
        tarnvold::HostsFile::extractBlock(tarnvold::Files::read("/etc/hosts").value_or(""));
    if (!expected) {
        std::printf("hosts floor: /etc/hosts holds no block\n");
        return 1;
    }
    std::vector<double> rounds;
    bool same = true;
    for (int i = 0; i < 20; ++i) {
        const double start = threadMilliseconds();
        const auto block =
            tarnvold::HostsFile::extractBlock(tarnvold::Files::read("/etc/hosts").value_or(""));
        same = same && block == expected;
        rounds.push_back(threadMilliseconds() - start);
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("%.2f\n", same ? rounds[rounds.size() / 2] : -1.0);
    return 0;
}
