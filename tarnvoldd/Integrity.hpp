#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// Sealed blocklists: a list may grow, but entries removed from it come back unless the guardian
// re-seals. A copy of each list and a manifest of their SHA-256 digests are kept where only root
// can write; a copy that no longer matches its digest is given up for the compiled-in fallback.
namespace Integrity {

// The five list files, always handled in this order.
inline constexpr std::string_view managedFiles[] = {"domains.txt", "prefixes.txt", "doh.txt",
                                                    "cidrs.txt", "processes.txt"};

// Where the live lists, the sealed copies and the manifest are.
struct Layout {
    std::string liveDirectory;   // /usr/local/tarnvold/blocklists
    std::string sealedDirectory; // /usr/local/tarnvold/.sealed (0700)
    std::string manifestPath;    // /var/db/tarnvold/manifest.json (0600)

    static Layout installed();
};

// 64 lowercase hexadecimal digits of the SHA-256 of bytes.
std::string digest(std::string_view bytes);

// The entries of a list for comparison: decoded as UTF-8 with replacement, split at line
// feeds, trimmed of spaces and tabs, without empty and "#" lines.
std::vector<std::string> entries(std::string_view bytes);

// Copies every live list to its sealed copy (a list that cannot be read keeps its old copy)
// and rewrites the manifest.
void seal(const Layout& layout = Layout::installed());
void writeManifest(const Layout& layout = Layout::installed());
std::map<std::string, std::string> readManifest(const Layout& layout = Layout::installed());

// Writes the compiled-in text of the list to the live file and the sealed copy, then the
// manifest.
void restoreFallback(std::string_view name, const Layout& layout = Layout::installed());

// Checks every list against its seal and repairs what it finds; returns the tamper findings.
// An extension is accepted and sealed (logged as information, not returned).
std::vector<std::string> verifyAndRepair(const Layout& layout = Layout::installed());

} // namespace Integrity
} // namespace tarnvold
