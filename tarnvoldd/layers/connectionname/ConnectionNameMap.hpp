#pragma once

#include "ConnectionName.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarnvold {

// What the kernel program's map of listed names holds (see bpf/ConnectionName.h): at 0 the count
// N, at 1..N the hashes of every form of every listed domain, ascending and each once. The same
// domains always give the same entries.
namespace ConnectionNameMap {

std::vector<std::uint64_t> build(const std::vector<std::string>& domains);

// The keys of the kernel program's map of exceptions for the sites the guardian let through
// (AllowedSites, in their written form), each once.
std::vector<tarnvold_allowed_key> allowedKeys(const std::vector<std::string>& sites);

} // namespace ConnectionNameMap
} // namespace tarnvold
