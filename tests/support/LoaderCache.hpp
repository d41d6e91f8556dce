/*
 * Builds an ld.so.cache image in memory: a 16-byte old-format prefix, a 48-byte glibc header, one
 * 24-byte entry per (name, path) pair, then the strings.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarnvold::test {

// An ld.so.cache of the current format with the given (name, path) entries.
inline std::string cacheWith(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string header = "glibc-ld.so.cache1.1";
    std::string strings;
    std::string table;
    // String offsets count from the glibc header, not the file: with two entries the strings start
    // at 48 + 2 × 24 = 96.
    const std::size_t stringsAt = 48 + entries.size() * 24;
    // Writes size bytes of value, least significant first: 0x0102 in 4 bytes is 02 01 00 00.
    const auto put = [](std::string& bytes, std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        }
    };
    for (const auto& [name, path] : entries) {
        // Each entry holds flags, the name's offset, the path's offset, a zero word and a zero
        // 8-byte field.
        put(table, 0x303, 4);
        put(table, stringsAt + strings.size(), 4);
        strings += name + '\0';
        put(table, stringsAt + strings.size(), 4);
        strings += path + '\0';
        put(table, 0, 4);
        put(table, 0, 8);
    }
    put(header, entries.size(), 4);
    put(header, strings.size(), 4);
    header.append(20, '\0'); // flags, padding, the extension's offset, unused
    return "ld.so-1.7.0" + std::string(5, '\0') + header + table + strings;
}

} // namespace tarnvold::test
