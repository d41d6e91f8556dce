#pragma once

#include "Installation.hpp"
#include "support/Findings.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarnvold {

// The third layer: the browsers' own enterprise policies switch off their encrypted DNS and
// private windows (and, for Firefox, proxy changes and about:config). Files are rewritten only
// where they differ. Called from the enforcer's queue only; nothing fails outward.
namespace BrowserPolicy {

inline constexpr std::string_view managedPreferences = "/Library/Managed Preferences";

inline constexpr std::string_view chromiumBrowsers[] = {
    "com.google.Chrome",   "com.google.Chrome.beta", "com.google.Chrome.canary",
    "com.brave.Browser",   "com.microsoft.edgemac",  "org.chromium.Chromium",
    "com.vivaldi.Vivaldi", "com.operasoftware.Opera"};

inline constexpr std::string_view firefoxApplications[] = {
    "/Applications/Firefox.app",         "/Applications/Firefox Developer Edition.app",
    "/Applications/Firefox Nightly.app", "/Applications/Librewolf.app",
    "/Applications/Waterfox.app",        "/Applications/Zen Browser.app"};

// Where Chromium-family browsers on Linux read mandatory policies (every JSON file in the
// directory): Google Chrome (its stable, beta and unstable channels share it), Chromium, Brave,
// Microsoft Edge, Vivaldi, Opera, and Chromium as Ubuntu and its Snap package build it. The
// Flatpak packages of Chrome and Brave bring the first and the third into their sandbox. The
// same policy is written there as linuxChromiumPolicyName.
inline constexpr std::string_view linuxChromiumPolicyDirectories[] = {
    "/etc/opt/chrome/policies/managed",      "/etc/chromium/policies/managed",
    "/etc/brave/policies/managed",           "/etc/opt/edge/policies/managed",
    "/etc/opt/vivaldi/policies/managed",     "/etc/opt/opera/policies/managed",
    "/etc/chromium-browser/policies/managed"};
inline constexpr std::string_view linuxChromiumPolicyName = "tarnvold.json";

// Where Firefox-family browsers on Linux read a system-wide policies.json, written whether or not
// the browser is installed, and the usual install directories of Firefox-family browsers, whose
// distribution/policies.json is written when the directory is there.
inline constexpr std::string_view linuxFirefoxPolicyFiles[] = {
    "/etc/firefox/policies/policies.json", "/etc/firefox-esr/policies/policies.json",
    "/etc/librewolf/policies/policies.json"};
inline constexpr std::string_view linuxFirefoxInstallations[] = {
    "/usr/lib/firefox",   "/usr/lib/firefox-esr", "/usr/lib64/firefox", "/opt/firefox",
    "/usr/lib/librewolf", "/opt/librewolf",       "/opt/waterfox",      "/opt/zen"};

// Flatpak browsers see only what their sandbox shows them. The system installation's extension
// directory, when there is one, gets the policies where the Flatpak packages of Chromium and
// Firefox look for them: an extension of Chromium's extension point (version 1) of ours, and
// Firefox's "systemconfig" extension (branch stable), for this machine's architecture.
inline constexpr std::string_view flatpakInstallation = "/var/lib/flatpak";
#if defined(__x86_64__)
inline constexpr std::string_view flatpakArchitecture = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view flatpakArchitecture = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view flatpakArchitecture = "i386";
#elif defined(__arm__)
inline constexpr std::string_view flatpakArchitecture = "arm";
#else
inline constexpr std::string_view flatpakArchitecture = ""; // not one Flathub builds for
#endif
std::string flatpakChromiumPolicyFile();
std::string flatpakFirefoxPolicyFile();

// The Chromium policy as an XML property list and as JSON, and the Firefox policies.json text
// (sorted keys, the same bytes on every run).
std::string chromiumPolicyXml();
std::string chromiumPolicyJson();
std::string firefoxPolicyText();
// The Firefox policy where Linux browsers read it: the one above, and the encrypted
// ClientHello and HTTP/3 switched off and locked, so that every connection's name is sent in
// clear, where the kernel judges it.
std::string linuxFirefoxPolicyText();
// The Firefox policy text for one of firefoxPolicyPaths: the first in an application bundle,
// the second anywhere else.
std::string firefoxPolicyTextFor(std::string_view path);

// Writes each policy file where it differs; what stood in the way of one is a finding.
Findings applyChromiumPolicy(const Installation& installation);
Findings applyFirefoxPolicy(const Installation& installation);

// The policies.json paths of the Firefox-family applications that are installed, then the
// system-wide Linux ones, then those of Linux installations found and of Flatpak's.
std::vector<std::string> firefoxPolicyPaths(const Installation& installation);

// The Linux Chromium-family policy files, Flatpak's included where it is installed.
std::vector<std::string> linuxChromiumPolicyPaths(const Installation& installation);

// Deletes every policy file; the directories stay.
void remove(const Installation& installation);

} // namespace BrowserPolicy
} // namespace tarnvold
