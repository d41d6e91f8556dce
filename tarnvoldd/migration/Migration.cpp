/*
 * Carries the previous installation's state into this one, and later removes that installation.
 * When the old executable or launch plist exists, runIfNeeded calls carryStateAcross. That step
 * creates the new directories, copies each state file and config.json only where the new one is
 * absent, appends the missing entries of each old list, and reseals the lists. retireLegacy stops
 * the old jobs and strips its hosts and pf.conf blocks. It deletes the old directories only when
 * carriedCompletely finds nothing left behind. dryRunReport reads the same paths without writing
 * anything.
 */
#include "migration/Migration.hpp"

#include "Blocklist.hpp"
#include "Files.hpp"
#include "Paths.hpp"
#include "Shell.hpp"
#include "Text.hpp"
#include "Utf8.hpp"
#include "support/Directories.hpp"
#include "support/Log.hpp"
#include "support/ManagedBlock.hpp"
#include "support/NameCaches.hpp"
#include "support/OwnedFiles.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvold::Migration {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view dash = " \u2014 ";

// Joins with a single slash: under("/var/db/x", "state.json") is "/var/db/x/state.json".
std::string under(const std::string& directory, std::string_view name) {
    return directory + "/" + std::string(name);
}

// Whether anything, a link to nothing included, is at the path: a copy never goes through one.
bool occupied(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The file's text when it can be read and is UTF-8.
std::optional<std::string> readText(const std::string& path) {
    auto bytes = Files::read(path);
    // Text that is not valid UTF-8 is treated like an unreadable file, so callers carry or strip
    // nothing from it.
    if (!bytes || !Utf8::isValid(*bytes)) {
        return std::nullopt;
    }
    return bytes;
}

// The names of the ".txt" files of a directory, in the order the file system gives them;
// nothing when the directory cannot be listed.
std::optional<std::vector<std::string>> listNames(const std::string& directory) {
    std::error_code error;
    fs::directory_iterator entry(directory, error);
    if (error) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    // Stepping with an error code instead of ++ means a failure partway through ends the loop
    // rather than throwing.
    for (; entry != fs::directory_iterator(); entry.increment(error)) {
        std::string name = entry->path().filename().string();
        if (name.ends_with(".txt")) {
            names.push_back(std::move(name));
        }
        // A failed step stops the listing, but the names gathered so far are still returned.
        if (error) {
            break;
        }
    }
    return names;
}

// The entries of legacy that current lacks, in legacy order.
std::vector<std::string> missingEntries(const std::vector<std::string>& legacy,
                                        const std::vector<std::string>& current) {
    // Linear search for each legacy entry. A repeated legacy entry is reported once per repeat.
    // Example: legacy {a, b, c} against current {b} gives {a, c}.
    std::vector<std::string> missing;
    for (const std::string& entry : legacy) {
        if (std::find(current.begin(), current.end(), entry) == current.end()) {
            missing.push_back(entry);
        }
    }
    return missing;
}

// Permission bits, setuid, setgid and sticky included, of the file the path leads to; the fallback
// is used when stat fails.
mode_t modeOf(std::string_view path, mode_t fallback) {
    struct stat info {};
    if (::stat(std::string(path).c_str(), &info) != 0) {
        return fallback;
    }
    return info.st_mode & 07777;
}

// The result of the replace is discarded, so a failed write is never reported to the caller.
void writeText(std::string_view path, const std::string& text, mode_t mode) {
    [[maybe_unused]] const auto written =
        OwnedFiles::replace(std::string(path), text, {.mode = mode});
}

// The command's outcome is not examined, so a missing or failing tool never stops a migration
// step.
void run(const std::string& program, const std::vector<std::string>& arguments, double timeout) {
    Shell::run(program, arguments, timeout);
}

// Takes the previous product's block out of the file at path, keeping its mode; with
// collapse, the blank lines it leaves become one. Whether there was a block.
bool removeLegacyBlock(const std::string& path, const ManagedBlock& legacy, bool collapse) {
    const auto text = readText(path);
    // A file that cannot be read, is not UTF-8, or holds no located block is left untouched.
    if (!text || !legacy.locate(*text)) {
        return false;
    }
    const std::string remaining = legacy.replacing(*text, std::nullopt);
    // The mode is read before writing so the file keeps its permissions; 0644 applies only when
    // stat fails.
    writeText(path, collapse ? collapseBlankLines(remaining) : remaining, modeOf(path, 0644));
    return true;
}

void removeLegacyHostsBlock(const Installation& installation) {
    removeLegacyBlock(installation.path(Paths::hosts),
                      ManagedBlock(LegacyPaths::hostsBeginMarker, LegacyPaths::hostsEndMarker),
                      true);
}

// The anchor's rules are flushed first. The pf.conf block is then stripped, and pf.conf is
// reloaded only when a block was actually removed.
void removeLegacyPFAnchor(const Installation& installation) {
    run(installation.path("/sbin/pfctl"),
        {"-a", std::string(LegacyPaths::pfAnchorName), "-F", "all"}, 30);
    const std::string pfConf = installation.path(Paths::pfConf);
    if (removeLegacyBlock(pfConf, ManagedBlock(LegacyPaths::pfConfBegin, LegacyPaths::pfConfEnd),
                          false)) {
        run(installation.path("/sbin/pfctl"), {"-f", pfConf}, 30);
    }
}

// Errors are ignored, and a path that does not exist is simply nothing to remove.
void removeAll(std::string_view path) {
    std::error_code ignored;
    fs::remove_all(fs::path(path), ignored);
}

} // namespace

// The braced list is positional, so it must follow the declaration order of Layout's fields.
Layout Layout::of(const Installation& installation) {
    const auto at = [&](std::string_view fixed) { return installation.path(fixed); };
    return {at(LegacyPaths::daemonExecutable),
            at(LegacyPaths::daemonPlist),
            at(LegacyPaths::root),
            at(LegacyPaths::blocklists),
            at(LegacyPaths::state),
            at(Paths::root),
            at(Paths::blocklists),
            at(Paths::state),
            Integrity::Layout::of(installation)};
}

// Only the old daemon's executable or its launch plist count; old state or list directories alone
// do not.
bool legacyPresent(const Layout& layout) {
    return Files::exists(layout.legacyExecutable) || Files::exists(layout.legacyDaemonPlist);
}

// Repeating this at every start redoes nothing: copies skip existing targets and merges add only
// entries still missing.
bool runIfNeeded(const Layout& layout) {
    if (!legacyPresent(layout)) {
        return false;
    }
    Log::info("legacy installation detected; migrating to " + layout.root);
    carryStateAcross(layout);
    return true;
}

void carryStateAcross(const Layout& layout) {
    // The state directory is owner-only because it receives credential.json.
    const DirectorySpec directories[] = {{layout.state, 0700}, {layout.blocklists, 0755}};
    createDirectories(directories);
    // Every state file is created with 0600, whatever mode the old copy had.
    for (const std::string_view name : stateFiles) {
        copyIfAbsent(under(layout.legacyState, name), under(layout.state, name), 0600);
    }
    // An old list directory that cannot be listed skips merging but still lets the config copy and
    // the sealing run.
    if (const auto names = listNames(layout.legacyBlocklists)) {
        for (const std::string& name : *names) {
            mergeList(under(layout.legacyBlocklists, name), under(layout.blocklists, name));
        }
    }
    copyIfAbsent(under(layout.legacyRoot, "config.json"), under(layout.root, "config.json"), 0644);
    // The merged lists become the sealed reference, so the next check does not undo them; a
    // list that lost entries is put back first, so that a restart never seals in a removal.
    for (const std::string& finding : Integrity::sealGrowing(layout.sealing)) {
        Log::tamper(finding);
    }
}

void copyIfAbsent(const std::string& from, const std::string& to, mode_t mode) {
    if (!occupied(from) || occupied(to)) {
        return;
    }
    // A source that exists but cannot be read leaves the target absent, which carriedCompletely
    // then reports as not carried.
    const auto bytes = Files::read(from);
    if (!bytes) {
        return;
    }
    // Linked into place when complete: never a partial file, never over one that appeared.
    [[maybe_unused]] const auto created =
        OwnedFiles::replace(to, *bytes, {.mode = mode, .keepExisting = true});
}

void mergeList(const std::string& legacy, const std::string& into) {
    const auto legacyText = readText(legacy);
    if (!legacyText) {
        return;
    }
    // The current list is read as bytes and is not checked for UTF-8 here.
    const auto currentBytes = Files::read(into);
    if (!currentBytes) {
        // Only a list that is not there takes the old file as it is; one that exists but cannot
        // be read keeps what it holds.
        if (!occupied(into)) {
            writeText(into, *legacyText, 0644);
        }
        return;
    }
    const auto currentEntries = Blocklist::entries(*currentBytes);
    // A current list that Blocklist::entries cannot parse is left as it is, and nothing is
    // appended.
    if (!currentEntries) {
        return;
    }
    const auto carried = missingEntries(Blocklist::parseLines(*legacyText), *currentEntries);
    if (carried.empty()) {
        return;
    }
    // Example: current "a\nb" and legacy {a, c}. The result is "a\nb\n", then the header, whose
    // leading line feed leaves a blank line, then "\n", "c" and "\n".
    std::string text = *currentBytes;
    if (!text.empty() && !text.ends_with('\n')) {
        text += '\n';
    }
    text += carriedHeader;
    text += '\n';
    text += Text::join(carried, "\n");
    text += '\n';
    // Always written with 0644, unlike removeLegacyBlock, which keeps the existing mode.
    writeText(into, text, 0644);
    Log::info("carried " + std::to_string(carried.size()) + " custom entries into " +
              fs::path(into).filename().string());
}

bool carriedCompletely(const Layout& layout) {
    for (const std::string_view name : stateFiles) {
        // Anything standing at the new path counts as carried, even if its content differs.
        if (occupied(under(layout.legacyState, name)) && !occupied(under(layout.state, name))) {
            return false;
        }
    }
    if (const auto names = listNames(layout.legacyBlocklists)) {
        for (const std::string& name : *names) {
            // Both sides are read with Blocklist::readLines. config.json is not checked, so a
            // missing config copy does not hold back deletion.
            if (!missingEntries(Blocklist::readLines(under(layout.legacyBlocklists, name)),
                                Blocklist::readLines(under(layout.blocklists, name)))
                     .empty()) {
                return false;
            }
        }
    }
    return true;
}

void retireLegacy(const Installation& installation) {
    const Layout layout = Layout::of(installation);
    if (!legacyPresent(layout)) {
        return;
    }
    const auto at = [&](std::string_view fixed) { return installation.path(fixed); };
    const std::string launchctl = at("/bin/launchctl");
    // The commands' results are ignored; the watchdog job is booted out before the daemon job.
    run(launchctl, {"bootout", "system/" + std::string(LegacyPaths::watchdogLabel)}, 15);
    run(launchctl, {"bootout", "system/" + std::string(LegacyPaths::daemonLabel)}, 15);
    ::unlink(at(LegacyPaths::watchdogPlist).c_str());
    ::unlink(at(LegacyPaths::daemonPlist).c_str());
    // The app job is looked up in the GUI domain of the uid this process runs as.
    run(launchctl, {"bootout", "gui/" + std::to_string(::getuid()) + "/com.brenmoor.app"}, 10);
    ::unlink(at(LegacyPaths::appPlist).c_str());
    removeLegacyHostsBlock(installation);
    removeLegacyPFAnchor(installation);
    // The old files go only once everything they hold is here: deleting the one copy of the
    // guardian credential would hand the lock to whoever next runs the installer. Kept, the
    // old installation still counts as present, and the next start carries it again.
    if (carriedCompletely(layout)) {
        removeAll(layout.legacyRoot);
        removeAll(layout.legacyState);
    } else {
        Log::error("legacy state not fully carried over; keeping " + layout.legacyRoot + " and " +
                   layout.legacyState);
    }
    // The socket and the pf anchor file go whether or not the old state was kept.
    removeAll(at(LegacyPaths::socket));
    removeAll(at(LegacyPaths::pfAnchor));
    // Comes after the hosts block is removed.
    NameCaches::flush(installation);
    Log::info("legacy installation retired");
}

std::string dryRunReport(const Layout& layout) {
    if (!legacyPresent(layout)) {
        return "No previous installation found at " + layout.legacyRoot + std::string(dash) +
               "nothing to migrate.";
    }
    std::vector<std::string> lines{"Previous installation found at " + layout.legacyRoot + ".", "",
                                   "State that would be carried over:"};
    // Any failure to open the directory, including its absence, produces the root-only message
    // below.
    if (DIR* directory = ::opendir(layout.legacyState.c_str())) {
        ::closedir(directory);
        for (const std::string_view name : stateFiles) {
            lines.push_back("  " + std::string(name) + ": " +
                            (occupied(under(layout.legacyState, name)) ? "present" : "absent"));
        }
    } else {
        lines.push_back("  " + layout.legacyState + " is root-only" + std::string(dash) +
                        "re-run with sudo to inspect it.");
        lines.emplace_back("  (credential.json lives here; losing it would mean a new password,");
        lines.emplace_back("   held by you instead of your guardian.)");
    }
    lines.emplace_back("");
    if (!occupied(layout.blocklists)) {
        lines.push_back(layout.blocklists + " does not exist yet, so every entry below");
        lines.emplace_back("carries over. After installing, re-run this to see only your own "
                           "additions.");
        lines.emplace_back("");
        lines.emplace_back("Entries in the previous installation:");
    } else {
        lines.emplace_back("Custom blocklist entries that would be preserved:");
    }
    bool anyLine = false;
    if (auto names = listNames(layout.legacyBlocklists)) {
        // Sorted for stable output, whereas carrying follows file system order.
        std::sort(names->begin(), names->end());
        for (const std::string& name : *names) {
            const auto custom =
                missingEntries(Blocklist::readLines(under(layout.legacyBlocklists, name)),
                               Blocklist::readLines(under(layout.blocklists, name)));
            if (custom.empty()) {
                continue;
            }
            // At most four entries are shown. Example: six custom entries give the count 6, the
            // first four joined by commas, then an ellipsis.
            const std::vector<std::string> shown(
                custom.begin(), custom.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min<std::size_t>(custom.size(), 4)));
            lines.push_back("  " + name + ": " + std::to_string(custom.size()) + std::string(dash) +
                            Text::join(shown, ", ") + (custom.size() > 4 ? ", \u2026" : ""));
            anyLine = true;
        }
    }
    // Also reached when the old list directory cannot be listed.
    if (!anyLine) {
        lines.emplace_back("  none (the new lists already contain everything)");
    }
    return Text::join(lines, "\n");
}

} // namespace tarnvold::Migration
