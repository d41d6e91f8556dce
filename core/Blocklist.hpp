#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// The five blocklists, each in the order of its file. Entries are kept exactly as written after
// trimming: no case folding, no validation, no removal of duplicates.
struct Blocklist {
    std::vector<std::string> baseDomains;     // domains.txt
    std::vector<std::string> prefixes;        // prefixes.txt
    std::vector<std::string> dohTargets;      // doh.txt
    std::vector<std::string> cidrs;           // cidrs.txt
    std::vector<std::string> processPatterns; // processes.txt
    // The sites the guardian let through although a list names them ("news.example.com",
    // "*.example.com"): kept by the daemon apart from the lists, never read from their files.
    std::vector<std::string> allowed;

    // Reads the five files from a directory (an installation's blocklists directory). Never
    // fails: a file that cannot be read has no entries.
    static Blocklist load(std::string_view directory);
    // The bytes of the five files of a directory that could be read, by file name.
    using FileBytes = std::map<std::string, std::string, std::less<>>;
    static FileBytes readFiles(std::string_view directory);
    // The lists from the files' bytes; a file that is absent or not UTF-8 has no entries.
    static Blocklist parse(const FileBytes& files);

    // The one grammar of list files, for the loader, the seal and migration alike: lines split
    // at line feeds (a carriage return before the line feed belongs to the line end), trimmed of
    // tabs and spaces, without empty lines and lines starting with "#". Nothing when the bytes
    // are not valid UTF-8: such a file cannot be read as entries at all.
    static std::optional<std::vector<std::string>> entries(std::string_view bytes);
    // The entries of one list file; nothing when it is missing, is not a regular file, cannot
    // be read or is not UTF-8.
    static std::optional<std::vector<std::string>> readEntries(std::string_view path);

    // The bytes of a list file with lines appended, each ending in a line feed (one is added
    // first where the bytes do not end in one); the bytes as they are for no lines.
    static std::string withLines(std::string bytes, const std::vector<std::string>& lines);

    // The same, with no entries for a file that cannot be read.
    static std::vector<std::string> readLines(std::string_view path);
    static std::vector<std::string> parseLines(std::string_view bytes);

    // Every base domain followed by each prefix + "." + domain, in file order, each name once
    // (exact comparison). Empty when there are no base domains.
    std::vector<std::string> expandedHostnames() const;

    bool operator==(const Blocklist&) const = default;
};

} // namespace tarnvold
