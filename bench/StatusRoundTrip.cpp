// Sends status requests to the running daemon one after another and prints the median and the
// 99th percentile of the round trip.

#include "DaemonClient.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    // A count that atoi reads as zero or less runs no requests and ends in the no-replies branch
    // with exit code 1.
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const tarnvold::DaemonClient client;
    std::vector<double> milliseconds;
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto reply = client.send(tarnvold::Request{tarnvold::Request::Status{}}, 5);
        const auto took = std::chrono::steady_clock::now() - start;
        // Failed requests are not timed, so the percentiles describe only the replies that
        // arrived.
        if (!reply) {
            ++failures;
            continue;
        }
        milliseconds.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    if (milliseconds.empty()) {
        std::printf("status round trip: no replies (%d failures)\n", failures);
        return 1;
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    // The index is quantile times the count, truncated and capped at the last element. With 1000
    // replies, 0.99 picks index 990; with one reply, every quantile picks index 0.
    const auto at = [&](double quantile) {
        return milliseconds[std::min(
            milliseconds.size() - 1,
            static_cast<std::size_t>(quantile * static_cast<double>(milliseconds.size())))];
    };
    std::printf("status round trip over %zu requests: median %.2f ms, p99 %.2f ms (%d failures)\n",
                milliseconds.size(), at(0.5), at(0.99), failures);
    return 0;
}
