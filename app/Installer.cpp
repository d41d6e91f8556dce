#include "Installer.hpp"

#include "Config.hpp"
#include "Files.hpp"
#include "PasswordGenerator.hpp"
#include "Paths.hpp"
#include "Shell.hpp"
#include "Text.hpp"

#include <QUuid>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarnvold {
namespace Installer {
namespace {

constexpr const char* approvalProgram = "/usr/bin/pkexec";
// Group 0 by name: "wheel" on macOS; Debian and most Linux systems have no group of that name.
#ifdef __APPLE__
constexpr std::string_view rootGroup = "wheel";
#else
constexpr std::string_view rootGroup = "root";
#endif
// pkexec's statuses for a dismissed prompt and for a refusal.
constexpr int approvalDismissed = 126;
constexpr int approvalRefused = 127;
// The prompt stays open as long as the administrator takes; the script itself is quick.
constexpr double privilegedTimeout = 1800;

// A path between single quotes for the shell; a single quote inside is closed, escaped and
// reopened, so no path can end the quoting.
std::string shellQuoted(std::string_view path) {
    std::string text = "'";
    for (const char c : path) {
        if (c == '\'') {
            text += "'\\''";
        } else {
            text += c;
        }
    }
    return text + "'";
}

// Text for an XML element: markup characters and control characters as references, so that no
// path can end the element or the here-document that carries it.
std::string xmlText(std::string_view text) {
    std::string result;
    for (const char c : text) {
        switch (c) {
        case '&':
            result += "&amp;";
            break;
        case '<':
            result += "&lt;";
            break;
        case '>':
            result += "&gt;";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                result += "&#" + std::to_string(static_cast<int>(c)) + ";";
            } else {
                result += c;
            }
        }
    }
    return result;
}

std::string uuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

std::string path(std::string_view text) {
    return std::string(text);
}

// Loads a job, or finds it already loaded: the status is launchctl print's when bootstrap fails.
std::string loadJob(std::string_view plist, const std::string& label) {
    return "/bin/launchctl bootstrap system " + shellQuoted(plist) +
           " || /bin/launchctl print system/" + label + " >/dev/null";
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
}

} // namespace

std::string InstallError::description() const {
    switch (kind) {
    case Kind::missingResource:
        return "The app bundle is incomplete \u2014 " + detail +
               " is missing. Re-download Tarnvold.";
    case Kind::failed:
        return detail;
    case Kind::authorizationDenied:
        return "Administrator approval is required to install the protection service.";
    }
    return detail;
}

Environment Environment::current() {
    Environment environment;
    std::error_code error;
    // The app runs from Tarnvold.app/Contents/MacOS/Tarnvold.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    environment.bundlePath =
        error ? std::string() : executable.parent_path().parent_path().parent_path().string();
    const char* temporary = std::getenv("TMPDIR");
    environment.temporaryDirectory =
        temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
    if (!environment.temporaryDirectory.ends_with('/')) {
        environment.temporaryDirectory += '/';
    }
    return environment;
}

std::expected<std::optional<std::string>, InstallError> install(bool telemetryEnabled,
                                                                const Environment& environment) {
    const std::string resources = environment.bundlePath + "/Contents/Resources";
    const std::string daemon = resources + "/tarnvoldd";
    const std::string blocklists = resources + "/blocklists";
    if (!Files::exists(daemon)) {
        return std::unexpected(InstallError{InstallError::Kind::missingResource, "tarnvoldd"});
    }
    if (!Files::exists(blocklists)) {
        return std::unexpected(InstallError{InstallError::Kind::missingResource, "blocklists"});
    }
    std::string password;
    try {
        password = PasswordGenerator::generate(5, 5);
    } catch (const std::exception& error) {
        return std::unexpected(InstallError{InstallError::Kind::failed, error.what()});
    }

    // Created with mode 0600 from the start: the password is never readable by anyone else.
    const std::string passwordFile = environment.temporaryDirectory + "tarnvold-" + uuid();
    if (const auto written = Files::replace(passwordFile, password, {.mode = 0600}); !written) {
        return std::unexpected(
            InstallError{InstallError::Kind::failed,
                         "Could not write " + passwordFile + ": " + written.error().description});
    }
    Config config = Config::defaults();
    config.telemetryEnabled = telemetryEnabled;
    const std::string configFile =
        environment.temporaryDirectory + "tarnvold-config-" + uuid() + ".json";
    if (const auto written = Files::replace(configFile, config.installerText(), {.mode = 0644});
        !written) {
        shred(passwordFile);
        return std::unexpected(
            InstallError{InstallError::Kind::failed,
                         "Could not write " + configFile + ": " + written.error().description});
    }

    const auto ran = runPrivileged(
        installScript(daemon, blocklists, environment.bundlePath, passwordFile, configFile));
    ::unlink(configFile.c_str());
    shred(passwordFile);
    if (!ran) {
        return std::unexpected(ran.error());
    }
    if (Text::findLine(*ran, credentialKept) != std::string::npos) {
        return std::optional<std::string>(); // the password just made was never installed
    }
    return password;
}

std::string installScript(const std::string& daemon, const std::string& blocklists,
                          const std::string& bundlePath, const std::string& passwordFile,
                          const std::string& configFile) {
    const std::string root = path(Paths::root);
    const std::string bin = root + "/bin";
    const std::string installed = bin + "/tarnvoldd";
    const std::string lists = path(Paths::blocklists);
    const std::string state = path(Paths::state);
    const std::string agent = path(Paths::appAgentPlist);
    const std::vector<std::string> lines{
        "set -e",
        "/usr/bin/xattr -dr com.apple.quarantine " + shellQuoted(bundlePath) +
            " 2>/dev/null || true",
        "/bin/mkdir -p " + shellQuoted(bin) + " " + shellQuoted(lists) + " " + shellQuoted(state),
        "/bin/chmod 755 " + shellQuoted(root) + " " + shellQuoted(bin) + " " + shellQuoted(lists),
        "/bin/chmod 700 " + shellQuoted(state),
        "/usr/bin/install -m 755 -o root -g " + std::string(rootGroup) + " " + shellQuoted(daemon) +
            " " + shellQuoted(installed),
        "/usr/bin/xattr -dr com.apple.quarantine " + shellQuoted(installed) +
            " 2>/dev/null || true",
        "/bin/cp -f " + shellQuoted(blocklists) + "/*.txt " + shellQuoted(lists + "/"),
        "/bin/chmod 644 " + shellQuoted(lists) + "/*.txt",
        "/usr/bin/install -m 644 " + shellQuoted(configFile) + " " +
            shellQuoted(root + "/config.json"),
        // An earlier installation's credential is never replaced: the daemon keeps it (status 3)
        // and the app is told that the guardian's password stays in force.
        "status=0",
        "/bin/cat " + shellQuoted(passwordFile) + " | " + shellQuoted(installed) +
            " --install --stdin-password || status=$?",
        "if [ \"$status\" -eq 3 ]; then echo '" + std::string(credentialKept) +
            "'; elif [ \"$status\" -ne 0 ]; then exit \"$status\"; fi",
        "/bin/launchctl bootout system/" + path(Paths::daemonLabel) + " 2>/dev/null || true",
        "/bin/launchctl bootout system/" + path(Paths::watchdogLabel) + " 2>/dev/null || true",
        // Each job loads the other again when it finds it missing, so between the bootouts and
        // these lines a guard may already have loaded one from the same file: then bootstrap
        // says "already loaded", and the job being loaded is what this step is for.
        loadJob(Paths::daemonPlist, path(Paths::daemonLabel)),
        loadJob(Paths::watchdogPlist, path(Paths::watchdogLabel)),
        "/bin/cat > " + shellQuoted(agent) + " <<'AGENTPLIST'",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">",
        "<plist version=\"1.0\">",
        "<dict>",
        "  <key>Label</key><string>" + path(Paths::appAgentLabel) + "</string>",
        "  <key>ProgramArguments</key>",
        "  <array><string>" + xmlText(bundlePath + "/Contents/MacOS/Tarnvold") +
            "</string></array>",
        "  <key>RunAtLoad</key><true/>",
        "  <key>KeepAlive</key><true/>",
        "</dict>",
        "</plist>",
        "AGENTPLIST",
        "/bin/chmod 644 " + shellQuoted(agent),
    };
    return Text::join(lines, "\n");
}

std::expected<std::string, InstallError> runPrivileged(const std::string& script) {
    const bool root = ::geteuid() == 0;
    const CommandResult result =
        root ? Shell::run("/bin/sh", {"-c", script}, privilegedTimeout)
             : Shell::run(approvalProgram, {"/bin/sh", "-c", script}, privilegedTimeout);
    if (result.status == 0) {
        return result.stdout;
    }
    if (!root && (result.status == approvalDismissed ||
                  (result.status == approvalRefused &&
                   (result.stderr.find("Not authorized") != std::string::npos ||
                    result.stderr.find("dismissed") != std::string::npos)))) {
        return std::unexpected(InstallError{InstallError::Kind::authorizationDenied, ""});
    }
    if (!root && result.status == -1) {
        // No approval program on this machine: nothing can raise the privileges.
        return std::unexpected(InstallError{InstallError::Kind::authorizationDenied, ""});
    }
    const std::string message = trimmed(result.stderr);
    return std::unexpected(InstallError{InstallError::Kind::failed,
                                        message.empty() ? "Installation failed." : message});
}

void shred(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        struct stat info {};
        const off_t size = ::fstat(fd, &info) == 0 ? info.st_size : 0;
        std::size_t left = static_cast<std::size_t>(std::max<off_t>(size, 64));
        static const char zeros[4096] = {};
        while (left > 0) {
            const ssize_t written = ::write(fd, zeros, std::min(left, sizeof zeros));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                break;
            }
            left -= static_cast<std::size_t>(written);
        }
        ::fsync(fd);
        ::close(fd);
    }
    ::unlink(file.c_str());
}

bool isInstalled() {
    return Files::exists(path(Paths::root) + "/bin/tarnvoldd") && Files::exists(Paths::daemonPlist);
}

} // namespace Installer

namespace InstallScriptHarness {

bool runIfRequested(int argc, char** argv) {
    bool requested = false;
    for (int i = 1; i < argc; ++i) {
        requested = requested || std::strcmp(argv[i], "--emit-install-script") == 0;
    }
    if (!requested) {
        return false;
    }
    const std::string script =
        Installer::installScript("/Applications/Tarnvold.app/Contents/Resources/tarnvoldd",
                                 "/Applications/Tarnvold.app/Contents/Resources/blocklists",
                                 "/Applications/Tarnvold.app", "/tmp/tarnvold-pw",
                                 "/tmp/tarnvold-config.json") +
        "\n";
    std::fwrite(script.data(), 1, script.size(), stdout);
    std::fflush(stdout);
    return true;
}

} // namespace InstallScriptHarness
} // namespace tarnvold
