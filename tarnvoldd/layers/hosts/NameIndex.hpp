#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// The index of listed domains that the name-service module reads (its format is described in
// nss/NameLookup.h). A name is blocked when it is a listed domain or lies under one on a label
// boundary, letter case and a final dot aside, unless an exception of the guardian's covers it.
namespace NameIndex {

// The index of the domains, with the sites the guardian allowed (AllowedSites, in their written
// form) as its exceptions: the same domains and sites always give the same bytes.
std::string build(const std::vector<std::string>& domains,
                  const std::vector<std::string>& allowed = {});

// The module's answer for name from an index held in memory: TARNVOLD_LISTED,
// TARNVOLD_NOT_LISTED or TARNVOLD_INDEX_DAMAGED (nss/NameLookup.h); -1 when name is no name.
int answer(std::string_view index, std::string_view name);

// Whether the index (as built above) blocks name; a damaged index blocks nothing here.
bool blocks(std::string_view index, std::string_view name);

} // namespace NameIndex
} // namespace tarnvold
