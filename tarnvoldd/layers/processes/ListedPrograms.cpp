#include "layers/processes/ListedPrograms.hpp"

#include "Files.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <system_error>

namespace tarnvold {
namespace {

namespace fs = std::filesystem;

// Where programs are installed, and how deep below each one they are looked for.
constexpr std::array<std::pair<std::string_view, int>, 7> places{{
    {"/usr/bin", 1},
    {"/usr/sbin", 1},
    {"/usr/local", 4},
    {"/opt", 5},
    {"/usr/lib", 3},
    {"/usr/libexec", 3},
    {"/snap/bin", 1},
}};
// Whose change (a program added or renamed) has the programs looked for at the next tick.
constexpr std::array<std::string_view, 5> watched{"/usr/bin", "/usr/sbin", "/usr/local/bin",
                                                  "/usr/local/sbin", "/opt"};
constexpr auto everyMinute = std::chrono::minutes(1);
// Larger files are no program worth reading whole on a tick.
constexpr off_t largest = off_t{256} << 20;

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool matches(const std::string& path, const std::vector<std::string>& lowerCasePatterns) {
    const std::string lowered = lowerCase(path);
    return std::any_of(
        lowerCasePatterns.begin(), lowerCasePatterns.end(),
        [&](const std::string& pattern) { return lowered.find(pattern) != std::string::npos; });
}

bool startsAsElf(const std::string& path) {
    return Files::readStart(path, 4) == std::string("\x7f"
                                                    "ELF");
}

} // namespace

ListedPrograms::ListedPrograms(std::string root) : root_(std::move(root)) {}

std::vector<std::int64_t> ListedPrograms::directoryTimes() const {
    std::vector<std::int64_t> times;
    for (const std::string_view directory : watched) {
        struct stat info {};
        times.push_back(::stat((root_ + std::string(directory)).c_str(), &info) == 0
                            ? Files::nanoseconds(info.st_mtim)
                            : -1);
    }
    return times;
}

void ListedPrograms::refresh(const std::vector<std::string>& lowerCasePatterns,
                             Clock::time_point now) {
    std::vector<std::int64_t> times = directoryTimes();
    if (looked_ && lowerCasePatterns == patterns_ && times == times_ &&
        now - lookedAt_ < everyMinute) {
        return;
    }
    patterns_ = lowerCasePatterns;
    times_ = std::move(times);
    lookedAt_ = now;
    looked_ = true;
    look(lowerCasePatterns);
}

void ListedPrograms::look(const std::vector<std::string>& lowerCasePatterns) {
    struct Found {
        std::string path;
        Identity identity;
    };
    std::vector<Found> listed;
    std::vector<Found> others;
    for (const auto& [place, depth] : places) {
        std::error_code error;
        fs::recursive_directory_iterator walk(root_ + std::string(place),
                                              fs::directory_options::skip_permission_denied, error);
        for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
            if (walk.depth() + 1 >= depth) {
                walk.disable_recursion_pending();
            }
            const std::string path = walk->path().string();
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                (info.st_mode & 0111) == 0 || info.st_size == 0 || info.st_size > largest) {
                continue;
            }
            Found found{path, Identity{info.st_dev, info.st_ino, info.st_size,
                                       Files::nanoseconds(info.st_mtim),
                                       Files::nanoseconds(info.st_ctim)}};
            const bool isListed = matches(path.substr(root_.size()), lowerCasePatterns);
            (isListed ? listed : others).push_back(std::move(found));
        }
    }
    std::map<Identity, Sha256::Digest> digests;
    const auto digest = [&](const Found& found) {
        const auto made = digestOf(found.path, found.identity);
        if (made) {
            digests.emplace(found.identity, *made);
        }
        return made;
    };
    // Each listed program's path and size (the same bytes have the same size), by its digest.
    std::map<Sha256::Digest, std::pair<std::string, off_t>> programs;
    std::set<off_t> sizes;
    for (const Found& found : listed) {
        if (!startsAsElf(found.path)) {
            continue; // a script is judged by its path, as its interpreter runs it
        }
        if (const auto made = digest(found)) {
            const off_t size = std::get<2>(found.identity);
            programs.try_emplace(*made, found.path.substr(root_.size()), size);
            sizes.insert(size);
        }
    }
    // The same bytes at a path no pattern names are an ordinary program (a copy of sleep, a
    // multi-call binary): never a reason to kill what runs them.
    for (const Found& found : others) {
        if (sizes.contains(std::get<2>(found.identity))) {
            if (const auto made = digest(found)) {
                programs.erase(*made);
            }
        }
    }
    programs_.clear();
    sizes_.clear();
    for (const auto& [made, program] : programs) {
        programs_.emplace(made, program.first);
        sizes_.insert(program.second);
    }
    // What is no longer on the disk is forgotten; what runs is added as it is read.
    digests_ = std::move(digests);
}

std::optional<Sha256::Digest> ListedPrograms::digestOf(const std::string& path,
                                                       const Identity& identity) {
    if (const auto known = digests_.find(identity); known != digests_.end()) {
        return known->second;
    }
    const auto bytes = Files::read(path);
    if (!bytes) {
        return std::nullopt;
    }
    const Sha256::Digest digest = Sha256::of(*bytes);
    if (digests_.size() > 4096) {
        digests_.clear(); // a bound on what is remembered of programs that ran
    }
    digests_.emplace(identity, digest);
    return digest;
}

std::optional<std::string> ListedPrograms::programOf(const std::string& executable) {
    struct stat info {};
    if (programs_.empty() || ::stat(executable.c_str(), &info) != 0 ||
        !sizes_.contains(info.st_size)) {
        return std::nullopt;
    }
    const auto digest = digestOf(executable, Identity{info.st_dev, info.st_ino, info.st_size,
                                                      Files::nanoseconds(info.st_mtim),
                                                      Files::nanoseconds(info.st_ctim)});
    if (!digest) {
        return std::nullopt;
    }
    const auto program = programs_.find(*digest);
    if (program == programs_.end()) {
        return std::nullopt;
    }
    return program->second;
}

std::vector<std::string> ListedPrograms::known() const {
    std::vector<std::string> paths;
    for (const auto& [digest, path] : programs_) {
        paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

} // namespace tarnvold
