/*
 * Checks whether a lookup of a listed name is blocked, and removes what the machine puts ahead of
 * the module when it is not. ensure runs the probe once; if it ran and was not blocked, each
 * module file the loader mapped that is not our module's inode goes to displace. displace renames
 * a file aside only when no package owns it, it can be read and isLibrary accepts it. When no
 * module file was mapped, the cache daemon's socket is unlinked and files that ld.so.cache names
 * in our module's place are displaced. If anything moved or was removed, the probe runs again, and
 * its answer gives the final finding.
 */
#include "layers/hosts/FirstAnswer.hpp"

#include "Files.hpp"
#include "Text.hpp"
#include "layers/hosts/NameServiceModule.hpp"
#include "support/PackageFiles.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvold::FirstAnswer {
namespace {

// The header is copied out with memcpy, so the view needs no alignment. The file is rejected
// unless it is ET_DYN, its program header entries are exactly Segment-sized, and the whole table
// fits in the bytes given.
template <typename Header, typename Segment>
bool libraryOf(std::string_view elf) {
    Header header;
    if (elf.size() < sizeof header) {
        return false;
    }
    std::memcpy(&header, elf.data(), sizeof header);
    // e_phoff is tested first so that elf.size() - e_phoff cannot wrap, and the product is taken
    // in 64 bits. Example: 4096 bytes, e_phoff 64 and 10 entries of 56 bytes need 560 ≤ 4032,
    // which passes.
    if (header.e_type != ET_DYN || header.e_phentsize != sizeof(Segment) ||
        header.e_phoff > elf.size() ||
        std::uint64_t{header.e_phnum} * sizeof(Segment) > elf.size() - header.e_phoff) {
        return false;
    }
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Segment segment;
        std::memcpy(&segment, elf.data() + header.e_phoff + i * sizeof(Segment), sizeof segment);
        if (segment.p_type == PT_INTERP) {
            return false; // a program (a position-independent one is ET_DYN too)
        }
    }
    return true;
}

// Compares device and inode after stat follows links, so the same module reached through a link or
// another path still matches. Either stat failing counts as different.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Moves the file at path (as the loader names it) aside, if it is a library no package owns.
// The finding says which, and whether it was moved.
std::string displace(const Installation& installation, const std::string& named,
                     std::string_view what, bool& moved) {
    const std::string path = installation.path(named);
    const std::string said = path + " " + std::string(what) + "; ";
    if (const auto package = PackageFiles::owner(installation, named)) {
        return said + "not moved: it belongs to the package " + *package;
    }
    const auto bytes = Files::read(path);
    if (!bytes) {
        return said + "not moved: it cannot be read";
    }
    if (!isLibrary(*bytes)) {
        return said + "not moved: it is no library";
    }
    // The aside name adds the current time in seconds, so the library stays in its directory but
    // no longer under the name the loader looks for.
    const std::string aside = path + ".displaced." + std::to_string(::time(nullptr));
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        return said + "could not be moved aside: " + std::strerror(errno);
    }
    // moved is only ever set, never cleared, so across several calls it tells whether any of them
    // moved a file.
    moved = true;
    return said + "moved aside";
}

} // namespace

bool isLibrary(std::string_view elf) {
    // The magic is checked, then the class byte picks the 32- or 64-bit layouts; any other class
    // is not a library.
    if (elf.size() < EI_NIDENT || std::memcmp(elf.data(), ELFMAG, SELFMAG) != 0) {
        return false;
    }
    if (elf[EI_CLASS] == ELFCLASS64) {
        return libraryOf<Elf64_Ehdr, Elf64_Phdr>(elf);
    }
    if (elf[EI_CLASS] == ELFCLASS32) {
        return libraryOf<Elf32_Ehdr, Elf32_Phdr>(elf);
    }
    return false;
}

Checked ensure(const Installation& installation, const Probe& probe, const std::string& name) {
    Checked checked;
    const LookupProbe::Answer answer = probe(name);
    // A probe that did not finish gives only an error; blocked and changed stay false and nothing
    // is touched.
    if (!answer.ended) {
        checked.errors.push_back("the lookup probe could not run: " + answer.problem);
        return checked;
    }
    if (LookupProbe::blocked(answer)) {
        checked.blocked = true;
        return checked;
    }
    const std::string ours = installation.path(NameServiceModule::modulePath);
    bool moved = false;
    bool mappedOurs = false;
    for (const std::string& file : answer.moduleFiles) {
        if (sameFile(installation.path(file), ours)) {
            mappedOurs = true;
            continue;
        }
        checked.findings.push_back(
            displace(installation, file, "was loaded in place of Tarnvold's module", moved));
    }
    if (answer.moduleFiles.empty()) {
        // No file of the module's name was loaded: something answered before the C library came
        // to the hosts line, or the loader found something else under the name and gave up.
        const std::string socket = installation.path(cacheDaemonSocket);
        struct stat info {};
        // lstat does not follow a link at the socket path, so only an actual socket is unlinked. A
        // successful removal counts as a change and triggers the second probe.
        if (::lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            const bool removed = ::unlink(socket.c_str()) == 0;
            checked.findings.push_back(
                socket + " answers name lookups before Tarnvold's module; " +
                (removed ? std::string("removed")
                         : "could not be removed: " + std::string(std::strerror(errno))));
            moved = moved || removed;
        }
        // A missing or unreadable cache is passed on as empty text.
        const auto cache = Files::read(installation.path("/etc/ld.so.cache"));
        for (const std::string& cached :
             NameServiceModule::cachedElsewhere(cache.value_or(std::string()))) {
            struct stat found {};
            // lstat keeps a dangling link at the cached path as a candidate; displace then reports
            // that it cannot be read.
            if (::lstat(installation.path(cached).c_str(), &found) == 0 &&
                !sameFile(installation.path(cached), ours)) {
                checked.findings.push_back(
                    displace(installation, cached,
                             "was named in /etc/ld.so.cache in place of Tarnvold's module", moved));
            }
        }
    }
    checked.changed = moved;
    LookupProbe::Answer last = answer;
    if (moved) {
        // Only the blocked test and mappedOurs come from the new answer. The final finding then
        // reports its addresses, so it reads "even then, a lookup of …" when the fix did not take.
        last = probe(name);
        if (LookupProbe::blocked(last)) {
            checked.blocked = true;
            return checked;
        }
        mappedOurs = std::any_of(
            last.moduleFiles.begin(), last.moduleFiles.end(),
            [&](const std::string& file) { return sameFile(installation.path(file), ours); });
    }
    checked.findings.push_back(
        std::string(moved ? "even then, a lookup of " : "a lookup of ") + name +
        " by an unprivileged program " +
        (last.addresses.empty() ? std::string("found no address")
                                : "was answered " + Text::join(last.addresses, " ")) +
        (mappedOurs ? " with Tarnvold's module loaded" : " without Tarnvold's module loaded") +
        "; listed names are not blocked");
    return checked;
}

} // namespace tarnvold::FirstAnswer
