/*
 * Keeps the name-service module file and its index present, root-owned and mode 0644, and reports
 * what it had to put back. apply ensures the module file, then the index directory, then the index
 * inside it. A step that fails stops the index from being written. cachedElsewhere parses the
 * bytes of the loader cache for other paths under the module's file name. remove deletes both
 * files and then the directory.
 */
#include "layers/hosts/NameServiceModule.hpp"

#include "Files.hpp"
#include "support/Log.hpp"
#include "support/OwnedFiles.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvold::NameServiceModule {
namespace {

// Puts bytes at path unless they are there already; what was wrong goes to findings, unless the
// file holds ours (what this process wrote there before).
bool ensureFile(const std::string& path, std::string_view bytes, std::vector<std::string>& findings,
                bool& written, std::string_view ours = {}) {
    // Whatever stands at path in a file's way, as makeWay describes it, is moved aside first and
    // reported.
    if (const auto found = Files::makeWay(path)) {
        findings.push_back(path + " was " + *found + "; moved aside and replaced");
    }
    struct stat info {};
    const auto current = Files::read(path);
    // Nothing is written when the bytes match and lstat shows a regular file owned by uid 0 with
    // permission bits exactly 0644. lstat keeps a symlink from passing, and the 07777 mask means
    // special bits also count as a mismatch.
    if (current == bytes && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == 0 && (info.st_mode & 07777) == 0644) {
        return true;
    }
    const auto replaced =
        OwnedFiles::replace(path, bytes, {.mode = 0644, .rootOwned = true}, findings);
    if (!replaced) {
        Log::error("name-service file write failed: " + path + ": " + replaced.error().description);
        return false;
    }
    // written is set even when the old content was ours, so the caller still flushes name caches.
    written = true;
    // An empty ours never matches, so without it every rewrite is reported.
    if (!ours.empty() && current == ours) {
        return true;
    }
    // Same bytes means only the owner or the mode was off; different bytes means altered; nothing
    // read means missing.
    findings.push_back(path +
                       (current
                            ? (*current == bytes ? " had the wrong owner or mode" : " was altered")
                            : " was missing") +
                       "; restored");
    return true;
}

// A directory of root's that anyone may search and only root may write.
bool ensureDirectory(const std::string& path, std::vector<std::string>& findings) {
    if (const auto found = Files::makeWay(path, true)) {
        findings.push_back(path + " was " + *found + "; moved aside and replaced");
    }
    // EEXIST is accepted, and lstat then confirms a real directory rather than a symlink to one.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        Log::error("name-service directory failed: " + path + ": " + std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return false;
    }
    // A mismatch of uid, gid or mode is corrected with lchown and then chmod.
    if (info.st_uid != 0 || info.st_gid != 0 || (info.st_mode & 07777) != 0755) {
        if (::lchown(path.c_str(), 0, 0) != 0 || ::chmod(path.c_str(), 0755) != 0) {
            Log::error("name-service directory failed: " + path + ": " + std::strerror(errno));
            return false;
        }
        findings.push_back(path + " could be written by others than root; made root's again");
    }
    return true;
}

} // namespace

Applied apply(const Installation& installation, std::string_view index, std::string_view written) {
    Applied result;
    bool moduleWritten = false;
    const bool moduleInPlace =
        ensureFile(installation.path(modulePath), image(), result.restored, moduleWritten);
    const std::string directory = installation.path(indexDirectory);
    // The && stops the index write unless the directory is in place. Only the index sets
    // indexWritten, not a rewrite of the module.
    const bool indexInPlace = ensureDirectory(directory, result.restored) &&
                              ensureFile(installation.path(indexPath), index, result.restored,
                                         result.indexWritten, written);
    result.inPlace = moduleInPlace && indexInPlace;
    return result;
}

std::vector<std::string> cachedElsewhere(std::string_view cache) {
    // The cache's current format: its magic and version, then the number of entries and the
    // size of the string table, then 24-byte entries (flags, the name's offset, the path's
    // offset, ...), offsets counted from the magic. An older format may come first.
    constexpr std::string_view magic = "glibc-ld.so.cache1.1";
    constexpr std::size_t headerSize = 48;
    constexpr std::size_t entrySize = 24;
    std::vector<std::string> paths;
    // The magic is searched for anywhere, since an older format may come first.
    const std::size_t start = cache.find(magic);
    // The header must fit after the magic before any field is read.
    if (start == std::string_view::npos || cache.size() - start < headerSize) {
        return paths;
    }
    const std::string_view table = cache.substr(start);
    const auto u32 = [&table](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            value |= static_cast<std::uint32_t>(static_cast<unsigned char>(table[at + i]))
                     << (8 * i);
        }
        return value;
    };
    const auto text = [&table](std::uint32_t at) {
        if (at >= table.size()) {
            return std::string_view();
        }
        const std::string_view rest = table.substr(at);
        return rest.substr(0, rest.find('\0'));
    };
    // The entry count sits at offset 20, right after the 20-byte magic.
    const std::uint64_t count = u32(20);
    const std::string_view name = std::string_view(modulePath).substr(modulePath.rfind('/') + 1);
    // The loop is bounded by the table size as well, so a count larger than the entries present
    // reads nothing past the end. text returns an empty view for an offset beyond the table.
    for (std::uint64_t i = 0; i < count && headerSize + (i + 1) * entrySize <= table.size(); ++i) {
        const std::size_t entry = headerSize + i * entrySize;
        if (text(u32(entry + 4)) != name) {
            continue;
        }
        const std::string_view path = text(u32(entry + 8));
        // The module's own path, with or without a leading /usr, is not reported.
        if (path != modulePath && path != "/usr" + std::string(modulePath)) {
            paths.emplace_back(path);
        }
    }
    return paths;
}

void remove(const Installation& installation) {
    // A file that is already gone is not an error. The rmdir result is not checked, and rmdir
    // removes the directory only when it is empty.
    for (const std::string_view path : {modulePath, indexPath}) {
        if (::unlink(installation.path(path).c_str()) != 0 && errno != ENOENT) {
            Log::error("name-service file removal failed: " + installation.path(path) + ": " +
                       std::strerror(errno));
        }
    }
    ::rmdir(installation.path(indexDirectory).c_str());
}

} // namespace tarnvold::NameServiceModule
