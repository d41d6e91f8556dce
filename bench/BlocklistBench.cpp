// Host-name expansion, which the daemon runs on every tick: on the shipped domain list and on a
// synthetic list of 20,000 domains, both with the 16 fallback prefixes. Prints names per second.

#include "Blocklist.hpp"
#include "seal/FallbackBlocklist.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using tarnvold::Blocklist;

std::vector<std::string> fallbackPrefixes() {
    return Blocklist::parseLines(*tarnvold::FallbackBlocklist::text("prefixes.txt"));
}

void expand(benchmark::State& state, const Blocklist& list) {
    std::size_t names = 0;
    for (auto _ : state) {
        const auto hostnames = list.expandedHostnames();
        names = hostnames.size();
        benchmark::DoNotOptimize(hostnames.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names));
    state.counters["names"] = static_cast<double>(names);
}

void ShippedDomainList(benchmark::State& state) {
    Blocklist list;
    list.baseDomains = Blocklist::readLines(TARNVOLD_SOURCE_DIR "/blocklists/domains.txt");
    list.prefixes = fallbackPrefixes();
    if (list.baseDomains.empty()) {
        state.SkipWithError("blocklists/domains.txt not found");
        return;
    }
    expand(state, list);
}

void SyntheticDomains(benchmark::State& state) {
    Blocklist list;
    for (int i = 0; i < state.range(0); ++i) {
        list.baseDomains.push_back("casino-" + std::to_string(i) + ".example");
    }
    list.prefixes = fallbackPrefixes();
    expand(state, list);
}

BENCHMARK(ShippedDomainList)->Unit(benchmark::kMillisecond);
BENCHMARK(SyntheticDomains)->Arg(20000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
