// A list file: read as entries or refused as a whole; entries are single, trimmed, non-empty
// lines, and reading them back as a file gives the same entries.

#include "Blocklist.hpp"
#include "Fuzz.hpp"

#include <string>

using namespace tarnvold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto entries = Blocklist::entries(fuzz::bytes(data, size));
    if (!entries) {
        return 0;
    }
    std::string file;
    for (const std::string& entry : *entries) {
        fuzz::require(!entry.empty(), "entry not empty");
        fuzz::require(entry.find('\n') == std::string::npos, "entry is one line");
        file += entry + "\n";
    }
    fuzz::require(Blocklist::entries(file) == entries, "entries read back");
    return 0;
}
