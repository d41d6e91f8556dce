/*
 * Reads and writes the guardian credential file under the installation's root as wire-encoded
 * bytes. load and encode turn read, decode or encode failures into an empty optional instead of
 * letting an exception escape. save writes only what encode produced, replacing the whole file
 * rather than writing into it.
 */
#include "daemon/CredentialStore.hpp"

#include "Files.hpp"
#include "Paths.hpp"
#include "support/OwnedFiles.hpp"

#include <sys/stat.h>

namespace tarnvold::CredentialStore {

std::optional<Credential> load(const Installation& installation) {
    const auto bytes = Files::read(installation.path(Paths::credentialFile));
    if (!bytes) {
        return std::nullopt;
    }
    try {
        return Wire::decode<Credential>(*bytes);
    } catch (const Wire::DecodingError&) {
        return std::nullopt;
    }
}

std::optional<std::string> encode(const Credential& credential) {
    try {
        return Wire::encode(credential);
    } catch (const Wire::EncodingError&) {
        return std::nullopt;
    }
}

bool save(const Installation& installation, const Credential& credential) {
    const auto bytes = encode(credential);
    // Never in place: a torn credential file would lock the guardian out for good.
    return bytes &&
           OwnedFiles::replace(installation.path(Paths::credentialFile), *bytes, {.mode = 0600})
               .has_value();
}

bool present(const Installation& installation) {
    struct stat info {};
    // lstat does not follow a symlink, so even a dangling link at the path counts as present.
    return ::lstat(installation.path(Paths::credentialFile).c_str(), &info) == 0;
}

} // namespace tarnvold::CredentialStore
