#include "Integrity.hpp"

#include "FallbackBlocklist.hpp"
#include "Files.hpp"
#include "Log.hpp"
#include "Paths.hpp"
#include "Utf8.hpp"
#include "Wire.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <set>
#include <sys/stat.h>

namespace tarnvold::Integrity {
namespace {

std::string live(const Layout& layout, std::string_view name) {
    return layout.liveDirectory + "/" + std::string(name);
}

std::string sealed(const Layout& layout, std::string_view name) {
    return layout.sealedDirectory + "/" + std::string(name);
}

std::set<std::string> entrySet(std::string_view bytes) {
    const auto list = entries(bytes);
    return {list.begin(), list.end()};
}

// The sealed copies, the manifest and repaired lists are replaced in one step, so that a crash
// in the middle of a write cannot leave a torn copy that would then be taken for tampering.
void replaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
    [[maybe_unused]] const auto ignored = Files::replace(path, bytes, {.mode = mode});
}

} // namespace

Layout Layout::installed() {
    return {std::string(Paths::blocklists), std::string(Paths::root) + "/.sealed",
            std::string(Paths::state) + "/manifest.json"};
}

std::string digest(std::string_view bytes) {
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), hash);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : hash) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::vector<std::string> entries(std::string_view bytes) {
    const std::string text = Utf8::decodeLossy(bytes);
    std::vector<std::string> result;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view piece = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
            piece.remove_prefix(1);
        }
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) {
            piece.remove_suffix(1);
        }
        if (!piece.empty() && piece.front() != '#') {
            result.emplace_back(piece);
        }
    }
    return result;
}

void seal(const Layout& layout) {
    if (::mkdir(layout.sealedDirectory.c_str(), 0700) == 0) {
        ::chmod(layout.sealedDirectory.c_str(), 0700);
    }
    for (const std::string_view name : managedFiles) {
        if (const auto bytes = Files::read(live(layout, name))) {
            replaceFile(sealed(layout, name), *bytes, 0600);
        }
    }
    writeManifest(layout);
}

void writeManifest(const Layout& layout) {
    nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
    for (const std::string_view name : managedFiles) {
        if (const auto bytes = Files::read(sealed(layout, name))) {
            manifest[std::string(name)] = digest(*bytes);
        }
    }
    replaceFile(layout.manifestPath, Wire::compact(manifest), 0600);
}

std::map<std::string, std::string> readManifest(const Layout& layout) {
    std::map<std::string, std::string> manifest;
    const auto bytes = Files::read(layout.manifestPath);
    if (!bytes) {
        return manifest;
    }
    try {
        const auto json = Wire::parse(*bytes);
        if (!json.is_object()) {
            return {};
        }
        for (const auto& [name, value] : json.items()) {
            const auto text = Wire::asString(value);
            if (!text) {
                return {};
            }
            manifest[name] = *text;
        }
    } catch (const Wire::DecodingError&) {
        return {};
    }
    return manifest;
}

void restoreFallback(std::string_view name, const Layout& layout) {
    const auto text = FallbackBlocklist::text(name);
    if (!text) {
        return;
    }
    replaceFile(live(layout, name), *text, 0644);
    replaceFile(sealed(layout, name), *text, 0600);
    writeManifest(layout);
}

std::vector<std::string> verifyAndRepair(const Layout& layout) {
    const auto manifest = readManifest(layout);
    std::vector<std::string> messages;
    for (const std::string_view name : managedFiles) {
        const std::string nameText(name);
        const auto sealedBytes = Files::read(sealed(layout, name));
        if (!sealedBytes) {
            seal(layout);
            continue;
        }
        const auto expected = manifest.find(nameText);
        if (expected != manifest.end() && digest(*sealedBytes) != expected->second) {
            messages.push_back(nameText + ": sealed copy was modified, restoring from fallback");
            restoreFallback(name, layout);
            continue;
        }
        const std::string liveBytes = Files::read(live(layout, name)).value_or("");
        if (liveBytes == *sealedBytes) {
            continue;
        }
        const auto sealedEntries = entrySet(*sealedBytes);
        const auto liveEntries = entrySet(liveBytes);
        std::vector<std::string> removed;
        std::set_difference(sealedEntries.begin(), sealedEntries.end(), liveEntries.begin(),
                            liveEntries.end(), std::back_inserter(removed));
        if (removed.empty()) {
            const auto added = static_cast<long long>(liveEntries.size()) -
                               static_cast<long long>(sealedEntries.size());
            Log::info("blocklist " + nameText + " extended with " + std::to_string(added) +
                      " entries; re-sealed");
            seal(layout);
            continue;
        }
        std::string shown;
        for (std::size_t i = 0; i < removed.size() && i < 5; ++i) {
            shown += (i == 0 ? "" : ", ") + removed[i];
        }
        messages.push_back(nameText + ": reverted removal of " + std::to_string(removed.size()) +
                           " entries (" + shown + ")");
        replaceFile(live(layout, name), *sealedBytes, 0644);
    }
    return messages;
}

} // namespace tarnvold::Integrity
