// What the name-service module reads of a user's making in every lookup: the aliases file that
// HOSTALIASES names, LOCALDOMAIN, and the name asked; and resolv.conf. The input holds them
// separated by zero bytes: resolv.conf, the aliases file, LOCALDOMAIN (none when the part is
// missing), the name. Walking the expansions never faults, and each is a name no longer than a
// name may be.

#include "Fuzz.hpp"
#include "NameLookup.h"
#include "ResolverExpansions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tarnvold;

namespace {

const std::string& directory() {
    static const std::string made = [] {
        char name[] = "/tmp/expansions-fuzz.XXXXXX";
        fuzz::require(::mkdtemp(name) != nullptr, "a directory for the files");
        return std::string(name);
    }();
    return made;
}

void put(const std::string& path, std::string_view text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    fuzz::require(file != nullptr, "the file can be written");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

int seen(const char* expansion, void* context) {
    fuzz::require(std::strlen(expansion) <= TARNVOLD_NAME_MAX, "an expansion is a name's length");
    ++*static_cast<int*>(context);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> parts;
    const std::string_view input = fuzz::bytes(data, size);
    for (std::size_t at = 0; at <= input.size() && parts.size() < 4;) {
        const std::size_t end = std::min(input.find('\0', at), input.size());
        parts.emplace_back(input.substr(at, end - at));
        at = end + 1;
    }
    parts.resize(4);
    const std::string resolvConf = directory() + "/resolv.conf";
    const std::string aliases = directory() + "/aliases";
    put(resolvConf, parts[0]);
    put(aliases, parts[1]);
    const tarnvold_resolver_setting setting{resolvConf.c_str(),
                                            parts[2].empty() ? nullptr : parts[2].c_str(),
                                            aliases.c_str(), "box.example"};
    int count = 0;
    fuzz::require(tarnvold_expansions(&setting, parts[3].c_str(), seen, &count) == 0,
                  "a walk that nothing stopped ends with 0");
    return 0;
}
