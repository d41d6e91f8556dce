#include "layers/connectionname/ConnectionNameMap.hpp"

#include "ConnectionName.h"
#include "support/DomainForms.hpp"

#include <algorithm>

namespace tarnvold::ConnectionNameMap {

std::vector<std::uint64_t> build(const std::vector<std::string>& domains) {
    std::vector<std::uint64_t> entries;
    entries.reserve(domains.size() + 1);
    entries.push_back(0);
    // The same forms as the name module's index: both answer alike.
    for (const std::string& domain : domains) {
        for (const std::string& form : DomainForms::of(domain)) {
            entries.push_back(tarnvold_suffix_hash(form.data(), static_cast<tv_u32>(form.size())));
        }
    }
    std::sort(entries.begin() + 1, entries.end());
    entries.erase(std::unique(entries.begin() + 1, entries.end()), entries.end());
    entries[0] = entries.size() - 1;
    return entries;
}

} // namespace tarnvold::ConnectionNameMap
