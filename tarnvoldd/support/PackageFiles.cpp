/*
 * Finds which dpkg package owns a path by reading each *.list file in the lists directory and
 * matching whole lines. owners makes one pass over the directory for a batch of paths, trying each
 * path under both its own name and the /usr-merged name that names gives. owner is that same pass
 * for one path. A path keeps the first package, in directory order, whose list names it; files
 * that cannot be read are passed over.
 */
#include "support/PackageFiles.hpp"

#include "Files.hpp"

#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tarnvold::PackageFiles {
namespace {

// The path and, for one under a directory that /usr merging joined, its other name.
std::vector<std::string> names(std::string_view path) {
    std::vector<std::string> result{std::string(path)};
    // Each prefix ends in a slash, so /library/x matches none of them. /lib/x/y adds /usr/lib/x/y,
    // and /usr/sbin/z adds /sbin/z by dropping the four characters of "/usr".
    constexpr std::array merged{"/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/"};
    for (const std::string_view directory : merged) {
        if (path.starts_with(directory)) {
            result.push_back("/usr" + std::string(path));
        } else if (path.starts_with("/usr" + std::string(directory))) {
            result.emplace_back(path.substr(4));
        }
    }
    return result;
}

bool lists(std::string_view text, std::string_view path) {
    // Only a whole line counts, so "/bin/sh" matches "/bin/sh\n" but not "/bin/sh.distrib" or
    // "/usr/bin/sh". The search resumes one character past each false hit.
    for (std::size_t at = text.find(path); at != std::string_view::npos;
         at = text.find(path, at + 1)) {
        const bool startsLine = at == 0 || text[at - 1] == '\n';
        const std::size_t end = at + path.size();
        if (startsLine && (end == text.size() || text[end] == '\n')) {
            return true;
        }
    }
    return false;
}

} // namespace

std::map<std::string, std::string> owners(const Installation& installation,
                                          const std::vector<std::string>& paths) {
    std::map<std::string, std::string> found;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(installation.path(listsDirectory), error)) {
        const std::filesystem::path& file = entry.path();
        // Once every path has an owner, the remaining entries are skipped without being read. A
        // directory that cannot be opened sets error and yields no entries, so found stays empty.
        if (file.extension() != ".list" || found.size() == paths.size()) {
            continue;
        }
        const auto text = Files::read(file.string());
        if (!text) {
            continue;
        }
        const std::string package = file.stem().string();
        for (const std::string& path : paths) {
            if (found.contains(path)) {
                continue;
            }
            for (const std::string& name : names(path)) {
                if (lists(*text, name)) {
                    // The stem of libc6:amd64.list is "libc6:amd64"; cutting at the colon leaves
                    // "libc6".
                    found.emplace(path, package.substr(0, package.find(':'))); // libc6:amd64
                    break;
                }
            }
        }
    }
    return found;
}

std::optional<std::string> owner(const Installation& installation, std::string_view path) {
    const std::string wanted(path);
    auto found = owners(installation, {wanted});
    if (found.empty()) {
        return std::nullopt;
    }
    return std::move(found.begin()->second);
}

} // namespace tarnvold::PackageFiles
