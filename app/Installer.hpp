#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvold {

// The one privileged step of the product: installs the daemon, its lists, its configuration,
// the guardian credential and the three launchd jobs after an administrator's approval. The
// guardian password is generated here, reaches the daemon only through a private temporary file
// that is shredded before install returns, and is handed back to be shown once.
namespace Installer {

struct InstallError {
    enum class Kind { missingResource, failed, authorizationDenied };
    Kind kind;
    std::string detail; // the resource name, or the failure's message

    // "Administrator approval is required to install the protection service.", ...
    std::string description() const;
    bool operator==(const InstallError&) const = default;
};

// What install needs to know about its surroundings; the defaults are the running app's bundle
// and the user's temporary directory.
struct Environment {
    std::string bundlePath;         // ".../Tarnvold.app"
    std::string temporaryDirectory; // ends with "/"

    static Environment current();
};

// Runs the whole installation and returns the new guardian password (29 characters), or nothing
// when an earlier installation's credential was found: it is kept, everything else repaired,
// and the guardian's password stays in force. Blocks while the approval prompt is open and the
// script runs: never call it on the interface thread.
std::expected<std::optional<std::string>, InstallError>
install(bool telemetryEnabled, const Environment& environment = Environment::current());

// What the script prints when the daemon kept an existing credential.
inline constexpr std::string_view credentialKept = "guardian credential kept";

// The root shell script of the installation (31 lines, no final line feed). Each path is put
// between single quotes, a single quote inside it written as '\''.
std::string installScript(const std::string& daemon, const std::string& blocklists,
                          const std::string& bundlePath, const std::string& passwordFile,
                          const std::string& configFile);

// Runs the script as root: directly when already root, otherwise through pkexec, which asks for
// an administrator's approval. Returns what the script printed.
std::expected<std::string, InstallError> runPrivileged(const std::string& script);

// Overwrites the file with zeros (at least 64 bytes), flushes it, and deletes it. Never fails
// outward.
void shred(const std::string& path);

// Whether the daemon is installed: its executable and its job file both exist.
bool isInstalled();

} // namespace Installer

namespace InstallScriptHarness {

// With "--emit-install-script" among the arguments: prints the script for the app installed at
// /Applications/Tarnvold.app and returns true (the caller exits 0). Otherwise returns false.
bool runIfRequested(int argc, char** argv);

} // namespace InstallScriptHarness
} // namespace tarnvold
