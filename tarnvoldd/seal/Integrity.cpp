#include "seal/Integrity.hpp"

#include "Blocklist.hpp"
#include "Config.hpp"
#include "Files.hpp"
#include "Paths.hpp"
#include "Text.hpp"
#include "Utf8.hpp"
#include "Wire.hpp"
#include "seal/FallbackBlocklist.hpp"
#include "seal/KeyedDigest.hpp"
#include "seal/ShippedLists.hpp"
#include "support/Log.hpp"
#include "support/OwnedFiles.hpp"
#include "support/Sha256.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace tarnvold::Integrity {
namespace {

std::string under(const std::string& directory, std::string_view name) {
    return directory + "/" + std::string(name);
}

// The sealed copies, the manifest and repaired files are replaced in one step, so that a crash
// in the middle of a write cannot leave a torn copy that would then be taken for tampering.
// Nothing when the file was written; why not otherwise (also as an error line).
std::optional<std::string> replaceFile(const std::string& path, std::string_view bytes, mode_t mode,
                                       bool rootOwned = false) {
    const auto written = OwnedFiles::replace(path, bytes, {.mode = mode, .rootOwned = rootOwned});
    if (written) {
        return std::nullopt;
    }
    Log::error(path + " could not be written: " + written.error().description);
    return written.error().description;
}

void ensureSealedDirectory(const Layout& layout) {
    Files::makeWay(layout.sealedDirectory, true);
    if (::mkdir(layout.sealedDirectory.c_str(), 0700) == 0) {
        ::chmod(layout.sealedDirectory.c_str(), 0700);
    }
}

std::set<std::string> entrySet(std::string_view bytes) {
    const auto list = Blocklist::parseLines(bytes);
    return {list.begin(), list.end()};
}

// What a sealed file may turn into without the guardian: a list may only grow, settings may only
// get stricter.
bool listGrew(std::string_view candidate, std::string_view reference) {
    const auto now = entrySet(candidate);
    const auto before = entrySet(reference);
    return Blocklist::entries(candidate).has_value() &&
           std::includes(now.begin(), now.end(), before.begin(), before.end());
}

bool configKept(std::string_view candidate, std::string_view reference) {
    return Config::decode(candidate).weakeningsFrom(Config::decode(reference)).empty();
}

// The entries of the floor for the list name that bytes lack.
std::vector<std::string> lackingFloor(const Layout& layout, std::string_view name,
                                      std::string_view bytes) {
    const auto floor = layout.floor ? layout.floor(name) : std::nullopt;
    if (!floor) {
        return {};
    }
    const auto present = entrySet(bytes);
    std::vector<std::string> missing;
    for (const std::string& entry : entrySet(*floor)) {
        if (!present.contains(entry)) {
            missing.push_back(entry);
        }
    }
    return missing;
}

// The list's bytes with every floor entry they lack appended.
std::string withFloor(const Layout& layout, std::string_view name, std::string bytes) {
    const auto missing = lackingFloor(layout, name, bytes);
    return Blocklist::withLines(std::move(bytes), missing);
}

// The manifest's map of file names to digests; empty when there is none or it is not a JSON
// object of strings.
std::map<std::string, std::string> decodeManifest(const std::optional<std::string>& bytes) {
    std::map<std::string, std::string> manifest;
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

// Whether the manifest is this program's: it carries the keyed digest made when it was written.
bool manifestTrusted(const Layout& layout, const std::optional<std::string>& bytes) {
    return layout.keyPath.empty() ||
           (bytes && KeyedDigest::holds(layout.keyPath, layout.manifestPath, *bytes));
}

// One pass over the sealed files.
class Check {
public:
    Check(const Layout& layout, const std::optional<std::string>& manifestBytes, Memory& memory,
          Lists* verified, bool installing)
        : layout_(layout), manifest_(decodeManifest(manifestBytes)), memory_(memory),
          previous_(memory), verified_(verified), installing_(installing),
          manifestExists_(manifestBytes.has_value()),
          manifestTrusted_(manifestTrusted(layout, manifestBytes)) {}

    void list(std::string_view name);
    void config();
    void manifest();

    // How a live file stands against its sealed reference, and what this pass makes of it.
    struct Judgement {
        std::string sealed;                    // what is sealed from now on
        std::optional<std::string> repaired{}; // written over the live file (then sealed)
        std::optional<std::string> info{};     // the file grew or got stricter: an info line
        std::optional<std::string> finding{};  // what was undone
    };
    // One kind of sealed file: what it may become without the guardian, and the judgement of a
    // live file (nothing: it is missing) against the reference (fallback: the compiled-in copy).
    struct Kind {
        bool (*allowed)(std::string_view candidate, std::string_view reference);
        Judgement (*judge)(const std::string& name, const std::optional<std::string>& live,
                           const std::string& reference, bool fallback);
        bool rootOwned;    // a repaired live file is root's
        bool verifiedList; // its bytes go to the verified lists
        bool floored;      // the shipped floor's entries are added to the reference
    };
    std::vector<std::string> findings() { return std::move(messages_); }

private:
    struct Reference {
        std::optional<std::string> bytes; // what the live file must hold at least
        bool fallback = false;            // taken from the compiled-in copy
        bool remembered = false;          // what this process sealed (the floor is in it)
        // The message that says the sealed copy is restored, which seal() makes true.
        std::optional<std::size_t> restoredLine{};
    };

    // The sealed bytes that the live file is held to, reporting a sealed copy that differs from
    // what was sealed.
    Reference reference(std::string_view name, const std::optional<std::string>& sealedBytes,
                        bool (*allowed)(std::string_view, std::string_view),
                        const std::optional<std::string_view>& fallback);
    // Writes the sealed copy where it differs from bytes; a failure rewrites restoredLine to
    // say that the copy could not be restored.
    void seal(std::string_view name, const std::optional<std::string>& sealedBytes,
              const std::string& bytes, std::optional<std::size_t> restoredLine = std::nullopt);
    // The live list's bytes as this check leaves them.
    void verified(std::string_view name, const std::string& bytes);
    // The live file at livePath held to its sealed copy of that name, as kind says.
    void file(std::string_view name, const std::string& livePath,
              const std::optional<std::string_view>& fallback, const Kind& kind);

    const Layout& layout_;
    const std::map<std::string, std::string> manifest_;
    Memory& memory_;
    const Memory previous_;
    Lists* verified_;
    const bool installing_;
    const bool manifestExists_;
    const bool manifestTrusted_;
    bool rebuilt_ = false; // the untrusted seal has been reported
    std::vector<std::string> messages_;
};

Check::Reference Check::reference(std::string_view name,
                                  const std::optional<std::string>& sealedBytes,
                                  bool (*allowed)(std::string_view, std::string_view),
                                  const std::optional<std::string_view>& fallback) {
    const std::string key(name);
    const auto recorded = manifest_.find(key);
    const auto remembered = memory_.find(name);
    if (remembered != memory_.end() && sealedBytes == remembered->second) {
        return {remembered->second, false, true};
    }
    // Hashed only off the steady path: the copy differs from what this process sealed, or this
    // process has sealed nothing yet.
    const bool matchesManifest = manifestTrusted_ && sealedBytes && recorded != manifest_.end() &&
                                 digest(*sealedBytes) == recorded->second;
    if (remembered != memory_.end()) {
        // Another process that may seal (an installation, a migration) only ever lets the seal
        // grow and records it in the manifest; anything else is an edit.
        if (matchesManifest && allowed(*sealedBytes, remembered->second)) {
            return {sealedBytes};
        }
        messages_.push_back(key + (sealedBytes ? ": sealed copy was modified; restored"
                                               : ": sealed copy was missing; restored"));
        return {remembered->second, false, true, messages_.size() - 1};
    }
    if (!manifestTrusted_ && !(installing_ && !manifestExists_ && !sealedBytes)) {
        // Nothing sealed by this process, and a manifest without its keyed digest (written by
        // hand, removed, or from a version that made none): neither it nor the copies it names
        // are evidence of anything. The floor and the live files are all there is.
        if (!rebuilt_) {
            rebuilt_ = true;
            messages_.push_back("manifest.json did not carry its keyed digest; the seal was "
                                "rebuilt from the shipped lists and the live files");
        }
        return {fallback ? std::optional<std::string>(*fallback) : std::nullopt, true};
    }
    if (sealedBytes && (recorded == manifest_.end() || matchesManifest)) {
        return {sealedBytes};
    }
    if (!sealedBytes && recorded == manifest_.end()) {
        return {}; // never sealed
    }
    messages_.push_back(key + (sealedBytes ? ": sealed copy was modified, restoring from fallback"
                                           : ": sealed copy was missing, restoring from fallback"));
    return {fallback ? std::optional<std::string>(*fallback) : std::nullopt, true};
}

void Check::seal(std::string_view name, const std::optional<std::string>& sealedBytes,
                 const std::string& bytes, std::optional<std::size_t> restoredLine) {
    if (sealedBytes != bytes) {
        ensureSealedDirectory(layout_);
        const auto failed = replaceFile(under(layout_.sealedDirectory, name), bytes, 0600);
        if (failed && restoredLine) {
            std::string& line = messages_[*restoredLine];
            line.replace(line.rfind("restored"), std::string::npos,
                         "could not be restored (" + *failed + ")");
        }
    }
    if (const auto held = memory_.find(name); held == memory_.end() || held->second != bytes) {
        memory_.insert_or_assign(std::string(name), bytes);
    }
}

void Check::verified(std::string_view name, const std::string& bytes) {
    if (verified_) {
        verified_->insert_or_assign(std::string(name), bytes);
    }
}

void Check::file(std::string_view name, const std::string& livePath,
                 const std::optional<std::string_view>& fallback, const Kind& kind) {
    const std::string key(name);
    // Anything but a file at the live path is moved aside; the file then counts as missing.
    if (const auto found = Files::makeWay(livePath)) {
        messages_.push_back(key + " was " + *found + "; moved aside");
    }
    Files::makeWay(under(layout_.sealedDirectory, name));
    const auto sealedBytes = Files::read(under(layout_.sealedDirectory, name));
    Reference sealed = reference(name, sealedBytes, kind.allowed, fallback);
    auto liveBytes = Files::read(livePath);
    if (kind.floored && sealed.bytes && !sealed.remembered) {
        // Whatever was sealed, a list holds the floor; what this process sealed already does.
        const auto unsealed = lackingFloor(layout_, name, *sealed.bytes);
        if (!sealed.fallback && !unsealed.empty() && liveBytes && Blocklist::entries(*liveBytes)) {
            // Shipped entries that a trusted seal never held came with a newer program (a
            // package upgrade): they join the live list too, which repairs nothing.
            const auto live = entrySet(*liveBytes);
            std::vector<std::string> shipped;
            std::copy_if(unsealed.begin(), unsealed.end(), std::back_inserter(shipped),
                         [&live](const std::string& entry) { return !live.contains(entry); });
            if (!shipped.empty()) {
                liveBytes = Blocklist::withLines(*std::move(liveBytes), shipped);
                replaceFile(livePath, *liveBytes, 0644, kind.rootOwned);
                Log::info(key + ": " + std::to_string(shipped.size()) +
                          (shipped.size() == 1 ? " entry" : " entries") +
                          " of the shipped list added");
            }
        }
        sealed.bytes = Blocklist::withLines(*std::move(sealed.bytes), unsealed);
    }
    if (!sealed.bytes) {
        if (liveBytes) {
            seal(name, sealedBytes, *liveBytes); // the file's first seal
            if (kind.verifiedList) {
                verified(name, *liveBytes);
            }
        }
        return;
    }
    const Judgement judgement = kind.judge(key, liveBytes, *sealed.bytes, sealed.fallback);
    if (judgement.info) {
        Log::info(*judgement.info);
    }
    const auto failed = judgement.repaired
                            ? replaceFile(livePath, *judgement.repaired, 0644, kind.rootOwned)
                            : std::nullopt;
    if (judgement.finding) {
        // A repair that did not reach the file is not said to be done.
        messages_.push_back(*judgement.finding +
                            (failed ? "; the repair could not be written (" + *failed + ")" : ""));
    }
    seal(name, sealedBytes, judgement.sealed, sealed.restoredLine);
    if (kind.verifiedList) {
        verified(name, judgement.sealed);
    }
}

namespace {

// A list may only grow: entries taken out are put back (entries added in the same edit are the
// owner's own and stay), and a list that cannot be read as entries has lost all of them.
Check::Judgement judgeList(const std::string& name, const std::optional<std::string>& live,
                           const std::string& reference, bool fallback) {
    // The steady case: the list is what was sealed, byte for byte.
    if (live == reference && Utf8::isValid(*live)) {
        return {.sealed = *live};
    }
    const auto liveEntries = live ? Blocklist::entries(*live) : std::nullopt;
    const auto sealedEntries = entrySet(reference);
    const std::vector<std::string> entries = liveEntries.value_or(std::vector<std::string>{});
    const std::set<std::string> liveSet(entries.begin(), entries.end());
    std::vector<std::string> removed;
    std::set_difference(sealedEntries.begin(), sealedEntries.end(), liveSet.begin(), liveSet.end(),
                        std::back_inserter(removed));
    if (removed.empty() && liveEntries) {
        Check::Judgement grown{.sealed = *live};
        if (*live != reference) {
            const auto added = static_cast<long long>(liveSet.size()) -
                               static_cast<long long>(sealedEntries.size());
            grown.info = "blocklist " + name + " extended with " + std::to_string(added) +
                         " entries; re-sealed";
        }
        return grown;
    }
    std::vector<std::string> added;
    std::set<std::string> taken = sealedEntries;
    for (const std::string& entry : entries) {
        if (taken.insert(entry).second) {
            added.push_back(entry);
        }
    }
    const std::string repaired = Blocklist::withLines(reference, added);
    Check::Judgement reverted{.sealed = repaired, .repaired = repaired};
    if (!fallback && !removed.empty()) {
        const std::vector<std::string> shown(
            removed.begin(), removed.begin() + static_cast<std::ptrdiff_t>(
                                                   std::min<std::size_t>(removed.size(), 5)));
        reverted.finding = name + ": reverted removal of " + std::to_string(removed.size()) +
                           " entries (" + Text::join(shown, ", ") + ")";
    }
    return reverted;
}

// The settings may only get stricter: a weakening is undone, setting by setting. A missing or
// unreadable file means the defaults, which may be weaker than what is sealed.
Check::Judgement judgeConfig(const std::string&, const std::optional<std::string>& live,
                             const std::string& reference, bool) {
    const Config current = live ? Config::decode(*live) : Config::defaults();
    const Config sealed = Config::decode(reference);
    const auto weakened = current.weakeningsFrom(sealed);
    if (weakened.empty()) {
        if (live && *live != reference) {
            return {.sealed = *live,
                    .info = "config.json changed without weakening protection; re-sealed"};
        }
        return {.sealed = reference};
    }
    const std::string repaired = current.noWeakerThan(sealed).installerText();
    return {.sealed = repaired,
            .repaired = repaired,
            .finding = "config.json: reverted weakening of " + Text::join(weakened, ", ")};
}

} // namespace

void Check::list(std::string_view name) {
    static constexpr Kind kind{listGrew, judgeList, false, true, true};
    const auto floor = layout_.floor ? layout_.floor(name) : std::nullopt;
    file(name, under(layout_.liveDirectory, name), floor ? floor : FallbackBlocklist::text(name),
         kind);
}

void Check::config() {
    if (layout_.configPath.empty()) {
        return;
    }
    static constexpr Kind kind{configKept, judgeConfig, true, false, false};
    // Without a trusted seal, the settings are held to the defaults.
    const std::string defaults = Config::defaults().installerText();
    file(configName, layout_.configPath, defaults, kind);
}

void Check::manifest() {
    std::map<std::string, std::string> expected;
    for (const auto& [name, bytes] : memory_) {
        expected.emplace(name, digest(bytes));
    }
    if (manifest_ == expected && Files::exists(layout_.manifestPath) && manifestTrusted_) {
        return;
    }
    // An entry that matches neither what was sealed before this pass nor what is sealed now
    // was written by someone else.
    bool edited = false;
    for (const auto& [name, bytes] : previous_) {
        const auto recorded = manifest_.find(name);
        edited = edited || recorded == manifest_.end() ||
                 (recorded->second != digest(bytes) && recorded->second != expected[name]);
    }
    // Its keyed digest removed or changed while this process holds the seal.
    edited = edited || (!manifestTrusted_ && !rebuilt_ && !previous_.empty());
    if (edited) {
        messages_.push_back("manifest.json was missing or modified; rewritten");
    }
    writeManifest(layout_);
}

} // namespace

Layout Layout::of(const Installation& installation) {
    // The shipped lists are the machine's floor; an installation under a directory (a test's)
    // holds lists of its own.
    return {installation.path(Paths::blocklists),
            installation.path(Paths::root) + "/.sealed",
            installation.path(Paths::state) + "/manifest.json",
            installation.path(Config::path),
            installation.path(KeyedDigest::keyFile),
            installation.root().empty() ? &ShippedLists::text : nullptr};
}

std::string digest(std::string_view bytes) {
    return Sha256::hex(bytes);
}

Memory seal(const Layout& layout) {
    ensureSealedDirectory(layout);
    std::vector<std::pair<std::string_view, std::string>> files;
    for (const std::string_view name : managedFiles) {
        files.emplace_back(name, under(layout.liveDirectory, name));
    }
    if (!layout.configPath.empty()) {
        files.emplace_back(configName, layout.configPath);
    }
    Memory sealed;
    for (const auto& [name, live] : files) {
        if (auto bytes = Files::read(live)) {
            if (name != configName) {
                // The guardian's seal too leaves no list below the floor.
                if (std::string floored = withFloor(layout, name, *bytes); floored != *bytes) {
                    replaceFile(live, floored, 0644);
                    bytes = std::move(floored);
                }
            }
            replaceFile(under(layout.sealedDirectory, name), *bytes, 0600);
        }
        if (auto bytes = Files::read(under(layout.sealedDirectory, name))) {
            sealed.emplace(std::string(name), *std::move(bytes));
        }
    }
    writeManifest(layout);
    return sealed;
}

void writeManifest(const Layout& layout) {
    nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
    std::vector<std::string_view> names(std::begin(managedFiles), std::end(managedFiles));
    if (!layout.configPath.empty()) {
        names.push_back(configName);
    }
    for (const std::string_view name : names) {
        if (const auto bytes = Files::read(under(layout.sealedDirectory, name))) {
            manifest[std::string(name)] = digest(*bytes);
        }
    }
    const std::string bytes = Wire::compact(manifest);
    replaceFile(layout.manifestPath, bytes, 0600);
    if (!layout.keyPath.empty()) {
        KeyedDigest::record(layout.keyPath, layout.manifestPath, bytes);
    }
}

std::map<std::string, std::string> readManifest(const Layout& layout) {
    return decodeManifest(Files::read(layout.manifestPath));
}

namespace {

std::vector<std::string> check(const Layout& layout, Memory& remembered, Lists* verified,
                               bool installing) {
    Check check(layout, Files::read(layout.manifestPath), remembered, verified, installing);
    for (const std::string_view name : managedFiles) {
        check.list(name);
    }
    check.config();
    check.manifest();
    return check.findings();
}

} // namespace

std::vector<std::string> verifyAndRepair(const Layout& layout, Memory& remembered,
                                         Lists* verified) {
    return check(layout, remembered, verified, false);
}

std::vector<std::string> sealGrowing(const Layout& layout) {
    Memory fresh;
    return check(layout, fresh, nullptr, true);
}

} // namespace tarnvold::Integrity
