#pragma once

#include "Installation.hpp"
#include "support/Findings.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// The sites the guardian has let through although a list names them: a false positive (a news
// site, a lottery's information page) that would otherwise only be reached again by uninstalling.
// A site is one exact name ("news.example.com") or a domain with every name under it
// ("*.example.com": example.com itself and every name that ends in ".example.com"); it never
// covers a parent or a sibling. Names are ASCII (an internationalised name in its "xn--" form),
// compared in lower case without a final dot.
//
// They are kept in allowed.txt beside the lists, one site a line, with its keyed digest beside it
// (KeyedDigest). The running daemon holds the file to what it last wrote: a site added by any
// other means is taken out again, a site taken out is simply gone. At a start the file is
// trusted only with its keyed digest. Only the daemon and the guardian's "--allow" with no daemon
// running write it; no list feed touches it.
namespace AllowedSites {

inline constexpr std::string_view path = "/usr/local/tarnvold/blocklists/allowed.txt";

// One site as the guardian wrote it, checked and in its one written form ("news.example.com",
// "*.example.com"), or why it is no site: a single label, an address, a wildcard anywhere but
// in front of a domain of two labels or more, a character that no name holds.
std::expected<std::string, std::string> parse(std::string_view text);

// A site in its written form taken apart: its name, and whether it covers every name under it
// ("*.example.com" is example.com, under).
struct Parts {
    std::string_view name;
    bool under = false;
};
Parts partsOf(std::string_view site);

// Whether any of sites covers name; name as given (letter case and a final dot aside).
bool allows(const std::vector<std::string>& sites, std::string_view name);

// Whether site lets through any name that the listed domains block (as the lists hold them):
// without that, an exception changes nothing.
bool overlaps(std::string_view site, const std::vector<std::string>& domains);

// The file's bytes for sites (sorted, each once), and the sites of a file's bytes: lines that
// are no site, blanks and comments aside, are dropped and counted in rejected.
std::string render(const std::vector<std::string>& sites);
std::vector<std::string> read(std::string_view bytes, std::size_t* rejected = nullptr);

// The file of an installation with its keyed digest: the sites a start may trust, or nothing
// when the file is missing, its digest does not hold or the key cannot be read.
std::optional<std::vector<std::string>> trusted(const Installation& installation);

// Writes the file and its keyed digest for sites. False when either cannot be written.
bool write(const Installation& installation, const std::vector<std::string>& sites);

// What the running daemon holds: the sites as it last wrote them.
class Held {
public:
    explicit Held(Installation installation) : installation_(std::move(installation)) {}

    // At the start: the file's sites when its keyed digest holds. Otherwise no site is trusted
    // and the file is written empty, a finding unless there was no file at all.
    Findings load();
    // Every tick: the file against what is held. A site added behind the daemon's back is taken
    // out again (a finding); a site taken out is taken as it is (a notice); a file changed in
    // any other way, or its digest, is written again (a finding).
    Findings check(Findings& notices);
    // The guardian's changes. Whether the file now holds them; the sites held change only then.
    bool add(const std::string& site);
    bool remove(const std::string& site);

    const std::vector<std::string>& sites() const { return sites_; }

private:
    Installation installation_;
    std::vector<std::string> sites_;
};

} // namespace AllowedSites
} // namespace tarnvold
