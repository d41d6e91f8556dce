/*
 * Checks at compile time that the path constants nest as their literals say, and detects a legacy
 * installation from its daemon executable or job file.
 */
#include "Paths.hpp"

#include "Files.hpp"

namespace tarnvold {
namespace {

// True only when directory is a proper prefix followed by a slash: "/a/bc" is not inside "/a/b",
// and a directory is not inside itself.
constexpr bool startsWithDirectory(std::string_view path, std::string_view directory) {
    return path.size() > directory.size() && path.substr(0, directory.size()) == directory &&
           path[directory.size()] == '/';
}

// The list files live in the blocklists directory; keep the literals honest.
static_assert(startsWithDirectory(Paths::blocklists, Paths::root));
static_assert(startsWithDirectory(Paths::domainsFile, Paths::blocklists));
static_assert(startsWithDirectory(Paths::dohFile, Paths::blocklists));
static_assert(startsWithDirectory(Paths::cidrsFile, Paths::blocklists));
static_assert(startsWithDirectory(Paths::processesFile, Paths::blocklists));
static_assert(startsWithDirectory(Paths::credentialFile, Paths::state));
static_assert(startsWithDirectory(Paths::tamperLog, Paths::state));
static_assert(startsWithDirectory(LegacyPaths::blocklists, LegacyPaths::root));
static_assert(startsWithDirectory(LegacyPaths::daemonExecutable, LegacyPaths::root));

} // namespace

bool LegacyPaths::isPresent() {
    return Files::exists(daemonExecutable) || Files::exists(daemonPlist);
}

} // namespace tarnvold
