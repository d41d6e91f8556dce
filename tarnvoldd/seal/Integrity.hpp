#pragma once

#include "Blocklist.hpp"
#include "Installation.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// Sealed blocklists and settings: a list may grow, but entries removed from it come back unless
// the guardian re-seals; a setting may get stricter, but a weakened one is put back. A copy of
// each file and a manifest of their SHA-256 digests are kept where only root can write, and the
// daemon also remembers what it sealed, so that neither a copy nor the manifest can be edited to
// match a shrunken list. Repairs never leave fewer entries than any trusted source holds.
namespace Integrity {

// The five list files, always handled in this order.
inline constexpr std::string_view managedFiles[] = {"domains.txt", "prefixes.txt", "doh.txt",
                                                    "cidrs.txt", "processes.txt"};
// The settings file's name among the sealed copies and in the manifest.
inline constexpr std::string_view configName = "config.json";

// Where the live lists, the sealed copies and the manifest are.
struct Layout {
    std::string liveDirectory;   // /usr/local/tarnvold/blocklists
    std::string sealedDirectory; // /usr/local/tarnvold/.sealed (0700)
    std::string manifestPath;    // /var/db/tarnvold/manifest.json (0600)
    std::string configPath{};    // /usr/local/tarnvold/config.json; empty: settings not sealed
    // The key of the manifest's keyed digest (/var/db/tarnvold/seal.key); empty: the manifest
    // carries none and is taken as it is.
    std::string keyPath{};
    // The lists that no list falls below, whatever is sealed (the shipped ones, on the machine);
    // nothing for a name: no floor.
    std::optional<std::string_view> (*floor)(std::string_view name) = nullptr;

    static Layout of(const Installation& installation);
};

// What a process sealed last: the bytes of each sealed copy, by file name. The daemon keeps it
// for its lifetime; it is the reference that the files on disk must match.
using Memory = std::map<std::string, std::string, std::less<>>;

// The bytes of each live list as a check left it (repaired where it had to be), by file name; a
// list that could not be read is absent.
using Lists = Blocklist::FileBytes;

// 64 lowercase hexadecimal digits of the SHA-256 of bytes.
std::string digest(std::string_view bytes);

// Copies every live list and the settings to their sealed copies as they stand (a file that
// cannot be read keeps its old copy) and rewrites the manifest. Only for the guardian's re-seal.
// Returns what is now sealed.
Memory seal(const Layout& layout);
void writeManifest(const Layout& layout);
std::map<std::string, std::string> readManifest(const Layout& layout);

// Checks every list and the settings against the seal and repairs what it finds; returns the
// tamper findings. remembered is what this process sealed before (empty at its start: then the
// sealed copies that match a manifest carrying its keyed digest are the reference; without such
// a manifest the seal is rebuilt from the floor and the live lists, and settings no weaker than
// the defaults) and is brought up to date. No list is left below the floor.
//  - An extension, or a stricter setting, is accepted and sealed (logged as information).
//  - Entries missing from a live list, or a list that can no longer be read as entries, are put
//    back; entries added in the same edit are kept. A weakened setting is put back.
//  - A sealed copy or manifest that differs from what was sealed is rewritten; with nothing
//    remembered, a modified copy gives way to the compiled-in list merged with the live one.
// Sealing a file that was never sealed is not a finding.
// verified, when given, receives the live lists as the check left them.
std::vector<std::string> verifyAndRepair(const Layout& layout, Memory& remembered,
                                         Lists* verified = nullptr);

// The same check without anything remembered, for installing and migrating: whatever is sealed
// and intact stays, growth is sealed, nothing is ever sealed that has lost entries; where nothing
// was ever sealed, the live files are sealed as they stand. The findings are returned for the
// caller to report.
std::vector<std::string> sealGrowing(const Layout& layout);

} // namespace Integrity
} // namespace tarnvold
