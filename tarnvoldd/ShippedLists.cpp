// The shipped lists, taken into the daemon when it is built (the build makes this file depend on
// them).
#include "ShippedLists.hpp"

#include "Blocklist.hpp"

#include <map>

#define TARNVOLD_LIST(name, file)                                                                  \
    asm(".pushsection .rodata\n"                                                                   \
        ".hidden " #name "Begin\n"                                                                 \
        ".globl " #name "Begin\n" #name "Begin:\n"                                                 \
        ".incbin \"" file "\"\n"                                                                   \
        ".hidden " #name "End\n"                                                                   \
        ".globl " #name "End\n" #name "End:\n"                                                     \
        ".popsection\n");                                                                          \
    extern "C" const char name##Begin[];                                                           \
    extern "C" const char name##End[];

TARNVOLD_LIST(tarnvoldShippedDomains, TARNVOLD_BLOCKLISTS_DIRECTORY "/domains.txt")
TARNVOLD_LIST(tarnvoldShippedPrefixes, TARNVOLD_BLOCKLISTS_DIRECTORY "/prefixes.txt")
TARNVOLD_LIST(tarnvoldShippedDoh, TARNVOLD_BLOCKLISTS_DIRECTORY "/doh.txt")
TARNVOLD_LIST(tarnvoldShippedCidrs, TARNVOLD_BLOCKLISTS_DIRECTORY "/cidrs.txt")
TARNVOLD_LIST(tarnvoldShippedProcesses, TARNVOLD_BLOCKLISTS_DIRECTORY "/processes.txt")

namespace tarnvold::ShippedLists {
namespace {

std::string_view between(const char* begin, const char* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}

} // namespace

std::optional<std::string_view> text(std::string_view name) {
    if (name == "domains.txt") {
        return between(tarnvoldShippedDomainsBegin, tarnvoldShippedDomainsEnd);
    }
    if (name == "prefixes.txt") {
        return between(tarnvoldShippedPrefixesBegin, tarnvoldShippedPrefixesEnd);
    }
    if (name == "doh.txt") {
        return between(tarnvoldShippedDohBegin, tarnvoldShippedDohEnd);
    }
    if (name == "cidrs.txt") {
        return between(tarnvoldShippedCidrsBegin, tarnvoldShippedCidrsEnd);
    }
    if (name == "processes.txt") {
        return between(tarnvoldShippedProcessesBegin, tarnvoldShippedProcessesEnd);
    }
    return std::nullopt;
}

const std::set<std::string>& entries(std::string_view name) {
    // Parsed once per list: the text never changes in a running program.
    static const std::map<std::string, std::set<std::string>, std::less<>> parsed = [] {
        std::map<std::string, std::set<std::string>, std::less<>> lists;
        for (const char* list :
             {"domains.txt", "prefixes.txt", "doh.txt", "cidrs.txt", "processes.txt"}) {
            const auto lines = Blocklist::parseLines(*text(list));
            lists.emplace(list, std::set<std::string>(lines.begin(), lines.end()));
        }
        return lists;
    }();
    static const std::set<std::string> none;
    const auto found = parsed.find(name);
    return found != parsed.end() ? found->second : none;
}

} // namespace tarnvold::ShippedLists
