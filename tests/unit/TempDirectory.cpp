/*
 * Makes a uniquely named scratch directory under the system temporary directory with mkdtemp,
 * builds paths inside it, writes files there, and deletes the whole tree in the destructor.
 */
#include "TempDirectory.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarnvold::test {

TempDirectory::TempDirectory() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must sit in a writable buffer
    // such as this string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnvold-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // path_ is set only after mkdtemp succeeds, so a thrown constructor leaves nothing for a
    // destructor to remove.
    path_ = pattern;
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDirectory::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

std::string TempDirectory::write(std::string_view name, std::string_view bytes) const {
    const std::string target = file(name);
    // trunc overwrites a file of the same name.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened also leaves the stream failed, so this check covers both
    // opening and writing.
    if (!out) {
        throw std::runtime_error("cannot write " + target);
    }
    return target;
}

} // namespace tarnvold::test
