/*
 * Turns the block lists and the guardian's allowed sites into the contents of the kernel program's
 * two maps. Each is deduplicated, so the same input always gives the same entries.
 */
#include "layers/connectionname/ConnectionNameMap.hpp"

#include "ConnectionName.h"
#include "seal/AllowedSites.hpp"
#include "support/DomainForms.hpp"

#include <algorithm>

namespace tarnvold::ConnectionNameMap {

std::vector<std::uint64_t> build(const std::vector<std::string>& domains) {
    std::vector<std::uint64_t> entries;
    entries.reserve(domains.size() + 1);
    // Slot 0 holds the count and is filled only after duplicates are gone. For example, domains
    // whose forms hash to h2, h1, h2 end as {2, h1, h2} with h1 < h2.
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

std::vector<tarnvold_allowed_key> allowedKeys(const std::vector<std::string>& sites) {
    std::vector<std::string> once = sites;
    std::sort(once.begin(), once.end());
    once.erase(std::unique(once.begin(), once.end()), once.end());
    std::vector<tarnvold_allowed_key> keys;
    for (const std::string& site : once) {
        const auto [name, under] = AllowedSites::partsOf(site);
        // A name that is empty or too long for the key's bytes is skipped rather than cut short.
        if (name.empty() || name.size() > TARNVOLD_SERVER_NAME_MAX) {
            continue;
        }
        tarnvold_allowed_key key{};
        key.kind = under ? TARNVOLD_ALLOWED_UNDER : TARNVOLD_ALLOWED_EXACT;
        key.length = static_cast<tv_u32>(name.size());
        std::copy(name.begin(), name.end(), key.bytes);
        keys.push_back(key);
    }
    return keys;
}

} // namespace tarnvold::ConnectionNameMap
