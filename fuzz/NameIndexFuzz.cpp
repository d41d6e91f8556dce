// What every process's name lookups read: the index of listed domains, which root can replace
// with anything. The first byte chooses what the rest is.
//  - An index as it lies on disk: looking names up in it never faults, and answers listed, not
//    listed, or damaged.
//  - Lines of a list: in the index built from them, every entry that names a domain, looked up
//    as it is written, is blocked, and so is a name under it.

#include "Fuzz.hpp"
#include "NameLookup.h"
#include "layers/hosts/NameIndex.hpp"
#include "support/DomainForms.hpp"

#include <string>
#include <vector>

using namespace tarnvold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest = fuzz::bytes(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        for (const char* name : {"polymarket.com", "a.b.c.d.example", "x", "www.bet365.co.uk."}) {
            const int answer = NameIndex::answer(rest, name);
            fuzz::require(answer == TARNVOLD_LISTED || answer == TARNVOLD_NOT_LISTED ||
                              answer == TARNVOLD_INDEX_DAMAGED,
                          "an answer of the three");
        }
        return 0;
    }
    std::vector<std::string> entries;
    for (std::size_t at = 0; at <= rest.size();) {
        const std::size_t end = std::min(rest.find('\n', at), rest.size());
        entries.emplace_back(rest.substr(at, end - at));
        at = end + 1;
    }
    const std::string index = NameIndex::build(entries);
    for (const std::string& entry : entries) {
        // The forms are names as the module compares them (escapes decoded): an entry is looked
        // up as it is written, as a program would pass it.
        char written[TARNVOLD_NAME_MAX + 1];
        const int length = tarnvold_name_normalize(entry.c_str(), written);
        if (DomainForms::of(entry).empty() || length < 0) {
            continue;
        }
        fuzz::require(NameIndex::answer(index, entry) == TARNVOLD_LISTED, "an entry is listed");
        if (static_cast<std::size_t>(length) + 4 <= TARNVOLD_NAME_MAX) {
            fuzz::require(NameIndex::blocks(index, "www." + entry), "a name under it is blocked");
        }
    }
    return 0;
}
