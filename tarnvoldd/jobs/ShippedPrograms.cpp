/*
 * Keeps program files holding their shipped bytes. ensure hashes each file against its program's
 * reference digest and rewrites a missing or differing one as root-owned 0755. It skips a file
 * whose stat identity matches the Verified entry the caller kept from the last good check, and
 * reports findings and fixed paths. The daemon's reference comes from the running image through a
 * descriptor opened once.
 */
#include "jobs/ShippedPrograms.hpp"

#include "Files.hpp"
#include "Paths.hpp"
#include "seal/Integrity.hpp"
#include "support/OwnedFiles.hpp"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarnvold::ShippedPrograms {
namespace {

bool same(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Only a root-owned regular file, not a link, with mode exactly 0755 yields a record; anything
// else is treated as not holding its program, so a file chmodded to 0775 is rewritten even when
// its bytes match.
std::optional<Seen> seen(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & 07777) != 0755) {
        return std::nullopt;
    }
    return Seen{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

// ctime is compared too: a write or chmod moves it even when mtime is set back, so such a file is
// read again.
bool unchanged(const Seen& a, const Seen& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same(a.modified, b.modified) && same(a.changed, b.changed);
}

// The bytes of the file open at fd, from its start.
std::optional<std::string> readFrom(int fd) {
    std::string bytes;
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0 || !Files::readAll(fd, bytes)) {
        return std::nullopt;
    }
    return bytes;
}

std::string digestOf(const std::optional<std::string>& bytes) {
    return bytes ? Integrity::digest(*bytes) : std::string();
}

} // namespace

Program daemonProgram() {
    // Opened once: the descriptor keeps the image this process runs, whatever happens to paths.
    static const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    // If the open failed, self is -1, readFrom gives nothing and the digest is empty, so ensure
    // skips the daemon's program.
    static const std::string digest = digestOf(readFrom(self));
    return Program{std::string(Paths::root) + "/bin/tarnvoldd", digest,
                   [] { return readFrom(self); },
                   std::string(TARNVOLD_INSTALLED_BUNDLE) + "/Contents/Resources/tarnvoldd"};
}

std::vector<Program> daemonsPrograms() {
    std::vector<Program> programs = platformPrograms();
    programs.push_back(daemonProgram());
    return programs;
}

Ensured ensure(const Installation& installation, const std::vector<Program>& programs,
               Verified& verified) {
    Ensured ensured;
    for (const Program& program : programs) {
        if (program.digest.empty()) {
            continue; // the reference itself could not be read: nothing to hold the file to
        }
        const std::string path = installation.path(program.path);
        const auto now = seen(path);
        if (now) {
            if (const auto known = verified.find(path);
                known != verified.end() && unchanged(known->second, *now)) {
                continue;
            }
            const std::string found = digestOf(Files::read(path));
            if (found == program.digest ||
                (!program.alsoAccepted.empty() &&
                 found == digestOf(Files::read(installation.path(program.alsoAccepted))))) {
                verified[path] = *now;
                continue;
            }
        }
        // Forgotten before any rewrite, so a rewrite that fails is checked again on the next call.
        verified.erase(path);
        const auto bytes = program.bytes();
        // The reference bytes are hashed again; when they no longer match the digest, the file is
        // left as it is.
        if (!bytes || Integrity::digest(*bytes) != program.digest) {
            continue;
        }
        const std::string directory = std::filesystem::path(path).parent_path().string();
        Files::makeWay(directory, true);
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        Files::makeWay(path);
        // Taken before the rewrite, to tell "missing" from "not the shipped program".
        const bool existed = Files::exists(path);
        if (!OwnedFiles::replace(path, *bytes, {.mode = 0755, .rootOwned = true})) {
            continue;
        }
        if (const auto written = seen(path)) {
            verified[path] = *written;
        }
        ensured.findings.push_back(path +
                                   (existed ? " was not the shipped program" : " was missing") +
                                   "; the shipped program was put back");
        // The fixed path, not the installation's, so callers can compare it with constants such as
        // executable.
        ensured.restored.push_back(program.path);
    }
    return ensured;
}

} // namespace tarnvold::ShippedPrograms
