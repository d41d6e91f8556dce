#include "layers/hosts/HostsFile.hpp"

#include "Files.hpp"
#include "Paths.hpp"
#include "Text.hpp"
#include "support/Log.hpp"
#include "support/ManagedBlock.hpp"
#include "support/NameCaches.hpp"
#include "support/OwnedFiles.hpp"
#include "support/Sha256.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace tarnvold::HostsFile {
namespace {

// C's blanks without '\n': lines are split at newlines before their fields are.
constexpr std::string_view blanks = " \t\v\f\r";

// Host names compare without regard to letter case, as the resolver compares them.
struct NameHash {
    using is_transparent = void;
    // 64-bit FNV-1a over lowercased bytes, so a name in any case hashes the same and agrees with
    // NameEqual. Both are transparent, so a std::string can be looked up in a set of string_views.
    std::size_t operator()(std::string_view name) const {
        std::size_t hash = 14695981039346656037ull;
        for (const char c : name) {
            hash =
                (hash ^ static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)))) *
                1099511628211ull;
        }
        return hash;
    }
};

struct NameEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    }
};

using NameSet = std::unordered_set<std::string_view, NameHash, NameEqual>;

constexpr ManagedBlock hostsBlock(beginMarker, endMarker);

std::optional<Text::Span> locate(std::string_view text) {
    return hostsBlock.locate(text);
}

// The file's bytes; empty when there is no file. Nothing when a file is there but cannot be
// read: then it must not be replaced by one that holds only the block. displaced: something other
// than a file stood at the path and was moved aside, a finding.
std::optional<std::string> currentText(const Installation& installation, Findings& findings,
                                       bool* displaced = nullptr) {
    return OwnedFiles::readText(installation.path(Paths::hosts), "hosts read failed", findings,
                                displaced);
}

} // namespace

std::string renderBlock(const std::vector<std::string>& hostnames) {
    std::string block(beginMarker);
    block.reserve(block.size() + hostnames.size() * 48 + endMarker.size() + 1);
    for (const std::string& name : hostnames) {
        if (name.find('#') != std::string::npos && (name.find(beginMarker) != std::string::npos ||
                                                    name.find(endMarker) != std::string::npos)) {
            continue;
        }
        block += "\n0.0.0.0\t";
        block += name;
        block += "\n::\t";
        block += name;
    }
    block += "\n";
    block += endMarker;
    return block;
}

// The expanded names are used only to build the sorted hashes and are then dropped; names()
// expands the lists again on each call.
ListedNames::ListedNames(Blocklist lists) : lists_(std::move(lists)) {
    const std::vector<std::string> hostnames = names();
    hashes_.reserve(hostnames.size());
    for (const std::string& name : hostnames) {
        hashes_.push_back(NameHash{}(name));
    }
    std::sort(hashes_.begin(), hashes_.end());
}

// A false answer proves the name is not listed. A true one may be a hash collision, so callers
// confirm against names().
bool ListedNames::mayContain(std::string_view name) const {
    return std::binary_search(hashes_.begin(), hashes_.end(), NameHash{}(name));
}

std::vector<std::string> ListedNames::names() const {
    return lists_.expandedHostnames();
}

namespace {

// An owner's line that maps names to an address other than the block's.
struct MappingLine {
    std::string_view address;
    std::vector<std::string_view> names;
    std::string_view comment; // from "#" on, or empty
};

// The line as the C library reads it: it ends at a zero byte, "#" starts a comment, and the
// fields are separated by any of C's blanks. Nothing for a line that maps no name, or maps to
// the block's own addresses.
std::optional<MappingLine> mappingLine(std::string_view whole) {
    // The zero byte is cut first, so a "#" after it does not count as a comment start.
    const std::string_view read = whole.substr(0, whole.find('\0'));
    const std::size_t hash = read.find('#');
    std::string_view rest = read.substr(0, hash);
    std::vector<std::string_view> tokens;
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(blanks);
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find_first_of(blanks), rest.size());
        tokens.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    if (tokens.size() < 2 || tokens[0] == "0.0.0.0" || tokens[0] == "::") {
        return std::nullopt;
    }
    return MappingLine{tokens[0],
                       {tokens.begin() + 1, tokens.end()},
                       hash == std::string_view::npos ? std::string_view{} : read.substr(hash)};
}

// The line again with only the kept names; with none kept, the original commented out: a note,
// not lost.
std::string rewritten(std::string_view original, const MappingLine& line,
                      const std::vector<std::string>& kept) {
    if (kept.empty()) {
        std::string commented = "# ";
        commented += original;
        return commented;
    }
    std::string text(line.address);
    text += '\t';
    text += Text::join(kept, " ");
    if (!line.comment.empty()) {
        text += ' ';
        text += line.comment;
    }
    return text;
}

// The owner's lines without the listed names. mayBeListed rules names out cheaply; hostnames
// gives the list itself, asked for only when some name may be listed.
OwnerLines withoutNames(std::string_view text,
                        const std::function<bool(std::string_view)>& mayBeListed,
                        const std::function<const std::vector<std::string>&()>& hostnames) {
    // First the names that the owner's lines give an address other than the block's; nothing
    // to look up in the (long) list of blocked names when there are none.
    std::vector<std::pair<std::size_t, MappingLine>> mapped; // offset of the line, its parts
    // candidates and mapped hold views into text, which is never changed; edits go to the copy in
    // result.text.
    NameSet candidates;
    for (std::size_t at = 0; at < text.size();) {
        // A last line without '\n' ends at the text's end, and next + 1 then ends the loop.
        const std::size_t next = std::min(text.find('\n', at), text.size());
        if (auto line = mappingLine(text.substr(at, next - at))) {
            candidates.insert(line->names.begin(), line->names.end());
            mapped.emplace_back(at, std::move(*line));
        }
        at = next + 1;
    }
    // Each candidate is put to mayBeListed here, before hostnames() is called; withoutBlockedNames
    // depends on this order.
    std::erase_if(candidates, [&](std::string_view name) { return !mayBeListed(name); });
    OwnerLines result{std::string(text), {}};
    if (candidates.empty()) {
        return result;
    }
    NameSet listed;
    // The list is asked for at most once. listed stores the owner's own spelling of each name,
    // which is why matching names are later reported as the file writes them.
    for (const std::string& name : hostnames()) {
        if (candidates.contains(name)) {
            listed.insert(*candidates.find(name));
        }
    }
    if (listed.empty()) {
        return result;
    }
    // Rebuilt from the end, so that earlier offsets stay valid.
    for (auto it = mapped.rbegin(); it != mapped.rend(); ++it) {
        const auto& [offset, line] = *it;
        std::vector<std::string> kept;
        for (const std::string_view name : line.names) {
            if (listed.contains(name)) {
                // A name on several lines is recorded once per line. Because lines are walked from
                // the back, the final reverse puts the lines back into file order.
                result.names.emplace_back(name);
            } else {
                kept.emplace_back(name);
            }
        }
        if (kept.size() == line.names.size()) {
            continue;
        }
        // This line's end is found in the edited text; only lines after this offset have changed
        // so far.
        const std::size_t end = std::min(result.text.find('\n', offset), result.text.size());
        const std::string original = result.text.substr(offset, end - offset);
        result.text.replace(offset, end - offset, rewritten(original, line, kept));
    }
    std::reverse(result.names.begin(), result.names.end());
    return result;
}

} // namespace

OwnerLines withoutListedNames(std::string_view text, const std::vector<std::string>& hostnames) {
    // Every name passes the cheap test, and the whole given list is the list.
    return withoutNames(
        text, [](std::string_view) { return true; },
        [&hostnames]() -> const std::vector<std::string>& { return hostnames; });
}

OwnerLines withoutBlockedNames(std::string_view text,
                               const std::function<bool(std::string_view)>& blocked) {
    std::vector<std::string> found;
    // The predicate records each name it calls blocked, and that record is then handed back as the
    // list. So exactly those candidates are stripped.
    return withoutNames(
        text,
        [&](std::string_view name) {
            if (!blocked(name)) {
                return false;
            }
            found.emplace_back(name);
            return true;
        },
        [&]() -> const std::vector<std::string>& { return found; });
}

OwnerLines withoutListedNames(std::string_view text, const ListedNames& listed) {
    // The lists are expanded only when some candidate passes the hash test; expanded keeps them
    // alive for the reference returned.
    std::vector<std::string> expanded;
    return withoutNames(
        text, [&listed](std::string_view name) { return listed.mayContain(name); },
        [&]() -> const std::vector<std::string>& {
            expanded = listed.names();
            return expanded;
        });
}

std::optional<std::string> extractBlock(std::string_view text) {
    return hostsBlock.extract(text);
}

std::string replacingBlock(std::string_view text, const std::optional<std::string>& replacement) {
    // Blank lines left around a replaced or removed block are collapsed, and the file always ends
    // with a newline; an empty result becomes "\n".
    std::string result = collapseBlankLines(hostsBlock.replacing(text, replacement));
    if (result.empty() || result.back() != '\n') {
        result.push_back('\n');
    }
    return result;
}

bool writeAtomically(const Installation& installation, std::string_view text, Findings& findings) {
    // The temporary file sits beside the hosts file, named with this process id; only failures at
    // the write stage are logged here.
    const auto written = OwnedFiles::replace(
        installation.path(Paths::hosts), text,
        {.mode = 0644,
         .rootOwned = true,
         .temporaryPath = installation.path("/etc/.tarnvold.hosts.") + std::to_string(::getpid())},
        findings);
    if (!written) {
        if (written.error().stage == Files::WriteError::Stage::write) {
            Log::error("hosts write failed: " + written.error().description);
        }
        return false;
    }
    return true;
}

// The block is rendered once. Up to heldLimit bytes it is kept as text; beyond that only its size
// and SHA-256 are kept, and text() renders it again.
ExpectedBlock::ExpectedBlock(std::function<std::string()> render) : render_(std::move(render)) {
    std::string block = render_();
    size_ = block.size();
    if (size_ <= heldLimit) {
        held_ = std::move(block);
    } else {
        digest_ = Sha256::of(block);
    }
}

bool ExpectedBlock::matches(std::string_view text) const {
    // The size is compared first, so the digest is computed only for text of the right length.
    if (text.size() != size_) {
        return false;
    }
    return size_ <= heldLimit ? text == held_ : Sha256::of(text) == digest_;
}

std::string ExpectedBlock::text() const {
    return size_ <= heldLimit ? held_ : render_();
}

Applied apply(const Installation& installation, const ExpectedBlock& block,
              const ListedNames& listed) {
    Applied applied;
    auto current = currentText(installation, applied.findings);
    // An unreadable file is left as it is, and present stays false.
    if (!current) {
        return applied;
    }
    std::string text = std::move(*current);
    const auto span = locate(text);
    const bool blockCurrent =
        span && block.matches(std::string_view(text).substr(span->begin, span->end - span->begin));
    // The owner's lines outside the block must not give a listed name a second address.
    OwnerLines owner =
        span ? withoutListedNames(std::string_view(text).substr(0, span->begin), listed)
             : withoutListedNames(text, listed);
    if (span) {
        OwnerLines after = withoutListedNames(std::string_view(text).substr(span->end), listed);
        owner.names.insert(owner.names.end(), after.names.begin(), after.names.end());
        if (!owner.names.empty()) {
            text = owner.text + std::string(text.substr(span->begin, span->end - span->begin)) +
                   after.text;
        }
    } else if (!owner.names.empty()) {
        text = owner.text;
    }
    // Nothing to write: the block matches and no owner line names a listed name.
    if (blockCurrent && owner.names.empty()) {
        applied.present = true;
        return applied;
    }
    if (!writeAtomically(installation, replacingBlock(text, block.text()), applied.findings)) {
        // A failed write keeps present true only if the old block was already the expected one.
        applied.present = blockCurrent;
        return applied;
    }
    if (!owner.names.empty()) {
        applied.findings.push_back("/etc/hosts: listed names taken out of the owner's lines: " +
                                   Text::join(owner.names, ", "));
    }
    NameCaches::flush(installation);
    // rewritten means the block itself changed; a write that only stripped owner names leaves it
    // false.
    applied.rewritten = !blockCurrent;
    applied.present = true;
    return applied;
}

Applied applyWithoutBlock(const Installation& installation,
                          const std::function<bool(std::string_view)>& blocked) {
    Applied applied;
    bool displaced = false;
    // Something other than a file moved aside from the path forces a write, even when nothing else
    // changed.
    const auto current = currentText(installation, applied.findings, &displaced);
    if (!current) {
        return applied;
    }
    const bool hadBlock = locate(*current).has_value();
    const std::string text = hadBlock ? replacingBlock(*current, std::nullopt) : *current;
    const OwnerLines owner = withoutBlockedNames(text, blocked);
    if (!hadBlock && !displaced && owner.names.empty()) {
        applied.present = true;
        return applied;
    }
    if (!writeAtomically(installation, owner.text, applied.findings)) {
        return applied;
    }
    if (!owner.names.empty()) {
        applied.findings.push_back("/etc/hosts: listed names taken out of the owner's lines: " +
                                   Text::join(owner.names, ", "));
    }
    NameCaches::flush(installation);
    // Here rewritten means a block was taken out.
    applied.rewritten = hadBlock;
    applied.present = true;
    return applied;
}

bool remove(const Installation& installation, Findings& findings) {
    const auto text = currentText(installation, findings);
    // false when the file cannot be read, has no block, or the write fails; caches are flushed
    // only after a successful write.
    if (!text || !locate(*text)) {
        return false;
    }
    if (!writeAtomically(installation, replacingBlock(*text, std::nullopt), findings)) {
        return false;
    }
    NameCaches::flush(installation);
    return true;
}

} // namespace tarnvold::HostsFile
