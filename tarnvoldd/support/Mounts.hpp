#pragma once

#include "Installation.hpp"
#include "support/Findings.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// A file system mounted over a directory of the daemon's hides everything it wrote there (the
// lists, the module's index, its programs) and, mounted read-only, makes every repair fail. The
// daemon takes such mounts away: any mount at or under one of its own trees, and any mount over a
// directory above them (/usr/local, /var; never the root) that was not there when it started.
namespace Mounts {

struct Mount {
    int id = 0;
    std::string point; // where it is mounted, unescaped
    std::string type;  // the file system's type ("tmpfs")
};

// The mounts of /proc/self/mountinfo's text, in its order (the later over the earlier).
std::vector<Mount> parse(std::string_view mountinfo);

class Watch {
public:
    // Remembers the mounts over the trees' ancestors as they are now.
    Watch(const Installation& installation, std::vector<std::string_view> trees);

    // Unmounts what covers a tree (the latest first, until none is left or one resists). One
    // finding each: "<point> was mounted over (<type>); unmounted", or "...; could not be
    // unmounted: <error>".
    Findings undo();

private:
    // Whether a mount at point may be taken away.
    bool hostile(const Mount& mount) const;

    std::vector<std::string> trees_;
    std::set<int> before_;
};

} // namespace Mounts
} // namespace tarnvold
