#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tarnvold {

// Where one installation lives: the machine's fixed paths (see Paths) exactly as they are, or the
// same tree under a directory, so that a test can run a layer, the enforcer or a whole tick
// against a temporary directory. Every file, directory, socket and platform program that the
// daemon touches is found through the installation it is handed; labels, markers and the texts
// written into files do not change with it.
class Installation {
public:
    // The machine itself.
    static Installation system() { return Installation(std::string()); }
    // The same tree under root: an absolute directory, without a trailing slash.
    static Installation under(std::string root) { return Installation(std::move(root)); }

    // A fixed absolute path ("/etc/hosts") as it is in this installation.
    std::string path(std::string_view fixed) const { return root_ + std::string(fixed); }
    const std::string& root() const { return root_; }

private:
    explicit Installation(std::string root) : root_(std::move(root)) {}
    std::string root_;
};

} // namespace tarnvold
