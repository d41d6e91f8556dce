#pragma once

#include "Blocklist.hpp"
#include "Installation.hpp"
#include "support/Findings.hpp"
#include "support/Sha256.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// The first layer: a managed block in /etc/hosts that sends every blocked host name to
// 0.0.0.0 and ::. Everything outside the block belongs to the user and is kept byte for byte
// (the file is handled as bytes, so a file that is not UTF-8 is not lost), except that a
// rewrite reduces runs of blank lines to one and ends the file with a line feed. Called from
// the enforcer's queue only.
namespace HostsFile {

inline constexpr std::string_view beginMarker =
    "# >>> tarnvold begin \u2014 managed by app.tarnvold.daemon, edits are reverted >>>";
inline constexpr std::string_view endMarker = "# <<< tarnvold end <<<";

// The begin marker, "0.0.0.0<TAB>name" and "::<TAB>name" for each name, the end marker; joined
// by line feeds, no final line feed. A name that contains a marker's text is left out, since
// it would cut the block short.
std::string renderBlock(const std::vector<std::string>& hostnames);

// From the first begin marker through the first end marker after it; nothing if either is
// missing.
std::optional<std::string> extractBlock(std::string_view text);

// The text with its block replaced by block (removed when nothing), or block appended when the
// text has none; then runs of three or more line feeds reduced to two and a final line feed.
std::string replacingBlock(std::string_view text, const std::optional<std::string>& block);

// The owner's lines with every listed name taken out where a line maps it to an address other
// than 0.0.0.0 or :: (the resolver would return that address as well, and the site would load).
// The rest of each line stays; a line left without names is kept as a comment. names lists what
// was taken out, in file order.
struct OwnerLines {
    std::string text;
    std::vector<std::string> names;
};
OwnerLines withoutListedNames(std::string_view text, const std::vector<std::string>& hostnames);

// The listed names, for the owner's lines: hashes of the expanded names (letter case aside) answer
// whether a name may be listed without keeping hundreds of thousands of names; the names are
// expanded again only when one may be. Made once for as long as the lists stay the same.
class ListedNames {
public:
    ListedNames() = default;
    explicit ListedNames(Blocklist lists);
    // False when name is certainly not listed.
    bool mayContain(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    Blocklist lists_;
    std::vector<std::size_t> hashes_; // sorted
};

// The same, from the index.
OwnerLines withoutListedNames(std::string_view text, const ListedNames& listed);

// Replaces /etc/hosts through "/etc/.tarnvold.hosts.<pid>" (mode 0644, owner root) and a
// rename. False when it could not.
bool writeAtomically(const Installation& installation, std::string_view text);

// What apply found and did.
struct Applied {
    bool rewritten = false; // the block was missing or differed, and has been written
    bool present = false;   // the file holds the block now
    Findings findings;      // what it found changed that it had not changed itself
};

// The block a tick must find in the file. A block of up to heldLimit bytes is held as it is; a
// larger one (420,000 names make 26 MB) only by its length and SHA-256, and rendered again when
// it has to be written, so that the daemon does not keep a second copy of the hosts file.
class ExpectedBlock {
public:
    static constexpr std::size_t heldLimit = 8 << 20;

    ExpectedBlock() = default;
    // Renders the block once; render must stay callable for as long as this lives.
    explicit ExpectedBlock(std::function<std::string()> render);

    bool matches(std::string_view text) const;
    std::string text() const;

private:
    std::function<std::string()> render_;
    std::string held_; // the block, when it is small
    std::size_t size_ = 0;
    Sha256::Digest digest_{};
};

// Makes the block current and takes listed names out of the owner's lines (a tamper line says
// which). The caller keeps block and listed for as long as the lists stay the same.
Applied apply(const Installation& installation, const ExpectedBlock& block,
              const ListedNames& listed);

// Takes the block out. True when there was one and the file was rewritten without it.
bool remove(const Installation& installation, Findings& findings);

// The owner's lines without the names for which blocked is true (see withoutListedNames).
OwnerLines withoutBlockedNames(std::string_view text,
                               const std::function<bool(std::string_view)>& blocked);

// Where a name-service module answers for the listed names (Linux), the hosts file carries no
// block, which every lookup of another name would have to read through: takes out a block that
// is there (one written before the module) and the blocked names of the owner's lines (a tamper
// line says which). rewritten: a block was taken out.
Applied applyWithoutBlock(const Installation& installation,
                          const std::function<bool(std::string_view)>& blocked);

} // namespace HostsFile
} // namespace tarnvold
