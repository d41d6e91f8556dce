/*
 * Reads the preload list, splits it into entries, finds each entry's file under the installation's
 * root, and checks that file's dynamic symbols for exported name-lookup functions. apply drives
 * this path through entries, locate and takesOverLookups; the last picks the 32- or 64-bit layout
 * for definesLookup. An entry that cannot be found, or whose library defines none of the
 * functions, is kept. When anything is dropped, the file is rewritten with one kept entry per
 * line.
 */
#include "layers/hosts/PreloadedLibraries.hpp"

#include "Files.hpp"
#include "support/Log.hpp"
#include "support/OwnedFiles.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <elf.h>

namespace tarnvold::PreloadedLibraries {
namespace {

constexpr std::array lookupFunctions{
    "getaddrinfo",      "getaddrinfo_a", "gethostbyname",    "gethostbyname_r", "gethostbyname2",
    "gethostbyname2_r", "gethostbyaddr", "gethostbyaddr_r",  "gethostent",      "gethostent_r",
    "getnameinfo",      "res_query",     "res_search",       "res_querydomain", "res_send",
    "res_nquery",       "res_nsearch",   "res_nquerydomain", "res_nsend",       "__res_query",
    "__res_search",     "__res_send",    "__res_nquery",     "__res_nsearch",   "__res_nsend",
    "res_mkquery",      "res_nmkquery",  "__res_mkquery",
};

constexpr std::string_view separators = " \t\n:";

// Reads every SHT_DYNSYM section through the string table its sh_link names, and returns true at
// the first listed function that is exported. It returns false when dynamic symbols were read and
// none matched. It returns nothing when a header or table does not fit in the view, or when there
// is no dynamic symbol section.
template <typename Header, typename Section, typename Symbol>
std::optional<bool> definesLookup(std::string_view elf) {
    // Checking offset first keeps the subtraction from wrapping: in a 100-byte view, offset 10
    // with size 2^64-1 fails instead of overflowing offset + size.
    const auto fits = [&](std::uint64_t offset, std::uint64_t size) {
        return offset <= elf.size() && size <= elf.size() - offset;
    };
    if (!fits(0, sizeof(Header))) {
        return std::nullopt;
    }
    Header header;
    std::memcpy(&header, elf.data(), sizeof header);
    // A different e_shentsize would misplace every header that section() copies, so the file is
    // refused outright.
    if (header.e_shentsize != sizeof(Section) || header.e_shnum == 0 ||
        !fits(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Section))) {
        return std::nullopt;
    }
    const auto section = [&](std::size_t index) {
        Section found;
        std::memcpy(&found, elf.data() + header.e_shoff + index * sizeof(Section), sizeof found);
        return found;
    };
    bool sawSymbols = false;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Section symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) {
            continue;
        }
        // A bad link or an oversized table makes the whole answer unknown; the section is not
        // skipped.
        if (symbols.sh_link >= header.e_shnum || !fits(symbols.sh_offset, symbols.sh_size)) {
            return std::nullopt;
        }
        const Section strings = section(symbols.sh_link);
        if (!fits(strings.sh_offset, strings.sh_size)) {
            return std::nullopt;
        }
        const std::string_view names = elf.substr(strings.sh_offset, strings.sh_size);
        sawSymbols = true;
        // Only whole entries are read. With 24-byte 64-bit symbols, an sh_size of 50 reads the
        // entries at 0 and 24 and ignores the tail.
        for (std::uint64_t at = 0; at + sizeof(Symbol) <= symbols.sh_size; at += sizeof(Symbol)) {
            Symbol symbol;
            std::memcpy(&symbol, elf.data() + symbols.sh_offset + at, sizeof symbol);
            const unsigned type = symbol.st_info & 0xf;
            const unsigned binding = symbol.st_info >> 4;
            // Undefined symbols are imports. A name offset past the strings, a non-function, or a
            // local symbol is skipped.
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= names.size() ||
                (type != STT_FUNC && type != STT_GNU_IFUNC) ||
                (binding != STB_GLOBAL && binding != STB_WEAK)) {
                continue;
            }
            const std::string_view rest = names.substr(symbol.st_name);
            const std::string_view name = rest.substr(0, rest.find('\0'));
            if (std::find(lookupFunctions.begin(), lookupFunctions.end(), name) !=
                lookupFunctions.end()) {
                return true;
            }
        }
    }
    // A file without dynamic symbols gives nothing, and apply takes such an entry out as
    // unreadable.
    if (!sawSymbols) {
        return std::nullopt;
    }
    return false;
}

// Resumes the search after the inserted text, so text that the replacement itself contains is not
// replaced again. Replacing "$LIB" with "lib" in "/$LIB/$LIB/x.so" gives "/lib/lib/x.so".
std::string replaced(std::string text, std::string_view token, std::string_view by) {
    for (std::size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + by.size())) {
        text.replace(at, token.size(), by);
    }
    return text;
}

} // namespace

// A "#" skips to the line feed, which the separator branch then consumes. A word also ends at "#",
// so "a.so:b.so#c\nd.so" gives a.so, b.so and d.so.
std::vector<std::string> entries(std::string_view text) {
    std::vector<std::string> result;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '#') {
            at = std::min(text.find('\n', at), text.size());
            continue;
        }
        if (separators.find(text[at]) != std::string_view::npos) {
            ++at;
            continue;
        }
        const std::size_t end = std::min(text.find_first_of(" \t\n:#", at), text.size());
        result.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return result;
}

std::optional<bool> takesOverLookups(std::string_view elf) {
    if (elf.size() < EI_NIDENT || std::memcmp(elf.data(), ELFMAG, SELFMAG) != 0) {
        return std::nullopt;
    }
    if (elf[EI_CLASS] == ELFCLASS64) {
        return definesLookup<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(elf);
    }
    if (elf[EI_CLASS] == ELFCLASS32) {
        return definesLookup<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(elf);
    }
    return std::nullopt;
}

// Returns the first candidate that exists, already mapped through installation.path. An entry with
// a slash is tried once per library directory name: "/opt/$LIB/x.so" gives
// /opt/lib/x86_64-linux-gnu/x.so, then /opt/lib64/x.so, then /opt/lib/x.so. A bare name is tried
// in each system directory in turn.
std::optional<std::string> locate(const Installation& installation, std::string_view entry) {
    std::vector<std::string> candidates;
    if (entry.find('/') != std::string_view::npos) {
        for (const std::string_view lib : {"lib/x86_64-linux-gnu", "lib64", "lib"}) {
            std::string expanded =
                replaced(replaced(std::string(entry), "${LIB}", lib), "$LIB", lib);
            for (const std::string_view platform : {"${PLATFORM}", "$PLATFORM"}) {
                expanded = replaced(expanded, platform, "x86_64");
            }
            candidates.push_back(expanded);
        }
    } else {
        for (const std::string_view directory :
             {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib",
              "/usr/lib", "/usr/local/lib"}) {
            candidates.push_back(std::string(directory) + "/" + std::string(entry));
        }
    }
    for (const std::string& candidate : candidates) {
        if (candidate.starts_with('/') && Files::exists(installation.path(candidate))) {
            return installation.path(candidate);
        }
    }
    return std::nullopt;
}

std::vector<std::string> apply(const Installation& installation) {
    std::vector<std::string> findings;
    const std::string file = installation.path(path);
    const auto text = Files::read(file);
    if (!text) {
        return findings;
    }
    std::vector<std::string> kept;
    for (const std::string& entry : entries(*text)) {
        const auto library = locate(installation, entry);
        if (!library) {
            kept.push_back(entry); // the loader finds nothing to load either
            continue;
        }
        const auto bytes = Files::read(*library);
        const auto takesOver = bytes ? takesOverLookups(*bytes) : std::nullopt;
        // Only a definite false keeps the entry; both nothing and true fall through to removal.
        if (takesOver == false) {
            kept.push_back(entry);
            continue;
        }
        findings.push_back(
            std::string(path) + ": " + entry +
            (takesOver ? " answers name lookups itself" : " cannot be read as a library") +
            "; taken out");
    }
    if (findings.empty()) {
        return findings;
    }
    std::string rewritten;
    for (const std::string& entry : kept) {
        rewritten += entry + "\n";
    }
    const auto written =
        OwnedFiles::replace(file, rewritten, {.mode = 0644, .rootOwned = true}, findings);
    // On a failed write the findings are dropped, so no entry is reported as taken out.
    if (!written) {
        Log::error("ld.so.preload update failed: " + written.error().description);
        return {};
    }
    return findings;
}

} // namespace tarnvold::PreloadedLibraries
