// The installer's pure parts: the script text, the quoting of awkward paths through a real
// shell, shredding, and the script harness of the built app.

#include "Installer.hpp"

#include "Config.hpp"
#include "Shell.hpp"
#include "Text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvold {
namespace {

// Splits on '\n' and always keeps the piece after the last one. "a\nb" gives two lines, and a text
// ending in a newline gives a final empty line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        result.push_back(text.substr(start, end - start));
    }
    result.push_back(text.substr(start));
    return result;
}

// The whole expected script, all 31 entries; adjacent literals join into one line. The error
// handling runs through "|| status=$?", which keeps set -e from stopping on tarnvoldd's failure.
// Status 3 is then only reported, and any other non-zero ends the script with it. "bootstrap ||
// print" lets a job that is already loaded pass. The quoted AGENTPLIST delimiter stops any
// expansion inside the here-document. The group is wheel on Apple systems and root elsewhere.
const std::vector<std::string> fixedScript{
    "set -e",
    "/usr/bin/xattr -dr com.apple.quarantine '/Applications/Tarnvold.app' 2>/dev/null || true",
    "/bin/mkdir -p '/usr/local/tarnvold/bin' '/usr/local/tarnvold/blocklists' '/var/db/tarnvold'",
    "/bin/chmod 755 '/usr/local/tarnvold' '/usr/local/tarnvold/bin' "
    "'/usr/local/tarnvold/blocklists'",
    "/bin/chmod 700 '/var/db/tarnvold'",
#ifdef __APPLE__
    "/usr/bin/install -m 755 -o root -g wheel "
#else
    // Debian has no group named wheel; root is group 0 there.
    "/usr/bin/install -m 755 -o root -g root "
#endif
    "'/Applications/Tarnvold.app/Contents/Resources/tarnvoldd' '/usr/local/tarnvold/bin/tarnvoldd'",
    "/usr/bin/xattr -dr com.apple.quarantine '/usr/local/tarnvold/bin/tarnvoldd' 2>/dev/null || "
    "true",
    "/bin/cp -f '/Applications/Tarnvold.app/Contents/Resources/blocklists'/*.txt "
    "'/usr/local/tarnvold/blocklists/'",
    "/bin/chmod 644 '/usr/local/tarnvold/blocklists'/*.txt",
    "/usr/bin/install -m 644 '/tmp/tarnvold-config.json' '/usr/local/tarnvold/config.json'",
    "status=0",
    "/bin/cat '/tmp/tarnvold-pw' | '/usr/local/tarnvold/bin/tarnvoldd' --install --stdin-password "
    "|| status=$?",
    "if [ \"$status\" -eq 3 ]; then echo 'guardian credential kept'; elif [ \"$status\" -ne 0 ]; "
    "then exit \"$status\"; fi",
    "/bin/launchctl bootout system/app.tarnvold.daemon 2>/dev/null || true",
    "/bin/launchctl bootout system/app.tarnvold.watchdog 2>/dev/null || true",
    "/bin/launchctl bootstrap system '/Library/LaunchDaemons/app.tarnvold.daemon.plist' || "
    "/bin/launchctl print system/app.tarnvold.daemon >/dev/null",
    "/bin/launchctl bootstrap system '/Library/LaunchDaemons/app.tarnvold.watchdog.plist' || "
    "/bin/launchctl print system/app.tarnvold.watchdog >/dev/null",
    "/bin/cat > '/Library/LaunchAgents/app.tarnvold.menubar.plist' <<'AGENTPLIST'",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">",
    "<plist version=\"1.0\">",
    "<dict>",
    "  <key>Label</key><string>app.tarnvold.menubar</string>",
    "  <key>ProgramArguments</key>",
    "  <array><string>/Applications/Tarnvold.app/Contents/MacOS/Tarnvold</string></array>",
    "  <key>RunAtLoad</key><true/>",
    "  <key>KeepAlive</key><true/>",
    "</dict>",
    "</plist>",
    "AGENTPLIST",
    "/bin/chmod 644 '/Library/LaunchAgents/app.tarnvold.menubar.plist'",
};

// With the real bundle paths, every line must match fixedScript. No trailing newline, which would
// add an empty 32nd line through lines.
TEST(InstallScript, InstallsEveryPartAndLoadsTheJobsInThirtyOneLines) {
    const std::string script = Installer::installScript(
        "/Applications/Tarnvold.app/Contents/Resources/tarnvoldd",
        "/Applications/Tarnvold.app/Contents/Resources/blocklists", "/Applications/Tarnvold.app",
        "/tmp/tarnvold-pw", "/tmp/tarnvold-config.json");
    EXPECT_FALSE(script.ends_with("\n"));
    const auto actual = lines(script);
    ASSERT_EQ(actual.size(), 31u);
    for (std::size_t i = 0; i < fixedScript.size(); ++i) {
        EXPECT_EQ(actual[i], fixedScript[i]) << "line " << i + 1;
    }
}

// What the shell makes of a quoted path: the argument of the script's first xattr command,
// given to printf by /bin/sh.
std::string throughTheShell(const std::string& path) {
    // Cuts the quoted bundle argument out of the second line, between the xattr prefix and the
    // start of the mkdir line. The shell's printf '%s' prints it back without adding a newline. An
    // unchanged result shows that the quoting held.
    const std::string script = Installer::installScript("d", "b", path, "p", "c");
    const std::string prefix = "set -e\n/usr/bin/xattr -dr com.apple.quarantine ";
    const std::string suffix = " 2>/dev/null || true\n/bin/mkdir";
    const std::size_t end = script.find(suffix);
    EXPECT_TRUE(script.starts_with(prefix) && end != std::string::npos) << script;
    const std::string argument = script.substr(prefix.size(), end - prefix.size());
    return Shell::run("/bin/sh", {"-c", "printf '%s' " + argument}, 10).stdout;
}

TEST(InstallScript, AwkwardPathsReachTheShellUnchanged) {
    // Paths with a space, double quotes, a backslash, a single quote, text that closes a quote and
    // runs touch, and both kinds of command substitution. Any splitting or expansion would change
    // the printed text.
    for (const std::string path : {"/Users/a b/Tarnvold.app", "/Users/\"quoted\"/Tarnvold.app",
                                   "/Users/back\\slash/T.app", "/Users/o'brien/Tarnvold.app",
                                   "/x/'; touch /tmp/pwned; '/T.app", "/x/$(id)/`id`/T.app"}) {
        EXPECT_EQ(throughTheShell(path), path);
    }
}

TEST(InstallScript, TheAgentPathIsTextInsideItsElement) {
    const auto actual = lines(Installer::installScript("d", "b", "/x/a&b<c>", "p", "c"));
    ASSERT_EQ(actual.size(), 31u);
    // Index 24 is the 25th line, the agent's array element; &, < and > must appear as entities.
    EXPECT_EQ(actual[24],
              "  <array><string>/x/a&amp;b&lt;c&gt;/Contents/MacOS/Tarnvold</string></array>");
    // A line break in the path cannot end the here-document early: it is a character
    // reference there, and inside single quotes everywhere else.
    const std::string script =
        Installer::installScript("d", "b", "/x/y\nAGENTPLIST\nreboot", "p", "c");
    // Inside the element each newline appears as &#10;, so no line can read AGENTPLIST and end the
    // here-document.
    EXPECT_NE(script.find("<string>/x/y&#10;AGENTPLIST&#10;reboot/Contents"), std::string::npos);
    EXPECT_EQ(throughTheShell("/x/y\nAGENTPLIST\nreboot"), "/x/y\nAGENTPLIST\nreboot");
}

TEST(Installer, ErrorTexts) {
    using Kind = Installer::InstallError::Kind;
    // missingResource names the resource in a fixed sentence, while failed passes its text through
    // unchanged.
    EXPECT_EQ((Installer::InstallError{Kind::missingResource, "tarnvoldd"}.description()),
              "The app bundle is incomplete \u2014 tarnvoldd is missing. Re-download Tarnvold.");
    EXPECT_EQ((Installer::InstallError{Kind::authorizationDenied, ""}.description()),
              "Administrator approval is required to install the protection service.");
    EXPECT_EQ((Installer::InstallError{Kind::failed, "cp: disk full"}.description()),
              "cp: disk full");
}

// A 10-byte file gets a second name through link. After shred, the first name must be gone, and od
// shows through the second what the data became. With spaces and newlines stripped, the output
// must be exactly 128 hex zeros, which is 64 zero bytes. -v stops od from folding repeated lines
// into '*'.
TEST(Installer, ShredOverwritesWithAtLeast64ZerosBeforeDeleting) {
    char directory[] = "/tmp/tarnvold-shred.XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string file = std::string(directory) + "/secret";
    const std::string witness = std::string(directory) + "/witness";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    ::close(fd);
    // A second name for the same file shows what shred left in it.
    ASSERT_EQ(::link(file.c_str(), witness.c_str()), 0);

    Installer::shred(file);

    struct stat info {};
    EXPECT_NE(::stat(file.c_str(), &info), 0);
    const CommandResult content = Shell::run("/usr/bin/od", {"-An", "-v", "-tx1", witness}, 10);
    std::string bytes;
    for (const char c : content.stdout) {
        if (c != ' ' && c != '\n') {
            bytes += c;
        }
    }
    EXPECT_EQ(bytes, std::string(128, '0'));
    ::unlink(witness.c_str());
    ::rmdir(directory);
    // A file that is not there is no error.
    Installer::shred(file);
}

TEST(Installer, MissingResourcesAreNamed) {
    // An empty directory stands as the bundle. tarnvoldd is reported first, then, once an empty
    // tarnvoldd exists, blocklists. So the check runs in that order, and an empty file counts as
    // present.
    char directory[] = "/tmp/tarnvold-bundle.XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string bundle = std::string(directory) + "/Tarnvold.app";
    const Installer::Environment environment{bundle, std::string(directory) + "/"};
    auto result = Installer::install(false, environment);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(),
              "The app bundle is incomplete \u2014 tarnvoldd is missing. Re-download Tarnvold.");
    ASSERT_EQ(Shell::run("/bin/mkdir", {"-p", bundle + "/Contents/Resources"}, 10).status, 0);
    ASSERT_EQ(Shell::run("/bin/touch", {bundle + "/Contents/Resources/tarnvoldd"}, 10).status, 0);
    result = Installer::install(false, environment);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(),
              "The app bundle is incomplete \u2014 blocklists is missing. Re-download Tarnvold.");
    Shell::run("/bin/rm", {"-rf", directory}, 10);
}

TEST(Installer, ConfigurationFileTextSpellsOutEveryKey) {
    // installerText writes every key in this order, indented two spaces, with no trailing newline.
    // Decoding it must give back an equal Config.
    Config config = Config::defaults();
    config.telemetryEnabled = true;
    EXPECT_EQ(config.installerText(), "{\n"
                                      "  \"blockTunnelInterfaces\": true,\n"
                                      "  \"blockVPNPorts\": true,\n"
                                      "  \"blockAlternateDNS\": true,\n"
                                      "  \"killBlockedProcesses\": true,\n"
                                      "  \"enforceBrowserPolicy\": true,\n"
                                      "  \"maxUnlockMinutes\": 60,\n"
                                      "  \"tickInterval\": 5,\n"
                                      "  \"telemetryEnabled\": true,\n"
                                      "  \"telemetryEndpoint\": \"" +
                                          std::string(Config::defaultTelemetryEndpoint) +
                                          "\",\n"
                                          "  \"listFeedURL\": \"\",\n"
                                          "  \"listFeedPublicKey\": \"\",\n"
                                          "  \"listFeedHours\": 24\n"
                                          "}");
    EXPECT_EQ(Config::decode(config.installerText()), config);
}

TEST(InstallScriptHarness, TheAppPrintsTheScriptWithoutAnyWindow) {
    // No display and no offscreen platform: the app must not start its interface at all.
    const CommandResult result =
        Shell::run("/usr/bin/env",
                   {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                    TARNVOLD_APP_EXECUTABLE, "--emit-install-script"},
                   30);
    EXPECT_EQ(result.status, 0) << result.stderr;
    // The app prints the script followed by a newline, unlike installScript's own text.
    EXPECT_EQ(result.stdout, Text::join(fixedScript, "\n") + "\n");
}

} // namespace
} // namespace tarnvold
