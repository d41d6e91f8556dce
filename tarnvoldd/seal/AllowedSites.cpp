/*
 * Checks, stores and matches the sites let through despite a list. They are kept in a root-owned
 * file whose keyed digest decides whether it is trusted. parse turns guardian input into one
 * written form through domainOf, and allows and overlaps match names through partsOf and
 * atOrUnder. render and read convert between the site list and the file bytes, sorted and each
 * once, and write stores the bytes before their digest. Held keeps the last written list in
 * sites_: load trusts the file only with its digest, check holds the file to sites_ each tick, and
 * add and remove rewrite it.
 */
#include "seal/AllowedSites.hpp"

#include "Blocklist.hpp"
#include "Files.hpp"
#include "Text.hpp"
#include "seal/KeyedDigest.hpp"
#include "support/DomainForms.hpp"
#include "support/OwnedFiles.hpp"

#include <algorithm>
#include <cctype>

namespace tarnvold::AllowedSites {
namespace {

// Only a leading "*." marks a wildcard; partsOf strips it.
constexpr std::string_view wildcard = "*.";
// Every rendered file starts with this heading, so check's byte comparison with render(sites_)
// includes it.
constexpr std::string_view heading =
    "# Sites the guardian let through although a list names them, one a line: a name, or\n"
    "# \"*.\" and a domain for the domain and every name under it. Kept by the daemon: a line\n"
    "# added here by hand is taken out again. Use \"tarnvoldd --allow\" and \"--disallow\".\n";

// No upper case here because names are lowered first; underscore is accepted alongside letters,
// digits and hyphens.
bool labelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string lowered(std::string_view text) {
    std::string lower;
    for (const char c : text) {
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return lower;
}

// Whether name is domain or lies under it on a label boundary.
bool atOrUnder(std::string_view name, std::string_view domain) {
    // The dot test keeps "badexample.com" from counting as under "example.com"; the size test
    // keeps the index of the preceding character in range.
    return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                              name[name.size() - domain.size() - 1] == '.');
}

// The name in lower case without a final dot, or why it is none.
std::expected<std::string, std::string> domainOf(std::string_view text) {
    // Only one final dot is dropped here, so "example.com.." keeps a dot and then fails on an
    // empty label.
    std::string name = lowered(text);
    if (name.ends_with('.')) {
        name.pop_back();
    }
    if (name.empty()) {
        return std::unexpected(std::string("no name given"));
    }
    // 253 and 63 are the DNS limits for a whole name and for one label.
    if (name.size() > 253) {
        return std::unexpected(std::string("longer than a name can be"));
    }
    std::size_t labels = 0;
    std::string_view last;
    // start <= size lets the loop see the label after the last dot, and start = end + 1 past the
    // end stops it. A leading, doubled or trailing dot yields an empty label.
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find('.', start), name.size());
        const std::string_view label = std::string_view(name).substr(start, end - start);
        if (label.empty() || label.size() > 63) {
            return std::unexpected(std::string("a label is empty or longer than 63 characters"));
        }
        if (!std::all_of(label.begin(), label.end(), labelCharacter) || label.front() == '-' ||
            label.back() == '-') {
            return std::unexpected(std::string(
                "only letters, digits and inner hyphens make a name (an internationalised name "
                "in its \"xn--\" form)"));
        }
        ++labels;
        last = label;
        start = end + 1;
    }
    if (labels < 2) {
        return std::unexpected(std::string("a single label is no site"));
    }
    if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(std::string("an address is no site"));
    }
    return name;
}

// The name as it is compared: lower case, without final dots.
std::string comparable(std::string_view name) {
    // Unlike domainOf this checks nothing and strips every final dot.
    std::string lower = lowered(name);
    while (lower.ends_with('.')) {
        lower.pop_back();
    }
    return lower;
}

std::string filePath(const Installation& installation) {
    return installation.path(path);
}

std::string keyPath(const Installation& installation) {
    return installation.path(KeyedDigest::keyFile);
}

std::vector<std::string> sortedOnce(std::vector<std::string> sites) {
    // std::unique drops only adjacent duplicates, so sorting comes first; Held's set operations
    // rely on sites_ being sorted this way.
    std::sort(sites.begin(), sites.end());
    sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
    return sites;
}

// Whether site (in its written form) covers name (lower-case, without a final dot).
bool covers(std::string_view site, std::string_view name) {
    // An exact site matches only an equal name; a wildcard site also matches names under its
    // domain.
    const auto [domain, under] = partsOf(site);
    return under ? atOrUnder(name, domain) : name == domain;
}

} // namespace

Parts partsOf(std::string_view site) {
    const bool under = site.starts_with(wildcard);
    return {under ? site.substr(wildcard.size()) : site, under};
}

std::expected<std::string, std::string> parse(std::string_view text) {
    const auto [domain, under] = partsOf(text);
    // A "*" left after the prefix is stripped, as in "*.*.com" or "a*b.com", is refused before the
    // name check.
    if (domain.find('*') != std::string_view::npos) {
        return std::unexpected(
            std::string("a wildcard stands only in front of a domain, as \"*.example.com\""));
    }
    auto name = domainOf(domain);
    if (!name) {
        return std::unexpected(name.error());
    }
    // The prefix is put back onto the checked name: "*.Example.COM." becomes "*.example.com".
    return under ? std::string(wildcard) + *name : *name;
}

bool allows(const std::vector<std::string>& sites, std::string_view name) {
    // The name is normalised once and then tried against each site; an empty list allows nothing.
    const std::string compared = comparable(name);
    return std::any_of(sites.begin(), sites.end(),
                       [&compared](const std::string& site) { return covers(site, compared); });
}

bool overlaps(std::string_view site, const std::vector<std::string>& domains) {
    const auto [name, under] = partsOf(site);
    for (const std::string& domain : domains) {
        // Each listed domain is expanded through DomainForms. An exact site overlaps only when its
        // name is at or under a form; a wildcard site also overlaps a form under its domain, as
        // "*.example.com" does "ads.example.com".
        for (const std::string& form : DomainForms::of(domain)) {
            // The site's name is blocked, or (for a domain with everything under it) a listed
            // domain lies under it.
            if (atOrUnder(name, form) || (under && atOrUnder(form, name))) {
                return true;
            }
        }
    }
    return false;
}

std::string render(const std::vector<std::string>& sites) {
    std::string bytes(heading);
    for (const std::string& site : sortedOnce(sites)) {
        bytes += site + "\n";
    }
    return bytes;
}

std::vector<std::string> read(std::string_view bytes, std::size_t* rejected) {
    std::vector<std::string> sites;
    std::size_t dropped = 0;
    // Text that Blocklist cannot split yields no entries at all. Each line that fails parse is
    // counted instead of kept.
    for (const std::string& line : Blocklist::entries(bytes).value_or(std::vector<std::string>{})) {
        if (auto site = parse(line)) {
            sites.push_back(std::move(*site));
        } else {
            ++dropped;
        }
    }
    if (rejected != nullptr) {
        *rejected = dropped;
    }
    // Sites come back in parse's written form, sorted and each once, so differently written
    // variants of one site collapse.
    return sortedOnce(std::move(sites));
}

std::optional<std::vector<std::string>> trusted(const Installation& installation) {
    const auto bytes = Files::read(filePath(installation));
    // The digest is checked against the exact bytes read, before they are parsed; a missing file
    // and a failing digest both give nothing.
    if (!bytes || !KeyedDigest::holds(keyPath(installation), filePath(installation), *bytes)) {
        return std::nullopt;
    }
    return read(*bytes);
}

bool write(const Installation& installation, const std::vector<std::string>& sites) {
    const std::string bytes = render(sites);
    // A file whose digest could not be written is one that no start trusts: safe either way.
    return OwnedFiles::replace(filePath(installation), bytes, {.mode = 0644, .rootOwned = true})
               .has_value() &&
           KeyedDigest::record(keyPath(installation), filePath(installation), bytes);
}

Findings Held::load() {
    if (auto sites = trusted(installation_)) {
        sites_ = std::move(*sites);
        return {};
    }
    // Whenever the file is not trusted, sites_ is emptied and an empty file with a fresh digest is
    // written, so the next check finds both in step. A missing file gives no finding.
    sites_.clear();
    const bool there = Files::exists(filePath(installation_));
    const bool written = write(installation_, sites_);
    if (!there) {
        return {};
    }
    return {"allowed.txt does not carry its keyed digest; no site is allowed, the file " +
            std::string(written ? "was written empty" : "could not be written empty")};
}

Findings Held::check(Findings& notices) {
    const auto bytes = Files::read(filePath(installation_));
    const std::string held = render(sites_);
    // Returns at once when the bytes equal render(sites_) and the digest holds.
    if (bytes == held &&
        KeyedDigest::holds(keyPath(installation_), filePath(installation_), held)) {
        return {};
    }
    // The file's sites are split into added (in the file, not held), kept (in both) and dropped
    // (held, not in the file) by set operations on the two sorted lists.
    std::vector<std::string> found = bytes ? read(*bytes) : std::vector<std::string>{};
    std::vector<std::string> added;
    std::set_difference(found.begin(), found.end(), sites_.begin(), sites_.end(),
                        std::back_inserter(added));
    std::vector<std::string> kept;
    std::set_intersection(found.begin(), found.end(), sites_.begin(), sites_.end(),
                          std::back_inserter(kept));
    std::vector<std::string> dropped;
    std::set_difference(sites_.begin(), sites_.end(), kept.begin(), kept.end(),
                        std::back_inserter(dropped));
    // A site taken out of the file only tightens the block; a file that is gone or cannot be
    // read takes nothing out.
    if (bytes && !dropped.empty()) {
        notices.push_back("allowed.txt: " + Text::join(dropped, ", ") +
                          " taken out by hand; no longer allowed");
        // sites_ shrinks to kept only. Added sites never enter sites_, so the write below takes
        // them out of the file.
        sites_ = kept;
    }
    // The file is rewritten from sites_ on every mismatch, also when it is gone or unreadable;
    // then nothing counts as dropped.
    const bool written = write(installation_, sites_);
    if (!added.empty()) {
        return {"allowed.txt: " + Text::join(added, ", ") +
                " added without the guardian; taken out " +
                (written ? std::string("again")
                         : "of what is allowed, the file could not be "
                           "written")};
    }
    // Example: held {a.com, b.com} and a file holding render of {a.com} with a stale digest.
    // dropped is b.com, the rewrite gives the same bytes, and only the notice is reported.
    if (written && bytes && !dropped.empty() && render(kept) == *bytes) {
        return {}; // only taken out, in the file's own form: its digest alone was rewritten
    }
    return {"allowed.txt or its keyed digest was changed or removed; " +
            OwnedFiles::restored(written)};
}

bool Held::add(const std::string& site) {
    // The new list is written first and sites_ takes it only on success. On failure the held list
    // is written back, so the file matches sites_ again; adding a site already held rewrites the
    // same list.
    std::vector<std::string> sites = sites_;
    sites.push_back(site);
    sites = sortedOnce(std::move(sites));
    if (!write(installation_, sites)) {
        write(installation_, sites_);
        return false;
    }
    sites_ = std::move(sites);
    return true;
}

bool Held::remove(const std::string& site) {
    std::vector<std::string> sites = sites_;
    // std::erase removes every equal entry; a site not held leaves the list unchanged and the file
    // is still rewritten.
    std::erase(sites, site);
    // Taking a site out tightens the block: it counts in this process even when the file
    // cannot be written, and the next tick writes it again.
    sites_ = sites;
    return write(installation_, sites);
}

} // namespace tarnvold::AllowedSites
