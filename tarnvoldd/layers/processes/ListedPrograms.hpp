#pragma once

#include "support/Sha256.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <tuple>
#include <vector>

namespace tarnvold {

// The listed programs found on this machine, known by what they are rather than where they are:
// the SHA-256 of each ELF file whose path matches a pattern, in the directories programs are
// installed in. A copy under another name, or the same bytes run from a memory file, is then
// the same program. Kept up to date: looked for again when one of the directories changes, and
// once a minute for what lies deeper.
class ListedPrograms {
public:
    using Clock = std::chrono::steady_clock;

    // Where programs are looked for (directories, walked a few levels down), under root.
    explicit ListedPrograms(std::string root = {});

    // Looks for the programs again when the patterns, a directory or the minute say so.
    void refresh(const std::vector<std::string>& lowerCasePatterns, Clock::time_point now);

    // The listed program whose bytes the file open as /proc/PID/exe holds (or any path to a
    // file); nothing when it is none of them.
    std::optional<std::string> programOf(const std::string& executable);

    // What is known, for the tests: path of each listed program found.
    std::vector<std::string> known() const;

private:
    // A file as it was when hashed: device, inode, size, modification and change times (in
    // nanoseconds: a rewrite within the same second is another file).
    using Identity = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;

    std::optional<Sha256::Digest> digestOf(const std::string& path, const Identity& identity);
    void look(const std::vector<std::string>& lowerCasePatterns);
    std::vector<std::int64_t> directoryTimes() const;

    std::string root_;
    std::vector<std::string> patterns_;
    std::vector<std::int64_t> times_;
    Clock::time_point lookedAt_{};
    bool looked_ = false;
    // Listed program: its path by its digest, and the sizes among them (most files are judged
    // by their size alone).
    std::map<Sha256::Digest, std::string> programs_;
    std::set<off_t> sizes_;
    // Digests of files already read, so that an unchanged file is read once.
    std::map<Identity, Sha256::Digest> digests_;
};

} // namespace tarnvold
