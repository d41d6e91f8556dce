#include "support/Mounts.hpp"

#include "Files.hpp"

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace tarnvold::Mounts {
namespace {

// The kernel writes a blank, a tab, a line feed and a backslash in a path as \ and three octal
// digits.
std::string unescaped(std::string_view field) {
    const auto octal = [&field](std::size_t at) {
        return at < field.size() && field[at] >= '0' && field[at] <= '7';
    };
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                             (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        text.push_back(field[i]);
    }
    return text;
}

// Whether ancestor is path or a directory above it.
bool covers(std::string_view ancestor, std::string_view path) {
    if (ancestor == "/") {
        return true;
    }
    return path == ancestor || (path.starts_with(ancestor) && path[ancestor.size()] == '/');
}

std::optional<std::string> mountinfo() {
    return Files::read("/proc/self/mountinfo");
}

} // namespace

std::vector<Mount> parse(std::string_view text) {
    std::vector<Mount> mounts;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        std::vector<std::string_view> fields;
        for (std::size_t from = 0; from < line.size();) {
            const std::size_t to = std::min(line.find(' ', from), line.size());
            fields.push_back(line.substr(from, to - from));
            from = to + 1;
        }
        // id, parent, device, root, mount point, options, optional fields..., "-", type, ...
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") {
            ++separator;
        }
        if (fields.size() < 5 || separator + 1 >= fields.size()) {
            continue;
        }
        Mount mount;
        try {
            mount.id = std::stoi(std::string(fields[0]));
        } catch (const std::exception&) {
            continue;
        }
        mount.point = unescaped(fields[4]);
        mount.type = std::string(fields[separator + 1]);
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

Watch::Watch(const Installation& installation, std::vector<std::string_view> trees) {
    for (const std::string_view tree : trees) {
        trees_.push_back(installation.path(tree));
    }
    for (const Mount& mount : parse(mountinfo().value_or(""))) {
        for (const std::string& tree : trees_) {
            if (covers(mount.point, tree) && mount.point != tree && !covers(tree, mount.point)) {
                before_.insert(mount.id);
            }
        }
    }
}

bool Watch::hostile(const Mount& mount) const {
    if (mount.point == "/") {
        return false; // the machine's root is never taken away
    }
    for (const std::string& tree : trees_) {
        if (covers(tree, mount.point)) {
            return true; // at or under a tree of the daemon's: never anyone else's
        }
        if (covers(mount.point, tree) && !before_.contains(mount.id)) {
            return true; // over a directory above one, since the start
        }
    }
    return false;
}

Findings Watch::undo() {
    Findings findings;
    // Mounts stack: each pass takes the latest hostile one away, until none is left or one
    // resists (then it stays, said, and the next tick tries again).
    for (int pass = 0; pass < 64; ++pass) {
        const std::vector<Mount> mounts = parse(mountinfo().value_or(""));
        const Mount* latest = nullptr;
        for (const Mount& mount : mounts) {
            if (hostile(mount)) {
                latest = &mount;
            }
        }
        if (latest == nullptr) {
            break;
        }
        const std::string said = latest->point + " was mounted over (" + latest->type + "); ";
        if (::umount2(latest->point.c_str(), MNT_DETACH) != 0) {
            findings.push_back(said + "could not be unmounted: " + std::strerror(errno));
            break;
        }
        findings.push_back(said + "unmounted");
    }
    return findings;
}

} // namespace tarnvold::Mounts
