/*
 * Reads five list files from a directory into a Blocklist and turns each file's bytes into entries
 * through the one parser, entries. load is readFiles then parse, so parse also works on bytes
 * gathered elsewhere; a name missing from the map, or bytes that fail UTF-8 validation, become an
 * empty list. The other helpers wrap entries with different handling of failure, append lines to a
 * file's bytes, or combine base domains with prefixes.
 */
#include "Blocklist.hpp"

#include "Files.hpp"
#include "Paths.hpp"
#include "Utf8.hpp"

#include <unordered_set>

namespace tarnvold {

Blocklist Blocklist::load(std::string_view directory) {
    return parse(readFiles(directory));
}

Blocklist::FileBytes Blocklist::readFiles(std::string_view directory) {
    FileBytes files;
    for (const std::string_view name :
         {"domains.txt", "prefixes.txt", "doh.txt", "cidrs.txt", "processes.txt"}) {
        if (auto bytes = Files::read(std::string(directory) + "/" + std::string(name))) {
            files.emplace(name, *std::move(bytes));
        }
    }
    return files;
}

Blocklist Blocklist::parse(const FileBytes& files) {
    // An absent name and bytes that are not UTF-8 both give an empty vector, so parse cannot tell
    // them apart.
    const auto file = [&files](std::string_view name) {
        const auto found = files.find(name);
        return found == files.end() ? std::vector<std::string>{} : parseLines(found->second);
    };
    Blocklist list;
    list.baseDomains = file("domains.txt");
    list.prefixes = file("prefixes.txt");
    list.dohTargets = file("doh.txt");
    list.cidrs = file("cidrs.txt");
    list.processPatterns = file("processes.txt");
    return list;
}

std::vector<std::string> Blocklist::readLines(std::string_view path) {
    return readEntries(path).value_or(std::vector<std::string>{});
}

std::vector<std::string> Blocklist::parseLines(std::string_view bytes) {
    return Blocklist::entries(bytes).value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> Blocklist::readEntries(std::string_view path) {
    const auto bytes = Files::read(path);
    if (!bytes) {
        return std::nullopt;
    }
    return Blocklist::entries(*bytes);
}

std::optional<std::vector<std::string>> Blocklist::entries(std::string_view bytes) {
    if (!Utf8::isValid(bytes)) {
        return std::nullopt;
    }
    std::vector<std::string> result;
    // Each pass takes the text up to the next line feed and drops it with the feed; a last line
    // without one is taken whole. For "a\r\n\n # x\nb" the lines are "a\r", "", " # x" and "b",
    // and the entries "a" and "b".
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        // A carriage return is a line end, never part of an entry: with the horizontal space
        // around it, it is trimmed from both ends until none is left ("a \r\r" is "a").
        for (std::size_t before = line.size() + 1; line.size() != before;) {
            // before starts one above the size, so the first pass always runs; the loop ends after
            // a pass that shortened nothing.
            before = line.size();
            line = Utf8::trimHorizontalWhitespace(line);
            while (line.ends_with('\r')) {
                line.remove_suffix(1);
            }
            while (line.starts_with('\r')) {
                line.remove_prefix(1);
            }
        }
        // The "#" test comes after trimming, so an indented comment line is skipped, while "a # b"
        // is kept whole as an entry.
        if (!line.empty() && line.front() != '#') {
            result.emplace_back(line);
        }
    }
    return result;
}

// Bytes "a" with lines {"b"} give "a\nb\n"; empty bytes get no leading line feed and give "b\n".
std::string Blocklist::withLines(std::string bytes, const std::vector<std::string>& lines) {
    if (lines.empty()) {
        return bytes;
    }
    if (!bytes.empty() && bytes.back() != '\n') {
        bytes += '\n';
    }
    for (const std::string& line : lines) {
        bytes += line;
        bytes += '\n';
    }
    return bytes;
}

std::vector<std::string> Blocklist::expandedHostnames() const {
    std::vector<std::string> names;
    if (baseDomains.empty()) {
        return names;
    }
    // Each domain yields itself plus one name per prefix: 2 domains and 3 prefixes give at most 8
    // names.
    const std::size_t bound = baseDomains.size() * (prefixes.size() + 1);
    names.reserve(bound);
    std::unordered_set<std::string_view> seen;
    seen.reserve(bound);
    // The set refers to the strings held by names, so names must not reallocate: it was reserved
    // for the largest possible result above. One insertion attempt per candidate.
    const auto offer = [&](std::string candidate) {
        names.push_back(std::move(candidate));
        if (!seen.insert(names.back()).second) {
            names.pop_back();
        }
    };
    for (const std::string& domain : baseDomains) {
        offer(domain);
        for (const std::string& prefix : prefixes) {
            offer(prefix + "." + domain);
        }
    }
    return names;
}

} // namespace tarnvold
